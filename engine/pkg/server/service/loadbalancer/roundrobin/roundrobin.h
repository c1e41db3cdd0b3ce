// RoundRobin: the server balancer of a load-balancer service. Takes the servers in turn by
// weight, hands the next handler the request with its URL set to the chosen server's URL, and
// with a sticky session keeps a client on the server its cookie names.
//
//   auto lb = roundrobin::New(proxy, roundrobin::StickySession{.cookieName = "_fa9ba"});
//   lb->UpsertServer(*http::ParseURL("http://10.0.0.1:80"), 1);
//   co_await lb->ServeHTTP(w, r);   // r.url is the server's URL while `proxy` serves
//
// Servers are identified by scheme, host and path. Upserts and removals (service build, health
// checks) and picks (every loop) run concurrently under one small lock; the next handler runs
// outside it. A service of one server is picked without the lock: its turn always ends at that
// server, whose URL is published as a copy that stays until the balancer goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/server/cookie/cookie.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"

namespace engine::server::service::loadbalancer::roundrobin {

// The cookie that pins a client to a server: its value is the server's URL text.
struct StickySession {
  std::string cookieName;
  bool secure = false;
  bool httpOnly = false;
  cookie::SameSite sameSite = cookie::SameSite::kDefault;
};

class RoundRobin final : public platform::http::Handler {
 public:
  RoundRobin(platform::http::HandlerPtr next, std::optional<StickySession> sticky);

  // Adds the server at the end of the turn, or sets the weight of a known one; either way the
  // turn restarts at the first server. Fails for a weight below 1.
  platform::core::Status UpsertServer(const platform::http::URL& url, int weight = 1);
  // Fails with "server not found" when the URL is not a server; restarts the turn.
  platform::core::Status RemoveServer(const platform::http::URL& url);
  // A snapshot of the servers, in turn order.
  std::vector<platform::http::URL> Servers() const;
  // Without the lock (the empty-backend check asks on every request): the count as of the
  // last change.
  bool HasServers() const noexcept { return serverCount_.load(std::memory_order_acquire) > 0; }

  platform::http::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                                  platform::http::Request& r) override;
  // Picks the server and puts its URL on the request (the scope keeps the request's own), or
  // hands the request to the 500 answer when there is none.
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& w, platform::http::Request& r,
                                    platform::http::DispatchScope& scope) override;

 private:
  struct server {
    platform::http::URL url;
    int weight = 1;
  };

  // Interleaved weighted round robin: index and current weight, reset on every change. Both
  // copy the server's URL into `into` (a request's) and return false when there is none.
  bool nextServer(platform::http::URL& into);
  bool findSticky(std::string_view cookieValue, platform::http::URL& into) const;
  std::size_t indexOf(const platform::http::URL& url) const;
  void resetState();
  // Publishes the one server's URL for picks without the lock, or none; under mu_.
  void publishSingle();

  platform::http::HandlerPtr next_;
  std::optional<StickySession> sticky_;
  mutable std::mutex mu_;
  std::vector<server> servers_;
  std::atomic<std::size_t> serverCount_ = 0;  // servers_.size(), written under mu_
  // With exactly one server, a copy of its URL (else null), written under mu_. The copies are
  // kept, one a URL that has been the only server, so a pick may read one that has just been
  // replaced.
  std::atomic<const platform::http::URL*> single_ = nullptr;
  std::vector<std::unique_ptr<const platform::http::URL>> singles_;
  int index_ = -1;
  int currentWeight_ = 0;
  // Of the servers' weights, kept by resetState whenever the servers change.
  int maxWeight_ = 0;
  int gcdWeight_ = 0;
};

std::shared_ptr<RoundRobin> New(platform::http::HandlerPtr next, std::optional<StickySession> sticky = std::nullopt);

}  // namespace engine::server::service::loadbalancer::roundrobin
