// The context under which node commands run: cancelled at the first SIGINT or SIGTERM. From the
// first call on these signals no longer end the process; later ones are swallowed.
//
//   Context ctx = cmd::ContextWithSignal(Context::Background());
//   ctx.Wait();   // until Ctrl-C
#pragma once

#include "platform/core/context.h"

namespace engine::cmd {

platform::core::Context ContextWithSignal(const platform::core::Context& parent);

}  // namespace engine::cmd
