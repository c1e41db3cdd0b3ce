/*
 * Builds the HTTP handlers that report on the mesh. Each factory copies the settings it needs when
 * it is called, but keeps the topology pointer and reads it again on each request, so one answer
 * is drawn from a single copy of the topology. The list and the single-service handler share
 * getServiceSummary; the latter adds connections found by following text keys from one topology
 * map to another, skipping keys that lead nowhere. Documents leave through answer, except the
 * service list, which joins texts already encoded for the search.
 */
#include "pkg/drovane/api/mesh/mesh.h"

#include <algorithm>
#include <set>

#include "engine/pkg/api/json_writer.h"
#include "engine/pkg/config/parser/field_json.h"
#include "lib/mux/mux.h"
#include "pkg/drovane/api/criterion/criterion.h"
#include "pkg/drovane/api/render/render.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace ombrix::drovane::api::mesh {

namespace http = platform::http;
namespace json = boost::json;

namespace {

struct meshSettings {
  bool present = false;
  bool acl = false;
  std::string defaultMode;
  std::string tracing;
  std::string metrics;
};

// The first section set wins, in the order tested here, so a record with both Jaeger and Zipkin
// reports Jaeger. An empty string means no section or none of these backends.
std::string tracingName(const std::optional<::engine::config::static_::Tracing>& t) {
  if (!t) return "";
  if (t->Jaeger) return "Jaeger";
  if (t->Zipkin) return "Zipkin";
  if (t->Datadog) return "Datadog";
  if (t->Instana) return "Instana";
  if (t->Haystack) return "Haystack";
  if (t->Elastic) return "Elastic";
  return "";
}

std::string metricsName(const std::optional<::engine::types::Metrics>& m) {
  if (!m) return "";
  if (m->Prometheus) return "Prometheus";
  if (m->Datadog) return "Datadog";
  if (m->StatsD) return "StatsD";
  if (m->InfluxDB) return "InfluxDB";
  return "";
}

meshSettings settingsOf(const config::static_::Config& c) {
  meshSettings s;
  if (!c.Mesh) return s;
  s.present = true;
  s.acl = c.Mesh->ACL;
  s.defaultMode = c.Mesh->DefaultMode;
  // The mesh's own section replaces the general one as a whole: a mesh Tracing that names no
  // backend gives an empty name and doesn't fall back to Configuration.Tracing.
  s.tracing = tracingName(c.Mesh->Tracing ? c.Mesh->Tracing : c.Configuration.Tracing);
  s.metrics = metricsName(c.Mesh->Metrics ? c.Mesh->Metrics : c.Configuration.Metrics);
  return s;
}

Topology readTopology(const TopologyGetter* getter) { return getter ? getter->Get() : Topology{}; }

json::array texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& t : list) out.emplace_back(t);
  return out;
}

// For "api@prod" this gives "api". A key without "@" comes back whole, because find then returns
// npos and substr takes everything.
std::string nameOfKey(std::string_view key) { return std::string(key.substr(0, key.find('@'))); }

json::object getServiceSummary(const std::string& defaultMode, const Service& s) {
  json::object o;
  o["name"] = s.Name;
  o["namespace"] = s.Namespace;
  // The service's own annotation wins over the mesh default. With no annotation and a default of
  // "http", a service without a scheme reports scheme "http"; a "tcp" service gets no scheme
  // member at all.
  const std::string traffic = s.TrafficType.empty() ? defaultMode : s.TrafficType;
  if (traffic == "http") o["scheme"] = s.Scheme.empty() ? "http" : s.Scheme;
  o["trafficType"] = traffic;
  json::array middlewares;
  for (const auto& m : s.Middlewares) {
    json::value v;
    ::engine::config::parser::ToJSON(::engine::config::parser::TypeOf<::engine::config::dynamic::Middleware>(), &m, v);
    middlewares.push_back(std::move(v));
  }
  o["middlewares"] = std::move(middlewares);
  o["errors"] = texts(s.Errors);
  return o;
}

json::object buildTrafficSplit(const TrafficSplit& ts) {
  json::array backends;
  for (const auto& b : ts.Backends)
    backends.push_back(json::object{{"weight", b.Weight}, {"service", nameOfKey(b.Service)}});
  return json::object{{"kind", "TrafficSplit"},          {"name", ts.Name},
                      {"namespace", ts.Namespace},       {"service", nameOfKey(ts.Service)},
                      {"backends", std::move(backends)}, {"errors", texts(ts.Errors)}};
}

std::pair<json::array, json::array> getServiceConnections(const Topology& t, const Service& s, bool acl) {
  json::array incoming, outgoing;
  std::set<std::string> in_pods, out_pods;
  // A key missing from Pods adds nothing. The set is per side, so a pod named twice on one side
  // shows once there but may still appear on the other.
  auto addPod = [&](json::array& side, std::set<std::string>& seen, const std::string& key) {
    auto it = t.Pods.find(key);
    if (it == t.Pods.end() || !seen.insert(key).second) return;
    side.push_back(json::object{{"kind", "Pod"}, {"name", it->second.Name}, {"namespace", it->second.Namespace}});
  };
  for (const auto& key : s.BackendOf) {
    if (auto it = t.TrafficSplits.find(key); it != t.TrafficSplits.end())
      incoming.push_back(buildTrafficSplit(it->second));
  }
  for (const auto& key : s.TrafficSplits) {
    auto it = t.TrafficSplits.find(key);
    if (it == t.TrafficSplits.end()) continue;
    outgoing.push_back(buildTrafficSplit(it->second));
    // in_pods is shared with the ACL branch: a pod listed both here and in a target's Sources
    // appears once in incoming.
    for (const auto& pod : it->second.Incoming) addPod(incoming, in_pods, pod);
  }
  // With ACL on, the pods below come from the traffic targets, so a service without targets gets
  // none from this step; with it off, the service's own pods are the outgoing side.
  if (acl) {
    for (const auto& key : s.TrafficTargets) {
      auto it = t.ServiceTrafficTargets.find(key);
      if (it == t.ServiceTrafficTargets.end()) continue;
      for (const auto& source : it->second.Sources) {
        for (const auto& pod : source) addPod(incoming, in_pods, pod);
      }
      for (const auto& pod : it->second.DestinationPods) addPod(outgoing, out_pods, pod);
    }
  } else {
    for (const auto& pod : s.Pods) addPod(outgoing, out_pods, pod);
  }
  return {std::move(incoming), std::move(outgoing)};
}

template <typename Map>
json::object section(const Map& items) {
  // Counts items with at least one error, not messages: three services of which one has two errors
  // give total 3 and errors 1.
  std::int64_t errors = 0;
  for (const auto& [key, item] : items) {
    if (!item.Errors.empty()) ++errors;
  }
  return json::object{{"total", static_cast<std::int64_t>(items.size())}, {"warnings", 0}, {"errors", errors}};
}

asio::awaitable<void> answer(http::ResponseWriter& w, const json::value& doc) {
  // doc is held by reference, so callers await this call in the same expression that converts
  // their object or array, which keeps the temporary json::value alive until the write ends.
  if (auto st = co_await render::JSON(w, doc); !st) {
    co_await http::Error(w, st.error().What(), http::kStatusInternalServerError);
  }
}

}  // namespace

http::HandlerPtr GetOverview(const config::static_::Config& config, const TopologyGetter* topology) {
  auto s = settingsOf(config);
  return http::HandlerFunc([s, topology](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    if (!s.present) {
      w.WriteHeader(http::kStatusBadRequest);
      co_return;
    }
    auto t = readTopology(topology);
    json::object doc{{"service", section(t.Services)},
                     {"acl", section(t.ServiceTrafficTargets)},
                     {"trafficSplit", section(t.TrafficSplits)},
                     {"features", json::object{{"tracing", s.tracing}, {"metrics", s.metrics}}}};
    co_await answer(w, doc);
  });
}

http::HandlerPtr GetServices(const config::static_::Config& config, const TopologyGetter* topology) {
  auto s = settingsOf(config);
  return http::HandlerFunc([s, topology](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (!s.present) {
      co_await http::Error(w, "Bad Request", http::kStatusBadRequest);
      co_return;
    }
    auto t = readTopology(topology);
    std::string search;
    // The first "search" parameter counts: search=a&search=b filters by a. Without one the search
    // text stays empty.
    for (auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
      if (k == "search") {
        search = v;
        break;
      }
    }
    criterion::Search filter(search);
    struct summary {
      std::string name;
      std::string text;
    };
    std::vector<summary> summaries;
    for (const auto& [key, service] : t.Services) {
      // The filter sees the encoded JSON and not just the name, so the search covers every member
      // of the summary. The text is kept for the body, which saves encoding it twice.
      std::string text = ::engine::api::EncodeJSON(getServiceSummary(s.defaultMode, service));
      if (filter.Contains(text)) summaries.push_back({service.Name, std::move(text)});
    }
    // Key order isn't name order: "api-x@ns" sorts before "api@ns", since '-' comes before '@',
    // yet the name "api" comes first. The stable sort keeps services of the same name in key
    // order. It has to precede paging, which works on positions.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const summary& a, const summary& b) { return a.name < b.name; });
    auto page = criterion::Paginate(r, static_cast<std::int64_t>(summaries.size()));
    if (!page) {
      co_await http::Error(w, "Bad Request", http::kStatusBadRequest);
      co_return;
    }
    criterion::SetPaginationHeaders(w, page->start, page->end, page->next);
    std::string body = "[";
    for (auto i = page->start; i < page->end; ++i) {
      if (i > page->start) body += ',';
      body += summaries[static_cast<std::size_t>(i)].text;
    }
    body += "]\n";
    w.Header().Set("Content-Type", "application/json");
    co_await w.Write(body);
  });
}

http::HandlerPtr GetService(const config::static_::Config& config, const TopologyGetter* topology) {
  auto s = settingsOf(config);
  return http::HandlerFunc([s, topology](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (!s.present) {
      w.WriteHeader(http::kStatusBadRequest);
      co_return;
    }
    std::string id;
    if (const auto* vars = lib::mux::Vars(r)) {
      if (auto it = vars->find("id"); it != vars->end()) id = it->second;
    }
    // A key is a name, one "@" and a namespace.
    const auto at = id.find('@');
    // "api@prod" passes, while "api", "a@b@c" and an id left empty for want of a route variable
    // get 400.
    if (at == std::string::npos || id.find('@', at + 1) != std::string::npos) {
      w.WriteHeader(http::kStatusBadRequest);
      co_return;
    }
    auto t = readTopology(topology);
    auto it = t.Services.find(id);
    if (it == t.Services.end()) {
      w.WriteHeader(http::kStatusNotFound);
      co_return;
    }
    auto doc = getServiceSummary(s.defaultMode, it->second);
    auto [incoming, outgoing] = getServiceConnections(t, it->second, s.acl);
    doc["incoming"] = std::move(incoming);
    doc["outgoing"] = std::move(outgoing);
    co_await answer(w, doc);
  });
}

http::HandlerPtr GetErrors(const config::static_::Config& config, const TopologyGetter* topology) {
  auto s = settingsOf(config);
  return http::HandlerFunc([s, topology](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    if (!s.present) {
      w.WriteHeader(http::kStatusBadRequest);
      co_return;
    }
    auto t = readTopology(topology);
    json::array list;
    // One entry per message, not per item: a service with two errors gives two entries with the
    // same name, which is the full key. The calls below fix the order of the list.
    auto add = [&](const auto& items, std::string_view type) {
      for (const auto& [key, item] : items) {
        for (const auto& text : item.Errors) {
          list.push_back(json::object{{"status", "error"}, {"type", type}, {"name", key}, {"message", text}});
        }
      }
    };
    add(t.Services, "Service");
    add(t.TrafficSplits, "TrafficSplit");
    add(t.ServiceTrafficTargets, "TrafficTarget");
    co_await answer(w, list);
  });
}

}  // namespace ombrix::drovane::api::mesh
