// Balancer: the handler of a weighted service. Spreads requests over child services in
// proportion to their weights (earliest-deadline-first), and with sticky settings pins a
// client to the child named by its cookie.
//
//   wrr::Balancer lb(record.Sticky);          // cookie name already completed by the manager
//   lb.AddService("a", handlerA, 2);
//   lb.AddService("b", handlerB, std::nullopt);  // weight 1
//   co_await lb.ServeHTTP(w, r);
//
// Children are added only while the service is built; afterwards the balancer serves from
// every loop at once, picks under its write lock and searches sticky children under its read
// lock, and the child serves outside any lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/http_config.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::server::service::loadbalancer::wrr {

struct stickyCookie {
  std::string name;
  bool secure = false;
  bool httpOnly = false;
};

// A child as the heap holds it. The handler and the name are shared with the picks handed out,
// so a pick stays valid whatever the heap does afterwards.
struct namedHandler {
  struct Child {
    platform::http::HandlerPtr handler;
    std::string name;  // as written in the weighted record, not qualified
  };
  std::shared_ptr<const Child> child;
  double weight = 0;
  double deadline = 0;
};

class Balancer final : public platform::http::Handler {
 public:
  // Sticky when `sticky` holds a cookie; the cookie's SameSite is not used here.
  explicit Balancer(const std::optional<config::dynamic::Sticky>& sticky);

  // An unset weight counts 1; a weight of zero or less leaves the child out.
  void AddService(std::string name, platform::http::HandlerPtr handler, std::optional<int64_t> weight);

  platform::http::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                                  platform::http::Request& r) override;

  // The next child by deadline; fails with "no servers in the pool" when there is none.
  platform::core::Result<std::shared_ptr<const namedHandler::Child>> nextServer();

 private:
  // Min-heap on deadline, in array form; equal deadlines never swap.
  void push(namedHandler h);
  namedHandler pop();
  std::shared_ptr<const namedHandler::Child> findSticky(std::string_view name) const;

  std::optional<stickyCookie> stickyCookie_;
  mutable std::shared_mutex mutex_;
  std::vector<namedHandler> handlers_;
  double curDeadline_ = 0;
};

// New of the weighted balancer.
std::shared_ptr<Balancer> New(const std::optional<config::dynamic::Sticky>& sticky);

}  // namespace engine::server::service::loadbalancer::wrr
