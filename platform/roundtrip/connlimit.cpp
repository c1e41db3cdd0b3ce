/*
 * Keeps a running sum of the amounts in progress for each source key and refuses a request that
 * would lift its sum over the maximum. ServeHTTP extracts the source, reserves its amount with
 * Acquire, runs the next handler and gives the amount back through a local guard. The sums are
 * shared by all requests under one mutex, held only while they are read or changed, not while the
 * next handler runs.
 */
#include "platform/roundtrip/connlimit.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/status.h"

namespace platform::roundtrip {

namespace asio = boost::asio;
namespace {

class FuncExtractor final : public SourceExtractor {
 public:
  explicit FuncExtractor(std::function<core::Result<Source>(const http::Request&)> fn) : fn_(std::move(fn)) {}
  core::Result<Source> Extract(const http::Request& r) const override { return fn_(r); }

 private:
  std::function<core::Result<Source>(const http::Request&)> fn_;
};

class ConnLimiter final : public http::Handler {
 public:
  ConnLimiter(http::HandlerPtr next, SourceExtractorPtr extractor, int64_t max, LimitedHook hook)
      : next_(std::move(next)), extractor_(std::move(extractor)), max_(max), hook_(std::move(hook)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto source = extractor_->Extract(r);
    if (!source) {
      co_await http::Error(w, source.error().What(), http::kStatusInternalServerError);
      co_return;
    }
    // A refused request has reserved nothing, so it must return before the guard below exists;
    // otherwise it would give back an amount it never took. The hook runs with the mutex free.
    if (auto st = Acquire(*source); !st) {
      if (hook_) hook_(r, source->key, st.error());
      w.WriteHeader(http::kStatusTooManyRequests);
      co_await w.Write(st.error().What());
      co_return;
    }
    // Released on every way out of the next handler, exceptions included.
    struct Release {
      ConnLimiter* self;
      // Refers to the local `source`, which is declared before the guard and therefore destroyed
      // after it.
      const Source& source;
      ~Release() { self->Release(source); }
    } release{this, *source};
    co_await next_->ServeHTTP(w, r);
  }

 private:
  core::Status Acquire(const Source& s) {
    std::lock_guard lock(mu_);
    int64_t& count = counts_[s.key];
    // With a maximum of 10 and a count of 9, an amount of 1 is admitted and 2 is refused.
    if (count + s.amount > max_) {
      // The lookup above creates a zero entry for a new key, which must go again when the request
      // is refused.
      if (count == 0) counts_.erase(s.key);
      return core::Failf("max connections reached: {}", max_);
    }
    count += s.amount;
    total_ += s.amount;
    return core::Ok();
  }

  void Release(const Source& s) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(s.key);
    if (it == counts_.end()) return;
    it->second -= s.amount;
    total_ -= s.amount;
    // Dropping finished sources keeps the map from growing with every key ever seen.
    if (it->second <= 0) counts_.erase(it);
  }

  const http::HandlerPtr next_;
  const SourceExtractorPtr extractor_;
  const int64_t max_;
  const LimitedHook hook_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> counts_;  // only sources with requests in progress
  int64_t total_ = 0;
};

}  // namespace

SourceExtractorPtr NewExtractorFunc(std::function<core::Result<Source>(const http::Request&)> fn) {
  return std::make_shared<FuncExtractor>(std::move(fn));
}

core::Result<http::HandlerPtr> NewConnLimiter(http::HandlerPtr next, SourceExtractorPtr extractor, int64_t max,
                                              LimitedHook on_limited) {
  if (!extractor) return core::Failf("missing source extractor");
  if (!next) return core::Failf("missing next handler");
  return std::make_shared<ConnLimiter>(std::move(next), std::move(extractor), max, std::move(on_limited));
}

}  // namespace platform::roundtrip
