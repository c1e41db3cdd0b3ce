// Context: an immutable chain carrying a cancellation signal, an optional deadline and typed
// values. Cancelling a context cancels all of its children; a child never cancels its parent.
//
//   auto [ctx, cancel] = WithCancel(parent);
//   auto reg = ctx.OnCancel([&] { socket.close(); });   // runs once, on cancel
//   static const ContextKey<Logger> kLoggerKey;
//   Context child = ctx.WithValue(kLoggerKey, logger);
//   const Logger* l = child.Value(kLoggerKey);
//
// A Context is a cheap, thread-safe handle; copies share the same node.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/core/block_allocator.h"
#include "platform/core/error.h"

namespace platform::core {

namespace internal {
struct CancelState;

// A node of the chain: a value, or the start of a new cancellation scope (then `cancel` points
// at the state allocated with it, see CancelNode in context.cpp). `cancel` is this node's own
// state or an ancestor's, which the parent chain keeps alive.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  CancelState* cancel = nullptr;
  const void* key = nullptr;
  const void* value = nullptr;  // in the node's own allocation (ValueNode)
};

// A value's node and the value in one allocation.
template <typename T>
struct ValueNode final : ContextNode {
  explicit ValueNode(T v) : held(std::move(v)) { value = &held; }
  const T held;
};
}  // namespace internal

// The identity of a value slot; declare one per slot as a static object, the type fixes what
// the slot holds.
template <typename T>
struct ContextKey {
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Keeps a callback registered with OnCancel; destroying it unregisters the callback (after
// waiting for it if it is running on another thread right now).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context;

// Cancels the context it was made with (WithCancelHandle) when called: any number of times,
// from any thread, and a default-made one does nothing. It observes the context weakly, as a
// CancelFunc does, but without std::function's allocation (a request's context is made and
// cancelled on every request).
class CancelHandle {
 public:
  CancelHandle() = default;
  void operator()() const;
  explicit operator bool() const noexcept { return set_; }

 private:
  friend class Context;
  explicit CancelHandle(std::weak_ptr<internal::CancelState> state) : state_(std::move(state)), set_(true) {}
  std::weak_ptr<internal::CancelState> state_;
  bool set_ = false;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values. A default-constructed Context is one.
  Context();
  static Context Background() { return Context(); }

  // True once cancelled or past its deadline.
  bool Done() const;
  // Why it is done: "context canceled" or "context deadline exceeded"; none while live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context is cancelled, at once (on this thread) when it already is.
  // Callbacks run on the cancelling thread, so they must be short and must not block. A
  // callback capturing up to 24 bytes (a shared_ptr and a pointer) is kept without an
  // allocation of its own.
  [[nodiscard]] CancelRegistration OnCancel(std::move_only_function<void()> fn) const;

  // Blocks the calling thread until done; WaitFor returns false when the timeout passed first.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;

  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    // From this thread's blocks: requests add values (the decorated host, the router's match)
    // and drop them again, every one of them.
    return Adopt(
        std::allocate_shared<internal::ValueNode<T>>(BlockAllocator<internal::ValueNode<T>>(), std::move(value)), &key);
  }

  // The value stored under `key` by this context or its nearest ancestor that set it.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ErasedValue(&key));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelHandle> WithCancelHandle(const Context&);
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  static std::pair<Context, CancelHandle> MakeChild(const Context& parent, std::optional<Clock::time_point> deadline);
  // Links a value's node under this context's.
  Context Adopt(std::shared_ptr<internal::ContextNode> node, const void* key) const;
  const void* ErasedValue(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// A cancel function may be called any number of times, from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithCancel with the cancel function as a CancelHandle.
std::pair<Context, CancelHandle> WithCancelHandle(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

}  // namespace platform::core
