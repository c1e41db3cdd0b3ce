// The certificate resolvers of the harness: one ACME resolver per entry of the static
// configuration's certificatesResolvers with an acme record, obtaining for the routers that
// name it and answering its own challenges (HTTP-01 on its entry point, TLS-ALPN-01 in the TLS
// handshakes), with accounts and certificates kept in memory for the harness's life.
// OMBRIX_ACME_CA_CERTIFICATES names a PEM file of extra roots to trust for the CA server (a
// private or test CA).
//
//   auto resolvers = NewACMEResolvers(static_config, applier);
//   auto provider = std::make_shared<ProviderGroup>(file_provider, resolvers);
#pragma once

#include <memory>
#include <vector>

#include "engine/cmd/harness/applier.h"
#include "engine/pkg/provider/acme/provider.h"
#include "engine/pkg/server/configuration_watcher.h"

namespace engine::cmd::harness {

std::vector<std::shared_ptr<provider::acme::Provider>> NewACMEResolvers(const config::static_::Configuration& conf,
                                                                        Applier& applier);

// The harness's provider, the engine's other providers (the internal one) and the resolvers in
// front of one watcher: each resolver is initialised when provided (a failure leaves it out,
// logged), each other provider is initialised by the owner; all send into the same queue.
class ProviderGroup final : public server::Provider {
 public:
  ProviderGroup(std::shared_ptr<server::Provider> first,
                std::vector<std::shared_ptr<provider::acme::Provider>> resolvers,
                std::vector<std::shared_ptr<server::Provider>> others = {});
  platform::core::Status Init() override;
  platform::core::Status Provide(server::MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return first_->TypeName(); }
  platform::core::Result<std::string> SettingsJSON() const override { return first_->SettingsJSON(); }

 private:
  std::shared_ptr<server::Provider> first_;
  std::vector<std::shared_ptr<provider::acme::Provider>> resolvers_;
  std::vector<std::shared_ptr<server::Provider>> others_;
};

}  // namespace engine::cmd::harness
