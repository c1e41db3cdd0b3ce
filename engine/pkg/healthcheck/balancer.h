// The server balancers as the health checks see them: a balancer's server list and the two
// operations that take a server out and put it back. The round-robin server balancer of a
// load-balancer service is a BalancerHandler (it also serves requests); Balancers is every
// balancer built for one service, acted on as one.
//
//   healthcheck::Balancers all{lb1, lb2};
//   auto st = all.RemoveServer(url);     // from lb1, then lb2; stops at the first failure
//   all.UpsertServer(url, {.Weight = 1});
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"

namespace engine::healthcheck {

// How a server is (re)admitted.
struct ServerOptions {
  int Weight = 1;
};

// Implementations lock their own state: health checks call these from the control loop while
// requests are served on the data loops.
class Balancer {
 public:
  virtual ~Balancer() = default;
  // Takes the server out; fails (with "server not found" for a round-robin balancer) when it
  // is not there.
  virtual platform::core::Status RemoveServer(const platform::http::URL& u) = 0;
  // A snapshot of the current servers, in the balancer's order.
  virtual std::vector<platform::http::URL> Servers() const = 0;
  // Whether there is any server: asked on every request, so balancers answer it without the
  // snapshot when they can.
  virtual bool HasServers() const { return !Servers().empty(); }
  // Adds the server, or updates it when a server with the same scheme, host and path is there.
  virtual platform::core::Status UpsertServer(const platform::http::URL& u, ServerOptions options) = 0;
};

// A balancer that also serves the requests it balances.
class BalancerHandler : public Balancer, public platform::http::Handler {};

// Every balancer built for one service, in build order, itself a Balancer: Servers is the
// members' lists one after the other; RemoveServer and UpsertServer apply to each member in
// order and stop at the first member that fails, returning its error.
class Balancers final : public Balancer {
 public:
  Balancers() = default;
  Balancers(std::initializer_list<std::shared_ptr<Balancer>> members) : members_(members) {}

  void push_back(std::shared_ptr<Balancer> b) { members_.push_back(std::move(b)); }
  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  const std::vector<std::shared_ptr<Balancer>>& Members() const noexcept { return members_; }

  platform::core::Status RemoveServer(const platform::http::URL& u) override;
  std::vector<platform::http::URL> Servers() const override;
  platform::core::Status UpsertServer(const platform::http::URL& u, ServerOptions options) override;

 private:
  std::vector<std::shared_ptr<Balancer>> members_;
};

}  // namespace engine::healthcheck
