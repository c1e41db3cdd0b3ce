// Test helper for the fuzz targets: a connection that yields its input chunks in small reads,
// pausing after each chunk (before the next one, or the end of input), and swallows what the
// server writes.
//
//   ConnPtr conn = std::make_unique<testing::MemConn>(io.get_executor(),
//                                                     std::vector<std::string>{input}, 97);
//   asio::co_spawn(io, server.ServeConn(std::move(conn)), asio::detached);
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/conn.h"

namespace platform::http::testing {

class MemConn final : public Conn {
 public:
  // Reads return at most `max_read` bytes; `pause` passes between chunks (none: no wait).
  MemConn(asio::any_io_executor ex, std::vector<std::string> chunks, std::size_t max_read,
          std::chrono::microseconds pause = std::chrono::microseconds(0))
      : ex_(std::move(ex)), chunks_(std::move(chunks)), max_read_(max_read), pause_(pause) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override {
    while (!closed_ && next_ < chunks_.size() && pos_ == chunks_[next_].size()) {
      ++next_;
      pos_ = 0;
      if (pause_.count() > 0) {
        asio::steady_timer timer(ex_, pause_);
        ErrorCode ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (closed_ || next_ == chunks_.size()) co_return IoResult{asio::error::eof, 0};
    const std::string& in = chunks_[next_];
    std::size_t n = std::min({buffer.size(), in.size() - pos_, max_read_});
    std::memcpy(buffer.data(), in.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override {
    std::size_t n = 0;
    for (auto b : buffers) n += b.size();
    if (closed_) co_return IoResult{asio::error::broken_pipe, 0};
    co_return IoResult{{}, n};
  }
  asio::awaitable<ErrorCode> CloseWrite() override { co_return ErrorCode{}; }
  void Cancel() override {}
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "192.0.2.1:1234"; }
  std::string LocalAddr() const override { return "192.0.2.2:80"; }

 private:
  asio::any_io_executor ex_;
  std::vector<std::string> chunks_;
  std::size_t max_read_;
  std::chrono::microseconds pause_;
  std::size_t next_ = 0, pos_ = 0;
  bool closed_ = false;
};

}  // namespace platform::http::testing
