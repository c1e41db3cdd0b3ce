/*
 * Builds the handler chain for one headers record and applies the matching headers to answers. New
 * wraps the next handler in the security step, then in the custom/CORS step, then in a tracing
 * wrapper, so a request meets them in the reverse order. The security step may answer the request
 * itself; otherwise it stores the headers it decided in the request context under
 * kSecureHeadersKey. ModifySecureResponseHeaders reads them back later, so it must be given a
 * request that carries that context. PostRequestModifyResponseHeaders does the custom and CORS
 * part of the answer from the record alone.
 */
#include "engine/pkg/middlewares/headers/headers.h"

// GCC 12 misreports the coroutine frame allocation of Asio awaitables (GCC bug 103947).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/http/status.h"

namespace engine::middlewares::headers {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "Headers";

// The security headers the request step decided, carried to the response step.
const platform::core::ContextKey<http::Header> kSecureHeadersKey;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// Moves the single origin to the end of the list, so entries already listed are matched before it.
// Clearing the field makes a second call on the same record, or on a copy of it, do nothing; New
// relies on this because NewHeader calls here again.
void handleDeprecation(const platform::core::Context& ctx, dynamic::Headers& cfg) {
  if (cfg.AccessControlAllowOrigin.empty()) return;
  log::FromContext(ctx).Warn(
      "accessControlAllowOrigin is deprecated, please use accessControlAllowOriginList instead.");
  cfg.AccessControlAllowOriginList.push_back(cfg.AccessControlAllowOrigin);
  cfg.AccessControlAllowOrigin.clear();
}

// The record's field values in order, as "%v" prints a record.
std::string RecordText(const dynamic::Headers& h) {
  // Entries {a: 1, b: 2} come out as "map[a:1 b:2]".
  auto map = [](const auto& m) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : m) parts.push_back(k + ":" + v);
    return "map[" + Join(parts, " ") + "]";
  };
  auto list = [](const auto& l) { return "[" + Join(l.Items(), " ") + "]"; };
  // The doubled braces print one literal brace at each end. Placeholders are filled by position,
  // so a new field needs both a placeholder and an argument at the same place.
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}",
                     map(h.CustomRequestHeaders), map(h.CustomResponseHeaders), h.AccessControlAllowCredentials,
                     list(h.AccessControlAllowHeaders), list(h.AccessControlAllowMethods), h.AccessControlAllowOrigin,
                     list(h.AccessControlAllowOriginList), list(h.AccessControlExposeHeaders), h.AccessControlMaxAge,
                     h.AddVaryHeader, list(h.AllowedHosts), list(h.HostsProxyHeaders), h.SSLRedirect,
                     h.SSLTemporaryRedirect, h.SSLHost, map(h.SSLProxyHeaders), h.SSLForceHost, h.STSSeconds,
                     h.STSIncludeSubdomains, h.STSPreload, h.ForceSTSHeader, h.FrameDeny, h.CustomFrameOptionsValue,
                     h.ContentTypeNosniff, h.BrowserXSSFilter, h.CustomBrowserXSSValue, h.ContentSecurityPolicy,
                     h.PublicKey, h.ReferrerPolicy, h.FeaturePolicy, h.IsDevelopment);
}

// 16 random bytes in unpadded standard base64.
std::string Nonce() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two zero bytes pad the 16 random ones to 18, a multiple of three, so the loop needs no special
  // case for the tail. It yields 6 groups of 4, 24 characters, and the last two come from padding
  // alone.
  unsigned char b[18] = {};
  // A failed draw throws rather than going on with the zeroed buffer, which would give a
  // predictable nonce. The exception leaves secureHeader::ServeHTTP before the next handler is
  // called.
  if (RAND_bytes(b, 16) != 1) throw std::runtime_error("unable to draw a content security policy nonce");
  std::string out;
  for (int i = 0; i < 18; i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  out.resize(22);  // 16 bytes: 22 characters without padding
  return out;
}

class headersHandler final : public http::Handler, public tracing::Tracable {
 public:
  headersHandler(std::string name, http::HandlerPtr handler) : name_(std::move(name)), handler_(std::move(handler)) {}
  // Hands back the inner awaitable directly instead of awaiting it, so the wrapper adds no
  // coroutine frame of its own.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return handler_->ServeHTTP(w, r);
  }
  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const std::string name_;
  const http::HandlerPtr handler_;
};

// The request step of the security-headers handler.
class secureHeader final : public http::Handler {
 public:
  secureHeader(http::HandlerPtr next, dynamic::Headers cfg) : next_(std::move(next)), cfg_(std::move(cfg)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string host = r.host;
    // The first listed header with a non-empty value replaces the request's host for the host
    // check, the redirect target and the forced-host comparison below.
    for (const auto& name : cfg_.HostsProxyHeaders) {
      if (auto v = r.header.Get(name); !v.empty()) {
        host = std::string(v);
        break;
      }
    }
    // An empty list admits all hosts. Names are compared whole, ignoring case, so "good.example"
    // does not match "good.example:8080".
    if (!cfg_.AllowedHosts.empty() && !cfg_.IsDevelopment) {
      bool allowed = false;
      for (const auto& h : cfg_.AllowedHosts) allowed = allowed || http::EqualFold(h, host);
      if (!allowed) {
        co_await http::Error(w, "Bad Host", http::kStatusInternalServerError);
        co_return;
      }
    }
    bool ssl = http::EqualFold(r.url.scheme, "https") || r.tls.has_value();
    // One matching name and value pair is enough to count the request as HTTPS, for instance when
    // a proxy in front ended the TLS connection. Values must match exactly, case included.
    for (const auto& [k, v] : cfg_.SSLProxyHeaders) ssl = ssl || r.header.Get(k) == v;

    int redirect_status = cfg_.SSLTemporaryRedirect ? http::kStatusTemporaryRedirect : http::kStatusMovedPermanently;
    if (cfg_.SSLRedirect && !ssl && !cfg_.IsDevelopment) {
      co_await Redirect(w, "https://" + (cfg_.SSLHost.empty() ? host : cfg_.SSLHost) + r.url.RequestURI(),
                        redirect_status);
      co_return;
    }
    // Applies to HTTPS requests as well, and in development mode too. A plain HTTP request that
    // passed the check above because SSLRedirect is off is also sent to https here.
    if (cfg_.SSLForceHost && !cfg_.SSLHost.empty() && cfg_.SSLHost != host) {
      co_await Redirect(w, "https://" + cfg_.SSLHost + r.url.RequestURI(), redirect_status);
      co_return;
    }

    http::Header decided;
    // Browsers ignore this header over plain HTTP, so it is left out there unless ForceSTSHeader
    // is set. 31536000 seconds with both flags gives "max-age=31536000; includeSubDomains;
    // preload".
    if (cfg_.STSSeconds != 0 && (ssl || cfg_.ForceSTSHeader) && !cfg_.IsDevelopment) {
      decided.Add("Strict-Transport-Security",
                  fmt::format("max-age={}{}{}", cfg_.STSSeconds, cfg_.STSIncludeSubdomains ? "; includeSubDomains" : "",
                              cfg_.STSPreload ? "; preload" : ""));
    }
    // A custom value takes precedence over the FrameDeny switch; the XSS header below follows the
    // same pattern.
    if (!cfg_.CustomFrameOptionsValue.empty()) {
      decided.Add("X-Frame-Options", cfg_.CustomFrameOptionsValue);
    } else if (cfg_.FrameDeny) {
      decided.Add("X-Frame-Options", "DENY");
    }
    if (cfg_.ContentTypeNosniff) decided.Add("X-Content-Type-Options", "nosniff");
    if (!cfg_.CustomBrowserXSSValue.empty()) {
      decided.Add("X-XSS-Protection", cfg_.CustomBrowserXSSValue);
    } else if (cfg_.BrowserXSSFilter) {
      decided.Add("X-XSS-Protection", "1; mode=block");
    }
    if (!cfg_.ContentSecurityPolicy.empty()) {
      std::string csp = cfg_.ContentSecurityPolicy;
      // Random bytes are drawn just for policies that hold the placeholder, and all placeholders
      // of one policy share the same nonce. The quotes and the "nonce-" prefix are added here, so
      // the record writes a bare $NONCE.
      if (csp.find("$NONCE") != std::string::npos) {
        std::string nonce = "'nonce-" + Nonce() + "'";
        // 6 is the length of "$NONCE". The search resumes after the inserted text, which is 30
        // characters long: for "script-src $NONCE" the match is at 11 and the next search starts
        // at 41.
        for (auto pos = csp.find("$NONCE"); pos != std::string::npos; pos = csp.find("$NONCE", pos + nonce.size())) {
          csp.replace(pos, 6, nonce);
        }
      }
      decided.Add("Content-Security-Policy", csp);
    }
    if (!cfg_.PublicKey.empty() && ssl && !cfg_.IsDevelopment) decided.Add("Public-Key-Pins", cfg_.PublicKey);
    if (!cfg_.ReferrerPolicy.empty()) decided.Add("Referrer-Policy", cfg_.ReferrerPolicy);
    if (!cfg_.FeaturePolicy.empty()) decided.Add("Feature-Policy", cfg_.FeaturePolicy);

    // The decided headers travel in a derived request and are not written to w here. next_request
    // lives in this coroutine's frame, so it stays valid until the next handler has finished.
    http::Request next_request = r.WithContext(r.Ctx().WithValue(kSecureHeadersKey, std::move(decided)));
    co_await next_->ServeHTTP(w, next_request);
  }

 private:
  static asio::awaitable<void> Redirect(http::ResponseWriter& w, std::string location, int status) {
    // Location has to be set before WriteHeader, which sends the header block. The string
    // parameter is taken by value so that the coroutine frame owns it.
    w.Header().Set("Location", location);
    w.WriteHeader(status);
    co_await w.Write(http::StatusText(status));
  }

  const http::HandlerPtr next_;
  const dynamic::Headers cfg_;
};

}  // namespace

// Works on its own copy, so the caller's record keeps its deprecated field. A null next is fine
// for a Header used on the response side.
Header NewHeader(http::HandlerPtr next, const dynamic::Headers& config) {
  Header h;
  h.next = std::move(next);
  h.hasCustomHeaders = config.HasCustomHeadersDefined();
  h.hasCorsHeaders = config.HasCorsHeadersDefined();
  h.headers = config;
  handleDeprecation(log::With(platform::core::Context(), log::Str("middlewareType", kTypeName)), h.headers);
  return h;
}

asio::awaitable<void> Header::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Preflights are judged on the headers the client sent, before the custom ones change the
  // request, and end here without reaching next.
  if (processCorsHeaders(w, r)) co_return;
  if (hasCustomHeaders) modifyCustomRequestHeaders(r);
  if (next) co_await next->ServeHTTP(w, r);
}

void Header::modifyCustomRequestHeaders(http::Request& r) const {
  for (const auto& [name, value] : headers.CustomRequestHeaders) {
    // An empty value means removal. This test comes before the Host one, so an empty Host entry
    // deletes a header of that name and leaves r.host as it was.
    if (value.empty()) {
      r.header.Del(name);
    } else if (http::EqualFold(name, "Host")) {
      r.host = value;
    } else {
      r.header.Set(name, value);
    }
  }
}

// Returns true when the request was a preflight and has been answered, false when it should go on.
// An answer consists of headers alone; no status or body is written here.
bool Header::processCorsHeaders(http::ResponseWriter& w, const http::Request& r) const {
  if (!hasCorsHeaders) return false;
  std::string_view request_method = r.header.Get("Access-Control-Request-Method");
  std::string_view origin = r.header.Get("Origin");
  // An OPTIONS request without both CORS headers is an ordinary request and belongs to the next
  // handler.
  if (request_method.empty() || origin.empty() || r.method != "OPTIONS") return false;
  http::Header& h = w.Header();
  if (headers.AccessControlAllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
  if (std::string v = Join(headers.AccessControlAllowHeaders.Items(), ","); !v.empty()) {
    h.Set("Access-Control-Allow-Headers", v);
  }
  if (std::string v = Join(headers.AccessControlAllowMethods.Items(), ","); !v.empty()) {
    h.Set("Access-Control-Allow-Methods", v);
  }
  // An origin that is not listed is still answered, but without this header, which makes the
  // browser refuse the cross-origin call.
  if (auto [allowed, match] = isOriginAllowed(origin); allowed) h.Set("Access-Control-Allow-Origin", match);
  h.Set("Access-Control-Max-Age", std::to_string(headers.AccessControlMaxAge));
  return true;
}

std::pair<bool, std::string> Header::isOriginAllowed(std::string_view origin) const {
  for (const auto& item : headers.AccessControlAllowOriginList) {
    if (item == "*" || item == origin) return {true, item};
  }
  return {false, ""};
}

platform::core::Status Header::PostRequestModifyResponseHeaders(http::Header& response,
                                                                const http::Request* request) const {
  // Custom headers go first, so a CORS header set further down replaces a custom one of the same
  // name.
  for (const auto& [name, value] : headers.CustomResponseHeaders) {
    if (value.empty()) {
      response.Del(name);
    } else {
      response.Set(name, value);
    }
  }
  if (request) {
    // A "*" entry also matches when the request has no Origin header, so the answer then still
    // gets the header.
    if (auto [allowed, match] = isOriginAllowed(request->header.Get("Origin")); allowed) {
      response.Set("Access-Control-Allow-Origin", match);
    }
  }
  if (headers.AccessControlAllowCredentials) response.Set("Access-Control-Allow-Credentials", "true");
  if (!headers.AccessControlExposeHeaders.empty()) {
    response.Set("Access-Control-Expose-Headers", Join(headers.AccessControlExposeHeaders.Items(), ","));
  }
  if (headers.AddVaryHeader) {
    std::string vary(response.Get("Vary"));
    // "Accept-Encoding" becomes "Accept-Encoding,Origin", an empty value becomes "Origin", and a
    // plain "Origin" stays as it is.
    if (vary != "Origin") {
      if (!vary.empty()) vary += ",";
      vary += "Origin";
      response.Set("Vary", vary);
    }
  }
  return platform::core::Ok();
}

void ModifySecureResponseHeaders(const dynamic::Headers& config, http::Header& response, const http::Request& request) {
  // The value is null when the request did not pass through the security step; the Location
  // rewrite below still runs.
  if (const http::Header* decided = request.Ctx().Value(kSecureHeadersKey)) {
    // Set replaces earlier values, so each distinct name is collected once and set once with its
    // values joined by commas.
    std::vector<std::string> names;
    for (const auto& f : *decided) {
      if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
    for (const auto& name : names) {
      std::vector<std::string> values;
      for (auto v : decided->Values(name)) values.emplace_back(v);
      response.Set(name, Join(values, ","));
    }
  }
  // The same HTTPS test as in the request step, made again because the context carries the decided
  // headers but not this result.
  bool ssl = http::EqualFold(request.url.scheme, "https") || request.tls.has_value();
  for (const auto& [k, v] : config.SSLProxyHeaders) ssl = ssl || request.header.Get(k) == v;
  if (ssl && !config.SSLHost.empty()) {
    std::string prefix = "http://" + config.SSLHost;
    std::string location(response.Get("Location"));
    if (location.starts_with(prefix)) response.Set("Location", "https://" + location.substr(7));
  }
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::Headers config, std::string name) {
  platform::core::Context log_ctx = middlewares::GetLoggerCtx(ctx, name, kTypeName);
  auto logger = log::FromContext(log_ctx);
  logger.Debug("Creating middleware");
  // Must run before the checks below, so that a record holding just the deprecated origin is
  // judged by its list.
  handleDeprecation(log_ctx, config);
  bool custom = config.HasCustomHeadersDefined();
  bool cors = config.HasCorsHeadersDefined();
  bool secure = config.HasSecureHeadersDefined();
  if (!custom && !cors && !secure) return platform::core::Failf("headers configuration not valid");

  http::HandlerPtr handler = next;
  if (secure) {
    logger.Debugf("Setting up secureHeaders from {}", RecordText(config));
    handler = std::make_shared<secureHeader>(std::move(handler), config);
  }
  // Wrapped around the security step, so a preflight is answered before a host check or an HTTPS
  // redirect could turn it away.
  if (custom || cors) {
    logger.Debugf("Setting up customHeaders/Cors from {}", RecordText(config));
    handler = std::make_shared<Header>(NewHeader(std::move(handler), config));
  }
  return std::make_shared<headersHandler>(std::move(name), std::move(handler));
}

}  // namespace engine::middlewares::headers
