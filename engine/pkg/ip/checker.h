// Trusted addresses: a set of IP addresses and CIDR networks built from configuration texts.
//
//   auto checker = ip::NewChecker({"10.0.0.1", "192.168.0.0/16"});
//   checker->IsAuthorized("192.168.3.4:5678");   // ok
//   checker->Contains("10.0.0.2");               // false
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace engine::ip {

using Address = boost::asio::ip::address;

class Checker {
 public:
  // Accepts the connection's address ("host:port" or a bare address) when its host is trusted.
  platform::core::Status IsAuthorized(std::string_view addr) const;
  // Whether the address (no port) is trusted; an error when it is no address.
  platform::core::Result<bool> Contains(std::string_view addr) const;
  bool ContainsIP(const Address& addr) const;

 private:
  friend platform::core::Result<Checker> NewChecker(const std::vector<std::string>& trusted);
  std::vector<Address> authorizedIPs_;
  std::vector<boost::asio::ip::network_v4> authorizedIPsNet4_;
  std::vector<boost::asio::ip::network_v6> authorizedIPsNet6_;
};

// Fails with "no trusted IPs provided" for an empty list, or names the first text that is
// neither an address nor a network.
platform::core::Result<Checker> NewChecker(const std::vector<std::string>& trusted);

// Parses an IPv4 or IPv6 address (with an optional IPv6 zone); none when it is no address.
std::optional<Address> ParseIP(std::string_view text);

}  // namespace engine::ip
