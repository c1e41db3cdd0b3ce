/*
 * Picks a child by earliest deadline from a binary heap and passes the request to it. ServeHTTP
 * first tries the child named in the sticky cookie, found by a plain search that leaves the
 * deadlines alone; otherwise nextServer pops the smallest deadline, moves it on by 1 / weight and
 * pushes the child back. Until AddService has run with a positive weight, requests are answered
 * 500.
 */
#include "engine/pkg/server/service/loadbalancer/wrr/wrr.h"

#include <mutex>

#include "engine/pkg/log/log.h"
#include "engine/pkg/server/cookie/cookie.h"
#include "platform/http/status.h"

namespace engine::server::service::loadbalancer::wrr {

namespace http = platform::http;

Balancer::Balancer(const std::optional<config::dynamic::Sticky>& sticky) {
  if (sticky && sticky->Cookie) {
    stickyCookie_ = stickyCookie{
        .name = sticky->Cookie->Name, .secure = sticky->Cookie->Secure, .httpOnly = sticky->Cookie->HTTPOnly};
  }
}

std::shared_ptr<Balancer> New(const std::optional<config::dynamic::Sticky>& sticky) {
  return std::make_shared<Balancer>(sticky);
}

void Balancer::AddService(std::string name, http::HandlerPtr handler, std::optional<int64_t> weight) {
  int64_t w = weight.value_or(1);
  if (w <= 0) return;
  namedHandler h{.child = std::make_shared<const namedHandler::Child>(
                     namedHandler::Child{.handler = std::move(handler), .name = std::move(name)}),
                 .weight = static_cast<double>(w)};
  {
    std::shared_lock lock(mutex_);
    // Counting from curDeadline_ rather than 0 keeps a late child from winning a run of picks:
    // with curDeadline_ at 5, weight 1 starts at 6, not 1.
    h.deadline = curDeadline_ + 1 / h.weight;
  }
  std::unique_lock lock(mutex_);
  push(std::move(h));
}

void Balancer::push(namedHandler h) {
  handlers_.push_back(std::move(h));
  std::size_t i = handlers_.size() - 1;
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!(handlers_[i].deadline < handlers_[parent].deadline)) break;
    std::swap(handlers_[i], handlers_[parent]);
    i = parent;
  }
}

// Needs a non-empty heap, as size() - 1 would wrap; nextServer checks this. The root is swapped to
// the back and the remaining n entries are sifted down before it is taken off.
namedHandler Balancer::pop() {
  std::size_t n = handlers_.size() - 1;
  std::swap(handlers_[0], handlers_[n]);
  std::size_t i = 0;
  for (;;) {
    std::size_t left = 2 * i + 1;
    if (left >= n) break;
    std::size_t j = left;
    if (std::size_t right = left + 1; right < n && handlers_[right].deadline < handlers_[left].deadline) j = right;
    if (!(handlers_[j].deadline < handlers_[i].deadline)) break;
    std::swap(handlers_[i], handlers_[j]);
    i = j;
  }
  namedHandler last = std::move(handlers_.back());
  handlers_.pop_back();
  return last;
}

platform::core::Result<std::shared_ptr<const namedHandler::Child>> Balancer::nextServer() {
  std::shared_ptr<const namedHandler::Child> child;
  {
    std::unique_lock lock(mutex_);
    if (handlers_.empty()) return platform::core::Failf("no servers in the pool");
    namedHandler h = pop();
    curDeadline_ = h.deadline;
    // Weights 2 and 1 start A at 0.5 and B at 1. A moves to 1.0 and, on the tie, stays behind B,
    // so the picks go A, B, A, A, B.
    h.deadline += 1 / h.weight;
    child = h.child;
    push(std::move(h));
  }
  log::Debugf("Service selected by WRR: {}", child->name);
  return child;
}

std::shared_ptr<const namedHandler::Child> Balancer::findSticky(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& h : handlers_) {
    if (h.child->name == name) return h.child;
  }
  return nullptr;
}

http::asio::awaitable<void> Balancer::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (stickyCookie_) {
    if (auto value = r.Cookie(stickyCookie_->name)) {
      if (auto child = findSticky(*value)) {
        co_await child->handler->ServeHTTP(w, r);
        co_return;
      }
    }
  }

  auto picked = nextServer();
  if (!picked) {
    co_await http::Error(w, std::string(http::StatusText(http::kStatusInternalServerError)) + picked.error().What(),
                         http::kStatusInternalServerError);
    co_return;
  }
  // picked lives in the coroutine frame, so the child stays alive while its handler is awaited.
  const auto& child = *picked;
  if (stickyCookie_) {
    cookie::Cookie c{.name = stickyCookie_->name,
                     .value = child->name,
                     .httpOnly = stickyCookie_->httpOnly,
                     .secure = stickyCookie_->secure};
    // Added before the child serves, since the headers leave with its first write.
    w.Header().Add("Set-Cookie", c.String());
  }
  co_await child->handler->ServeHTTP(w, r);
}

}  // namespace engine::server::service::loadbalancer::wrr
