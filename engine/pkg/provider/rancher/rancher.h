// The Rancher provider: reads all stacks from the Rancher metadata service, makes one record per
// service with the addresses of its running and healthy containers, keeps the enabled, matching
// and active ones, decodes their labels into routers, services and middlewares with one server
// per container, and sends the merged result as "rancher". It then follows the metadata version
// by long polling (or polls it at a fixed interval) and sends again after each change.
//
//   auto p = std::make_shared<rancher::Provider>(*static_cfg.Providers->Rancher);
//   aggregator.AddProvider(p);   // Init parses the default rule
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/provider.h"
#include "lib/metadata/metadata.h"
#include "platform/core/context.h"
#include "platform/template/template.h"

namespace engine::provider::rancher {

inline constexpr std::string_view kProviderName = "rancher";
// The orchestrator's own name for its metadata service.
inline constexpr std::string_view kDefaultMetadataHost = "rancher-metadata";

struct configuration {
  bool Enable = false;
  bool operator==(const configuration&) const = default;
};

// One Rancher service.
struct rancherData {
  std::string Name{};
  std::map<std::string, std::string> Labels{};
  std::vector<std::string> Containers{};
  std::string Health{};
  std::string State{};
  std::string Port{};
  configuration ExtraConf{};
};

class Provider final : public provider::Provider {
 public:
  // `metadata_host`: where the metadata service is reached (host and optional port).
  explicit Provider(config::static_::RancherProvider settings,
                    std::string metadata_host = std::string(kDefaultMetadataHost))
      : settings_(std::move(settings)), metadataHost_(std::move(metadata_host)) {}

  platform::core::Status Init() override;
  // Starts the provider's task and returns.
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "rancher.Provider"; }
  platform::core::Result<std::string> SettingsJSON() const override;

  // "http://<metadata host>/<prefix>".
  std::string metadataURL() const { return "http://" + metadataHost_ + "/" + settings_.Prefix; }

  std::vector<rancherData> parseMetadataSourcedRancherData(const platform::core::Context& ctx,
                                                           const std::vector<lib::metadata::Stack>& stacks) const;
  config::dynamic::Configuration buildConfiguration(const platform::core::Context& ctx,
                                                    const std::vector<rancherData>& services) const;

 private:
  platform::core::Status operation(const platform::core::Context& ctx, MessageChan& out) const;
  void update(const platform::core::Context& ctx, lib::metadata::Client& client, MessageChan& out) const;
  void intervalPoll(const platform::core::Context& ctx, lib::metadata::Client& client, MessageChan& out) const;
  platform::core::Result<configuration> getConfiguration(const rancherData& service) const;
  bool keepService(const platform::core::Context& ctx, const rancherData& service) const;
  platform::core::Status buildServiceConfiguration(const platform::core::Context& ctx, const rancherData& service,
                                                   config::dynamic::HTTPConfiguration& section) const;
  platform::core::Status buildTCPServiceConfiguration(const platform::core::Context& ctx, const rancherData& service,
                                                      config::dynamic::TCPConfiguration& section) const;
  platform::core::Status buildUDPServiceConfiguration(const platform::core::Context& ctx, const rancherData& service,
                                                      config::dynamic::UDPConfiguration& section) const;

  config::static_::RancherProvider settings_;
  std::string metadataHost_;
  std::optional<platform::tmpl::Template> defaultRuleTpl_;
};

// Whether a container with these health state and state serves traffic.
bool containerFilter(const platform::core::Context& ctx, const std::string& name, const std::string& health_state,
                     const std::string& state);
// The port of a service's first port mapping: "8080:80/tcp" gives 80, "443/tcp" 443.
std::string getServicePort(const rancherData& service);

const config::parser::TypeInfo& DescribeType(const configuration*);

}  // namespace engine::provider::rancher
