#include "engine/pkg/safe/releaser.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace engine::safe {

struct Releaser::State {
  std::mutex mu;
  std::condition_variable wake;  // the thread: something queued, or stopped
  std::condition_variable idle;  // Drain: nothing queued and nothing being freed
  std::vector<std::shared_ptr<const void>> queue;
  bool freeing = false;
  bool stopped = false;
};

Releaser::Releaser() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] {
    std::vector<std::shared_ptr<const void>> batch;
    for (;;) {
      {
        std::unique_lock lock(state->mu);
        state->freeing = false;
        if (state->queue.empty()) state->idle.notify_all();
        state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
        if (state->queue.empty()) return;  // stopped, nothing left
        batch.swap(state->queue);
        state->freeing = true;
      }
      // Outside the lock; a value freed here may queue others (a router its handlers), which
      // the next turn takes.
      batch.clear();
    }
  });
}

Releaser::~Releaser() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->wake.notify_one();
  thread_.join();
}

void Releaser::Drain() const {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->stopped || (state_->queue.empty() && !state_->freeing); });
}

void Releaser::Retire(const std::shared_ptr<State>& state, std::shared_ptr<const void> value) {
  {
    std::lock_guard lock(state->mu);
    // Once stopped, the thread may be gone: `value` is then freed on return, outside the lock.
    if (state->stopped) return;
    state->queue.push_back(std::move(value));
  }
  state->wake.notify_one();
}

}  // namespace engine::safe
