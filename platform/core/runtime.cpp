#include "platform/core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

namespace platform::core {

Runtime::Runtime(RuntimeOptions options) {
  std::size_t n = options.data_loops;
  if (n == 0) n = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // Each data loop is used by exactly one thread, which lets Asio skip its internal locking.
  control_ = std::make_unique<asio::io_context>(1);
  for (std::size_t i = 0; i < n; ++i) data_.push_back(std::make_unique<asio::io_context>(1));
  blocking_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, options.blocking_threads));
}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  if (started_) return;
  started_ = true;
  auto run = [this](asio::io_context* loop) {
    guards_.emplace_back(loop->get_executor());
    threads_.emplace_back([loop] { loop->run(); });
  };
  run(control_.get());
  for (auto& loop : data_) run(loop.get());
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
