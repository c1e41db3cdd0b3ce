// Test support for the middlewares: a response recorder, a handler that records what reached
// it, a way to run one coroutine to its end, and a logger whose lines a test can read.
//
//   Recorder w;
//   auto next = std::make_shared<RecordingHandler>();
//   RunSync(handler->ServeHTTP(w, req));
//   EXPECT_EQ(w.code, 401);
//
// The coroutines and virtual functions are defined in testutil.cpp, compiled once, rather than
// in every test unit that includes this.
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
  http::Header& Header() override;
  void WriteHeader(int status_code) override;
  asio::awaitable<http::IoResult> Write(std::string_view data) override;
  asio::awaitable<http::ErrorCode> Flush() override;
  platform::core::Result<http::ConnPtr> Hijack() override;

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
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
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

void RunSync(asio::awaitable<void> op);

// An event loop that outlives what ran on it (HTTP clients keep per-loop pools that must be
// released on their loop): declare it before the handlers that use it.
class Loop {
 public:
  template <typename T>
  T Run(asio::awaitable<T> op) {
    std::promise<T> result;
    bool done = false;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      done = true;
      if (e) {
        result.set_exception(e);
      } else {
        result.set_value(std::move(value));
      }
    });
    RunUntil(done);
    return result.get_future().get();
  }
  void Run(asio::awaitable<void> op);
  ~Loop();

 private:
  // Runs handlers until `done`; pooled connections may keep the loop busy afterwards.
  void RunUntil(const bool& done);

  asio::io_context io_;
};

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
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // The lines containing `text`.
  std::vector<std::string> Matching(std::string_view text) const;
  std::string All() const;

 private:
  log::Logger saved_;
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace engine::middlewares::testutil
