#include "engine/pkg/safe/spawn.h"

#include "engine/pkg/safe/routine.h"

namespace engine::safe {
namespace {

void Recovered(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    DefaultRecover(CurrentExceptionText());
  }
}

}  // namespace

void Spawn(Pool& pool, const asio::any_io_executor& executor, AsyncRoutine routine) {
  auto token = std::make_shared<Pool::Token>(pool.Enter());
  auto ctx = pool.Ctx();
  asio::co_spawn(
      executor, [routine = std::move(routine), ctx]() -> asio::awaitable<void> { co_await routine(ctx); },
      [token](std::exception_ptr e) mutable {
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

}  // namespace engine::safe
