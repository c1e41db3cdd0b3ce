// Runtime configuration: for one applied dynamic configuration, an information record per
// router, service and middleware with its status, errors and users, as the engine found them
// while building handlers. Built by NewConfig, filled by the managers, completed by
// PopulateUsedBy, then only read (server statuses excepted, see ServiceInfo).
//
//   runtime::Configuration rt = runtime::NewConfig(dynamic_config);
//   auto by_ep = rt.GetRoutersByEntryPoints(ctx, {"web"}, /*tls=*/false);
//   rt.Routers.at("api@file")->AddError(err, /*critical=*/true);   // status "disabled"
//   rt.PopulateUsedBy();
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/parser/field.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace engine::config::runtime {

inline constexpr std::string_view kStatusEnabled = "enabled";    // built without errors
inline constexpr std::string_view kStatusWarning = "warning";    // built, with non-critical errors
inline constexpr std::string_view kStatusDisabled = "disabled";  // left out: a critical error

// The part every information record shares: error texts (each once) and the status.
struct InfoState {
  types::List<std::string> Err{};
  std::string Status{};

  // Records the error text once; critical sets "disabled", else "warning" unless disabled.
  void AddError(const platform::core::Error& err, bool critical);
  void AddError(std::string_view text, bool critical);
};

// Each record embeds a copy of its dynamic record, whose fields are its own in JSON.
struct RouterInfo : dynamic::Router, InfoState {
  types::List<std::string> Using{};  // entry points the router was put on
};
struct MiddlewareInfo : dynamic::Middleware, InfoState {
  types::List<std::string> UsedBy{};  // qualified names of the routers using it
};
struct TCPRouterInfo : dynamic::TCPRouter, InfoState {
  types::List<std::string> Using{};
};
struct TCPServiceInfo : dynamic::TCPService, InfoState {
  types::List<std::string> UsedBy{};
};
struct UDPRouterInfo : dynamic::UDPRouter, InfoState {
  types::List<std::string> Using{};
};
struct UDPServiceInfo : dynamic::UDPService, InfoState {
  types::List<std::string> UsedBy{};
};

// The server statuses are written by health checks and read by the API concurrently, under
// the record's own lock; everything else is written by the task applying the configuration.
struct ServiceInfo : dynamic::Service, InfoState {
  types::List<std::string> UsedBy{};

  void UpdateServerStatus(const std::string& server_url, const std::string& status);
  // A copy of the statuses; empty when none was ever set.
  std::map<std::string, std::string> GetAllStatus() const;

 private:
  mutable std::shared_mutex serverStatusMu_;
  std::map<std::string, std::string> serverStatus_;
};

template <typename Info>
using InfoMap = types::Map<std::shared_ptr<Info>>;

struct Configuration {
  InfoMap<RouterInfo> Routers;
  InfoMap<MiddlewareInfo> Middlewares;
  InfoMap<ServiceInfo> Services;
  InfoMap<TCPRouterInfo> TCPRouters;
  InfoMap<TCPServiceInfo> TCPServices;
  InfoMap<UDPRouterInfo> UDPRouters;
  InfoMap<UDPServiceInfo> UDPServices;

  // Fills the users lists of services and middlewares and the missing statuses.
  void PopulateUsedBy();

  // Entry point name -> (qualified router name -> router), for routers with TLS when `tls`,
  // without otherwise; records the errors of routers on unknown entry points.
  std::map<std::string, std::map<std::string, std::shared_ptr<RouterInfo>>> GetRoutersByEntryPoints(
      const platform::core::Context& ctx, const std::vector<std::string>& entry_points, bool tls);
  // The same for TCP and UDP routers; a router without entry points takes all of them.
  std::map<std::string, std::map<std::string, std::shared_ptr<TCPRouterInfo>>> GetTCPRoutersByEntryPoints(
      const platform::core::Context& ctx, const std::vector<std::string>& entry_points);
  std::map<std::string, std::map<std::string, std::shared_ptr<UDPRouterInfo>>> GetUDPRoutersByEntryPoints(
      const platform::core::Context& ctx, const std::vector<std::string>& entry_points);
};

Configuration NewConfig(const dynamic::Configuration& conf);

const parser::TypeInfo& DescribeType(const InfoState*);
const parser::TypeInfo& DescribeType(const RouterInfo*);
const parser::TypeInfo& DescribeType(const MiddlewareInfo*);
const parser::TypeInfo& DescribeType(const ServiceInfo*);
const parser::TypeInfo& DescribeType(const TCPRouterInfo*);
const parser::TypeInfo& DescribeType(const TCPServiceInfo*);
const parser::TypeInfo& DescribeType(const UDPRouterInfo*);
const parser::TypeInfo& DescribeType(const UDPServiceInfo*);
const parser::TypeInfo& DescribeType(const Configuration*);

}  // namespace engine::config::runtime
