// Client-address strategies: which address of a request to act on (the peer, an entry of
// X-Forwarded-For by depth, or the rightmost entry that is not an excluded address).
//
//   ip::DepthStrategy s(2);
//   s.GetIP(request);   // "b" for "X-Forwarded-For: a, b, c"
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/ip/checker.h"
#include "platform/http/request.h"

namespace engine::ip {

class Strategy {
 public:
  virtual ~Strategy() = default;
  // The client address as text; empty when none applies. Safe to call from any task.
  virtual std::string GetIP(const platform::http::Request& req) const = 0;
};

// The host part of the request's remote address.
class RemoteAddrStrategy final : public Strategy {
 public:
  std::string GetIP(const platform::http::Request& req) const override;
};

// The X-Forwarded-For entry Depth places from the right (1 is the last).
class DepthStrategy final : public Strategy {
 public:
  explicit DepthStrategy(int64_t depth) : Depth(depth) {}
  std::string GetIP(const platform::http::Request& req) const override;
  int64_t Depth;
};

// The rightmost X-Forwarded-For entry that the checker does not contain.
class CheckerStrategy final : public Strategy {
 public:
  explicit CheckerStrategy(std::shared_ptr<const ip::Checker> checker) : Checker(std::move(checker)) {}
  std::string GetIP(const platform::http::Request& req) const override;
  std::shared_ptr<const ip::Checker> Checker;
};

}  // namespace engine::ip
