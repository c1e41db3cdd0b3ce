#include "platform/core/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

namespace platform::core {

namespace {

// The CPUs this process may run on, ascending; empty when the kernel does not say.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Binds the calling thread to `cpu`; best effort: a thread left unbound runs as before.
void BindThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

}  // namespace

std::vector<int> LoopCpus(const std::vector<int>& allowed, std::size_t loops) {
  if (loops == 0 || allowed.size() != loops) return {};
  return allowed;
}

std::size_t DefaultDataLoops(const std::vector<int>& allowed, unsigned online) {
  if (!allowed.empty()) return allowed.size();
  return std::max<std::size_t>(1, online);
}

Runtime::Runtime(RuntimeOptions options) {
  const std::vector<int> allowed = AllowedCpus();
  std::size_t n = options.data_loops;
  if (n == 0) n = DefaultDataLoops(allowed, std::thread::hardware_concurrency());
  // Each loop is run by exactly one thread: Asio keeps its handlers in a queue of that thread's
  // own. A data loop's sockets are also used only from its thread (other threads post to the
  // loop, and an accept onto another loop's reactor only registers the new socket there), so
  // their reactor entries need no lock either: two lock rounds fewer for every operation started
  // or performed, some 300 instructions a proxied request. The scheduler's queue and the
  // reactor's registrations and timers keep their locks, for the posts and the accepts from
  // other threads.
  control_ = std::make_unique<asio::io_context>(1);
  for (std::size_t i = 0; i < n; ++i) {
    data_.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
  }
  blocking_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, options.blocking_threads));
  if (options.pin_data_loops) cpus_ = LoopCpus(allowed, n);
}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  if (started_) return;
  started_ = true;
  // `cpu` -1: the thread keeps the process's CPUs.
  auto run = [this](asio::io_context* loop, int cpu) {
    guards_.emplace_back(loop->get_executor());
    threads_.emplace_back([loop, cpu] {
      if (cpu >= 0) BindThisThread(cpu);
      loop->run();
    });
  };
  run(control_.get(), -1);
  for (std::size_t i = 0; i < data_.size(); ++i) run(data_[i].get(), i < cpus_.size() ? cpus_[i] : -1);
}

void Runtime::Stop() {
  if (!started_) {
    if (blocking_) blocking_->join();
    return;
  }
  guards_.clear();
  control_->stop();
  for (auto& loop : data_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_->stop();
  blocking_->join();
  started_ = false;
}

}  // namespace platform::core
