#include "engine/pkg/server/service/loadbalancer/roundrobin/roundrobin.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/http/status.h"

namespace engine::server::service::loadbalancer::roundrobin {

namespace http = platform::http;
using platform::core::Failf;

namespace {

bool SameServer(const http::URL& a, const http::URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.path == b.path;
}

// `into = from` for a request's URL that makes way for its server's: most of a server URL's
// strings are empty, as are those of the moved-from URL they replace, and an assignment of
// one empty string to another is still a call.
void assignServerURL(http::URL& into, const http::URL& from) {
  auto assign = [](std::string& to, const std::string& text) {
    if (text.empty()) {
      to.clear();
    } else {
      to = text;
    }
  };
  assign(into.scheme, from.scheme);
  assign(into.user, from.user);
  assign(into.host, from.host);
  assign(into.path, from.path);
  assign(into.raw_path, from.raw_path);
  into.force_query = from.force_query;
  assign(into.raw_query, from.raw_query);
  assign(into.fragment, from.fragment);
}

// The answer to a request that no server can take.
const http::HandlerPtr& noServer() {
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

std::size_t RoundRobin::indexOf(const http::URL& url) const {
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (SameServer(servers_[i].url, url)) return i;
  }
  return servers_.size();
}

void RoundRobin::resetState() {
  index_ = -1;
  currentWeight_ = 0;
  maxWeight_ = 0;
  gcdWeight_ = 0;
  for (const auto& s : servers_) {
    maxWeight_ = std::max(maxWeight_, s.weight);
    gcdWeight_ = std::gcd(gcdWeight_, s.weight);
  }
  publishSingle();
}

void RoundRobin::publishSingle() {
  const http::URL* one = nullptr;
  if (servers_.size() == 1) {
    // A health check takes the one server out and puts it back: its earlier copy serves again.
    const http::URL& url = servers_.front().url;
    auto kept = std::find_if(singles_.begin(), singles_.end(), [&](const auto& u) { return *u == url; });
    if (kept == singles_.end()) kept = singles_.insert(singles_.end(), std::make_unique<const http::URL>(url));
    one = kept->get();
  }
  single_.store(one, std::memory_order_release);
}

platform::core::Status RoundRobin::UpsertServer(const http::URL& url, int weight) {
  if (weight < 1) return Failf("weight should be >= 1, got {} for server {}", weight, url.String());
  std::lock_guard lock(mu_);
  if (auto i = indexOf(url); i < servers_.size()) {
    servers_[i].weight = weight;
  } else {
    servers_.push_back(server{.url = url, .weight = weight});
    serverCount_.store(servers_.size(), std::memory_order_release);
  }
  resetState();
  return {};
}

platform::core::Status RoundRobin::RemoveServer(const http::URL& url) {
  std::lock_guard lock(mu_);
  auto i = indexOf(url);
  if (i == servers_.size()) return Failf("server not found");
  servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(i));
  serverCount_.store(servers_.size(), std::memory_order_release);
  resetState();
  return {};
}

std::vector<http::URL> RoundRobin::Servers() const {
  std::lock_guard lock(mu_);
  std::vector<http::URL> out;
  out.reserve(servers_.size());
  for (const auto& s : servers_) out.push_back(s.url);
  return out;
}

bool RoundRobin::nextServer(http::URL& into) {
  // One server: the turn would take it every time, and leaves nothing to keep.
  if (const http::URL* one = single_.load(std::memory_order_acquire)) {
    assignServerURL(into, *one);
    return true;
  }
  std::lock_guard lock(mu_);
  if (servers_.empty()) return false;
  const int n = static_cast<int>(servers_.size());
  for (;;) {
    index_ = (index_ + 1) % n;
    if (index_ == 0) {
      currentWeight_ -= gcdWeight_;
      if (currentWeight_ <= 0) currentWeight_ = maxWeight_;
    }
    if (servers_[static_cast<std::size_t>(index_)].weight >= currentWeight_) {
      assignServerURL(into, servers_[static_cast<std::size_t>(index_)].url);
      return true;
    }
  }
}

bool RoundRobin::findSticky(std::string_view cookieValue, http::URL& into) const {
  auto url = http::ParseURL(cookieValue);
  if (!url) return false;
  std::lock_guard lock(mu_);
  auto i = indexOf(*url);
  if (i == servers_.size()) return false;
  assignServerURL(into, servers_[i].url);
  return true;
}

http::Handler* RoundRobin::Dispatch(http::ResponseWriter& w, http::Request& r, http::DispatchScope& scope) {
  // Looked up before the request's URL makes way: the cookie is a header.
  std::optional<std::string> value;
  if (sticky_) value = r.Cookie(sticky_->cookieName);
  scope.KeepURL();
  if (value && findSticky(*value, r.url)) return next_.get();
  if (!nextServer(r.url)) return noServer().get();
  if (sticky_) {
    cookie::Cookie c{.name = sticky_->cookieName,
                     .value = r.url.String(),
                     .httpOnly = sticky_->httpOnly,
                     .secure = sticky_->secure,
                     .sameSite = sticky_->sameSite};
    w.Header().Add("Set-Cookie", c.String());
  }
  return next_.get();
}

http::asio::awaitable<void> RoundRobin::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  http::DispatchScope scope(w, r);
  if (http::Handler* serving = http::Resolve(*this, scope)) co_await serving->ServeHTTP(scope.Writer(), r);
}

}  // namespace engine::server::service::loadbalancer::roundrobin
