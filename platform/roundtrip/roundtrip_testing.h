// Test support for the toolkit's handlers: a recording response writer, a one-shot coroutine
// runner, and requests as a server hands them over.
#pragma once

#include <exception>
#include <future>
#include <string>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/status.h"

namespace platform::roundtrip::testing {

class Recorder : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int status_code) override {
    if (code != 0) return;
    code = status_code;
    sent_header = header;
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    if (code == 0) WriteHeader(200);
    body.append(data);
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<http::ErrorCode> Flush() override {
    ++flushes;
    co_return http::ErrorCode{};
  }
  core::Result<http::ConnPtr> Hijack() override { return core::Failf("recorder cannot be hijacked"); }

  http::Header header;
  http::Header sent_header;  // the header as it was when the status went out
  int code = 0;
  std::string body;
  int flushes = 0;
};

inline void RunSync(asio::io_context& io, asio::awaitable<void> op) {
  std::promise<void> done;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  io.restart();
  io.run();
  done.get_future().get();
}

inline void RunSync(asio::awaitable<void> op) {
  asio::io_context io;
  RunSync(io, std::move(op));
}

inline http::Request NewRequest(std::string method, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url.path = "/";
  r.request_uri = "/";
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  r.content_length = static_cast<int64_t>(body.size());
  r.body = http::NewStringBody(std::move(body));
  return r;
}

// A handler of a lambda that may be called many times.
template <typename F>
http::HandlerPtr Handler(F fn) {
  return http::HandlerFunc(std::move(fn));
}

}  // namespace platform::roundtrip::testing
