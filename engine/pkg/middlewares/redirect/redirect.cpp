/*
 * Rebuilds the full URL of a request, rewrites it with a regular expression, and then redirects
 * the client to the result or passes the request on. Both public constructors end in newRedirect,
 * which compiles the expression; the scheme variant is a regex redirect with a fixed pattern and a
 * replacement built from its configuration. At request time rawURL gives the old URL, applyString
 * produces the new one, and moveHandler or errHandler writes the answer. The handler's fields are
 * const, so the state of one request stays in local variables.
 */
#include "engine/pkg/middlewares/redirect/redirect.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/redirect/template.h"
#include "engine/pkg/middlewares/replacepathregex/regex.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/http/status.h"

namespace engine::middlewares::redirect {
namespace http = platform::http;
using platform::core::Result;
namespace {

constexpr std::string_view kSchemeExpression = R"(^(https?:\/\/)?(\[[\w:.]+\]|[\w\._-]+)?(:\d+)?(.*)$)";
// The scheme is required and group 1 excludes "://", so a plain target such as "/a?b" does not
// match.
constexpr std::string_view kURIExpression = R"(^(https?):\/\/(\[[\w:.]+\]|[\w\._-]+)?(:\d+)?(.*)$)";

// Compiled once, on the first call, and shared by later calls.
const re2::RE2& URIRegexp() {
  static const re2::RE2 kRe{re2::StringPiece(kURIExpression.data(), kURIExpression.size())};
  return kRe;
}

// The reverse-proxy toolkit's standard error answer: the status and its text, logged at debug.
asio::awaitable<void> errHandler(http::ResponseWriter& w, const http::Request& r, int code,
                                 const platform::core::Error& err) {
  // The error's text goes to the log alone; the client gets just the status text.
  log::FromContext(r.Ctx()).Debugf("'{} {}' caused by: {}", code, http::StatusText(code), err.What());
  w.WriteHeader(code);
  co_await w.Write(http::StatusText(code));
}

// Answers a redirect to `location`.
class moveHandler {
 public:
  moveHandler(http::URL location, bool permanent) : location_(std::move(location)), permanent_(permanent) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
    w.Header().Set("Location", location_.String());
    int status;
    // GET gets 301 or 302. Other methods, HEAD included, get 308 or 307, which tell the client to
    // repeat the same method and body at the new location.
    if (r.method == "GET") {
      status = permanent_ ? http::kStatusMovedPermanently : http::kStatusFound;
    } else {
      status = permanent_ ? http::kStatusPermanentRedirect : http::kStatusTemporaryRedirect;
    }
    w.WriteHeader(status);
    co_await w.Write(http::StatusText(status));
  }

 private:
  http::URL location_;
  bool permanent_;
};

class redirectHandler final : public http::Handler, public tracing::Tracable {
 public:
  redirectHandler(http::HandlerPtr next, std::shared_ptr<const re2::RE2> re, std::string replacement, bool permanent,
                  std::string name)
      : next_(std::move(next)),
        regex_(std::move(re)),
        replacement_(std::move(replacement)),
        permanent_(permanent),
        name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string old = rawURL(r);
    // A URL the expression does not match leaves the request exactly as it came.
    if (!replacepathregex::MatchString(*regex_, old)) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    // Group references are filled in here but template actions remain as text. The result is used
    // just for the comparison with the old URL below.
    const std::string expanded = replacepathregex::ReplaceAllString(*regex_, old, replacement_);

    // Only the configured replacement holds template actions: the parts of the old URL that
    // reach the new one are copied, never evaluated.
    Result<std::string> rewritten = applyString(r, old);
    if (!rewritten) {
      co_await errHandler(w, r, http::kStatusInternalServerError, rewritten.error());
      co_return;
    }
    // The rewritten URL must parse even when it equals the old one, since both outcomes below use
    // the parsed form.
    auto parsed = http::ParseURL(*rewritten);
    if (!parsed) {
      co_await errHandler(w, r, http::kStatusBadGateway, parsed.error());
      co_return;
    }
    if (expanded == old) {
      r.url = std::move(*parsed);
      // Recomputed so that the request URI agrees with the URL just replaced.
      r.request_uri = r.url.RequestURI();
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    co_await moveHandler(std::move(*parsed), permanent_).ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  // The rewritten URL with the replacement's template actions evaluated for `r`.
  Result<std::string> applyString(const http::Request& r, const std::string& old) const {
    // The replacement is parsed on each matching request, so a malformed template shows up as a
    // 500 answer and not as a construction error.
    auto parts = tmpl::Parse(replacement_);
    if (!parts) return platform::core::Failure(parts.error());
    // Actions are evaluated once, before the replacement starts, because the callback below has no
    // way to report a failure. Values are stored in the order of their actions.
    std::vector<std::string> values;
    for (const tmpl::Part& part : *parts) {
      if (const auto* action = std::get_if<tmpl::Action>(&part)) {
        auto value = tmpl::Evaluate(*action, r);
        if (!value) return platform::core::Failure(value.error());
        values.push_back(std::move(*value));
      }
    }
    return replacepathregex::ReplaceAllFunc(*regex_, old,
                                            [&](std::string& out, const replacepathregex::Groups& groups) {
                                              // Restarts for each match, so every match uses the
                                              // same values from the first action on.
                                              std::size_t next_value = 0;
                                              for (const tmpl::Part& part : *parts) {
                                                if (const auto* literal = std::get_if<tmpl::Literal>(&part)) {
                                                  replacepathregex::Expand(*regex_, out, literal->text, groups);
                                                } else {
                                                  // Appended without Expand, so a "$1" inside a header
                                                  // value stays text and is not taken as a group
                                                  // reference.
                                                  out += values[next_value++];
                                                }
                                              }
                                            });
  }

  const http::HandlerPtr next_;
  const std::shared_ptr<const re2::RE2> regex_;
  const std::string replacement_;
  const bool permanent_;
  const std::string name_;
};

Result<http::HandlerPtr> newRedirect(http::HandlerPtr next, std::string_view expression, std::string replacement,
                                     bool permanent, std::string name) {
  auto re = replacepathregex::Compile(expression);
  if (!re) return platform::core::Failure(re.error());
  return std::make_shared<redirectHandler>(std::move(next), std::move(*re), std::move(replacement), permanent,
                                           std::move(name));
}

}  // namespace

std::string rawURL(const http::Request& req) {
  std::string scheme = "http";
  std::string host = req.host;
  std::string port;
  std::string uri = req.request_uri;
  re2::StringPiece groups[5];
  // Five entries are the whole match plus four groups. An absolute target overrides the Host
  // header; its host and port replace the defaults only when present.
  if (URIRegexp().Match(uri, 0, uri.size(), re2::RE2::UNANCHORED, groups, 5)) {
    scheme = std::string(groups[1].data(), groups[1].size());
    if (!groups[2].empty()) host = std::string(groups[2].data(), groups[2].size());
    if (!groups[3].empty()) port = std::string(groups[3].data(), groups[3].size());
    // Must come last: the groups point into uri, and assigning to it invalidates them.
    uri = std::string(groups[4].data(), groups[4].size());
  }
  if (req.tls) scheme = "https";
  return scheme + "://" + host + port + uri;
}

Result<http::HandlerPtr> NewRedirectRegex(const platform::core::Context& ctx, http::HandlerPtr next,
                                          dynamic::RedirectRegex config, std::string name) {
  auto logger = log::FromContext(middlewares::GetLoggerCtx(ctx, name, "RedirectRegex"));
  logger.Debug("Creating middleware");
  logger.Debugf("Setting up redirection from {} to {}", config.Regex, config.Replacement);
  return newRedirect(std::move(next), config.Regex, config.Replacement, config.Permanent, std::move(name));
}

Result<http::HandlerPtr> NewRedirectScheme(const platform::core::Context& ctx, http::HandlerPtr next,
                                           dynamic::RedirectScheme config, std::string name) {
  auto logger = log::FromContext(middlewares::GetLoggerCtx(ctx, name, "RedirectScheme"));
  logger.Debug("Creating middleware");
  logger.Debugf("Setting up redirection to {} {}", config.Scheme, config.Port);
  if (config.Scheme.empty()) return platform::core::Failf("you must provide a target scheme");
  std::string port;
  // A port that is the scheme's default is left out of the new URL. Scheme "http" with port "443"
  // is not a default pair and yields ":443".
  bool default_port = config.Port.empty() || (config.Scheme == "http" && config.Port == "80") ||
                      (config.Scheme == "https" && config.Port == "443");
  if (!default_port) port = ":" + config.Port;
  return newRedirect(std::move(next), kSchemeExpression, config.Scheme + "://${2}" + port + "${4}", config.Permanent,
                     std::move(name));
}

}  // namespace engine::middlewares::redirect
