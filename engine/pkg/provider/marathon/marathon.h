// The Marathon provider: fetches every application with its tasks, deployments and readiness
// results, turns each into routers, services and middlewares decoded from its labels with one
// server per running and ready task, and sends the merged result as "marathon". While watching
// it fetches everything again on each event of Marathon's event stream.
//
//   auto p = std::make_shared<marathon::Provider>(*static_cfg.Providers->Marathon);
//   aggregator.AddProvider(p);   // Init parses the default rule
//
// Provide blocks until a connection attempt succeeds (or the pool stops); the event loop then
// runs as a task of the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/provider.h"
#include "platform/core/context.h"
#include "platform/marathon/client.h"
#include "platform/template/template.h"

namespace engine::provider::marathon {

inline constexpr std::string_view kProviderName = "marathon";
// IPAddressIdx when no label sets it.
inline constexpr std::int64_t kUnsetIPAddressIdx = std::numeric_limits<std::int32_t>::min();

namespace mt = platform::marathon;

// The application's own settings, from its labels "drovane.enable" and "drovane.marathon.*".
struct specificConfiguration {
  std::int64_t IPAddressIdx = kUnsetIPAddressIdx;
  bool operator==(const specificConfiguration&) const = default;
};
struct configuration {
  bool Enable = false;
  specificConfiguration Marathon{};
  bool operator==(const configuration&) const = default;
};

// Decides whether a task of an application in deployment is ready for traffic.
class readinessChecker {
 public:
  readinessChecker(std::chrono::seconds default_timeout, std::chrono::seconds safety_margin, bool trace)
      : checkDefaultTimeout_(default_timeout), checkSafetyMargin_(safety_margin), traceLogging_(trace) {}
  bool Do(const mt::Task& task, const mt::Application& app,
          std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

 private:
  void trace(const std::string& message) const;
  std::chrono::seconds checkDefaultTimeout_;
  std::chrono::seconds checkSafetyMargin_;
  bool traceLogging_;
};

class Provider final : public provider::Provider {
 public:
  explicit Provider(config::static_::MarathonProvider settings) : settings_(std::move(settings)) {}

  // Parses the default rule ("error while parsing default rule: %w").
  platform::core::Status Init() override;
  // Retries the connection until an attempt succeeds or the pool stops, then returns.
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "marathon.Provider"; }
  // The token, the basic password and a key given as content are masked.
  platform::core::Result<std::string> SettingsJSON() const override;

  const config::static_::MarathonProvider& Settings() const { return settings_; }

  // The merged configuration of the applications.
  config::dynamic::Configuration buildConfiguration(const platform::core::Context& ctx,
                                                    const std::vector<mt::Application>& apps) const;
  // The application's settings decoded from its own labels over the provider's defaults.
  platform::core::Result<configuration> getConfiguration(const mt::Application& app) const;
  bool taskFilter(const platform::core::Context& ctx, const mt::Task& task, const mt::Application& app) const;
  platform::core::Result<std::string> getServerHost(const mt::Task& task, const mt::Application& app,
                                                    const configuration& extra) const;

 private:
  platform::core::Status connectOnce(const platform::core::Context& ctx, MessageChan& out, safe::Pool& pool);
  std::optional<config::dynamic::Configuration> getConfigurations(const platform::core::Context& ctx) const;
  platform::core::Result<std::vector<mt::Application>> getApplications(const platform::core::Context& ctx) const;
  bool keepApplication(const platform::core::Context& ctx, const configuration& extra,
                       const std::map<std::string, std::string>& labels) const;
  platform::core::Status buildServiceConfiguration(const platform::core::Context& ctx, const mt::Application& app,
                                                   const configuration& extra,
                                                   config::dynamic::HTTPConfiguration& section) const;
  platform::core::Status buildTCPServiceConfiguration(const platform::core::Context& ctx, const mt::Application& app,
                                                      const configuration& extra,
                                                      config::dynamic::TCPConfiguration& section) const;
  platform::core::Status buildUDPServiceConfiguration(const platform::core::Context& ctx, const mt::Application& app,
                                                      const configuration& extra,
                                                      config::dynamic::UDPConfiguration& section) const;

  config::static_::MarathonProvider settings_;
  std::optional<platform::tmpl::Template> defaultRuleTpl_;
  // Written by the connection attempts, read by the event loop and the conversion.
  mutable std::mutex mu_;
  std::shared_ptr<mt::Client> client_;
  std::shared_ptr<const readinessChecker> readiness_;
};

// The application's ID without its leading "/" and with "_" for every other "/".
std::string getServiceName(const mt::Application& app);
// The application's labels with one pseudo-label per placement constraint.
std::map<std::string, std::string> applicationLabels(const mt::Application& app);
// The port of a task's server: the label port (explicit or "index:N"), else the first one the
// task or its application offers.
platform::core::Result<int64_t> processPorts(const mt::Application& app, const mt::Task& task,
                                             const std::string& label_port);

const config::parser::TypeInfo& DescribeType(const specificConfiguration*);
const config::parser::TypeInfo& DescribeType(const configuration*);

}  // namespace engine::provider::marathon
