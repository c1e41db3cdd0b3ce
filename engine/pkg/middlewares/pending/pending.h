// Temporary stand-ins for helpers that other packages own and that are not on main yet: the
// middleware logger context, the tracing span helpers and the access-log user field. Each is
// replaced by the owner's operation (same name and arguments) once it lands, and this package
// then goes away. Nothing else is defined here.
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/log/log.h"
#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace engine::middlewares::pending {

// The context whose logger carries "middlewareName" and "middlewareType".
inline platform::core::Context GetLoggerCtx(const platform::core::Context& ctx, std::string name,
                                            std::string type) {
  return log::With(ctx, log::Str("middlewareName", std::move(name)),
                   log::Str("middlewareType", std::move(type)));
}

// Span helpers: without a tracer in the request context they do nothing, which is all a
// request sees until tracing is wired.
inline void SetErrorWithEvent(platform::http::Request&, std::string_view) {}
inline void LogRequest(platform::http::Request&) {}
inline void LogResponseCode(platform::http::Request&, int) {}
inline void InjectRequestHeaders(platform::http::Request&) {}

// Sets the access-log core field "ClientUsername" when the request carries a record.
inline void SetClientUsername(platform::http::Request&, std::string_view) {}

}  // namespace engine::middlewares::pending

namespace engine::middlewares::pending {

// The server balancer as the health checks see it: its server list and its own serving.
class BalancerHandler : public platform::http::Handler {
 public:
  virtual std::vector<platform::http::URL> Servers() const = 0;
};

}  // namespace engine::middlewares::pending

namespace engine::middlewares::pending {

// What the tracing wrapper asks of a middleware's handler: its span name and kind.
class Tracable {
 public:
  virtual ~Tracable() = default;
  virtual std::pair<std::string, std::string> GetTracingInformation() const = 0;
};

}  // namespace engine::middlewares::pending
