/*
 * Removes a leading part of the request path that a regular expression matches. New compiles the
 * expressions once, so a bad one fails at construction rather than on a request. ServeHTTP tries
 * them in order, and the first non-empty match that begins the path is recorded in the header and
 * cut off before request_uri is rebuilt. When none fits, the request goes on unchanged.
 */
#include "engine/pkg/middlewares/stripprefixregex/stripprefixregex.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/replacepathregex/regex.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/core/strings.h"

namespace engine::middlewares::stripprefixregex {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "StripPrefixRegex";

// An empty string stays empty, so a path that is matched whole becomes "", not "/".
std::string EnsureLeadingSlash(std::string s) {
  if (!s.empty() && !s.starts_with('/')) s.insert(s.begin(), '/');
  return s;
}

class stripPrefixRegex final : public http::Handler, public tracing::Tracable {
 public:
  stripPrefixRegex(http::HandlerPtr next, std::vector<std::shared_ptr<const re2::RE2>> expressions, std::string name)
      : next_(std::move(next)), expressions_(std::move(expressions)), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    for (const auto& re : expressions_) {
      re2::StringPiece match;
      const std::string& path = r.url.path;
      if (!re->Match(path, 0, path.size(), re2::RE2::UNANCHORED, &match, 1)) continue;
      // match only points into r.url.path, which is overwritten below, so the text is copied
      // first.
      std::string prefix(match.data(), match.size());
      // The search is unanchored: "/api/[a-z]+" finds "/api/abc" inside "/x/api/abc", which does
      // not begin the path and is skipped. An empty match, as from "x*", is skipped too.
      if (prefix.empty() || !path.starts_with(prefix)) continue;

      r.header.Add("X-Forwarded-Prefix", prefix);
      r.url.path = EnsureLeadingSlash(path.substr(prefix.size()));
      if (!r.url.raw_path.empty()) {
        std::size_t n = std::min(prefix.size(), r.url.raw_path.size());
        r.url.raw_path = EnsureLeadingSlash(r.url.raw_path.substr(n));
      }
      r.request_uri = r.url.RequestURI();
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    co_await next_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const http::HandlerPtr next_;
  const std::vector<std::shared_ptr<const re2::RE2>> expressions_;
  const std::string name_;
};

}  // namespace

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::StripPrefixRegex config, std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  std::vector<std::shared_ptr<const re2::RE2>> expressions;
  for (const std::string& text : config.Regex) {
    // Outer spaces are trimmed, so " ^/a " compiles as "^/a".
    auto re = replacepathregex::Compile(platform::core::TrimSpace(text));
    if (!re) return platform::core::Failure(re.error());
    expressions.push_back(std::move(*re));
  }
  return std::make_shared<stripPrefixRegex>(std::move(next), std::move(expressions), std::move(name));
}

}  // namespace engine::middlewares::stripprefixregex
