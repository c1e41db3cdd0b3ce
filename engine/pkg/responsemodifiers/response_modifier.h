// Response modifiers: the response half of a router's headers middlewares. For the middleware
// list of one router, Build makes one operation that the service's reverse proxy runs on every
// upstream answer before writing it, following chain middlewares into their members.
//
//   responsemodifiers::Builder builder(runtime.Middlewares);
//   ResponseModifier modify = builder.Build(router_ctx, {"h1@file", "chain@file"});
//   if (modify) status = modify(response, outgoing_request);
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/request.h"

namespace engine::responsemodifiers {

// Changes an upstream answer in place; `request` is the request that was sent upstream (it
// carries the incoming request's context). Modifiers keep no state between answers, so one
// may run on many requests at once.
using ResponseModifier =
    std::function<platform::core::Status(platform::http::Response& response, const platform::http::Request& request)>;

class Builder {
 public:
  // Reads `configs` (qualified name -> runtime entry) while building; keeps a reference, so the
  // map must outlive the Build calls (not the modifiers, which copy what they need).
  explicit Builder(const config::runtime::InfoMap<config::runtime::MiddlewareInfo>& configs) : configs_(configs) {}

  // The one modifier of the headers middlewares among `names` (qualified), run on an answer
  // from the last name to the first, stopping at the first failure; empty when none
  // contributes. Unknown or empty entries are logged and skipped.
  ResponseModifier Build(const platform::core::Context& ctx, const std::vector<std::string>& names) const;

 private:
  void collect(const platform::core::Context& ctx, const std::vector<std::string>& names,
               std::set<std::string>& expanding, std::vector<ResponseModifier>& out) const;

  const config::runtime::InfoMap<config::runtime::MiddlewareInfo>& configs_;
};

}  // namespace engine::responsemodifiers
