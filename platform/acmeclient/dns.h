// The DNS-01 propagation check: TXT look-ups (platform/dns) against recursive name servers.
//
//   auto values = LookupTXT("_acme-challenge.example.com.", "127.0.0.1:8053");
//   auto seen = CheckTXT(fqdn, value, {});   // the name servers of /etc/resolv.conf
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace platform::acmeclient {

// The TXT strings at `fqdn` (each record's strings joined), from `nameserver` ("host" or
// "host:port", port 53 by default). A name without records gives an empty list.
core::Result<std::vector<std::string>> LookupTXT(const std::string& fqdn, const std::string& nameserver,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when one of `nameservers` (empty: those of /etc/resolv.conf) answers `value` at `fqdn`;
// a server that fails is skipped, and all failing is an error.
core::Result<bool> CheckTXT(const std::string& fqdn, const std::string& value,
                            const std::vector<std::string>& nameservers);
// The name servers of /etc/resolv.conf.
std::vector<std::string> SystemNameservers();

}  // namespace platform::acmeclient
