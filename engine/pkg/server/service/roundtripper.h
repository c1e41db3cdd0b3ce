// The one outgoing transport of a static configuration, shared by every service's reverse
// proxy and every health check: dial and idle timeouts, connection pooling per event loop,
// custom roots or no verification, HTTP/2 where TLS servers offer it, cleartext HTTP/2 for the
// "h2c" scheme, and HTTP/1.1 for protocol upgrades.
//
//   std::shared_ptr<http::RoundTripper> rt =
//   service::setupDefaultRoundTripper(static_cfg.ServersTransport); auto res = co_await
//   rt->RoundTrip(req);
#pragma once

#include <memory>
#include <optional>

#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/tls/tls_records.h"
#include "engine/pkg/types/nullable.h"
#include "platform/asio/asio.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/tls_config.h"

namespace engine::server::service {

// The transport built from `serversTransport`; on failure (also when there is none) it logs
// "Could not configure HTTP Transport, fallbacking on default transport: ..." and returns the
// default transport. Never fails.
std::shared_ptr<platform::http::RoundTripper> setupDefaultRoundTripper(
    const std::optional<config::static_::ServersTransport>& serversTransport);

// Fails with "no transport configuration given" when there is no section.
platform::core::Result<std::shared_ptr<platform::http::RoundTripper>> createRoundtripper(
    const std::optional<config::static_::ServersTransport>& serversTransport);

// The client settings `createRoundtripper` derives from the section (exposed for tests).
platform::core::Result<platform::http::ClientOptions> clientOptions(
    const config::static_::ServersTransport& serversTransport);

// The pool of `rootCAs`, none for an empty list. An entry that cannot be read is logged
// ("Error while read RootCAs") and skipped; content without certificates adds nothing.
std::optional<platform::http::CertPool> createRootCACertPool(const types::List<tls::FileOrContent>& rootCAs);

// The HTTP client's default transport: default timeouts, proxies from the environment.
std::shared_ptr<platform::http::RoundTripper> defaultTransport();

// Cleartext HTTP/2 with prior knowledge for "h2c" URLs, over connections dialled with the
// client's default settings.
class h2cTransportWrapper final : public platform::http::RoundTripper {
 public:
  h2cTransportWrapper();
  asio::awaitable<platform::core::Result<platform::http::Response>> RoundTrip(platform::http::Request& req) override;

 private:
  platform::http::Client transport_;
};

// Sends protocol upgrades over HTTP/1.1 (`http`) and everything else over the transport with
// HTTP/2 enabled (`http2`); "h2c" URLs go to the h2c wrapper from both.
class smartRoundTripper final : public platform::http::RoundTripper {
 public:
  smartRoundTripper(std::shared_ptr<platform::http::RoundTripper> http2,
                    std::shared_ptr<platform::http::RoundTripper> http)
      : http2_(std::move(http2)), http_(std::move(http)) {}
  asio::awaitable<platform::core::Result<platform::http::Response>> RoundTrip(platform::http::Request& req) override;

 private:
  const std::shared_ptr<platform::http::RoundTripper> http2_;
  const std::shared_ptr<platform::http::RoundTripper> http_;
};

// Fails when the TLS settings cannot be compiled.
platform::core::Result<std::shared_ptr<platform::http::RoundTripper>> newSmartRoundTripper(
    platform::http::ClientOptions transport);

}  // namespace engine::server::service
