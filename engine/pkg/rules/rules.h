// The rule language: compiles router rules such as
//   Host(`example.com`) && PathPrefix(`/api`)
// into routes of the request router, and extracts the host names a rule names.
//
//   auto r = engine::rules::NewRouter().value();
//   if (auto st = r->AddRoute("Host(`a.com`)", 0, handler); !st) log(st.error());
//   r->SortRoutes();                          // then serve: co_await r->ServeHTTP(w, req)
//   auto hosts = engine::rules::ParseDomains("Host(`a.com`) || Host(`B.com`)");  // a.com, b.com
//
// Rules are added on one thread; afterwards the router only serves, without locks.
//
// SortRoutes also files each route under the host names its rule can only match (Host and
// HostHeader alternatives, alone or joined to other matchers), so a request tries only the
// routes for its own host and the routes that may match any host, still in priority order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/mux/mux.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::rules {

class hostIndex;

// The request router (every mux::Router operation is available) plus AddRoute. It never
// cleans paths and never redirects.
class Router : public lib::mux::Router {
 public:
  Router();
  ~Router() override;

  // Adds one route for `rule`. Its priority is `priority` when not 0, else the rule's length
  // in bytes. A rule that does not parse adds nothing and fails with "error while parsing rule
  // <rule>: <reason>"; a rule that parses but cannot be applied leaves a route that never
  // matches, and its error is returned unchanged.
  platform::core::Status AddRoute(std::string_view rule, int64_t priority, platform::http::HandlerPtr handler);

  // Sorts the routes (see mux::Router::SortRoutes), then builds the host index over them. Routes
  // added afterwards leave the index unused until the next SortRoutes.
  void SortRoutes() override;

  // With the index (the default) a request tries only the routes that can match its host;
  // without it, every route. The outcome is the same either way: off serves comparisons.
  Router& UseHostIndex(bool enabled);

 protected:
  bool matchRoutes(const platform::http::Request& req, lib::mux::RouteMatch& match) const override;

 private:
  // The host names each indexed route's rule can only match; routes absent here match any host.
  std::unordered_map<const lib::mux::Route*, std::vector<std::string>> routeHosts_;
  std::unique_ptr<const hostIndex> index_;
  bool useIndex_ = true;
};

// A new rule router; never fails.
platform::core::Result<std::shared_ptr<Router>> NewRouter();

// The arguments of the rule's Host matchers in rule order, lower-cased (duplicates and empty
// texts kept). Fails with the parser's error, or "cannot parse" for a text that is not a rule.
platform::core::Result<std::vector<std::string>> ParseDomains(std::string_view rule);

// The arguments of a TCP rule's HostSNI matchers (joined by || only), lower-cased.
platform::core::Result<std::vector<std::string>> ParseHostSNI(std::string_view rule);

}  // namespace engine::rules
