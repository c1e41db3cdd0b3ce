// Chain middleware: a named list of other middlewares, built through the chain builder (the
// middleware builder) and applied around the next handler as one unit.
//
//   auto h = chain::New(ctx, next, {.Middlewares = {"auth@file", "retry@file"}}, builder, "secure@file");
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "lib/alice/alice.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::chain {

// Turns middleware names into a constructor chain; the middleware builder implements it.
class chainBuilder {
 public:
  virtual ~chainBuilder() = default;
  virtual lib::alice::Chain BuildChain(const platform::core::Context& ctx, const std::vector<std::string>& names) = 0;
};

// Asks `builder` for the chain of the members with the same context and applies it to `next`;
// fails with the chain's first failure.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, config::dynamic::Chain config,
                                                       chainBuilder& builder, std::string name);

}  // namespace engine::middlewares::chain
