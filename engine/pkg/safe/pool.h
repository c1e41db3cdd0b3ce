// Pool: long-lived tasks that share one cancellable context. Stop cancels the context and
// waits for every task started with GoCtx, including those that failed.
//
//   safe::Pool pool(ctx);
//   pool.GoCtx([](const Context& c) { while (!c.WaitFor(1s)) Poll(); });
//   safe::Spawn(pool, executor, [](Context c) -> asio::awaitable<void> { ... });
//   pool.Stop();
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/core/context.h"

namespace engine::safe {

class Pool {
 public:
  using Routine = std::function<void(const platform::core::Context&)>;

  explicit Pool(const platform::core::Context& parent);
  // Stops the pool if its owner has not.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `routine` on a thread of its own with the pool's context; an exception escaping it is
  // logged by the default recovery.
  void GoCtx(Routine routine);

  // Cancels the pool's context, then waits until every task has ended. A task started after
  // Stop still runs, with the cancelled context, and nobody waits for it.
  void Stop();

  const platform::core::Context& Ctx() const { return ctx_; }

  // Counts one running task for as long as it lives; used by task runners of other kinds
  // (coroutines) to join the pool's accounting.
  class Token {
   public:
    Token(Token&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Token& operator=(Token&&) = delete;
    ~Token();

   private:
    friend class Pool;
    explicit Token(Pool* pool) : pool_(pool) {}
    Pool* pool_;
  };
  Token Enter();

 private:
  platform::core::Context ctx_;
  platform::core::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace engine::safe
