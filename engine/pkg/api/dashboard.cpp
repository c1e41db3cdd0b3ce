#include "engine/pkg/api/api.h"
#include "engine/pkg/log/log.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/httpfs/fileserver.h"

namespace engine::api {

namespace http = platform::http;

std::string safePrefix(const http::Request& r) {
  std::string_view prefix = r.header.Get("X-Forwarded-Prefix");
  if (prefix.empty()) return "";
  auto parsed = http::ParseURL(prefix);
  // Only a path: a prefix naming a host (a full URL or "//host") would send the browser away.
  if (!parsed || !parsed->host.empty() || !parsed->scheme.empty()) return "";
  // Browsers read a backslash as a slash, so a slash and a backslash would name a host too.
  for (char c : parsed->path) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return "";
  }
  return parsed->path;
}

http::HandlerPtr NewDashboardFiles(std::shared_ptr<const platform::httpfs::FileSystem> assets) {
  return platform::httpfs::StripPrefix("/dashboard/", platform::httpfs::FileServer(std::move(assets)));
}

void DashboardHandler::Append(lib::mux::Router& router) const {
  if (!Assets) {
    log::WithoutContext().Error("No assets for dashboard");
    return;
  }
  router.Methods({"GET"}).Path("/").HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await platform::httpfs::Redirect(w, r, safePrefix(r) + "/dashboard/", http::kStatusFound);
  });
  router.Methods({"GET"}).PathPrefix("/dashboard/").Handler(NewDashboardFiles(Assets));
}

}  // namespace engine::api
