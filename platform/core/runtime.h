// Runtime: the process's event loops. N data-plane loops (one thread and one io_context each;
// a connection and everything it does stays on its loop: a data loop's sockets take no lock in
// Asio's reactor, so only the loop's own thread may start, cancel or close their operations, and
// other threads post to it), one control loop for configuration, providers, health checks and
// the cluster, and a small pool for libraries that block.
// When the process has as many data loops as CPUs it may run on, each data loop's thread is
// bound to one of them (LoopCpus): unbound, a loop that sleeps may be woken on the CPU of
// another busy loop and wait there for the scheduler's tick with every connection it serves.
//
//   Runtime rt({.data_loops = 4});
//   rt.Start();
//   asio::post(rt.Control(), [] { ... });
//   rt.Stop();   // also done by the destructor
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"

namespace boost::asio {
class thread_pool;
}

namespace platform::core {

struct RuntimeOptions {
  // 0 means one per CPU the process may run on (DefaultDataLoops).
  std::size_t data_loops = 0;
  std::size_t blocking_threads = 4;
  // Binds each data loop's thread to a CPU of its own where LoopCpus gives one.
  bool pin_data_loops = true;
};

// The CPU each of `loops` data loops is bound to, given the CPUs the process may run on
// (ascending): loop i gets the i-th when there are exactly as many, none otherwise (empty):
// with fewer CPUs two loops would share one, and with more the loops of several processes
// would all be bound to the first few.
std::vector<int> LoopCpus(const std::vector<int>& allowed, std::size_t loops);

// How many data loops to run when none is set: one per CPU the process may run on (a cpuset or
// taskset narrows them), or one per online CPU when the kernel does not say; at least one.
std::size_t DefaultDataLoops(const std::vector<int>& allowed, unsigned online);

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts one thread per loop. The loops keep running until Stop, even without work.
  void Start();
  // Stops every loop and joins their threads; pending handlers are dropped. Idempotent.
  void Stop();

  asio::io_context& Control() { return *control_; }
  std::size_t DataLoopCount() const { return data_.size(); }
  asio::io_context& DataLoop(std::size_t i) { return *data_.at(i); }
  asio::thread_pool& Blocking() { return *blocking_; }

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::unique_ptr<asio::io_context> control_;
  std::vector<std::unique_ptr<asio::io_context>> data_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::vector<int> cpus_;  // data loop i's CPU, where it has one
  bool started_ = false;
};

}  // namespace platform::core
