// The Consul catalog provider: polls the catalog every RefreshInterval, keeps the service
// instances that are enabled, match the constraint expression and pass their checks, turns
// their tags under the prefix into labels, decodes routers, services and middlewares from them
// with one server per instance, and sends the merged result as "consulcatalog".
//
//   auto p = std::make_shared<consulcatalog::Provider>(*static_cfg.Providers->ConsulCatalog);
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
#include "platform/consulcatalog/client.h"
#include "platform/core/context.h"
#include "platform/template/template.h"

namespace engine::provider::consulcatalog {

inline constexpr std::string_view kProviderName = "consulcatalog";

// The item's own settings, from its label "drovane.enable".
struct configuration {
  bool Enable = false;
  bool operator==(const configuration&) const = default;
};

// One instance of a catalog service.
struct itemData {
  std::string ID{};
  std::string Node{};
  std::string Name{};
  std::string Address{};
  std::string Port{};
  std::string Status{};
  std::optional<std::map<std::string, std::string>> Labels{};
  std::vector<std::string> Tags{};
  configuration ExtraConf{};
};

class Provider final : public provider::Provider {
 public:
  explicit Provider(config::static_::ConsulCatalogProvider settings) : settings_(std::move(settings)) {}

  platform::core::Status Init() override;
  // Starts the polling task and returns.
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "consulcatalog.Provider"; }
  // The token, the HTTP password and a key given as content are masked.
  platform::core::Result<std::string> SettingsJSON() const override;

  // A client for the configured endpoint ("error create consul client, %w" is the caller's).
  platform::core::Result<std::shared_ptr<platform::consulcatalog::Client>> createClient(
      const platform::core::Context& ctx) const;
  // One poll: the instances of the services that pass the service filter.
  platform::core::Result<std::vector<itemData>> getConsulServicesData(const platform::core::Context& ctx,
                                                                      platform::consulcatalog::Client& client) const;
  config::dynamic::Configuration buildConfiguration(const platform::core::Context& ctx,
                                                    const std::vector<itemData>& items) const;
  platform::core::Result<configuration> getConfiguration(const itemData& item) const;

 private:
  platform::core::Status pollOnce(const platform::core::Context& ctx, const platform::core::Context& log_ctx,
                                  MessageChan& out) const;
  platform::consulcatalog::QueryOptions queryOptions() const;
  std::vector<std::string> fetchServices(const platform::core::Context& ctx,
                                         const std::map<std::string, std::vector<std::string>>& services) const;
  bool keepContainer(const platform::core::Context& ctx, const itemData& item) const;
  platform::core::Status buildServiceConfiguration(const platform::core::Context& ctx, const itemData& item,
                                                   config::dynamic::HTTPConfiguration& section) const;
  platform::core::Status buildTCPServiceConfiguration(const platform::core::Context& ctx, const itemData& item,
                                                      config::dynamic::TCPConfiguration& section) const;
  platform::core::Status buildUDPServiceConfiguration(const platform::core::Context& ctx, const itemData& item,
                                                      config::dynamic::UDPConfiguration& section) const;

  config::static_::ConsulCatalogProvider settings_;
  std::optional<platform::tmpl::Template> defaultRuleTpl_;
};

// The labels of the tags that begin with `prefix`: "<prefix>.a.b=v" becomes "drovane.a.b" = "v".
std::map<std::string, std::string> tagsToNeutralLabels(const std::vector<std::string>& tags, const std::string& prefix);
// Whether a tag equals `value`, letter case aside.
bool contains(const std::vector<std::string>& tags, const std::string& value);

const config::parser::TypeInfo& DescribeType(const configuration*);

}  // namespace engine::provider::consulcatalog
