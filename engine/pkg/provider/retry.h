// RetryConnection: how the providers that poll or stream an outside API keep at it. The
// operation runs again and again under the job back-off (which never gives up), an exception
// it throws counts as a failed attempt, and each failure is logged through `log_ctx`'s logger
// as "Provider connection error <error>, retrying in <wait>".
//
//   if (auto st = provider::RetryConnection(ctx, ctx, [&] { return connectOnce(ctx); }); !st)
//     log::FromContext(ctx).Errorf("Cannot connect to docker server {}", st.error().What());
#pragma once

#include <functional>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace engine::provider {

// Returns once an attempt succeeded, or with the reason when `ctx` ended first.
platform::core::Status RetryConnection(const platform::core::Context& ctx, const platform::core::Context& log_ctx,
                                       std::function<platform::core::Status()> operation);

}  // namespace engine::provider
