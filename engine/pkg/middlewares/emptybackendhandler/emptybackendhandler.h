// The handler in front of every server balancer: 503 "Service Unavailable" while the balancer
// has no server (health checks removed them all), the balancer's own serving otherwise.
//
//   HandlerPtr h = emptybackendhandler::New(balancer);
#pragma once

#include <memory>

#include "engine/pkg/healthcheck/balancer.h"
#include "platform/asio/asio.h"
#include "platform/http/handler.h"

namespace engine::middlewares::emptybackendhandler {

// Never fails; logs nothing.
platform::http::HandlerPtr New(std::shared_ptr<healthcheck::BalancerHandler> balancer);

}  // namespace engine::middlewares::emptybackendhandler
