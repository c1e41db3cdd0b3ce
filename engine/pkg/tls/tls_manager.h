// Manager: the TLS part of the applied dynamic configuration (certificates, stores, named
// options), handing out server TLS configurations whose certificate is chosen per handshake by
// the client's server name from one store.
//
//   auto manager = std::make_shared<Manager>();
//   manager->UpdateConfigs(ctx, stores, options, certificates);
//   auto [config, err] = manager->Get("default", "myoptions");   // config is always set
//
// All methods are safe for concurrent use (a read-write lock over the state). Configurations
// handed out keep their store; their strict-SNI test reads the options current at handshake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/pkg/tls/certificate_store.h"
#include "engine/pkg/types/nullable.h"
#include "platform/core/context.h"
#include "platform/http/tls_config.h"

namespace engine::tls {

inline constexpr std::string_view kDefaultTLSConfigName = "default";
inline constexpr std::string_view kDefaultTLSStoreName = "default";

// The ALPN protocol of TLS-ALPN-01 validation handshakes.
inline constexpr std::string_view kACMETLSProtocol = "acme-tls/1";

// The TLS-ALPN-01 challenge certificate for a domain: none when there is none stored.
using TLSAlpnGetterFn = std::function<platform::core::Result<TLSCertificate>(const std::string& domain)>;

// What Get hands out: a configuration always, with the error of building it when there was one.
struct ConfigResult {
  platform::http::ServerTLSContextPtr config;
  std::optional<platform::core::Error> err;
};

class Manager {
 public:
  // No stores or certificates; only the all-empty "default" options.
  Manager();

  // Replaces the whole TLS state. Certificates without stores are put in "default" (their
  // `Stores` is set in `certificates` itself). Never fails; problems are logged.
  void UpdateConfigs(const platform::core::Context& ctx, const types::Map<Store>& stores,
                     const types::Map<Options>& configs, types::List<std::optional<CertAndStores>>& certificates);

  ConfigResult Get(std::string_view store_name, std::string_view config_name);

  // The store of that name, created with a generated default certificate when missing.
  CertificateStorePtr GetStore(std::string_view store_name);

  // Asked first on every handshake that offers "acme-tls/1" when set (the owner sets it
  // before use); other handshakes never see its certificates.
  void SetTLSAlpnGetter(TLSAlpnGetterFn getter);

 private:
  struct State;
  CertificateStorePtr GetStoreLocked(std::string_view store_name);
  std::shared_ptr<State> state_;
};

// The server TLS configuration of `options` (without certificate callback).
platform::core::Result<platform::http::ServerTLSConfig> buildTLSConfig(const Options& options);

// IANA code points by the names the options accept; 0 when unknown.
uint16_t CipherSuiteCode(std::string_view name);
// The name of a code point (the "_SHA256" names for the ChaCha20 suites); empty when unknown.
std::string_view CipherSuiteReverse(uint16_t code);

}  // namespace engine::tls
