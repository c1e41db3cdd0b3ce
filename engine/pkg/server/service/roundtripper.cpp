/*
 * Derives client settings from the transport section and picks a client for each outgoing request.
 * Two clients are built from the same settings, one with HTTP/2 enabled and one without; a request
 * is first sorted by whether it asks for an upgrade, then by its URL scheme, with "h2c" going to
 * one wrapper that both sides share. The settings are fixed when the transport is built. If that
 * fails, setupDefaultRoundTripper logs the error and uses a client with default settings.
 */
#include "engine/pkg/server/service/roundtripper.h"

#include "engine/pkg/log/log.h"
#include "platform/http/header.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::server::service {
namespace http = platform::http;
namespace core = platform::core;
using namespace std::chrono_literals;

namespace {

// The configured transport: one client, with "h2c" URLs registered to the h2c wrapper.
class schemeTransport final : public http::RoundTripper {
 public:
  schemeTransport(http::ClientOptions options, std::shared_ptr<http::RoundTripper> h2c)
      : client_(std::move(options)), h2c_(std::move(h2c)) {}
  // Returns the inner awaitable without being a coroutine itself; the request must stay alive
  // until the caller has awaited it.
  asio::awaitable<core::Result<http::Response>> RoundTrip(http::Request& req) override {
    if (h2c_ && req.url.scheme == "h2c") return h2c_->RoundTrip(req);
    return client_.RoundTrip(req);
  }

 private:
  http::Client client_;
  const std::shared_ptr<http::RoundTripper> h2c_;
};

}  // namespace

h2cTransportWrapper::h2cTransportWrapper() : transport_(http::ClientOptions{}) {}

asio::awaitable<core::Result<http::Response>> h2cTransportWrapper::RoundTrip(http::Request& req) {
  // The client speaks HTTP/2 with prior knowledge over plain TCP to "h2c" URLs; the request
  // goes out as "http" on that connection.
  return transport_.RoundTrip(req);
}

asio::awaitable<core::Result<http::Response>> smartRoundTripper::RoundTrip(http::Request& req) {
  // Connection is a list of tokens, so "keep-alive, Upgrade" counts as well. Such requests need
  // HTTP/1.1 because HTTP/2 has no Upgrade mechanism.
  if (http::HeaderValuesContainToken(req.header.Get(http::FieldId::kConnection), "Upgrade"))
    return http_->RoundTrip(req);
  return http2_->RoundTrip(req);
}

core::Result<std::shared_ptr<http::RoundTripper>> newSmartRoundTripper(http::ClientOptions transport) {
  auto h2c = std::make_shared<h2cTransportWrapper>();
  // Copied before the settings are moved away below; the two sets differ in enable_http2 alone.
  http::ClientOptions h1 = transport;
  h1.enable_http2 = false;
  transport.enable_http2 = true;
  // The client keeps a TLS failure for its first request; surface it while building.
  http::ClientTLSConfig probe = transport.tls;
  probe.next_protos = {"h2", "http/1.1"};
  // The context is built just to see whether the settings work and is then dropped; the clients
  // get the settings themselves.
  if (auto ctx = http::ClientTLSContext::New(probe); !ctx) {
    return core::Failure(core::Error::Wrap("unable to enable HTTP/2", ctx.error()));
  }
  return std::make_shared<smartRoundTripper>(std::make_shared<schemeTransport>(std::move(transport), h2c),
                                             std::make_shared<schemeTransport>(std::move(h1), h2c));
}

std::optional<http::CertPool> createRootCACertPool(const types::List<tls::FileOrContent>& rootCAs) {
  // No pool means "use the system's roots", whereas an empty pool trusts nothing, so the two
  // results must stay distinct.
  if (rootCAs.empty()) return std::nullopt;
  http::CertPool pool;
  for (const auto& cert : rootCAs) {
    auto content = cert.Read();
    if (!content) {
      log::WithoutContext().WithError(content.error()).Error("Error while read RootCAs");
      continue;
    }
    pool.AppendPEM(*content);
  }
  return pool;
}

core::Result<http::ClientOptions> clientOptions(const config::static_::ServersTransport& st) {
  http::ClientOptions o;
  // These values hold when the section has no timeouts; a header timeout of zero is then what the
  // client gets.
  o.dial_timeout = 30s;
  o.keep_alive_period = 30s;
  o.proxy = http::ProxyFromEnvironment();
  // Zero or less keeps the client's own default; a negative number would become a huge one in the
  // cast.
  if (st.MaxIdleConnsPerHost > 0) o.max_idle_conns_per_host = std::size_t(st.MaxIdleConnsPerHost);
  o.idle_conn_timeout = 90s;
  o.tls_handshake_timeout = 10s;
  o.expect_continue_timeout = 1s;
  o.response_header_timeout = 0s;
  // Takes over the three values together, zeros included, so a dial timeout of 0 replaces the 30s
  // above.
  if (st.ForwardingTimeouts) {
    o.dial_timeout = st.ForwardingTimeouts->DialTimeout.Std();
    o.response_header_timeout = st.ForwardingTimeouts->ResponseHeaderTimeout.Std();
    o.idle_conn_timeout = st.ForwardingTimeouts->IdleConnTimeout.Std();
  }
  // With neither option set, the TLS settings stay as the client defines them.
  if (st.InsecureSkipVerify || !st.RootCAs.empty()) {
    o.tls.insecure_skip_verify = st.InsecureSkipVerify;
    if (auto pool = createRootCACertPool(st.RootCAs)) {
      // Configured roots replace the system's, even when none of them could be read.
      o.tls.root_cas = std::move(*pool);
      o.tls.only_root_cas = true;
    }
  }
  return o;
}

core::Result<std::shared_ptr<http::RoundTripper>> createRoundtripper(
    const std::optional<config::static_::ServersTransport>& serversTransport) {
  if (!serversTransport) return core::Failf("no transport configuration given");
  auto options = clientOptions(*serversTransport);
  if (!options) return core::Failure(options.error());
  return newSmartRoundTripper(std::move(*options));
}

std::shared_ptr<http::RoundTripper> defaultTransport() {
  http::ClientOptions o;
  o.proxy = http::ProxyFromEnvironment();
  return std::make_shared<http::Client>(std::move(o));
}

std::shared_ptr<http::RoundTripper> setupDefaultRoundTripper(
    const std::optional<config::static_::ServersTransport>& serversTransport) {
  auto rt = createRoundtripper(serversTransport);
  if (!rt) {
    log::WithoutContext().Errorf("Could not configure HTTP Transport, fallbacking on default transport: {}",
                                 rt.error().What());
    return defaultTransport();
  }
  return *rt;
}

}  // namespace engine::server::service
