#include "engine/pkg/provider/retry.h"

#include "engine/pkg/job/backoff.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/safe/routine.h"
#include "engine/pkg/types/duration.h"
#include "platform/backoff/backoff.h"

namespace engine::provider {

platform::core::Status RetryConnection(const platform::core::Context& ctx, const platform::core::Context& log_ctx,
                                       std::function<platform::core::Status()> operation) {
  auto backoff = job::NewBackOff();
  auto recovering = safe::OperationWithRecover(std::move(operation));
  auto notify = [&](const platform::core::Error& err, platform::backoff::Duration wait) {
    log::FromContext(log_ctx).Errorf("Provider connection error {}, retrying in {}", err.What(),
                                     types::Duration(wait).String());
  };
  return platform::backoff::Retry(ctx, recovering, backoff, notify);
}

}  // namespace engine::provider
