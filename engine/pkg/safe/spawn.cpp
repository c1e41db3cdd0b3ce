/*
 * Starts coroutines on an executor and logs an exception that escapes one instead of letting it
 * reach the loop. Spawn and SpawnWithRecover use co_spawn, whose completion handler passes the
 * exception to Recovered; on an io_context executor StartWithRecover launches the coroutine thread
 * itself and RecoveringEntry does the catching.
 */
#include "engine/pkg/safe/spawn.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "engine/pkg/safe/routine.h"
#include "platform/core/frame_blocks.h"

namespace engine::safe {
namespace {

void Recovered(std::exception_ptr e) {
  // Null means the coroutine ended normally; rethrow_exception must not be given null.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    DefaultRecover(CurrentExceptionText());
  }
}

// The bottom frame of a task's coroutine thread: co_spawn's entry point without its dispatches,
// its work guards and its completion handler. From blocks: every connection starts one.
asio::awaitable<asio::detail::awaitable_thread_entry_point> RecoveringEntry(platform::core::FramesFromBlocks,
                                                                            asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    DefaultRecover(CurrentExceptionText());
  }
}

// Runs the task until it first waits; its pending operation then owns the thread.
void Launch(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::detail::awaitable_thread<asio::any_io_executor>(RecoveringEntry({}, std::move(task)), executor,
                                                        asio::cancellation_slot(), asio::cancellation_state())
      .launch();
}

}  // namespace

void Spawn(Pool& pool, const asio::any_io_executor& executor, AsyncRoutine routine) {
  // Taken before co_spawn, so the pool counts the task even while the executor has yet to run it.
  auto token = std::make_shared<Pool::Token>(pool.Enter());
  auto ctx = pool.Ctx();
  asio::co_spawn(
      executor, [routine = std::move(routine), ctx]() -> asio::awaitable<void> { co_await routine(ctx); },
      [token](std::exception_ptr e) mutable {
        // A local, so that the token is let go at the end of this body, after Recovered has
        // logged.
        auto release = std::move(token);
        Recovered(e);
      });
}

void SpawnWithRecover(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> routine) {
  asio::co_spawn(
      executor, [routine = std::move(routine)]() -> asio::awaitable<void> { co_await routine(); },
      [](std::exception_ptr e) { Recovered(e); });
}

void SpawnWithRecover(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) { Recovered(e); });
}

void StartWithRecover(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  // Null when the executor wraps another type, such as a strand.
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (!loop) {
    SpawnWithRecover(executor, std::move(task));
    return;
  }
  if (loop->running_in_this_thread()) {
    Launch(executor, std::move(task));
    return;
  }
  // Copies the executor, since `loop` points into the caller's `executor`, which may be gone when
  // the handler runs.
  asio::post(*loop, [loop = *loop, task = std::move(task)]() mutable { Launch(loop, std::move(task)); });
}

}  // namespace engine::safe
