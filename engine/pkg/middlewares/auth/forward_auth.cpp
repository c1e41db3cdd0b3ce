/*
 * Asks an external HTTP server whether a request may pass. For each request a GET carrying the
 * client's headers plus X-Forwarded-* details goes to the configured address. An answer in the 2xx
 * range lets the original request continue, with selected answer headers copied onto it; any other
 * status is relayed to the client along with its headers and body. Trouble in making the call ends
 * in a 500, and the next handler is not run. The URL and header helpers are free functions that
 * hold no state, so they can be tested without a server.
 */
#include <fmt/format.h>

#include "engine/pkg/config/dynamic/client_tls.h"
#include "engine/pkg/ip/checker.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/auth/auth.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/core/hostport.h"
#include "platform/http/client.h"
#include "platform/http/status.h"

namespace engine::middlewares::auth {
namespace http = platform::http;
namespace {

constexpr const char* kForwardTypeName = "ForwardedAuthType";
// Covers the whole exchange, the reading of the answer's body included, because both happen under
// the same context.
constexpr auto kCallTimeout = std::chrono::seconds(30);

constexpr std::string_view kHopHeaders[] = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                            "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade"};

// These headers describe a single connection, so they must not be carried over to another one.
// Used for the outgoing call and again for the relayed answer.
void RemoveHopHeaders(http::Header& h) {
  for (auto name : kHopHeaders) h.Del(name);
}

std::string JoinValues(const std::vector<std::string_view>& values, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += values[i];
  }
  return out;
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  // Works as a stack of segments: "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  // The views point into the argument, which has to outlive the loop and the joining below.
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  std::size_t start = absolute ? 1 : 0;
  bool trailing = false;
  // The bound is inclusive so that a final slash yields one last empty segment: "/a/" becomes "a"
  // and "", which join back to "/a/".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    trailing = false;
    if (seg == "..") {
      // Going above the root is ignored, so "/../c" gives "/c".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  // A path that ends in a dot segment names a directory and keeps its slash: "/a/b/.." becomes
  // "/a/".
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

class forwardAuth final : public http::Handler, public tracing::Tracable {
 public:
  forwardAuth(dynamic::ForwardAuth config, http::HandlerPtr next, std::string name,
              std::shared_ptr<http::Client> client)
      : address_(std::move(config.Address)),
        authResponseHeaders_(config.AuthResponseHeaders.Items()),
        next_(std::move(next)),
        name_(std::move(name)),
        client_(std::move(client)),
        trustForwardHeader_(config.TrustForwardHeader) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    middlewares::RequestLogger logger(r.Ctx(), name_, kForwardTypeName);
    // Not bound to the client's request: a client that goes away does not stop the call.
    auto [call_ctx, cancel] = platform::core::WithTimeout(platform::core::Context(), kCallTimeout);
    // Cancels the call's context on every way out of this coroutine, early returns and exceptions
    // included.
    struct Cancel {
      platform::core::CancelFunc& f;
      ~Cancel() { f(); }
    } cancel_on_exit{cancel};

    // NewForward does not parse the address, so a malformed one shows up here, as a 500 on each
    // request.
    auto made = http::NewRequest(call_ctx, "GET", address_);
    if (!made) {
      co_await fail(logger.Get(), w, r, fmt::format("Error calling {}. Cause {}", address_, made.error().What()));
      co_return;
    }
    http::Request& forward = *made;
    ::engine::tracing::LogRequest(::engine::tracing::GetSpan(r).get(), forward);
    ::engine::tracing::InjectRequestHeaders(r);
    // Comes after the tracing call on r, because it copies the headers of r as they are at this
    // moment.
    writeHeader(r, forward, trustForwardHeader_);

    auto response = co_await client_->RoundTrip(forward);
    if (!response) {
      co_await fail(logger.Get(), w, r, fmt::format("Error calling {}. Cause: {}", address_, response.error().What()));
      co_return;
    }
    auto body = co_await http::ReadAll(*response->body);
    // Closed before the result is looked at, so that a failed read releases the body too.
    response->body->Close();
    if (!body) {
      co_await fail(logger.Get(), w, r, fmt::format("Error reading body {}. Cause: {}", address_, body.error().What()));
      co_return;
    }

    int status = response->status_code;
    if (status < 200 || status > 299) {
      logger.Debugf("Remote error {}. StatusCode: {}", address_, status);
      for (const auto& field : response->header) w.Header().Add(field.name, field.value);
      RemoveHopHeaders(w.Header());
      if (auto location = response->header.Lookup("Location")) {
        auto parsed = http::ParseURL(*location);
        if (!parsed) {
          co_await fail(
              logger.Get(), w, r,
              fmt::format("Error reading response location header {}. Cause: {}", address_, parsed.error().What()));
          co_return;
        }
        if (!location->empty()) w.Header().Set("Location", ResolveReference(forward.url, *parsed).String());
      }
      ::engine::tracing::LogResponseCode(::engine::tracing::GetSpan(r).get(), status);
      w.WriteHeader(status);
      auto written = co_await w.Write(*body);
      if (written.ec) logger.Error(written.ec.message());
      co_return;
    }

    // Deleting before adding means that a value sent by the client never survives, even when the
    // authentication server leaves the header out. Several values under one name are all kept.
    // Other answer headers and the body are dropped.
    for (const std::string& name : authResponseHeaders_) {
      std::string key = http::CanonicalHeaderKey(name);
      r.header.Del(key);
      for (auto value : response->header.Values(key)) r.header.Add(key, value);
    }
    r.request_uri = r.url.RequestURI();
    co_await next_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "client"}; }

 private:
  // The client gets an empty 500; the cause goes to the debug log and the tracing span.
  static asio::awaitable<void> fail(const log::Logger& logger, http::ResponseWriter& w, http::Request& r,
                                    std::string message) {
    logger.Debug(message);
    ::engine::tracing::SetErrorWithEvent(r, "{}", message);
    w.WriteHeader(http::kStatusInternalServerError);
    co_return;
  }

  const std::string address_;
  const std::vector<std::string> authResponseHeaders_;
  const http::HandlerPtr next_;
  const std::string name_;
  const std::shared_ptr<http::Client> client_;
  const bool trustForwardHeader_;
};

}  // namespace

// Copies everything first, then removes or overwrites, so the values computed below win over
// copied ones. With trust set, the X-Forwarded-* values already on the request take precedence
// over those derived from the request itself.
void writeHeader(const http::Request& incoming, http::Request& outgoing, bool trust) {
  for (const auto& field : incoming.header) outgoing.header.Add(field.name, field.value);
  RemoveHopHeaders(outgoing.header);

  if (auto split = platform::core::SplitHostPort(incoming.remote_addr)) {
    std::string value = split->first;
    auto prior = incoming.header.Values("X-Forwarded-For");
    if (trust && !prior.empty()) value = JoinValues(prior, ", ") + ", " + value;
    outgoing.header.Set("X-Forwarded-For", value);
  }

  // An untrusted header looks the same as a missing one, so each use below needs just one fallback
  // for both cases.
  auto trusted = [&](std::string_view name) -> std::string_view {
    return trust ? incoming.header.Get(name) : std::string_view();
  };
  auto set_or_delete = [&](std::string_view name, std::string_view value) {
    if (value.empty()) {
      outgoing.header.Del(name);
    } else {
      outgoing.header.Set(name, value);
    }
  };

  auto method = trusted("X-Forwarded-Method");
  set_or_delete("X-Forwarded-Method", method.empty() ? std::string_view(incoming.method) : method);

  auto proto = trusted("X-Forwarded-Proto");
  outgoing.header.Set("X-Forwarded-Proto", !proto.empty() ? proto : incoming.tls ? "https" : "http");

  if (auto port = trusted("X-Forwarded-Port"); !port.empty()) outgoing.header.Set("X-Forwarded-Port", port);

  auto host = trusted("X-Forwarded-Host");
  set_or_delete("X-Forwarded-Host", host.empty() ? std::string_view(incoming.host) : host);

  auto uri = trusted("X-Forwarded-Uri");
  // Kept in a named variable because the view chosen on the next line may point into it.
  std::string request_uri = incoming.url.RequestURI();
  set_or_delete("X-Forwarded-Uri", uri.empty() ? std::string_view(request_uri) : uri);
}

// Follows the reference resolution of RFC 3986: whatever the reference leaves out, from the scheme
// down to the path, comes from the base. The query is that of the reference, except when the
// reference has neither path nor query.
http::URL ResolveReference(const http::URL& base, const http::URL& ref) {
  http::URL out = ref;
  if (!ref.scheme.empty()) {
    out.path = RemoveDotSegments(ref.path);
  } else if (!ref.host.empty()) {
    out.scheme = base.scheme;
    out.path = RemoveDotSegments(ref.path);
  } else {
    out.scheme = base.scheme;
    out.host = base.host;
    out.user = base.user;
    // Against /a/b?x=1, an empty reference keeps "/a/b?x=1", "?y=2" gives "/a/b?y=2", and a bare
    // "?" drops the old query.
    if (ref.path.empty()) {
      out.path = base.path;
      if (ref.raw_query.empty() && !ref.force_query) out.raw_query = base.raw_query;
    } else if (ref.path.starts_with('/')) {
      out.path = RemoveDotSegments(ref.path);
    } else {
      auto slash = base.path.rfind('/');
      // The last segment of the base is replaced: "c" against "/a/b" merges to "/a/c". A base
      // without any slash is treated as the root.
      std::string merged = slash == std::string::npos ? "/" + ref.path : base.path.substr(0, slash + 1) + ref.path;
      out.path = RemoveDotSegments(merged);
    }
  }
  out.raw_path.clear();
  return out;
}

platform::core::Result<http::HandlerPtr> NewForward(const platform::core::Context& ctx, http::HandlerPtr next,
                                                    dynamic::ForwardAuth config, std::string name) {
  middlewares::LogCreation(ctx, name, kForwardTypeName);
  // The platform's default transport: pooled connections and proxies from the environment.
  http::ClientOptions options;
  options.proxy = http::ProxyFromEnvironment();
  if (config.TLS) {
    auto setup = dynamic::CreateTLSConfig(&*config.TLS);
    if (!setup) return platform::core::Failure(setup.error());
    // The setup may succeed and still hold nothing, in which case the client's default TLS options
    // stay.
    if (*setup) options.tls = std::move((*setup)->config);
  }
  // One client per middleware, shared by all its requests, so that its connections can be reused.
  auto client = std::make_shared<http::Client>(std::move(options));
  return std::make_shared<forwardAuth>(std::move(config), std::move(next), std::move(name), std::move(client));
}

}  // namespace engine::middlewares::auth
