// The control client of the orchestration layer's control API, as the cluster's stores and the
// services that call it directly get it. Only the units that call the service include this
// header: the generated service it names is the heaviest of the cluster's headers to parse.
//
//   auto control = delegate->Control(ctx);
//   if (control) (*control)->ListNodes(&call, req, &resp);
#pragma once

#include <memory>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/control.grpc.pb.h"

namespace ombrix::cluster {

namespace api = platform::orchestration::api;

// Hands out the control client of the orchestration layer's control API, connecting first when
// needed. Implementations are shared by many tasks at once.
class ControlDelegate {
 public:
  virtual ~ControlDelegate() = default;
  virtual platform::core::Result<std::shared_ptr<api::Control::StubInterface>> Control(
      const platform::core::Context& ctx) = 0;
};

}  // namespace ombrix::cluster
