// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/pkg/server/service/loadbalancer/mirror/mirror.h"

#include <algorithm>
#include <cstring>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/accesslog/logdata.h"
#include "engine/pkg/safe/spawn.h"
#include "platform/http/status.h"

namespace engine::server::service::loadbalancer::mirror {

namespace http = platform::http;
using platform::core::Context;
using platform::core::Failf;

namespace {

// Reads a buffered body that several copies of a request share; each copy has its own offset.
class sharedBody final : public http::Body {
 public:
  explicit sharedBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  asio::awaitable<http::IoResult> Read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), data_->size() - offset_);
    std::memcpy(buffer.data(), data_->data() + offset_, n);
    offset_ += n;
    co_return http::IoResult{offset_ == data_->size() ? http::ErrorCode(asio::error::eof) : http::ErrorCode(), n};
  }
  int64_t Remaining() const override { return static_cast<int64_t>(data_->size() - offset_); }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t offset_ = 0;
};

// The bytes already taken from a body, then the rest of that body.
class prefixedBody final : public http::Body {
 public:
  prefixedBody(std::string prefix, http::BodyPtr rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  asio::awaitable<http::IoResult> Read(std::span<char> buffer) override {
    if (offset_ < prefix_.size()) {
      std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::memcpy(buffer.data(), prefix_.data() + offset_, n);
      offset_ += n;
      co_return http::IoResult{{}, n};
    }
    co_return co_await rest_->Read(buffer);
  }
  int64_t Remaining() const override {
    int64_t rest = rest_->Remaining();
    return rest < 0 ? -1 : rest + static_cast<int64_t>(prefix_.size() - offset_);
  }
  const http::Header& Trailer() const override { return rest_->Trailer(); }
  void Close() override { rest_->Close(); }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  http::BodyPtr rest_;
};

bool HasBody(const http::Request& r) { return r.body != nullptr && r.content_length != 0; }

// A request context for mirror copies: no access-log record, and not cancelled when the
// incoming request ends. The request's own context cannot be detached from its cancellation,
// so the copy starts from the root and keeps what it needs of the request's values (none but
// the missing record so far).
Context CopyContext() { return middlewares::accesslog::WithLogData(Context(), nullptr); }

// Sends the copies one after the other; the coroutine owns its arguments.
asio::awaitable<void> sendCopies(std::shared_ptr<const reusableRequest> copy, std::vector<http::HandlerPtr> mirrors) {
  for (const auto& mirror : mirrors) {
    http::Request req = copy->clone(CopyContext());
    blackHoleResponseWriter sink;
    co_await mirror->ServeHTTP(sink, req);
  }
}

}  // namespace

http::Header& blackHoleResponseWriter::Header() {
  header_.Clear();
  return header_;
}

asio::awaitable<http::IoResult> blackHoleResponseWriter::Write(std::string_view data) {
  co_return http::IoResult{{}, data.size()};
}

asio::awaitable<http::ErrorCode> blackHoleResponseWriter::Flush() { co_return http::ErrorCode{}; }

platform::core::Result<http::ConnPtr> blackHoleResponseWriter::Hijack() {
  return Failf("connection on blackHoleResponseWriter cannot be hijacked");
}

http::Request reusableRequest::clone(const Context& ctx) const {
  http::Request out = req.WithContext(ctx);
  out.body = body ? std::make_shared<sharedBody>(body) : http::NoBody();
  return out;
}

asio::awaitable<platform::core::expected<reusableRequest, reusableRequestFailure>> newReusableRequest(
    http::Request& req, int64_t maxBodySize) {
  if (!HasBody(req)) co_return reusableRequest{.req = req.Clone(), .body = nullptr};

  if (maxBodySize < 0) {
    auto all = co_await http::ReadAll(*req.body);
    if (!all)
      co_return platform::core::unexpected(reusableRequestFailure{.err = all.error(), .tooLarge = false, .read = {}});
    co_return reusableRequest{.req = req.Clone(), .body = std::make_shared<const std::string>(std::move(*all))};
  }

  // The body grows as it arrives, one chunk at a time: a large limit costs nothing up front.
  // One byte more than allowed tells a body at the limit from one past it.
  constexpr std::size_t kChunk = 32 * 1024;
  const auto limit = static_cast<uint64_t>(maxBodySize);
  std::string buf;
  std::size_t got = 0;
  while (got <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, limit - got + 1));
    buf.resize(got + want);
    auto [ec, n] = co_await req.body->Read(std::span<char>(buf.data() + got, want));
    got += n;
    if (ec == asio::error::eof) break;
    if (ec) {
      co_return platform::core::unexpected(
          reusableRequestFailure{.err = platform::core::Error(ec.message()), .tooLarge = false, .read = {}});
    }
  }
  buf.resize(got);
  if (got > limit) {
    co_return platform::core::unexpected(
        reusableRequestFailure{.err = platform::core::Error("request body larger than allowed size"),
                               .tooLarge = true,
                               .read = std::move(buf)});
  }
  co_return reusableRequest{.req = req.Clone(), .body = std::make_shared<const std::string>(std::move(buf))};
}

Mirroring::Mirroring(http::HandlerPtr handler, safe::Pool& routinePool, int64_t maxBodySize)
    : handler_(std::move(handler)), routinePool_(routinePool), maxBodySize_(maxBodySize) {}

std::shared_ptr<Mirroring> New(http::HandlerPtr handler, safe::Pool& routinePool, int64_t maxBodySize) {
  return std::make_shared<Mirroring>(std::move(handler), routinePool, maxBodySize);
}

platform::core::Status Mirroring::AddMirror(http::HandlerPtr handler, int64_t percent) {
  if (percent < 0 || percent > 100) return Failf("percent must be between 0 and 100");
  auto m = std::make_unique<mirrorHandler>();
  m->handler = std::move(handler);
  m->percent = static_cast<int>(percent);
  mirrorHandlers_.push_back(std::move(m));
  return {};
}

uint64_t Mirroring::inc() {
  std::lock_guard lock(lock_);
  return ++total_;
}

std::vector<http::HandlerPtr> Mirroring::getActiveMirrors() {
  uint64_t total = inc();
  std::vector<http::HandlerPtr> active;
  for (auto& m : mirrorHandlers_) {
    std::lock_guard lock(m->lock);
    if (m->count * 100 < total * static_cast<uint64_t>(m->percent)) {
      ++m->count;
      active.push_back(m->handler);
    }
  }
  return active;
}

asio::awaitable<void> Mirroring::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto mirrors = getActiveMirrors();
  if (mirrors.empty()) {
    co_await handler_->ServeHTTP(w, r);
    co_return;
  }

  auto reusable = co_await newReusableRequest(r, maxBodySize_);
  if (!reusable) {
    auto& failure = reusable.error();
    if (!failure.tooLarge) {
      co_await http::Error(w,
                           fmt::format("{}error creating reusable request: {}",
                                       http::StatusText(http::kStatusInternalServerError), failure.err.What()),
                           http::kStatusInternalServerError);
      co_return;
    }
    // Too large to copy: the main service still gets the whole body.
    http::Request whole = r.Clone();
    whole.body = std::make_shared<prefixedBody>(std::move(failure.read), r.body);
    co_await handler_->ServeHTTP(w, whole);
    log::FromContext(r.Ctx()).Debug("no mirroring, request body larger than allowed size");
    co_return;
  }

  http::Request main = reusable->clone(r.Ctx());
  co_await handler_->ServeHTTP(w, main);

  if (r.Ctx().Done()) {
    log::FromContext(r.Ctx()).Warn("no mirroring, request has been canceled during main handler ServeHTTP");
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto copy = std::make_shared<const reusableRequest>(
      reusableRequest{.req = reusable->req.WithContext(Context()), .body = reusable->body});
  // The task ignores the pool's context: copies run to their end.
  safe::Spawn(routinePool_, executor,
              [copy, mirrors = std::move(mirrors)](Context) { return sendCopies(copy, mirrors); });
}

}  // namespace engine::server::service::loadbalancer::mirror
