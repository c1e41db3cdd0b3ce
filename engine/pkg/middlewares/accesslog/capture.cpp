/*
 * Counts request body bytes and records a response's status and size while passing each call on to
 * the wrapped object.
 */
#include "engine/pkg/middlewares/accesslog/capture.h"

namespace engine::middlewares::accesslog {

platform::http::asio::awaitable<platform::http::IoResult> captureRequestReader::Read(std::span<char> buffer) {
  auto res = co_await source_->Read(buffer);
  count_ += static_cast<int64_t>(res.n);
  co_return res;
}

void captureResponseWriter::WriteHeader(int code) {
  rw_.WriteHeader(code);
  status_ = code;
}

platform::http::asio::awaitable<platform::http::IoResult> captureResponseWriter::Write(std::string_view data) {
  // Set before the write is awaited, so the status stays 200 even if the write then fails.
  if (status_ == 0) status_ = 200;
  auto res = co_await rw_.Write(data);
  size_ += static_cast<int64_t>(res.n);
  co_return res;
}

std::unique_ptr<capturer> newCaptureResponseWriter(platform::http::ResponseWriter& rw) {
  return std::make_unique<captureResponseWriter>(rw);
}

}  // namespace engine::middlewares::accesslog
