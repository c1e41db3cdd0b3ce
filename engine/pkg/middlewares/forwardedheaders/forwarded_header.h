// XForwarded: the handler every entry point puts in front of its HTTP handlers. It removes the
// X-Forwarded family and X-Real-Ip from requests whose peer is not trusted, then fills in the
// missing ones from what the connection shows.
//
//   auto xf = forwardedheaders::NewXForwarded(false, {"10.0.0.0/8"}, next);
//   if (!xf) return xf.error();
//   server_handler = *xf;
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/ip/checker.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::forwardedheaders {

class XForwarded final : public platform::http::Handler {
 public:
  XForwarded(bool insecure, std::vector<std::string> trusted_ips, std::optional<ip::Checker> checker,
             platform::http::HandlerPtr next, std::string hostname);

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  // Rewrites and hands the request on.
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& w, platform::http::Request& r,
                                    platform::http::DispatchScope& scope) override;

  // Removes or fills the forwarded headers of `r` as ServeHTTP does, without calling next.
  void Rewrite(platform::http::Request& r) const;

 private:
  bool IsTrustedIP(const std::string& remote_addr) const;

  bool insecure_;
  std::vector<std::string> trustedIps_;
  std::optional<ip::Checker> ipChecker_;
  platform::http::HandlerPtr next_;
  std::string hostname_;
};

// Fails with the checker's error when a trusted text is neither an address nor a network.
platform::core::Result<std::shared_ptr<XForwarded>> NewXForwarded(bool insecure, std::vector<std::string> trusted_ips,
                                                                  platform::http::HandlerPtr next);

}  // namespace engine::middlewares::forwardedheaders
