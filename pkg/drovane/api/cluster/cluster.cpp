/*
 * Each factory returns a handler that takes its own copy of the cluster information through
 * readInfo, builds a JSON document from it and hands that to answer, the common exit that turns a
 * rendering failure into a 500. Nothing is kept between requests, so two requests can see
 * different node lists. A node counts as failing when its status differs from kReady, and both the
 * overview's error count and the error list depend on that one test.
 */
#include "pkg/drovane/api/cluster/cluster.h"

#include <fmt/format.h>

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/drovane/api/render/render.h"
#include "platform/core/strings.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace ombrix::drovane::api::cluster {

namespace http = platform::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kReady = "READY";

// A null getter gives an empty Info, so the handlers still answer, with zero nodes.
info::Info readInfo(const info::Getter* getter) { return getter ? getter->Get() : info::Info{}; }

json::value nodeJSON(const info::Node& node) {
  json::value out;
  ::engine::config::parser::ToJSON(::engine::config::parser::TypeOf<info::Node>(), &node, out);
  return out;
}

asio::awaitable<void> answer(http::ResponseWriter& w, const json::value& doc) {
  // The header is only sent with the body, so a failure can still choose its own answer.
  if (auto st = co_await render::JSON(w, doc); !st) {
    co_await http::Error(w, st.error().What(), http::kStatusInternalServerError);
  }
}

}  // namespace

http::HandlerPtr GetOverview(const config::static_::Config& config, const info::Getter* getter) {
  // Read once while the handler is built, so the handler keeps no reference to config and does not
  // notice a later change to it.
  const bool mesh = config.Mesh.has_value();
  return http::HandlerFunc([getter, mesh](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    auto info = readInfo(getter);
    std::int64_t errors = 0;
    for (const auto& node : info.Nodes) {
      if (node.Status != kReady) ++errors;
    }
    json::object doc;
    doc["nodes"] =
        json::object{{"total", static_cast<std::int64_t>(info.Nodes.size())}, {"warnings", 0}, {"errors", errors}};
    doc["platform"] = info.Platform;
    if (mesh) doc["mesh"] = true;
    co_await answer(w, doc);
  });
}

http::HandlerPtr GetNodes(const info::Getter* getter) {
  return http::HandlerFunc([getter](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto info = readInfo(getter);
    std::vector<std::string> roles;
    bool filtered = false;
    for (auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
      if (k != "role") continue;
      filtered = true;
      roles.push_back(v);
    }
    // These point into the local info, which must stay alive and unchanged until the list is
    // built.
    std::vector<const info::Node*> nodes;
    if (filtered) {
      // All roles are checked before any node is matched, so one bad value rejects the whole
      // request. An empty value, as in "?role=", is rejected too.
      for (const auto& role : roles) {
        const std::string lower = platform::core::ToLower(role);
        if (lower != "controller" && lower != "ingress" && lower != "mesh") {
          co_await http::Error(w, fmt::format("invalid role filter {:?}", role), http::kStatusBadRequest);
          co_return;
        }
      }
      for (const auto& node : info.Nodes) {
        const std::string node_role = platform::core::ToLower(node.Role);
        for (const auto& role : roles) {
          // A suffix match, because a node's role can carry a prefix: "Proxy / Ingress" becomes
          // "proxy / ingress", which ends with "ingress".
          if (node_role.ends_with(platform::core::ToLower(role))) nodes.push_back(&node);
        }
      }
    } else {
      for (const auto& node : info.Nodes) nodes.push_back(&node);
    }
    json::value doc = nullptr;  // an empty list is written as null
    if (!nodes.empty()) {
      json::array list;
      for (const auto* node : nodes) list.push_back(nodeJSON(*node));
      doc = std::move(list);
    }
    co_await answer(w, doc);
  });
}

http::HandlerPtr GetErrors(const info::Getter* getter) {
  return http::HandlerFunc([getter](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    auto info = readInfo(getter);
    // Starts as an array, so with all nodes ready the document is an empty array, unlike the null
    // of GetNodes.
    json::array list;
    for (const auto& node : info.Nodes) {
      if (node.Status == kReady) continue;
      list.push_back(json::object{
          {"status", "error"}, {"type", node.Role}, {"name", node.IP}, {"message", "node status: " + node.Status}});
    }
    co_await answer(w, list);
  });
}

}  // namespace ombrix::drovane::api::cluster
