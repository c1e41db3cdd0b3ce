/*
 * Turns configured texts into three lists (single addresses, IPv4 networks, IPv6 networks) and
 * tests addresses against them. NewChecker stops at the first text it cannot read, so no checker
 * is built from part of its input. A check runs from IsAuthorized, which strips a port, through
 * Contains, which parses, to ContainsIP, which compares.
 */
#include "engine/pkg/ip/checker.h"

#include <fmt/format.h>

#include "platform/core/hostport.h"
#include "platform/core/quote.h"

namespace engine::ip {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// An IPv4-mapped IPv6 address counts as the IPv4 address.
Address Normalize(const Address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

using platform::core::Quote;

}  // namespace

std::optional<Address> ParseIP(std::string_view text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  Address a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

Result<Checker> NewChecker(const std::vector<std::string>& trusted) {
  if (trusted.empty()) return Failf("no trusted IPs provided");
  Checker c;
  for (const auto& text : trusted) {
    if (auto a = ParseIP(text); a && text.find('/') == std::string::npos) {
      c.authorizedIPs_.push_back(Normalize(*a));
      continue;
    }
    auto slash = text.find('/');
    Error cause(fmt::format("invalid CIDR address: {}", text));
    if (slash == std::string::npos) {
      return Failure(Error(fmt::format("parsing CIDR trusted IPs {}: {}", text, cause.What()), cause));
    }
    boost::system::error_code ec;
    auto base = ParseIP(std::string_view(text).substr(0, slash));
    std::string_view bits = std::string_view(text).substr(slash + 1);
    bool digits = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string_view::npos;
    if (base && digits && base->is_v4()) {
      auto net = boost::asio::ip::make_network_v4(text, ec);
      if (!ec) {
        c.authorizedIPsNet4_.push_back(net.canonical());
        continue;
      }
    } else if (base && digits && base->is_v6()) {
      auto net = boost::asio::ip::make_network_v6(text, ec);
      if (!ec) {
        c.authorizedIPsNet6_.push_back(net.canonical());
        continue;
      }
    }
    return Failure(Error(fmt::format("parsing CIDR trusted IPs {}: {}", text, cause.What()), cause));
  }
  return c;
}

bool Checker::ContainsIP(const Address& raw) const {
  Address addr = Normalize(raw);
  for (const auto& a : authorizedIPs_) {
    if (a == addr) return true;
  }
  if (addr.is_v4()) {
    auto v4 = addr.to_v4().to_uint();
    for (const auto& n : authorizedIPsNet4_) {
      auto mask = n.netmask().to_uint();
      if ((v4 & mask) == (n.address().to_uint() & mask)) return true;
    }
  } else {
    auto v6 = addr.to_v6();
    // Address equality includes the zone, so fe80::1%1 would miss fe80::/10 if it were kept.
    v6.scope_id(0);
    for (const auto& n : authorizedIPsNet6_) {
      boost::asio::ip::network_v6 host(v6, n.prefix_length());
      // Compares whole networks, which works because the stored ones are canonical too.
      if (host.canonical() == n) return true;
    }
  }
  return false;
}

Result<bool> Checker::Contains(std::string_view addr) const {
  if (addr.empty()) return Failf("empty IP address");
  auto ip = ParseIP(addr);
  if (!ip) {
    Error cause(fmt::format("can't parse IP from address {}", addr));
    return Failure(Error(fmt::format("unable to parse address: {}: {}", addr, cause.What()), cause));
  }
  return ContainsIP(*ip);
}

Status Checker::IsAuthorized(std::string_view addr) const {
  std::string host(addr);
  // A bare address does not split into host and port, so it is checked whole.
  if (auto hp = platform::core::SplitHostPort(addr)) host = hp->first;
  auto ok = Contains(host);
  if (!ok) return Failure(ok.error());
  if (!*ok) return Failf("{} matched none of the trusted IPs", Quote(addr));
  return Ok();
}

}  // namespace engine::ip
