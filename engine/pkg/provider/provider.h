// The provider contract: a provider is prepared once (Init) and then started (Provide) with the
// queue it sends whole dynamic configurations on and the task pool its background work runs in.
// The configuration watcher owns the queue; every provider of one watcher shares it.
//
// The contract every provider keeps: each message carries the provider's own name and a whole
// configuration (no deltas); background work runs as tasks of the given pool and ends with its
// context, and so does every wait (sends included); SettingsJSON masks every secret (passwords,
// tokens, keys given as content), since the aggregator logs it when the provider starts.
//
//   class MyProvider final : public provider::Provider { ... };
//   aggregator.AddProvider(std::make_shared<MyProvider>(settings));
#pragma once

#include "engine/pkg/server/configuration_watcher.h"

namespace engine::provider {

using Provider = server::Provider;
using MessageChan = server::MessageChan;

}  // namespace engine::provider
