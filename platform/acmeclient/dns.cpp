/*
 * Asks name servers, one after another, whether a TXT record holds an expected value. CheckTXT
 * settles on a server list and calls LookupTXT for each server in turn, which builds a resolver
 * for that one server.
 */
#include "platform/acmeclient/dns.h"

#include <algorithm>

#include "platform/dns/resolver.h"

namespace platform::acmeclient {

using core::Failf;
using core::Result;

Result<std::vector<std::string>> LookupTXT(const std::string& fqdn, const std::string& nameserver,
                                           std::chrono::milliseconds timeout) {
  dns::Resolver resolver({.servers = {nameserver}, .timeout = timeout, .tries = 1});
  auto values = resolver.LookupTXT(core::Context(), fqdn);
  if (!values) return Failf("no answer from name server {} for {}: {}", nameserver, fqdn, values.error().What());
  return values;
}

std::vector<std::string> SystemNameservers() {
  // A file that cannot be read gives an empty list here, which CheckTXT reports as an error.
  return dns::NameServers("/etc/resolv.conf").value_or(std::vector<std::string>{});
}

Result<bool> CheckTXT(const std::string& fqdn, const std::string& value, const std::vector<std::string>& nameservers) {
  const std::vector<std::string> servers = nameservers.empty() ? SystemNameservers() : nameservers;
  if (servers.empty()) return Failf("no name server to check {} with", fqdn);
  std::string errors;
  for (const auto& ns : servers) {
    auto values = LookupTXT(fqdn, ns);
    if (!values) {
      errors += (errors.empty() ? "" : "; ") + values.error().What();
      continue;
    }
    // The first server that answers decides: if its list lacks the value the result is false, and
    // later servers are not asked.
    return std::find(values->begin(), values->end(), value) != values->end();
  }
  return Failf("unable to check the TXT record of {}: {}", fqdn, errors);
}

}  // namespace platform::acmeclient
