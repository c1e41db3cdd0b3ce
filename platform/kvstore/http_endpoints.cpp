/*
 * Turns configured endpoints into base URLs and rotates them so that a call begins with the one
 * that answered last.
 */
#include "platform/kvstore/http_endpoints.h"

#include <fmt/format.h>

namespace platform::kvstore {

core::Result<HTTPEndpoints> HTTPEndpoints::Parse(std::string_view store, const std::vector<std::string>& endpoints,
                                                 const Config& config) {
  if (endpoints.empty()) return core::Failf("{}: no endpoint", store);
  std::vector<std::string> bases;
  for (const auto& e : endpoints) {
    if (e.empty()) return core::Failf("{}: empty endpoint", store);
    bases.push_back(e.find("://") != std::string::npos ? e : (config.TLS ? "https://" : "http://") + e);
    while (bases.back().ends_with('/')) bases.back().pop_back();
  }
  return HTTPEndpoints(std::move(bases));
}

std::vector<std::size_t> HTTPEndpoints::Order() const {
  std::vector<std::size_t> order;
  order.reserve(bases_.size());
  // Read once, so the result names each endpoint exactly once even if Answered runs meanwhile.
  // With three endpoints and a current index of 2 the order is 2, 0, 1.
  const std::size_t first = current_.load();
  for (std::size_t i = 0; i < bases_.size(); ++i) order.push_back((first + i) % bases_.size());
  return order;
}

http::ClientOptions HTTPClientOptions(const Config& config) {
  http::ClientOptions options;
  options.enable_http2 = false;
  options.dial_timeout = config.ConnectionTimeout;
  options.tls_handshake_timeout = config.ConnectionTimeout;
  if (config.TLS) options.tls = *config.TLS;
  return options;
}

}  // namespace platform::kvstore
