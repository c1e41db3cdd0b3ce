#include "engine/pkg/middlewares/stripprefix/stripprefix.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/pending/pending.h"

namespace engine::middlewares::stripprefix {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "StripPrefix";

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

class stripPrefix final : public http::Handler, public pending::Tracable {
 public:
  stripPrefix(http::HandlerPtr next, StripPrefix config, std::string name)
      : next_(std::move(next)), prefixes_(std::move(config.Prefixes)), forceSlash_(config.ForceSlash), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    for (const std::string& prefix : prefixes_) {
      if (!r.url.path.starts_with(prefix)) continue;
      r.url.path = getPrefixStripped(r.url.path, prefix, forceSlash_);
      if (!r.url.raw_path.empty()) r.url.raw_path = getPrefixStripped(r.url.raw_path, prefix, forceSlash_);
      co_await serveRequest(w, r, prefix);
      co_return;
    }
    co_await next_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  asio::awaitable<void> serveRequest(http::ResponseWriter& w, http::Request& r, std::string_view prefix) {
    r.header.Add(ForwardedPrefixHeader, TrimSpace(prefix));
    r.request_uri = r.url.RequestURI();
    co_await next_->ServeHTTP(w, r);
  }

  const http::HandlerPtr next_;
  const std::vector<std::string> prefixes_;
  const bool forceSlash_;
  const std::string name_;
};

}  // namespace

std::string getPrefixStripped(std::string_view text, std::string_view prefix, bool force_slash) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  if (force_slash) {
    if (text.starts_with('/')) text.remove_prefix(1);
    return "/" + std::string(text);
  }
  if (!text.empty() && !text.starts_with('/')) return "/" + std::string(text);
  return std::string(text);
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             StripPrefix config, std::string name) {
  log::FromContext(pending::GetLoggerCtx(ctx, name, kTypeName)).Debug("Creating middleware");
  return std::make_shared<stripPrefix>(std::move(next), std::move(config), std::move(name));
}

}  // namespace engine::middlewares::stripprefix
