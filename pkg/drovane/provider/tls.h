// TLSProvider: the TLS certificates operators added to the cluster (kept by the certificate
// manager) as a provider of the controller's configuration watcher, under the provider name
// "tls". Every poll interval it reads the time of the last change and, when it moved, sends a
// configuration holding only a TLS section: each certificate (as PEM content) on its store, and
// each store with its default certificate.
//
//   auto p = std::make_shared<TLSProvider>(certificateManager, 5s, logger);
//   aggregator.AddProvider(p);   // the watcher's start calls p->Provide(queue, pool)
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "pkg/tls/manager.h"

namespace ombrix::drovane::provider {

inline constexpr std::string_view kTLSProviderName = "tls";

using CertificateGetter = tls::CertificateGetter;

// The TLS section of the certificates: certificates in list order, one store entry per store
// named, and as default of a store the last default certificate of that store in the list.
::engine::config::dynamic::Configuration createDynamicConfig(const std::vector<tls::Certificate>& certificates);

class TLSProvider final : public ::engine::server::Provider {
 public:
  TLSProvider(std::shared_ptr<CertificateGetter> certificates, std::chrono::milliseconds pollInterval,
              ::engine::log::Logger logger)
      : certificates_(std::move(certificates)), pollInterval_(pollInterval), logger_(std::move(logger)) {}

  platform::core::Status Init() override { return {}; }
  // Starts the polling loop in the pool and returns at once; nothing is read before the first
  // tick.
  platform::core::Status Provide(::engine::server::MessageChan& out, ::engine::safe::Pool& pool) override;
  std::string TypeName() const override { return "*provider.TLSProvider"; }
  platform::core::Result<std::string> SettingsJSON() const override;

 private:
  std::shared_ptr<CertificateGetter> certificates_;
  std::chrono::milliseconds pollInterval_;
  ::engine::log::Logger logger_;
};

}  // namespace ombrix::drovane::provider
