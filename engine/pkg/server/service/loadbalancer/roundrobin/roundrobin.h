// RoundRobin: the server balancer of a load-balancer service. Takes the servers in turn by
// weight, hands the next handler the request with the chosen server as its upstream, and with
// a sticky session keeps a client on the server its cookie names.
//
//   auto lb = roundrobin::New(proxy, roundrobin::StickySession{.cookieName = "_fa9ba"});
//   lb->UpsertServer(*http::ParseURL("http://10.0.0.1:80"), 1);
//   co_await lb->ServeHTTP(w, r);   // r.upstream is the server's URL while `proxy` serves
//
// Servers are identified by scheme, host and path. Upserts and removals (service build, health
// checks) and picks (every loop) run concurrently under one small lock; the next handler runs
// outside it. Every URL that has been a server is kept until the balancer goes, so that a pick
// hands on the server's own URL, which a removal does not free under the request it serves. A
// service of one server is picked without the lock: its turn always ends at that server.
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
  // Picks the server and makes it the request's upstream (the scope gives the one before
  // back), or hands the request to the 500 answer when there is none.
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& w, platform::http::Request& r,
                                    platform::http::DispatchScope& scope) override;

 private:
  struct server {
    const platform::http::URL* url;  // one of known_
    int weight = 1;
  };

  // Interleaved weighted round robin: index and current weight, reset on every change. Both
  // return the server's URL, null when there is none.
  const platform::http::URL* nextServer();
  const platform::http::URL* findSticky(std::string_view cookieValue) const;
  std::size_t indexOf(const platform::http::URL& url) const;
  // The kept copy of `url`, made when there is none; under mu_.
  const platform::http::URL* keep(const platform::http::URL& url);
  void resetState();

  platform::http::HandlerPtr next_;
  std::optional<StickySession> sticky_;
  mutable std::mutex mu_;
  std::vector<server> servers_;
  std::atomic<std::size_t> serverCount_ = 0;  // servers_.size(), written under mu_
  // With exactly one server, its URL (else null), written under mu_.
  std::atomic<const platform::http::URL*> single_ = nullptr;
  // Every URL that has been a server, in the order they came; a server put back (a health
  // check) takes its earlier copy again.
  std::vector<std::unique_ptr<const platform::http::URL>> known_;
  int index_ = -1;
  int currentWeight_ = 0;
  // Of the servers' weights, kept by resetState whenever the servers change.
  int maxWeight_ = 0;
  int gcdWeight_ = 0;
};

std::shared_ptr<RoundRobin> New(platform::http::HandlerPtr next, std::optional<StickySession> sticky = std::nullopt);

}  // namespace engine::server::service::loadbalancer::roundrobin
