// Handler chain: an ordered list of constructors that may fail, applied around a final handler
// with the first constructor outermost. A chain is a value; adding constructors returns a new one.
//
//   auto chain = lib::alice::Chain({withLog, withAuth}).Append({withRetry});
//   auto handler = chain.Then(service);  // withLog(withAuth(withRetry(service)))
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace lib::alice {

// Wraps the next handler; a failure stops the assembly of the chain.
using Constructor = std::function<platform::core::Result<platform::http::HandlerPtr>(platform::http::HandlerPtr next)>;

class Chain {
 public:
  Chain() = default;
  // Copies the constructors: later changes to the caller's list do not reach the chain.
  explicit Chain(std::vector<Constructor> constructors) : constructors_(std::move(constructors)) {}
  Chain(std::initializer_list<Constructor> constructors) : constructors_(constructors) {}

  // A new chain with this chain's constructors followed by `constructors`.
  [[nodiscard]] Chain Append(std::vector<Constructor> constructors) const;
  // A new chain with this chain's constructors followed by `other`'s.
  [[nodiscard]] Chain Extend(const Chain& other) const;

  // Applies the constructors from the last to the first around `final_handler` (the default
  // not-found handler when null) and returns the first constructor's handler. The first failing
  // constructor's error is returned at once; the constructors before it are not called.
  [[nodiscard]] platform::core::Result<platform::http::HandlerPtr> Then(platform::http::HandlerPtr final_handler) const;
  // Then() with a plain function as the final handler (not-found handler when empty).
  [[nodiscard]] platform::core::Result<platform::http::HandlerPtr> ThenFunc(platform::http::HandlerFn fn) const;

  const std::vector<Constructor>& Constructors() const { return constructors_; }

 private:
  std::vector<Constructor> constructors_;
};

}  // namespace lib::alice
