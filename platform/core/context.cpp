#include "platform/core/context.h"

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/block_allocator.h"

namespace platform::core {
namespace internal {

// A lock for a few instructions' work that is almost never contended: a request's context
// is registered with, reset and cancelled on its own loop, one after the other, and another
// thread (a shutdown, a deadline) comes in only now and then. Inline, where a mutex round
// costs two calls into the C library; a waiter yields rather than spins.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A T made by the first thread that asks for it and shared by those after it; freed with its
// holder.
template <typename T>
class MadeOnFirstUse {
 public:
  MadeOnFirstUse() = default;
  MadeOnFirstUse(const MadeOnFirstUse&) = delete;
  MadeOnFirstUse& operator=(const MadeOnFirstUse&) = delete;
  ~MadeOnFirstUse() { std::unique_ptr<T> made(made_.load(std::memory_order_acquire)); }

  T& Get() {
    if (T* made = made_.load(std::memory_order_acquire)) return *made;
    auto mine = std::make_unique<T>();
    T* seen = nullptr;
    if (made_.compare_exchange_strong(seen, mine.get(), std::memory_order_acq_rel)) return *mine.release();
    return *seen;  // another thread's came first
  }
  // The T once made, else null.
  T* IfMade() const { return made_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> made_{nullptr};
};

struct SleepRoom {
  std::mutex mu;
  std::condition_variable cv;
};

struct CancelState {
  explicit CancelState(bool never = false) : never_cancels(never) {}

  struct Callback {
    uint64_t id;
    std::move_only_function<void()> fn;
  };

  const bool never_cancels;
  std::atomic<bool> done{false};
  // Why it is done; written before `done` is set, so a reader that saw `done` sees it.
  bool deadline_exceeded = false;
  std::optional<Context::Clock::time_point> deadline;

  // Guards the callbacks, the next id and who is firing.
  SpinLock mu;
  // In registration order (ids grow); a request's context holds one or two at a time, in
  // place rather than in an allocation of their own.
  using Callbacks = boost::container::small_vector<Callback, 2>;
  Callbacks callbacks;
  uint64_t next_id = 1;
  std::atomic<bool> firing{false};
  std::thread::id firing_thread;
  CancelRegistration parent_registration;

  // Threads that block (Wait, WaitFor, a Reset while a callback runs on another thread) sleep
  // in `room`; `sleepers` counts them so that a cancel with nobody asleep takes no lock for
  // them. A sleeper counts itself before it looks at what it waits for, a waker changes that
  // (`done`, `firing`: sequentially consistent) before it looks at the count, so either the
  // waker sees the sleeper or the sleeper sees the change. The room is made by the first
  // sleeper, before it counts itself, so a waker that sees the count sees the room: a request's
  // context, which nobody waits on, makes no condition variable.
  std::atomic<int> sleepers{0};
  MadeOnFirstUse<SleepRoom> room;

  void WakeSleepers() {
    if (sleepers.load() == 0) return;
    SleepRoom* r = room.IfMade();
    { std::lock_guard lock(r->mu); }
    r->cv.notify_all();
  }
  // Sleeps until `ready()` or, with a time given, until then; returns `ready()`.
  template <typename Ready>
  bool SleepUntil(Ready ready, std::optional<Context::Clock::time_point> until = std::nullopt) {
    SleepRoom& r = room.Get();
    sleepers.fetch_add(1);
    bool got;
    {
      std::unique_lock lock(r.mu);
      if (until) {
        got = r.cv.wait_until(lock, *until, ready);
      } else {
        r.cv.wait(lock, ready);
        got = true;
      }
    }
    sleepers.fetch_sub(1);
    return got;
  }

  void Cancel(bool exceeded) {
    Callbacks to_run;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      deadline_exceeded = exceeded;
      done.store(true);
      // With nothing to run there is nothing for a registration's Reset to wait for (a
      // request's context is cancelled after its callbacks are gone): one lock round, and
      // no swap of the in-place callback lists, which moves through both of them.
      if (!callbacks.empty()) {
        to_run.swap(callbacks);
        firing.store(true);
        firing_thread = std::this_thread::get_id();
      }
    }
    if (!to_run.empty()) {
      for (auto& c : to_run) c.fn();
      firing.store(false);
    }
    WakeSleepers();
  }

  // Whether the context is over: cancelled, or its deadline passed. Reading it cancels
  // nothing: a passed deadline's callbacks run on the deadline scheduler's thread, never on a
  // caller of Done(), which may hold a lock that they take (a queue's wait condition does).
  bool Over() const {
    if (done.load(std::memory_order_acquire)) return true;
    return deadline && Context::Clock::now() >= *deadline;
  }

  // Cancels the context if its deadline has passed; the scheduler's and a new child's step.
  bool CancelIfExpired() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && Context::Clock::now() >= *deadline) {
      Cancel(/*exceeded=*/true);
      return true;
    }
    return false;
  }
};

// A cancellable child's node and its state in one allocation.
struct CancelNode : ContextNode {
  CancelState state;
};

// A shared handle on the node's cancellation state that keeps the node (and so the state)
// alive.
std::shared_ptr<CancelState> StateOf(const std::shared_ptr<const ContextNode>& node) {
  return std::shared_ptr<CancelState>(node, node->cancel);
}

namespace {

// Fires deadlines. One thread for the process, started on first use.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Instance() {
    static DeadlineScheduler scheduler;
    return scheduler;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<CancelState> state) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      timers_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

  ~DeadlineScheduler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      timers_.erase(first);
      if (!state) continue;
      lock.unlock();
      state->CancelIfExpired();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<CancelState>> timers_;
  std::thread thread_;
  bool stop_ = false;
};

std::shared_ptr<const ContextNode> BackgroundNode() {
  static const auto node = [] {
    // Never destroyed: a thread still waiting on the background context when the process
    // exits would otherwise hang the exit in the destructor of its condition variable.
    static CancelState* const never = std::make_unique<CancelState>(/*never=*/true).release();
    auto n = std::make_shared<ContextNode>();
    n->cancel = never;
    return std::shared_ptr<const ContextNode>(std::move(n));
  }();
  return node;
}

}  // namespace
}  // namespace internal

using internal::CancelNode;
using internal::CancelState;
using internal::ContextNode;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (!state_) return;
  CancelState& state = *state_;
  bool wait = false;
  {
    std::lock_guard lock(state.mu);
    auto& callbacks = state.callbacks;
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->id == id_) {
        callbacks.erase(it);
        break;
      }
    }
    // A callback may be running on the cancelling thread right now; its owner may free what
    // it touches once we return, so wait for it unless we are that thread.
    wait = state.firing.load() && state.firing_thread != std::this_thread::get_id();
  }
  if (wait) state.SleepUntil([&] { return !state.firing.load(); });
  state_.reset();
  id_ = 0;
}

Context::Context() : node_(internal::BackgroundNode()) {}

bool Context::Done() const { return node_->cancel->Over(); }

std::optional<Error> Context::Err() const {
  const CancelState* state = node_->cancel;
  if (state->done.load(std::memory_order_acquire)) {
    return Error(std::string(state->deadline_exceeded ? kDeadlineExceeded : kContextCanceled));
  }
  // Past its deadline, not yet cancelled by the scheduler.
  if (state->Over()) return Error(std::string(kDeadlineExceeded));
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->cancel->deadline; }

CancelRegistration Context::OnCancel(std::move_only_function<void()> fn) const {
  CancelState* state = node_->cancel;
  if (state->never_cancels) return {};
  {
    std::lock_guard lock(state->mu);
    if (!state->done.load(std::memory_order_relaxed)) {
      uint64_t id = state->next_id++;
      state->callbacks.push_back({id, std::move(fn)});
      return CancelRegistration(internal::StateOf(node_), id);
    }
  }
  fn();
  return {};
}

void Context::Wait() const {
  CancelState* state = node_->cancel;
  if (state->deadline) {
    while (!WaitFor(std::chrono::hours(24))) {
    }
    return;
  }
  state->SleepUntil([&] { return state->done.load(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  CancelState* state = node_->cancel;
  auto until = Clock::now() + timeout;
  if (state->deadline && *state->deadline < until) until = *state->deadline;
  state->SleepUntil([&] { return state->done.load(); }, until);
  return Done();
}

Context Context::Adopt(std::shared_ptr<ContextNode> node, const void* key) const {
  node->parent = node_;
  node->cancel = node_->cancel;
  node->key = key;
  return Context(std::move(node));
}

const void* Context::ErasedValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

void CancelHandle::operator()() const {
  if (auto s = state_.lock()) s->Cancel(/*exceeded=*/false);
}

std::pair<Context, CancelHandle> Context::MakeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  // A request's context is made and dropped on every request: its block is kept for the next.
  auto node = std::allocate_shared<CancelNode>(BlockAllocator<CancelNode>());
  node->parent = parent.node_;
  node->cancel = &node->state;
  CancelState& state = node->state;
  const CancelState* parent_state = parent.node_->cancel;
  state.deadline = parent_state->deadline;
  if (deadline && (!state.deadline || *deadline < *state.deadline)) state.deadline = deadline;
  std::shared_ptr<CancelState> shared(node, &state);
  Context child(std::shared_ptr<const ContextNode>(std::move(node)));

  if (!parent_state->never_cancels) {
    std::weak_ptr<CancelState> weak = shared;
    // Runs while the parent is being cancelled, after it recorded why.
    state.parent_registration = parent.OnCancel([weak, parent_state] {
      if (auto s = weak.lock()) s->Cancel(parent_state->deadline_exceeded);
    });
  }
  if (state.deadline && !state.CancelIfExpired()) {
    internal::DeadlineScheduler::Instance().Add(*state.deadline, shared);
  }
  return {std::move(child), CancelHandle(std::move(shared))};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = Context::MakeChild(parent, std::nullopt);
  return {std::move(ctx), CancelFunc(std::move(cancel))};
}

std::pair<Context, CancelHandle> WithCancelHandle(const Context& parent) {
  return Context::MakeChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = Context::MakeChild(parent, deadline);
  return {std::move(ctx), CancelFunc(std::move(cancel))};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace platform::core
