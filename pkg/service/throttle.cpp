#include "pkg/service/throttle.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/pkg/log/log.h"

namespace ombrix::service {

namespace {

using Clock = std::chrono::steady_clock;

struct throttleState {
  DynamicListener listener;
  Clock::time_point deadline;

  std::mutex mu;  // guards the fields below
  std::condition_variable woken;
  std::uint64_t nextSeq = 0;
  std::uint64_t waiting = 0;  // the sequence number of the call waiting for the deadline; 0: none

  std::mutex deliverMu;  // one delivery at a time, in sequence order
  std::uint64_t delivered = 0;

  void deliver(std::uint64_t seq, const engine::config::dynamic::Configuration& conf) {
    std::lock_guard lock(deliverMu);
    if (seq <= delivered) {
      engine::log::Debugf("Dropping a configuration older than the one applied last");
      return;
    }
    delivered = seq;
    listener(conf);
  }

  void run(std::uint64_t seq, const engine::config::dynamic::Configuration& conf) {
    if (Clock::now() >= deadline) {
      deliver(seq, conf);
      return;
    }
    std::unique_lock lock(mu);
    // A newer call cancels the one waiting; it never waits for one already released. Threads
    // start in any order, so a call that finds a newer one waiting gives way to it.
    if (waiting > seq) return;
    waiting = seq;
    woken.notify_all();
    const bool superseded = woken.wait_until(lock, deadline, [&] { return waiting != seq; });
    if (superseded) return;
    waiting = 0;
    lock.unlock();
    deliver(seq, conf);
  }
};

}  // namespace

DynamicListener ThrottleFirstCall(DynamicListener listener, Clock::time_point deadline) {
  auto state = std::make_shared<throttleState>();
  state->listener = std::move(listener);
  state->deadline = deadline;
  return [state](const engine::config::dynamic::Configuration& conf) {
    std::uint64_t seq;
    {
      std::lock_guard lock(state->mu);
      seq = ++state->nextSeq;
    }
    std::thread([state, seq, conf] {
      try {
        state->run(seq, conf);
      } catch (const std::exception& e) {
        engine::log::Errorf("A configuration listener failed: {}", e.what());
      }
    }).detach();
  };
}

}  // namespace ombrix::service
