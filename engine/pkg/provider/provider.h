// The provider contract: a provider is prepared once (Init) and then started (Provide) with the
// queue it sends whole dynamic configurations on and the task pool its background work runs in.
// The configuration watcher owns the queue; every provider of one watcher shares it.
//
//   class MyProvider final : public provider::Provider { ... };
//   aggregator.AddProvider(std::make_shared<MyProvider>(settings));
#pragma once

#include "engine/pkg/server/configuration_watcher.h"

namespace engine::provider {

using Provider = server::Provider;
using MessageChan = server::MessageChan;

}  // namespace engine::provider
