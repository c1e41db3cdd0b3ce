#include "engine/pkg/safe/pool.h"

#include <thread>

#include "engine/pkg/safe/routine.h"

namespace engine::safe {

Pool::Pool(const platform::core::Context& parent) {
  auto [ctx, cancel] = platform::core::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Pool::~Pool() { Stop(); }

Pool::Token Pool::Enter() {
  std::lock_guard lock(mu_);
  ++running_;
  return Token(this);
}

Pool::Token::~Token() {
  if (pool_ == nullptr) return;
  // Notified under the lock: once running_ reaches 0 a waiting Stop may return and the pool be
  // destroyed, so nothing of it may be touched after the lock is released.
  std::lock_guard lock(pool_->mu_);
  --pool_->running_;
  pool_->cv_.notify_all();
}

void Pool::GoCtx(Routine routine) {
  auto token = std::make_shared<Token>(Enter());
  std::thread([token, routine = std::move(routine), ctx = ctx_]() mutable {
    RunWithRecover([&] { routine(ctx); });
    // Released after the recovery has logged, on every way out, so Stop never waits for a
    // failed task and never returns before its report.
    token.reset();
  }).detach();
}

void Pool::Stop() {
  cancel_();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace engine::safe
