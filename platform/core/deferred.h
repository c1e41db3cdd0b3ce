// Deferred: runs a function when the scope ends, so a start-up that arms its stops one by one
// undoes them in reverse order on every return.
//
//   auto server = Start();
//   Deferred stop([&] { server->Stop(); });
#pragma once

#include <functional>
#include <utility>

namespace platform::core {

class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() {
    if (fn_) fn_();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace platform::core
