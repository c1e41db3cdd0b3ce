/*
 * Finds an address of a peer that accepts TCP connections. GetValidPeer takes the candidates in
 * order, has ResolveCandidate turn each into a host and port, tests that with Reachable, then
 * looks the host up again and tests each IP until one answers. Failures of a single candidate only
 * move the search on; an error comes back when none is left. No state is kept between calls, and
 * the calling thread blocks throughout.
 */
#include "pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/backoff/backoff.h"
#include "platform/core/hostport.h"

namespace ombrix::netutil {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

namespace {

// The canonical text of an IP literal, or nothing.
std::optional<std::string> canonicalIP(const std::string& host, bool* unspecified = nullptr) {
  // Parsing and printing again gives one spelling for each address: "2001:DB8:0:0:0:0:0:1" comes
  // out as "2001:db8::1". `unspecified` is written only when the text is a literal, so the caller
  // must set it beforehand.
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (unspecified) *unspecified = v4.s_addr == 0;
    inet_ntop(AF_INET, &v4, buf, sizeof(buf));
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (unspecified) *unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
    inet_ntop(AF_INET6, &v6, buf, sizeof(buf));
    return std::string(buf);
  }
  return std::nullopt;
}

// The only IPv4 address of the interface, else its only IPv6 address.
Result<std::optional<std::string>> interfaceAddress(const std::string& name) {
  // An empty optional means "not an interface name", which is different from the errors below,
  // where the interface exists but gives no single address.
  if (name.empty() || if_nametoindex(name.c_str()) == 0) return std::optional<std::string>{};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Failure(Error(fmt::format("unable to get addresses from network interface: {}", strerror(errno))));
  }
  std::vector<std::string> v4, v6;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // The list has an entry for each address, not for each interface, so one name can match
    // several times. Entries without an address have a null ifa_addr and must be skipped before
    // the family is read.
    if (!a->ifa_addr || name != a->ifa_name) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
      v4.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof(buf));
      v6.emplace_back(buf);
    }
  }
  // Freed before the checks, as the texts are already copied and each path below returns.
  freeifaddrs(list);
  // IPv4 is settled first: one IPv4 and two IPv6 addresses give the IPv4 one, while two IPv4
  // addresses are an error even beside a single IPv6 one.
  if (v4.size() > 1) return Failf("interface {} has more than one IPv4 address ({} and {})", name, v4[0], v4[1]);
  if (v4.size() == 1) return std::optional<std::string>(v4[0]);
  if (v6.size() > 1) return Failf("interface {} has more than one IPv6 address ({} and {})", name, v6[0], v6[1]);
  if (v6.size() == 1) return std::optional<std::string>(v6[0]);
  return Failf("interface {} has no usable IPv4 or IPv6 address", name);
}

std::vector<std::string> lookupHost(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  // Without a socket type, getaddrinfo would return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup and a name without addresses look the same to callers: an empty list.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof(buf));
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof(buf));
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// Text that doesn't split counts as a host with an empty port, which Reachable then refuses.
std::pair<std::string, std::string> splitOrWhole(const std::string& candidate) {
  auto hp = platform::core::SplitHostPort(candidate);
  if (!hp) return {candidate, ""};
  return *hp;
}

}  // namespace

Result<std::string> ResolveCandidate(const std::string& candidate, PeerOptions options) {
  if (candidate.empty()) return Failf("ip address is empty");
  auto [host, port] = splitOrWhole(candidate);
  // Interface names win over host names. An interface error isn't returned: it falls through to
  // the literal and the lookup.
  if (auto iface = interfaceAddress(host); iface && *iface) return JoinHostPort(**iface, port);
  bool unspecified = false;
  if (auto ip = canonicalIP(host, &unspecified); ip && !unspecified) return JoinHostPort(*ip, port);

  platform::backoff::ExponentialBackOff::Settings settings;
  settings.max_elapsed_time = options.lookupBudget;
  platform::backoff::ExponentialBackOff retry(settings);
  // The first lookup happens without a wait. Success returns the name itself, not an IP, because
  // GetValidPeer does its own lookup afterwards.
  for (;;) {
    if (!lookupHost(host).empty()) return JoinHostPort(host, port);
    auto wait = retry.NextBackOff();
    if (wait == platform::backoff::kStop) {
      return Failf("unable to resolve address in the allowed time: lookup {}: no such host", host);
    }
    std::this_thread::sleep_for(wait);
  }
}

bool Reachable(const std::string& address, std::chrono::milliseconds timeout) {
  auto [host, port] = splitOrWhole(address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" makes the call fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (port.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    // A non-blocking socket makes connect return at once, so that poll can limit the wait.
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        // A socket also becomes writable when the connection fails, so SO_ERROR decides: 0 means
        // connected, ECONNREFUSED not.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

Result<std::string> GetValidPeer(const std::vector<std::string>& candidates, PeerOptions options) {
  for (const auto& candidate : candidates) {
    auto resolved = ResolveCandidate(candidate, options);
    if (!resolved) continue;
    if (!Reachable(*resolved, options.dialTimeout)) continue;
    auto [host, port] = splitOrWhole(*resolved);
    // The name may map to several IPs, of which some are down. Returning a tested IP spares the
    // caller another lookup.
    for (const auto& ip : lookupHost(host)) {
      auto address = JoinHostPort(ip, port);
      if (Reachable(address, options.dialTimeout)) return address;
    }
  }
  // Joined with spaces, so "a:1" and "b:2" read "[a:1 b:2]", and no candidates give "[]".
  std::string list;
  for (const auto& c : candidates) list += (list.empty() ? "" : " ") + c;
  return Failf("unable to find a reachable peer address within [{}]", list);
}

}  // namespace ombrix::netutil
