/*
 * Builds handler stacks from a stored list of constructors: Extend goes through Append, ThenFunc
 * goes through Then, and the constructors run only in Then.
 */
#include "lib/alice/alice.h"

namespace lib::alice {

namespace http = platform::http;
using platform::core::Result;

Chain Chain::Append(std::vector<Constructor> constructors) const {
  std::vector<Constructor> all = constructors_;
  all.insert(all.end(), std::make_move_iterator(constructors.begin()), std::make_move_iterator(constructors.end()));
  return Chain(std::move(all));
}

Chain Chain::Extend(const Chain& other) const { return Append(other.constructors_); }

Result<http::HandlerPtr> Chain::Then(http::HandlerPtr final_handler) const {
  http::HandlerPtr handler = final_handler ? std::move(final_handler) : http::NotFoundHandler();
  // Each result becomes the next argument: with {A, B}, B receives the final handler and A
  // receives B's.
  for (auto it = constructors_.rbegin(); it != constructors_.rend(); ++it) {
    auto built = (*it)(std::move(handler));
    if (!built) return platform::core::Failure(std::move(built).error());
    handler = std::move(*built);
  }
  return handler;
}

Result<http::HandlerPtr> Chain::ThenFunc(http::HandlerFn fn) const {
  // Tested before wrapping, so that Then sees a null handler and picks its fallback.
  if (!fn) return Then(nullptr);
  return Then(http::HandlerFunc(std::move(fn)));
}

}  // namespace lib::alice
