#include "engine/pkg/middlewares/forwardedheaders/forwarded_header.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/core/hostport.h"
#include "platform/core/strings.h"

namespace engine::middlewares::forwardedheaders {

namespace {

constexpr std::array<std::string_view, 10> kForwardedHeaders = {"X-Forwarded-Proto",
                                                                "X-Forwarded-For",
                                                                "X-Forwarded-Host",
                                                                "X-Forwarded-Port",
                                                                "X-Forwarded-Server",
                                                                "X-Forwarded-Uri",
                                                                "X-Forwarded-Method",
                                                                "X-Forwarded-Tls-Client-Cert",
                                                                "X-Forwarded-Tls-Client-Cert-Info",
                                                                "X-Real-Ip"};

// Whether `name` is one of kForwardedHeaders, which a request from an untrusted address loses.
// Out of line, its loop kept rolled: it runs for every field of every such request, and a
// comparison unrolled per name would be code that the rest of the request path pushes out.
[[gnu::noinline]] bool IsForwardedField(std::string_view name) {
  if (name.size() < 9 || (name[0] | 0x20) != 'x') return false;
#pragma GCC unroll 1
  for (auto forwarded : kForwardedHeaders) {
    if (platform::http::EqualFold(name, forwarded)) return true;
  }
  return false;
}

// The fields Rewrite sets, in the order it sets them.
enum Field { kRealIp, kProto, kPort, kHost, kServer, kFields };
constexpr std::array<std::string_view, kFields> kSetNames = {"X-Real-Ip", "X-Forwarded-Proto", "X-Forwarded-Port",
                                                             "X-Forwarded-Host", "X-Forwarded-Server"};

// The one of kSetNames that `name` is, by its length (and for the two of sixteen bytes a
// letter) and one comparison; kFields for none.
Field SetFieldOf(std::string_view name) {
  if (name.size() < 9 || (name[0] | 0x20) != 'x') return kFields;
  Field i;
  switch (name.size()) {
    case 9:
      i = kRealIp;
      break;
    case 16:
      i = (name[12] | 0x20) == 'p' ? kPort : kHost;
      break;
    case 17:
      i = kProto;
      break;
    case 18:
      i = kServer;
      break;
    default:
      return kFields;
  }
  return platform::http::EqualFold(name, kSetNames[i]) ? i : kFields;
}

// Used when the machine's name cannot be read.
constexpr std::string_view kFallbackHostname = "localhost";

// Whether the comma-separated first value holds `token` (trimmed, lower-cased).
bool ValueHolds(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    if (platform::core::ToLower(platform::core::TrimSpace(value.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool IsWebsocketRequest(const platform::http::Request& r) {
  return ValueHolds(r.header.Get("Connection"), "upgrade") && ValueHolds(r.header.Get("Upgrade"), "websocket");
}

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return std::string(kFallbackHostname);
  return buf;
}

}  // namespace

XForwarded::XForwarded(bool insecure, std::vector<std::string> trusted_ips, std::optional<ip::Checker> checker,
                       platform::http::HandlerPtr next, std::string hostname)
    : insecure_(insecure),
      trustedIps_(std::move(trusted_ips)),
      ipChecker_(std::move(checker)),
      next_(std::move(next)),
      hostname_(std::move(hostname)) {}

platform::core::Result<std::shared_ptr<XForwarded>> NewXForwarded(bool insecure, std::vector<std::string> trusted_ips,
                                                                  platform::http::HandlerPtr next) {
  std::optional<ip::Checker> checker;
  if (!trusted_ips.empty()) {
    auto c = ip::NewChecker(trusted_ips);
    if (!c) return platform::core::Failure(c.error());
    checker = std::move(*c);
  }
  return std::make_shared<XForwarded>(insecure, std::move(trusted_ips), std::move(checker), std::move(next),
                                      Hostname());
}

bool XForwarded::IsTrustedIP(const std::string& remote_addr) const {
  return ipChecker_ && ipChecker_->IsAuthorized(remote_addr).has_value();
}

void XForwarded::Rewrite(platform::http::Request& r) const {
  auto& h = r.header;
  if (!insecure_ && !IsTrustedIP(r.remote_addr)) h.DelIf(IsForwardedField);

  // One pass finds which of the fields set below the request has (its first one, as Get
  // reads it): with a value, empty, or not at all.
  enum class State : unsigned char { kAbsent, kEmpty, kSet };
  std::array<State, kFields> state{};
  std::string proto;  // the request's own X-Forwarded-Proto
  for (const auto& f : h) {
    const Field i = SetFieldOf(f.name);
    if (i == kFields || state[i] != State::kAbsent) continue;
    state[i] = f.value.empty() ? State::kEmpty : State::kSet;
    if (i == kProto) proto = f.value;
  }
  // Set, without a second search: an absent field is appended (its name is canonical already),
  // one there with an empty value is replaced.
  auto put = [&](Field i, std::string_view value) {
    if (state[i] == State::kAbsent) {
      h.AddRaw(kSetNames[i], value);
    } else {
      h.Set(kSetNames[i], value);
    }
    state[i] = State::kSet;
  };

  if (state[kRealIp] != State::kSet) {
    if (auto hp = platform::core::SplitHostPortView(r.remote_addr)) {
      std::string_view host = hp->first;
      if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
      put(kRealIp, host);
    }
  }
  bool over_tls = r.tls.has_value();
  if (state[kProto] != State::kSet) {
    if (IsWebsocketRequest(r)) {
      proto = over_tls ? "wss" : "ws";
    } else {
      proto = over_tls ? "https" : "http";
    }
    put(kProto, proto);
  }
  if (state[kPort] != State::kSet) {
    std::string_view port;
    if (auto hp = platform::core::SplitHostPortView(r.host)) port = hp->second;
    if (port.empty()) port = (proto == "https" || proto == "wss" || over_tls) ? "443" : "80";
    put(kPort, port);
  }
  if (state[kHost] != State::kSet && !r.host.empty()) put(kHost, r.host);
  if (!hostname_.empty()) put(kServer, hostname_);
}

// A plain call, not a coroutine: the next handler's own coroutine is all the request needs.
boost::asio::awaitable<void> XForwarded::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) {
  Rewrite(r);
  return next_->ServeHTTP(w, r);
}

platform::http::Handler* XForwarded::Dispatch(platform::http::ResponseWriter& /*w*/, platform::http::Request& r,
                                              platform::http::DispatchScope& /*scope*/) {
  Rewrite(r);
  return next_.get();
}

}  // namespace engine::middlewares::forwardedheaders
