#include "engine/pkg/middlewares/ipwhitelist/ipwhitelist.h"

#include <fmt/format.h>

#include "engine/pkg/ip/checker.h"
#include "engine/pkg/ip/strategy.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/http/secret_header.h"
#include "platform/http/status.h"

namespace engine::middlewares::ipwhitelist {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "IPWhiteLister";

// A list in its "%s" form: "[a b]".
std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

class ipWhiteLister final : public http::Handler, public tracing::Tracable {
 public:
  ipWhiteLister(http::HandlerPtr next, ip::Checker checker, std::shared_ptr<const ip::Strategy> strategy,
                std::string name)
      : next_(std::move(next)),
        whiteLister_(std::move(checker)),
        strategy_(std::move(strategy)),
        name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    std::string client = strategy_->GetIP(r);
    auto authorized = whiteLister_.IsAuthorized(client);
    if (!authorized) {
      std::string message = fmt::format("rejecting request {}: {}", RequestText(r), authorized.error().What());
      logger.Debug(message);
      ::engine::tracing::SetErrorWithEvent(r, "{}", message);
      co_await reject(logger.Ctx(), w);
      co_return;
    }
    logger.Debugf("Accept {}: {}", strategy_->GetIP(r), RequestText(r));
    co_await next_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  static asio::awaitable<void> reject(const platform::core::Context& log_ctx, http::ResponseWriter& w) {
    w.WriteHeader(http::kStatusForbidden);
    auto written = co_await w.Write(http::StatusText(http::kStatusForbidden));
    if (written.ec) log::FromContext(log_ctx).Error(written.ec.message());
  }

  const http::HandlerPtr next_;
  const ip::Checker whiteLister_;
  const std::shared_ptr<const ip::Strategy> strategy_;
  const std::string name_;
};

}  // namespace

std::string RequestText(const http::Request& r) {
  std::string headers;
  for (const auto& field : r.header) {
    if (http::IsSecretHeader(field.name)) continue;
    if (!headers.empty()) headers += ' ';
    headers += fmt::format("{}:[{}]", field.name, field.value);
  }
  return fmt::format(
      "{{Method:{} URL:{} Proto:{} Header:map[{}] ContentLength:{} Host:{} RemoteAddr:{} RequestURI:{}}}", r.method,
      r.url.String(), r.proto, headers, r.content_length, r.host, r.remote_addr, r.request_uri);
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::IPWhiteList config, std::string name) {
  auto logger = log::FromContext(middlewares::GetLoggerCtx(ctx, name, kTypeName));
  logger.Debug("Creating middleware");
  if (config.SourceRange.empty()) return platform::core::Failf("sourceRange is empty, IPWhiteLister not created");
  const std::vector<std::string>& ranges = config.SourceRange;
  auto checker = ip::NewChecker(ranges);
  if (!checker) {
    return platform::core::Failure(platform::core::Wrapf(checker.error(), "cannot parse CIDR whitelist {}: {}",
                                                         ListText(ranges), checker.error().What()));
  }
  auto strategy = dynamic::GetStrategy(config.IPStrategy ? &*config.IPStrategy : nullptr);
  if (!strategy) return platform::core::Failure(strategy.error());
  logger.Debugf("Setting up IPWhiteLister with sourceRange: {}", ListText(ranges));
  return std::make_shared<ipWhiteLister>(std::move(next), std::move(*checker), std::move(*strategy), std::move(name));
}

}  // namespace engine::middlewares::ipwhitelist
