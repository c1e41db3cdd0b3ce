// Test support for the middlewares: a response recorder, a handler that records what reached
// it, a way to run one coroutine to its end, and a logger whose lines a test can read.
//
//   Recorder w;
//   auto next = std::make_shared<RecordingHandler>();
//   RunSync(handler->ServeHTTP(w, req));
//   EXPECT_EQ(w.code, 401);
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/pkg/log/log.h"
#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/status.h"

namespace engine::middlewares::testutil {

namespace http = platform::http;

// Records status, header and body; the status is the first one chosen (200 on a first Write).
class Recorder : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int status_code) override {
    if (wrote_header) return;
    wrote_header = true;
    code = status_code;
    sent_header = header;
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    if (!wrote_header) WriteHeader(200);
    if (fail_writes) co_return http::IoResult{asio::error::broken_pipe, 0};
    body.append(data);
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<http::ErrorCode> Flush() override {
    ++flushes;
    co_return http::ErrorCode{};
  }
  platform::core::Result<http::ConnPtr> Hijack() override {
    return platform::core::Failf("recorder cannot be hijacked");
  }

  http::Header header;
  http::Header sent_header;
  int code = 0;  // 0: nothing written
  bool wrote_header = false;
  std::string body;
  bool fail_writes = false;
  int flushes = 0;
};

// Remembers the last request it served and answers 200 "next".
class RecordingHandler : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    ++calls;
    last = r.Clone();
    writer = &w;
    if (answer) co_await w.Write("next");
  }
  int calls = 0;
  http::Request last;
  http::ResponseWriter* writer = nullptr;
  bool answer = true;
};

// Runs `op` on a fresh io_context until it ends; rethrows what escapes it.
template <typename T>
T RunSync(asio::awaitable<T> op) {
  asio::io_context io;
  std::promise<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  io.run();
  return result.get_future().get();
}

inline void RunSync(asio::awaitable<void> op) {
  asio::io_context io;
  std::promise<void> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value();
    }
  });
  io.run();
  result.get_future().get();
}

// A request as a server would hand it over: method, target (origin or absolute form), host.
inline http::Request NewServerRequest(std::string method, std::string target, std::string host = "example.com") {
  http::Request r;
  r.method = std::move(method);
  auto url = http::ParseRequestURI(target);
  EXPECT_TRUE(url.has_value()) << target;
  if (url) r.url = *url;
  r.request_uri = std::move(target);
  r.host = std::move(host);
  r.remote_addr = "192.0.2.1:1234";
  r.body = http::NoBody();
  return r;
}

// Installs a debug-level process logger writing into memory for the test's lifetime.
class LogCapture {
 public:
  LogCapture() : saved_(log::WithoutContext()), sink_(std::make_shared<log::MemorySink>()) {
    log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
  }
  ~LogCapture() { log::SetLogger(saved_); }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // The lines containing `text`.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string All() const {
    std::string out;
    for (auto& l : sink_->Lines()) out += l;
    return out;
  }

 private:
  log::Logger saved_;
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace engine::middlewares::testutil
