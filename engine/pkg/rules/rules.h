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
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mux/mux.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::rules {

// The request router (every mux::Router operation is available) plus AddRoute. It never
// cleans paths and never redirects.
class Router : public lib::mux::Router {
 public:
  Router();

  // Adds one route for `rule`. Its priority is `priority` when not 0, else the rule's length
  // in bytes. A rule that does not parse adds nothing and fails with "error while parsing rule
  // <rule>: <reason>"; a rule that parses but cannot be applied leaves a route that never
  // matches, and its error is returned unchanged.
  platform::core::Status AddRoute(std::string_view rule, int64_t priority,
                                  platform::http::HandlerPtr handler);
};

// A new rule router; never fails.
platform::core::Result<std::shared_ptr<Router>> NewRouter();

// The arguments of the rule's Host matchers in rule order, lower-cased (duplicates and empty
// texts kept). Fails with the parser's error, or "cannot parse" for a text that is not a rule.
platform::core::Result<std::vector<std::string>> ParseDomains(std::string_view rule);

// The arguments of a TCP rule's HostSNI matchers (joined by || only), lower-cased.
platform::core::Result<std::vector<std::string>> ParseHostSNI(std::string_view rule);

}  // namespace engine::rules
