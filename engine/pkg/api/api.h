// The engine API: a read-only HTTP API over one runtime configuration — the raw data, an
// overview, paged and searchable lists of entry points, routers, services and middlewares,
// each item by name, the version, and (when enabled) the debug and dashboard routes. A builder
// made once per static configuration makes a fresh router for every runtime configuration.
//
//   auto builder = api::NewBuilder(staticConfig);   // needs the API section
//   platform::http::HandlerPtr h = builder(runtimeConfig);
//
// A router only reads its runtime configuration (server statuses through GetAllStatus), so
// any number of requests may run at once on any loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/static/static_config.h"
#include "lib/mux/mux.h"
#include "platform/http/handler.h"
#include "platform/httpfs/fs.h"

namespace engine::api {

// What every route reads.
struct Handler {
  bool dashboard = false;
  bool debug = false;
  config::static_::Configuration staticConfig;
  std::shared_ptr<const platform::httpfs::FileSystem> dashboardAssets;
  std::shared_ptr<const config::runtime::Configuration> runtimeConfiguration;  // never null
};

using Builder = std::function<platform::http::HandlerPtr(std::shared_ptr<config::runtime::Configuration>)>;

// Reads the static configuration's API section, which must be present.
Builder NewBuilder(const config::static_::Configuration& staticConfig);

// The router of all routes for `handler`.
std::shared_ptr<lib::mux::Router> createRouter(std::shared_ptr<const Handler> handler);

// "/debug/vars" and the profiling routes under "/debug/pprof/".
struct DebugHandler {
  void Append(lib::mux::Router& router) const;
};

// "/" (a 302 to the dashboard) and the dashboard's files under "/dashboard/".
struct DashboardHandler {
  std::shared_ptr<const platform::httpfs::FileSystem> Assets;
  void Append(lib::mux::Router& router) const;
};

// The path the dashboard is reached under, from "X-Forwarded-Prefix": only a path (never a
// host), or "".
std::string safePrefix(const platform::http::Request& r);

// The file server of the dashboard's files with "/dashboard/" stripped; what
// "dashboard@internal" answers.
platform::http::HandlerPtr NewDashboardFiles(std::shared_ptr<const platform::httpfs::FileSystem> assets);

}  // namespace engine::api
