// Releaser: frees large immutable values (a configuration's handler tree) on a thread of its
// own, whoever drops the last reference. A request on a data-plane loop that ends after a
// reload holds the previous tree last; freeing 10,000 routers there stalls that loop and its
// connections for tens of milliseconds.
//
//   safe::Releaser releaser;
//   switcher.Switch(releaser.Guard(std::move(tree)));   // publish the guarded handle
//   // the last holder of the handle only queues the tree; the releaser's thread frees it
//
// Guard and the handles' release are safe from any thread. Once the releaser is destroyed
// (it frees what is queued first), a handle released later frees its value where it drops.
#pragma once

#include <memory>
#include <thread>

namespace engine::safe {

class Releaser {
 public:
  Releaser();
  ~Releaser();
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  // Returns once nothing is queued or being freed (what the values freed meanwhile queued
  // included): for benchmarks and tests that measure or check the release.
  void Drain() const;

  // A handle to `value`'s object whose last release hands `value` to the releaser's thread;
  // null for null.
  template <typename T>
  std::shared_ptr<T> Guard(std::shared_ptr<T> value) const {
    if (!value) return value;
    T* object = value.get();
    return std::shared_ptr<T>(object, retire<T>{state_, std::move(value)});
  }

 private:
  struct State;
  // Queues `value` for the thread, or frees it here once the thread has ended.
  static void Retire(const std::shared_ptr<State>& state, std::shared_ptr<const void> value);

  template <typename T>
  struct retire {
    std::shared_ptr<State> state;
    std::shared_ptr<T> owner;
    void operator()(T*) { Retire(state, std::move(owner)); }
  };

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace engine::safe
