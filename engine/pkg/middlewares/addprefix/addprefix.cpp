/*
 * Rewrites the request's path with a configured prefix before passing the request on. New refuses
 * an empty prefix and builds the handler. For each request ServeHTTP changes the path, then the
 * raw path if there is one, and last rebuilds the request URI from the URL, so that later handlers
 * see all three in agreement.
 */
#include "engine/pkg/middlewares/addprefix/addprefix.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"

namespace engine::middlewares::addprefix {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "AddPrefix";

// Joins the two as they are and adds a leading slash only if the result lacks one: "api" and
// "/foo" give "/api/foo". Slashes at the joint are neither added nor merged, so "/api/" and "/foo"
// give "/api//foo".
std::string Prefixed(std::string_view prefix, std::string_view path) {
  std::string out = std::string(prefix) + std::string(path);
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  return out;
}

class addPrefix final : public http::Handler, public tracing::Tracable {
 public:
  addPrefix(http::HandlerPtr next, std::string prefix, std::string name)
      : next_(std::move(next)), prefix_(std::move(prefix)), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    std::string old_path = r.url.path;
    r.url.path = Prefixed(prefix_, old_path);
    logger.Debugf("URL.Path is now {} (was {}).", r.url.path, old_path);
    // An empty raw path stays empty: prefixing it would leave the bare prefix, which no longer
    // matches the path.
    if (!r.url.raw_path.empty()) {
      std::string old_raw = r.url.raw_path;
      r.url.raw_path = Prefixed(prefix_, old_raw);
      logger.Debugf("URL.RawPath is now {} (was {}).", r.url.raw_path, old_raw);
    }
    r.request_uri = r.url.RequestURI();
    co_await next_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const http::HandlerPtr next_;
  const std::string prefix_;
  const std::string name_;
};

}  // namespace

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::AddPrefix config, std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  if (config.Prefix.empty()) return platform::core::Failf("prefix cannot be empty");
  return std::make_shared<addPrefix>(std::move(next), std::move(config.Prefix), std::move(name));
}

}  // namespace engine::middlewares::addprefix
