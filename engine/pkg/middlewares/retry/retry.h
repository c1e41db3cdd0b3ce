// Retry: sends a request to the next handler again while an attempt ended before the request
// reached any server (the HTTP client never reported writing it) and did not answer 503, up to
// the configured number of attempts. The answer of the last attempt always reaches the client.
//
//   auto h = retry::New(ctx, next, {.Attempts = 3}, std::make_shared<retry::Listeners>(), "retry@file");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::retry {

using config::dynamic::Retry;

// Told of each new attempt, on the request's task.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Retried(const platform::http::Request& req, int attempt) = 0;
};

// Tells every member, in order.
class Listeners final : public Listener {
 public:
  Listeners() = default;
  explicit Listeners(std::vector<std::shared_ptr<Listener>> members) : members_(std::move(members)) {}
  void Retried(const platform::http::Request& req, int attempt) override {
    for (const auto& l : members_) l->Retried(req, attempt);
  }

 private:
  std::vector<std::shared_ptr<Listener>> members_;
};

// Fails with "incorrect (or empty) value for attempt (<n>)" when Attempts is below 1.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, Retry config,
                                                       std::shared_ptr<Listener> listener, std::string name);

}  // namespace engine::middlewares::retry
