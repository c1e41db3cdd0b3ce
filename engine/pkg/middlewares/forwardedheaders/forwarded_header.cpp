#include "engine/pkg/middlewares/forwardedheaders/forwarded_header.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/core/hostport.h"
#include "platform/core/strings.h"

namespace engine::middlewares::forwardedheaders {

namespace {

using platform::http::FieldBit;
using platform::http::FieldId;

// The X-Forwarded family and X-Real-Ip, which a request from an untrusted address loses: the
// listed names by their ids, and one name longer than any listed one.
constexpr std::uint64_t kForwardedIds =
    FieldBit(FieldId::kXForwardedProto) | FieldBit(FieldId::kXForwardedFor) | FieldBit(FieldId::kXForwardedHost) |
    FieldBit(FieldId::kXForwardedPort) | FieldBit(FieldId::kXForwardedServer) | FieldBit(FieldId::kXForwardedUri) |
    FieldBit(FieldId::kXForwardedMethod) | FieldBit(FieldId::kXForwardedTlsClientCert) | FieldBit(FieldId::kXRealIp);
constexpr std::string_view kTlsClientCertInfo = "X-Forwarded-Tls-Client-Cert-Info";

// The fields Rewrite sets, in the order it sets them.
enum Field { kRealIp, kProto, kPort, kHost, kServer, kFields };
constexpr std::array<FieldId, kFields> kSetIds = {FieldId::kXRealIp, FieldId::kXForwardedProto,
                                                  FieldId::kXForwardedPort, FieldId::kXForwardedHost,
                                                  FieldId::kXForwardedServer};

// The one of kSetIds that a field is, by its id; kFields for none.
Field SetFieldOf(FieldId id) {
  switch (id) {
    case FieldId::kXRealIp:
      return kRealIp;
    case FieldId::kXForwardedProto:
      return kProto;
    case FieldId::kXForwardedPort:
      return kPort;
    case FieldId::kXForwardedHost:
      return kHost;
    case FieldId::kXForwardedServer:
      return kServer;
    default:
      return kFields;
  }
}

// Used when the machine's name cannot be read.
constexpr std::string_view kFallbackHostname = "localhost";

// Whether the comma-separated first value holds `token` (in lower case): an item trimmed and
// lower-cased is `token`, compared without a lowered copy.
bool ValueHolds(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    if (platform::http::EqualFold(platform::core::TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool IsWebsocketRequest(const platform::http::Request& r) {
  return ValueHolds(r.header.Get(FieldId::kConnection), "upgrade") &&
         ValueHolds(r.header.Get(FieldId::kUpgrade), "websocket");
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
  if (!insecure_ && !IsTrustedIP(r.remote_addr)) {
    // Looked for first, both kinds in one pass without a write (most requests carry none),
    // and removed in one more.
    auto drop = [](const platform::http::HeaderField& f) {
      return (FieldBit(f.id()) & kForwardedIds) != 0 ||
             (f.id() == FieldId::kOther && platform::http::EqualFold(f.name, kTlsClientCertInfo));
    };
    if (std::any_of(h.begin(), h.end(), drop)) h.DelIf(drop);
  }

  // One pass finds which of the fields set below the request has (its first one, as Get
  // reads it): with a value, empty, or not at all.
  enum class State : unsigned char { kAbsent, kEmpty, kSet };
  std::array<State, kFields> state{};
  bool tls_proto = false;  // the X-Forwarded-Proto sent on names a scheme over TLS
  constexpr std::uint64_t kSetBits = FieldBit(FieldId::kXRealIp) | FieldBit(FieldId::kXForwardedProto) |
                                     FieldBit(FieldId::kXForwardedPort) | FieldBit(FieldId::kXForwardedHost) |
                                     FieldBit(FieldId::kXForwardedServer);
  if (h.MayHave(kSetBits)) {
    for (const auto& f : h) {
      const Field i = SetFieldOf(f.id());
      if (i == kFields || state[i] != State::kAbsent) continue;
      state[i] = f.value.empty() ? State::kEmpty : State::kSet;
      if (i == kProto) tls_proto = f.value == "https" || f.value == "wss";
    }
  }
  // Set, without a second search: an absent field is appended (by its id, its name written in
  // canonical form), one there with an empty value is replaced.
  auto put = [&](Field i, std::string_view value) {
    if (state[i] == State::kAbsent) {
      h.Add(kSetIds[i], value);
    } else {
      h.Set(platform::http::FieldName(kSetIds[i]), value);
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
      put(kProto, over_tls ? "wss" : "ws");
    } else {
      put(kProto, over_tls ? "https" : "http");
    }
    tls_proto = over_tls;
  }
  if (state[kPort] != State::kSet) {
    std::string_view port;
    // A host without a colon has no port (most requests' Host): nothing to split.
    if (r.host.find(':') != std::string::npos) {
      if (auto hp = platform::core::SplitHostPortView(r.host)) port = hp->second;
    }
    if (port.empty()) port = (tls_proto || over_tls) ? "443" : "80";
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
