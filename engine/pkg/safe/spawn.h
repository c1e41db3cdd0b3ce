// Coroutine tasks of a pool: Spawn runs a coroutine on an executor with the pool's context,
// counted by the pool and recovered like GoCtx's threads.
#pragma once

#include <functional>

#include "engine/pkg/safe/pool.h"
#include "platform/asio/asio.h"

namespace engine::safe {

using AsyncRoutine = std::function<asio::awaitable<void>(platform::core::Context)>;

void Spawn(Pool& pool, const asio::any_io_executor& executor, AsyncRoutine routine);

// A plain coroutine task with recovery (no pool).
void SpawnWithRecover(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> routine);
// The same for a coroutine already made (not yet started).
void SpawnWithRecover(const asio::any_io_executor& executor, asio::awaitable<void> task);
// The same for a task of a data-plane loop (an accepted connection): on a loop's own executor it
// starts at once when the calling thread runs that loop (until it first waits, as co_spawn's
// dispatch would start it), else in a handler posted there; without co_spawn's entry frame and
// dispatches, its bottom frame the recovery's. Elsewhere it is SpawnWithRecover.
void StartWithRecover(const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace engine::safe
