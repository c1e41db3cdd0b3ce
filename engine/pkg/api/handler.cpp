/*
 * Builds the engine API's router and the two JSON documents it serves directly, the raw runtime
 * configuration and the overview. NewBuilder copies the static settings once into a base Handler;
 * the builder it returns is called with a runtime configuration, attaches it to a fresh copy of
 * that base and passes the copy to createRouter. The routes share that Handler and build their
 * documents anew on each request. RawData and Overview read the configurations without changing
 * them, and writeJSON sends the result.
 */
#include "engine/pkg/version/handler.h"

#include <fmt/format.h>

#include "engine/pkg/api/api.h"
#include "engine/pkg/api/json_writer.h"
#include "engine/pkg/api/lists.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/config/static/dashboard_assets.h"

namespace engine::api {

namespace json = boost::json;
namespace http = platform::http;
namespace runtime = config::runtime;
namespace static_ = config::static_;

namespace {

// Converts one runtime record to JSON by its reflected type. The result is an object whatever
// ToJSON leaves behind, and RawData relies on that when it calls as_object() to add a member.
template <typename Info>
json::value infoJSON(const Info& info) {
  json::value out;
  config::parser::ToJSON(config::parser::TypeOf<Info>(), &info, out);
  if (!out.is_object()) out = json::object();
  return out;
}

// Null entries are left out here, though section still includes them in its total.
template <typename Info>
json::object infoMap(const runtime::InfoMap<Info>& items) {
  json::object out;
  for (const auto& [name, info] : items) {
    if (info) out[name] = infoJSON(*info);
  }
  return out;
}

// Counts entries by status, not by error message. With four routers, one in warning and one
// disabled by two errors, the result is total 4, warnings 1, errors 1.
json::object section(const auto& items) {
  std::int64_t warnings = 0, errors = 0;
  for (const auto& [name, info] : items) {
    if (!info) continue;
    if (info->Status == runtime::kStatusWarning) ++warnings;
    if (info->Status == runtime::kStatusDisabled) ++errors;
  }
  return json::object{{"total", static_cast<std::int64_t>(items.size())}, {"warnings", warnings}, {"errors", errors}};
}

// The first backend set in this order wins. The name is empty both without a tracing section and
// with a section that names no backend.
std::string tracingName(const static_::Configuration& c) {
  if (!c.Tracing) return "";
  const auto& t = *c.Tracing;
  if (t.Jaeger) return "Jaeger";
  if (t.Zipkin) return "Zipkin";
  if (t.Datadog) return "Datadog";
  if (t.Instana) return "Instana";
  if (t.Haystack) return "Haystack";
  if (t.Elastic) return "Elastic";
  return "";
}

std::string metricsName(const static_::Configuration& c) {
  if (!c.Metrics) return "";
  const auto& m = *c.Metrics;
  if (m.Prometheus) return "Prometheus";
  if (m.Datadog) return "Datadog";
  if (m.StatsD) return "StatsD";
  if (m.InfluxDB) return "InfluxDB";
  return "";
}

// Names follow the order of the table below, not the order of the configuration. The array is
// empty when no provider is set, and Overview then drops the key.
json::array providerNames(const static_::Configuration& c) {
  json::array out;
  if (!c.Providers) return out;
  const auto& p = *c.Providers;
  const std::pair<bool, std::string_view> kinds[] = {
      {p.Docker.has_value(), "Docker"},
      {p.File.has_value(), "File"},
      {p.Marathon.has_value(), "Marathon"},
      {p.KubernetesIngress.has_value(), "KubernetesIngress"},
      {p.KubernetesCRD.has_value(), "KubernetesCRD"},
      {p.Rest.has_value(), "Rest"},
      {p.Rancher.has_value(), "Rancher"},
      {p.ConsulCatalog.has_value(), "ConsulCatalog"},
      {p.Consul.has_value(), "Consul"},
      {p.Etcd.has_value(), "Etcd"},
      {p.ZooKeeper.has_value(), "ZooKeeper"},
      {p.Redis.has_value(), "Redis"},
  };
  for (const auto& [set, name] : kinds) {
    if (set) out.emplace_back(name);
  }
  return out;
}

}  // namespace

json::value RawData(const runtime::Configuration& rt) {
  json::object services;
  for (const auto& [name, info] : rt.Services) {
    if (!info) continue;
    json::value v = infoJSON(*info);
    auto statuses = info->GetAllStatus();
    if (!statuses.empty()) {
      json::object status;
      for (const auto& [url, text] : statuses) status[url] = text;
      v.as_object()["serverStatus"] = std::move(status);
    }
    services[name] = std::move(v);
  }
  json::object middlewares = infoMap(rt.Middlewares);
  // Masking works on the JSON copy, so the running configuration keeps its real values. It has to
  // happen before the object is moved into the document.
  for (auto& kv : middlewares) MaskMiddlewareSecrets(kv.value());

  json::object doc;
  // Empty sections are omitted, so a runtime configuration without entries yields {}.
  auto put = [&](std::string_view key, json::object value) {
    if (!value.empty()) doc[key] = std::move(value);
  };
  put("routers", infoMap(rt.Routers));
  put("middlewares", std::move(middlewares));
  put("services", std::move(services));
  put("tcpRouters", infoMap(rt.TCPRouters));
  put("tcpServices", infoMap(rt.TCPServices));
  put("udpRouters", infoMap(rt.UDPRouters));
  put("udpServices", infoMap(rt.UDPServices));
  return doc;
}

// Unlike RawData, this keeps the http, tcp and udp sections even when their counts are all zero;
// only an empty providers list is left out.
json::value Overview(const static_::Configuration& sc, const runtime::Configuration& rt) {
  json::object doc;
  doc["http"] = json::object{
      {"routers", section(rt.Routers)}, {"services", section(rt.Services)}, {"middlewares", section(rt.Middlewares)}};
  doc["tcp"] = json::object{{"routers", section(rt.TCPRouters)}, {"services", section(rt.TCPServices)}};
  doc["udp"] = json::object{{"routers", section(rt.UDPRouters)}, {"services", section(rt.UDPServices)}};
  doc["features"] =
      json::object{{"tracing", tracingName(sc)}, {"metrics", metricsName(sc)}, {"accessLog", sc.AccessLog.has_value()}};
  auto providers = providerNames(sc);
  if (!providers.empty()) doc["providers"] = std::move(providers);
  return doc;
}

Builder NewBuilder(const static_::Configuration& staticConfig) {
  auto base = std::make_shared<Handler>();
  // The API section must be set before this is called, as it is dereferenced unchecked.
  const auto& api = *staticConfig.API;
  base->dashboard = api.Dashboard;
  base->debug = api.Debug;
  base->staticConfig = staticConfig;
  base->dashboardAssets = api.DashboardAssets;
  // The base is shared by every call and never altered after this point. Each call works on its
  // own copy, so a router built earlier keeps the runtime configuration it was given.
  return [base](std::shared_ptr<runtime::Configuration> rt) -> http::HandlerPtr {
    auto handler = std::make_shared<Handler>(*base);
    // A null runtime configuration becomes an empty one, which lets the routes dereference it
    // without a check.
    handler->runtimeConfiguration = rt ? std::move(rt) : std::make_shared<runtime::Configuration>();
    return createRouter(std::move(handler));
  };
}

// Each route's closure holds h, so the Handler and its configurations live at least as long as the
// routes that read them.
std::shared_ptr<lib::mux::Router> createRouter(std::shared_ptr<const Handler> h) {
  auto router = lib::mux::NewRouter();
  auto get = [&](std::string_view path, http::HandlerFn fn) { router->Methods({"GET"}).Path(path).HandlerFunc(fn); };

  if (h->debug) DebugHandler{}.Append(*router);

  get("/api/rawdata", [h](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await writeJSON(w, r, RawData(*h->runtimeConfiguration));
  });
  get("/api/overview", [h](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await writeJSON(w, r, Overview(h->staticConfig, *h->runtimeConfiguration));
  });
  AppendLists(*router, h);
  version::Handler{}.Append(*router);
  // Without assets this logs an error and adds no dashboard routes; the API routes still work.
  if (h->dashboard) DashboardHandler{h->dashboardAssets}.Append(*router);
  return router;
}

}  // namespace engine::api
