// Test support for the observability middlewares: a response writer that records what a
// handler answered, and a runner for handler coroutines. Used by tests only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

#include "platform/http/handler.h"

namespace engine::middlewares::testing {

class Recorder final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (code_ == 0) code_ = code;
  }
  platform::http::asio::awaitable<platform::http::IoResult> Write(std::string_view data) override {
    if (code_ == 0) code_ = 200;
    body_ += data;
    co_return platform::http::IoResult{{}, data.size()};
  }
  platform::http::asio::awaitable<platform::http::ErrorCode> Flush() override {
    ++flushes_;
    co_return platform::http::ErrorCode{};
  }
  platform::core::Result<platform::http::ConnPtr> Hijack() override {
    return platform::core::Failf("not a hijacker: testing::Recorder");
  }
  int Code() const { return code_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  platform::http::Header header_;
  int code_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// Runs the coroutine to its end on a private loop; an exception inside it is rethrown here.
inline void RunTask(platform::http::asio::awaitable<void> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

inline platform::http::asio::awaitable<void> Serve(platform::http::Handler& h, platform::http::ResponseWriter& w,
                                                   platform::http::Request& r) {
  co_await h.ServeHTTP(w, r);
}

}  // namespace engine::middlewares::testing
