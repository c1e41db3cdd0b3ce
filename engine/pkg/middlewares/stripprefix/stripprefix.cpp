/*
 * Cuts a configured prefix off the request path before the next handler sees it. New builds one
 * shared handler, which tries its prefixes in order, rewrites the decoded and the escaped path
 * through getPrefixStripped, and then lets serveRequest add the header, rebuild request_uri and
 * call next_. The handler's own fields are const, so serving a request changes the Request and not
 * the handler.
 */
#include "engine/pkg/middlewares/stripprefix/stripprefix.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/core/strings.h"

namespace engine::middlewares::stripprefix {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "StripPrefix";

class stripPrefix final : public http::Handler, public tracing::Tracable {
 public:
  stripPrefix(http::HandlerPtr next, dynamic::StripPrefix config, std::string name)
      : next_(std::move(next)),
        prefixes_(config.Prefixes.Items()),
        forceSlash_(config.ForceSlash),
        name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The first match in list order wins, not the longest: with {"/api", "/api/b"}, "/api/b/x"
    // becomes "/b/x". An empty prefix matches every path.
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
    // Matching used the prefix as configured; only the header value is trimmed.
    r.header.Add(ForwardedPrefixHeader, platform::core::TrimSpace(prefix));
    r.request_uri = r.url.RequestURI();
    co_await next_->ServeHTTP(w, r);
  }

  const http::HandlerPtr next_;
  const std::vector<std::string> prefixes_;
  const bool forceSlash_;
  const std::string name_;
};

}  // namespace

// "/apix" without "/api" leaves "x", returned as "/x"; "/api" leaves nothing, which gives "" or,
// with force_slash, "/".
std::string getPrefixStripped(std::string_view text, std::string_view prefix, bool force_slash) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  if (force_slash) {
    // One slash is dropped before one is added, so "/x" does not become "//x".
    if (text.starts_with('/')) text.remove_prefix(1);
    return "/" + std::string(text);
  }
  if (!text.empty() && !text.starts_with('/')) return "/" + std::string(text);
  return std::string(text);
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::StripPrefix config, std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  return std::make_shared<stripPrefix>(std::move(next), std::move(config), std::move(name));
}

}  // namespace engine::middlewares::stripprefix
