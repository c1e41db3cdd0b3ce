/*
 * Builds one handler from a list of middleware names: creation is logged first, then the builder's
 * chain is applied to `next`, and a failure in it becomes the result of New.
 */
#include "engine/pkg/middlewares/chain/chain.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"

namespace engine::middlewares::chain {

platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, config::dynamic::Chain config,
                                                       chainBuilder& builder, std::string name) {
  LogCreation(ctx, name, "Chain");
  return builder.BuildChain(ctx, config.Middlewares.Items()).Then(std::move(next));
}

}  // namespace engine::middlewares::chain
