/*
 * Moves a request to another path and hands it to the next handler. The handler class supplies its
 * configured path and names to ServeReplacedPath, which does the work and can also be called by
 * other path-replacing middlewares.
 */
#include "engine/pkg/middlewares/replacepath/replacepath.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/http/status.h"

namespace engine::middlewares::replacepath {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "ReplacePath";

class replacePath final : public http::Handler, public tracing::Tracable {
 public:
  replacePath(http::HandlerPtr next, std::string path, std::string name)
      : next_(std::move(next)), path_(std::move(path)), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The path is passed by value, so the configured one is copied and remains intact for later
    // requests.
    co_await ServeReplacedPath(next_, w, r, path_, name_, kTypeName);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const http::HandlerPtr next_;
  const std::string path_;
  const std::string name_;
};

}  // namespace

asio::awaitable<void> ServeReplacedPath(const http::HandlerPtr& next, http::ResponseWriter& w, http::Request& r,
                                        std::string raw_path, std::string_view name, std::string_view type_name) {
  // Must run before the assignments below, which overwrite the old path.
  r.header.Add(ReplacedPathHeader, r.url.raw_path.empty() ? r.url.path : r.url.raw_path);
  r.url.raw_path = std::move(raw_path);
  auto decoded = http::PathUnescape(r.url.raw_path);
  // The header and raw path have already changed at this point, but next is not called, so no
  // later handler sees the half-moved request.
  if (!decoded) {
    log::FromContext(middlewares::GetLoggerCtx({}, name, type_name)).Error(decoded.error().What());
    co_await http::Error(w, decoded.error().What(), http::kStatusInternalServerError);
    co_return;
  }
  // For "/a%2Fb" the raw path keeps "%2F" while the path becomes "/a/b". The request URI is
  // rebuilt only once both are set.
  r.url.path = std::move(*decoded);
  r.request_uri = r.url.RequestURI();
  co_await next->ServeHTTP(w, r);
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::ReplacePath config, std::string name) {
  // Logged before the name is moved into the handler. The path is not checked here; one that
  // cannot be decoded gives a 500 on each request.
  middlewares::LogCreation(ctx, name, kTypeName);
  return std::make_shared<replacePath>(std::move(next), std::move(config.Path), std::move(name));
}

}  // namespace engine::middlewares::replacepath
