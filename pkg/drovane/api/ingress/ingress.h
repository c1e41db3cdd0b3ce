// "/api/errors": every error text of the runtime configuration's routers, services and
// middlewares (HTTP, TCP, UDP), one entry per text, sorted by the item's name.
//
//   router.Methods({"GET"}).Path("/api/errors").Handler(ingress::GetErrors(runtime));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::api::ingress {

struct ingressError {
  std::string Status;    // "success", "warning" or "error"
  std::string Protocol;  // "HTTP", "TCP" or "UDP"
  std::string Type;      // "router", "service" or "middleware"
  std::string Name;
  std::string Message;
};

std::vector<ingressError> extractIngressErrors(const ::engine::config::runtime::Configuration& rt);

platform::http::HandlerPtr GetErrors(std::shared_ptr<const ::engine::config::runtime::Configuration> rt);

}  // namespace ombrix::drovane::api::ingress
