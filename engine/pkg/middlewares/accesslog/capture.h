// Capture types of the access log: a request body that counts the bytes read and a response
// writer that records status and size while passing everything through.
//
//   auto crw = newCaptureResponseWriter(w);
//   co_await next->ServeHTTP(*crw, req);
//   crw->Status();  // 0 when nothing was written, 200 when a body came without a status
#pragma once

#include <memory>

#include "platform/http/body.h"
#include "platform/http/response_writer.h"

namespace engine::middlewares::accesslog {

class captureRequestReader final : public platform::http::Body {
 public:
  explicit captureRequestReader(platform::http::BodyPtr source) : source_(std::move(source)) {}
  platform::http::asio::awaitable<platform::http::IoResult> Read(std::span<char> buffer) override;
  int64_t Remaining() const override { return source_->Remaining(); }
  void Close() override { source_->Close(); }
  int64_t count() const { return count_; }

 private:
  platform::http::BodyPtr source_;
  int64_t count_ = 0;
};

// What both users of a capture writer read of it.
class capturer : public platform::http::ResponseWriter {
 public:
  virtual int64_t Size() const = 0;
  virtual int64_t Status() const = 0;
};

// The model's writers have no separate close notification (the request context is cancelled
// when the client leaves), so one capture writer serves every wrapped writer.
class captureResponseWriter final : public capturer {
 public:
  explicit captureResponseWriter(platform::http::ResponseWriter& rw) : rw_(rw) {}
  platform::http::Header& Header() override { return rw_.Header(); }
  void WriteHeader(int code) override;
  platform::http::asio::awaitable<platform::http::IoResult> Write(std::string_view data) override;
  platform::http::asio::awaitable<platform::http::ErrorCode> Flush() override { return rw_.Flush(); }
  platform::core::Result<platform::http::ConnPtr> Hijack() override { return rw_.Hijack(); }
  int64_t Size() const override { return size_; }
  int64_t Status() const override { return status_; }

 private:
  platform::http::ResponseWriter& rw_;
  int64_t status_ = 0;
  int64_t size_ = 0;
};

std::unique_ptr<capturer> newCaptureResponseWriter(platform::http::ResponseWriter& rw);

}  // namespace engine::middlewares::accesslog
