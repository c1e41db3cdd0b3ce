// The Docker provider: turns the running containers of a Docker engine, or in Swarm mode its
// services and their running tasks, into routers, services and middlewares decoded from their
// labels, with one server per item at its network address, and sends them as "docker". It
// follows the container events (start, die, health status) to rebuild, or polls in Swarm mode;
// a failed connection, listing or event stream is retried with back-off from a new client.
//
//   auto p = std::make_shared<docker::Provider>(*static_cfg.Providers->Docker);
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
#include "platform/core/context.h"
#include "platform/docker/client.h"
#include "platform/template/template.h"

namespace engine::provider::docker {

inline constexpr std::string_view kProviderName = "docker";

// The item's own settings, from its labels "drovane.enable" and "drovane.docker.*".
struct specificConfiguration {
  std::string Network{};
  bool LBSwarm = false;
  bool operator==(const specificConfiguration&) const = default;
};
struct configuration {
  bool Enable = false;
  specificConfiguration Docker{};
  bool operator==(const configuration&) const = default;
};

struct networkData {
  std::string Name{};
  std::string Addr{};
  std::string ID{};
};

struct networkSettings {
  std::string NetworkMode{};
  std::map<std::string, std::vector<platform::docker::PortBinding>> Ports{};
  std::map<std::string, networkData> Networks{};
};

// One item: a container, a Swarm service served by the Swarm's load balancer, or a Swarm task.
struct dockerData {
  std::string ID{};
  std::string ServiceName{};
  std::string Name{};
  std::map<std::string, std::string> Labels{};
  networkSettings NetworkSettings{};
  std::string Health{};
  configuration ExtraConf{};
};

class Provider final : public provider::Provider {
 public:
  explicit Provider(config::static_::DockerProvider settings) : settings_(std::move(settings)) {}

  // Parses the default rule ("error while parsing default rule: %w").
  platform::core::Status Init() override;
  // Starts the provider's task and returns.
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "docker.Provider"; }
  platform::core::Result<std::string> SettingsJSON() const override;

  const config::static_::DockerProvider& Settings() const { return settings_; }

  // A client for the configured endpoint, as every connection attempt makes one.
  platform::core::Result<std::shared_ptr<platform::docker::Client>> createClient(
      const platform::core::Context& ctx) const;
  // The items of one listing.
  platform::core::Result<std::vector<dockerData>> listContainers(const platform::core::Context& ctx,
                                                                 platform::docker::Client& client) const;
  platform::core::Result<std::vector<dockerData>> listServices(const platform::core::Context& ctx,
                                                               platform::docker::Client& client) const;
  // The item's settings decoded from its labels over the provider's defaults.
  platform::core::Result<configuration> getConfiguration(const dockerData& item) const;

  // The merged configuration of the items (labels, default services, servers, routers).
  config::dynamic::Configuration buildConfiguration(const platform::core::Context& ctx,
                                                    const std::vector<dockerData>& items) const;

 private:
  void run(const platform::core::Context& ctx, MessageChan& out, safe::Pool& pool) const;
  platform::core::Status connectOnce(const platform::core::Context& ctx, MessageChan& out, safe::Pool& pool) const;
  bool keepContainer(const platform::core::Context& ctx, const dockerData& item) const;
  platform::core::Status buildServiceConfiguration(const platform::core::Context& ctx, const dockerData& item,
                                                   config::dynamic::HTTPConfiguration& section) const;
  platform::core::Status buildTCPServiceConfiguration(const platform::core::Context& ctx, const dockerData& item,
                                                      config::dynamic::TCPConfiguration& section) const;
  platform::core::Status buildUDPServiceConfiguration(const platform::core::Context& ctx, const dockerData& item,
                                                      config::dynamic::UDPConfiguration& section) const;
  // The address and port of the item's server for the label port (may be empty).
  platform::core::Result<std::pair<std::string, std::string>> getIPPort(const platform::core::Context& ctx,
                                                                        const dockerData& item,
                                                                        const std::string& label_port) const;
  std::string getIPAddress(const platform::core::Context& ctx, const dockerData& item) const;
  platform::core::Result<platform::docker::PortBinding> getPortBinding(const dockerData& item,
                                                                       const std::string& label_port) const;

  config::static_::DockerProvider settings_;
  std::optional<platform::tmpl::Template> defaultRuleTpl_;
};

// The container's item from its inspection.
dockerData parseContainer(const platform::docker::ContainerJSON& container);
// The normalised name of the item's services: the Compose service and project, else its
// ServiceName.
std::string getServiceName(const dockerData& item);
// The item's port: the label port, else its lowest exposed port, else empty.
std::string getPort(const dockerData& item, const std::string& label_port);

const config::parser::TypeInfo& DescribeType(const specificConfiguration*);
const config::parser::TypeInfo& DescribeType(const configuration*);

}  // namespace engine::provider::docker
