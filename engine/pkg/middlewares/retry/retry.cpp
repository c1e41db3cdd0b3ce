/*
 * Runs the next handler in a loop, giving each attempt its own response writer, which holds a flag
 * saying whether another attempt may follow. Trace hooks in the attempt's context clear that flag
 * when the HTTP client reports writing the request, and a 503 clears it too. While the flag is
 * set, the attempt's answer is discarded; once it is clear, the answer passes to the client and
 * the loop ends.
 */
#include "engine/pkg/middlewares/retry/retry.h"

#include <atomic>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/http/status.h"
#include "platform/httptrace/httptrace.h"

namespace engine::middlewares::retry {

namespace http = platform::http;

namespace {

constexpr const char* kTypeName = "Retry";

// Reads the shared body and ignores Close, so that later attempts can go on reading it.
class NoCloseBody final : public http::Body {
 public:
  explicit NoCloseBody(http::BodyPtr body) : body_(std::move(body)) {}
  asio::awaitable<http::IoResult> Read(std::span<char> buffer) override { return body_->Read(buffer); }
  int64_t Remaining() const override { return body_->Remaining(); }
  void Close() override {}

 private:
  http::BodyPtr body_;
};

// One attempt's writer: while the attempt may still be followed by another, its status, header
// and body are dropped; once final, everything goes to the client.
class responseWriter final : public http::ResponseWriter {
 public:
  responseWriter(http::ResponseWriter& w, bool should_retry) : w_(w), shouldRetry_(should_retry) {}

  // Until the header is sent, the handler fills a map private to this attempt, so the fields of a
  // discarded attempt never reach the client. Afterwards it gets the client's own header.
  http::Header& Header() override { return written_ ? w_.Header() : headers_; }

  void WriteHeader(int code) override {
    // Must come before the next check: a 503 makes the attempt final, so this same call goes on to
    // send it.
    if (ShouldRetry() && code == http::kStatusServiceUnavailable) DisableRetries();
    if (ShouldRetry()) return;
    http::Header& out = w_.Header();
    std::vector<std::string> names;
    // Names are collected first so that each is deleted once. Deleting per field would drop
    // earlier values: of two Set-Cookie fields, only the second would remain.
    for (const auto& f : headers_) {
      if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
    for (const auto& name : names) {
      out.Del(name);
      for (auto v : headers_.Values(name)) out.Add(name, v);
    }
    w_.WriteHeader(code);
    written_ = true;
  }

  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    // Claims the full length as written, so the handler sees a normal write and runs to its end.
    if (ShouldRetry()) co_return http::IoResult{{}, data.size()};
    // A final attempt that writes without choosing a status still sends its header.
    if (!written_) WriteHeader(http::kStatusOK);
    co_return co_await w_.Write(data);
  }

  asio::awaitable<http::ErrorCode> Flush() override { return w_.Flush(); }
  platform::core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

  bool ShouldRetry() const { return shouldRetry_.load(std::memory_order_acquire); }
  // One way: nothing sets the flag again, so a final attempt stays final.
  void DisableRetries() { shouldRetry_.store(false, std::memory_order_release); }

 private:
  http::ResponseWriter& w_;
  http::Header headers_;
  // Cleared by the client's observer, which may run on the client's own tasks.
  std::atomic<bool> shouldRetry_;
  bool written_ = false;
};

class retry final : public http::Handler, public tracing::Tracable {
 public:
  retry(int attempts, http::HandlerPtr next, std::shared_ptr<Listener> listener, std::string name)
      : attempts_(attempts), next_(std::move(next)), listener_(std::move(listener)), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The destructor closes the real body once, after the last attempt, even if an attempt throws.
    struct CloseBody {
      http::BodyPtr body;
      ~CloseBody() {
        if (body) body->Close();
      }
    } close_body;
    if (attempts_ > 1 && r.body) {
      // Saved before r.body is replaced, as closing the wrapper does nothing. With a single
      // attempt there is no wrapper, and the next handler's Close reaches the body.
      close_body.body = r.body;
      r.body = std::make_shared<NoCloseBody>(r.body);
    }

    for (int attempt = 1;; ++attempt) {
      // With 3 attempts, the first two may be followed by another and the third is final from the
      // start, which is what ends the loop.
      responseWriter rw(w, attempt < attempts_);
      // The hooks refer to this iteration's rw, so they must not run after it ends. Building on
      // r.Ctx() keeps the hooks of earlier attempts out.
      auto ctx = platform::httptrace::WithClientTrace(
          r.Ctx(), {.WroteHeaders = [&rw] { rw.DisableRetries(); }, .WroteRequest = [&rw] { rw.DisableRetries(); }});
      http::Request attempt_req = r.WithContext(ctx);
      co_await next_->ServeHTTP(rw, attempt_req);
      if (!rw.ShouldRetry()) break;

      // The number is that of the coming attempt, so the first one reported is 2.
      middlewares::RequestLogger(r.Ctx(), name_, kTypeName)
          .Debugf("New attempt {} for request: {}", attempt + 1, r.url.String());
      if (listener_) listener_->Retried(r, attempt + 1);
    }
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const int attempts_;
  const http::HandlerPtr next_;
  const std::shared_ptr<Listener> listener_;
  const std::string name_;
};

}  // namespace

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next, Retry config,
                                             std::shared_ptr<Listener> listener, std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  // With 0 the loop would still make one attempt; the check turns such a setting into an error
  // instead.
  if (config.Attempts < 1) {
    return platform::core::Failf("incorrect (or empty) value for attempt ({})", config.Attempts);
  }
  return std::make_shared<retry>(config.Attempts, std::move(next), std::move(listener), std::move(name));
}

}  // namespace engine::middlewares::retry
