/*
 * Picks a server for each request and passes the request on with that server as its upstream.
 * Dispatch tries the server named by the sticky cookie first, then falls back to the weighted turn
 * in nextServer, and answers 500 when there is no server. Changes to the server list happen under
 * mu_ and end in resetState, which recomputes the values the turn depends on. Requests hold plain
 * pointers to URLs owned by known_, so entries there must not be freed while the balancer lives.
 */
#include "engine/pkg/server/service/loadbalancer/roundrobin/roundrobin.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/http/status.h"

namespace engine::server::service::loadbalancer::roundrobin {

namespace http = platform::http;
using platform::core::Failf;

namespace {

// Other URL parts are ignored, so two URLs that differ only in their query name the same server.
bool SameServer(const http::URL& a, const http::URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.path == b.path;
}

// The answer to a request that no server can take.
const http::HandlerPtr& noServer() {
  // The static keeps the handler alive for the whole program, so Dispatch can return a raw pointer
  // to it.
  static const http::HandlerPtr kHandler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    return http::Error(w, http::StatusText(http::kStatusInternalServerError), http::kStatusInternalServerError);
  });
  return kHandler;
}

}  // namespace

RoundRobin::RoundRobin(http::HandlerPtr next, std::optional<StickySession> sticky)
    : next_(std::move(next)), sticky_(std::move(sticky)) {}

std::shared_ptr<RoundRobin> New(http::HandlerPtr next, std::optional<StickySession> sticky) {
  return std::make_shared<RoundRobin>(std::move(next), std::move(sticky));
}

// Returns servers_.size() when nothing matches. The caller must hold mu_.
std::size_t RoundRobin::indexOf(const http::URL& url) const {
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (SameServer(*servers_[i].url, url)) return i;
  }
  return servers_.size();
}

// Compares whole URLs, unlike SameServer, so a server put back with a different query gets its own
// copy. The unique_ptr keeps addresses stable when the vector grows.
const http::URL* RoundRobin::keep(const http::URL& url) {
  auto kept = std::find_if(known_.begin(), known_.end(), [&](const auto& u) { return *u == url; });
  if (kept == known_.end()) kept = known_.insert(known_.end(), std::make_unique<const http::URL>(url));
  return kept->get();
}

void RoundRobin::resetState() {
  index_ = -1;
  currentWeight_ = 0;
  maxWeight_ = 0;
  gcdWeight_ = 0;
  for (const auto& s : servers_) {
    maxWeight_ = std::max(maxWeight_, s.weight);
    // The gcd starts at 0 because gcd(0, w) is w; weights 4 and 2 give 2.
    gcdWeight_ = std::gcd(gcdWeight_, s.weight);
  }
  single_.store(servers_.size() == 1 ? servers_.front().url : nullptr, std::memory_order_release);
}

platform::core::Status RoundRobin::UpsertServer(const http::URL& url, int weight) {
  // Weights of at least 1 keep the gcd above 0, so the current weight falls on each round.
  if (weight < 1) return Failf("weight should be >= 1, got {} for server {}", weight, url.String());
  std::lock_guard lock(mu_);
  if (auto i = indexOf(url); i < servers_.size()) {
    // A known server keeps its place and its stored URL; only the weight changes.
    servers_[i].weight = weight;
  } else {
    servers_.push_back(server{.url = keep(url), .weight = weight});
    serverCount_.store(servers_.size(), std::memory_order_release);
  }
  resetState();
  return {};
}

platform::core::Status RoundRobin::RemoveServer(const http::URL& url) {
  std::lock_guard lock(mu_);
  auto i = indexOf(url);
  if (i == servers_.size()) return Failf("server not found");
  // Drops the entry but not its URL, which requests in progress may still point to.
  servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(i));
  serverCount_.store(servers_.size(), std::memory_order_release);
  resetState();
  return {};
}

std::vector<http::URL> RoundRobin::Servers() const {
  std::lock_guard lock(mu_);
  std::vector<http::URL> out;
  out.reserve(servers_.size());
  for (const auto& s : servers_) out.push_back(*s.url);
  return out;
}

const http::URL* RoundRobin::nextServer() {
  // One server: the turn would take it every time, and leaves nothing to keep.
  if (const http::URL* one = single_.load(std::memory_order_acquire)) return one;
  std::lock_guard lock(mu_);
  if (servers_.empty()) return nullptr;
  const int n = static_cast<int>(servers_.size());
  for (;;) {
    index_ = (index_ + 1) % n;
    if (index_ == 0) {
      // Each pass over the servers lowers the bar by the gcd, and it returns to the maximum at 0.
      // With weights 3 and 1 the bar goes 3, 2, 1: the first server is taken on each pass, the
      // second only at 1, giving first, first, first, second.
      currentWeight_ -= gcdWeight_;
      if (currentWeight_ <= 0) currentWeight_ = maxWeight_;
    }
    const server& s = servers_[static_cast<std::size_t>(index_)];
    // The bar never exceeds the largest weight, so some server passes and the loop ends.
    if (s.weight >= currentWeight_) return s.url;
  }
}

const http::URL* RoundRobin::findSticky(std::string_view cookieValue) const {
  auto url = http::ParseURL(cookieValue);
  if (!url) return nullptr;
  std::lock_guard lock(mu_);
  auto i = indexOf(*url);
  // Returns the balancer's own URL, since the parsed one dies with this call.
  return i == servers_.size() ? nullptr : servers_[i].url;
}

http::Handler* RoundRobin::Dispatch(http::ResponseWriter& w, http::Request& r, http::DispatchScope& /*scope*/) {
  if (sticky_) {
    if (auto value = r.Cookie(sticky_->cookieName)) {
      if (const http::URL* pinned = findSticky(*value)) {
        // A pinned request neither advances the turn nor sets the cookie again.
        r.upstream = pinned;
        return next_.get();
      }
    }
  }
  const http::URL* chosen = nextServer();
  if (chosen == nullptr) return noServer().get();
  r.upstream = chosen;
  // Reached when the cookie is absent, unreadable or names a removed server, so the client is
  // pinned to the new choice.
  if (sticky_) {
    cookie::Cookie c{.name = sticky_->cookieName,
                     .value = chosen->String(),
                     .httpOnly = sticky_->httpOnly,
                     .secure = sticky_->secure,
                     .sameSite = sticky_->sameSite};
    w.Header().Add("Set-Cookie", c.String());
  }
  return next_.get();
}

http::asio::awaitable<void> RoundRobin::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The scope must live until the next handler finishes, because it restores the earlier upstream
  // when it ends.
  http::DispatchScope scope(w, r);
  if (http::Handler* serving = http::Resolve(*this, scope)) co_await serving->ServeHTTP(scope.Writer(), r);
}

}  // namespace engine::server::service::loadbalancer::roundrobin
