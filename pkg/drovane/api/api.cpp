/*
 * Registers the GET routes of the cluster API on a fresh router and leaves unmatched requests to a
 * handler supplied by the caller. NewClusterAPIBuilder returns a closure that calls NewRouter for
 * the runtime configuration it is given and then attaches that handler. A router taken straight
 * from NewRouter does not have it yet, so its caller must set NotFoundHandler.
 */
#include "pkg/drovane/api/api.h"

#include "engine/pkg/api/api.h"
#include "engine/pkg/config/static/dashboard_assets.h"
#include "engine/pkg/version/version.h"
#include "pkg/drovane/api/cluster/cluster.h"
#include "pkg/drovane/api/ingress/ingress.h"
#include "pkg/drovane/api/mesh/mesh.h"
#include "pkg/drovane/api/render/render.h"
#include "platform/http/status.h"

namespace ombrix::drovane::api {

namespace http = platform::http;

namespace {

// GET only, but as a plain matcher: another method is not a 405 here, it falls through to
// the engine API.
bool isGet(const http::Request& r, lib::mux::RouteMatch&) { return r.method == "GET"; }

}  // namespace

http::HandlerPtr GetVersion() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    boost::json::object doc{{"Version", ::engine::version::Version}, {"Codename", ::engine::version::Codename}};
    // If writing the document fails, the error's text is sent as a 500.
    if (auto st = co_await render::JSON(w, doc); !st) {
      co_await http::Error(w, st.error().What(), http::kStatusInternalServerError);
    }
  });
}

std::shared_ptr<lib::mux::Router> NewRouter(const config::static_::Config& config,
                                            std::shared_ptr<const ::engine::config::runtime::Configuration> rt,
                                            const info::Getter* info, const mesh::TopologyGetter* topology) {
  auto router = lib::mux::NewRouter();
  auto get = [&](std::string_view path, http::HandlerPtr h) {
    router->MatcherFunc(isGet).Path(path).Handler(std::move(h));
  };
  get("/api/cluster/overview", cluster::GetOverview(config, info));
  get("/api/cluster/nodes", cluster::GetNodes(info));
  get("/api/cluster/errors", cluster::GetErrors(info));
  get("/api/version", GetVersion());
  get("/api/errors", ingress::GetErrors(std::move(rt)));
  get("/api/mesh/services", mesh::GetServices(config, topology));
  get("/api/mesh/services/{id}", mesh::GetService(config, topology));
  get("/api/mesh/errors", mesh::GetErrors(config, topology));
  get("/api/mesh/overview", mesh::GetOverview(config, topology));
  get("/api/ingress/{path}", http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        std::string segment;
        // Without route variables, or without "path" among them, the segment stays empty and the
        // redirect leads to "/api/".
        if (const auto* vars = lib::mux::Vars(r)) {
          if (auto it = vars->find("path"); it != vars->end()) segment = it->second;
        }
        // Only the path segment is carried over, so the query is lost: "/api/ingress/overview?x=1"
        // leads to "/api/overview".
        w.Header().Set("Location", "/api/" + http::PathEscape(segment));
        w.WriteHeader(http::kStatusMovedPermanently);
        co_return;
      }));
  const auto& api = config.Configuration.API;
  // The API section is optional, so its presence is tested before the dashboard flag is read.
  if (api && api->Dashboard) ::engine::api::DashboardHandler{api->DashboardAssets}.Append(*router);
  return router;
}

service::ClusterAPIBuilder NewClusterAPIBuilder(const mesh::TopologyGetter* topology) {
  // The closure keeps the bare pointer, so `topology` must outlive the builder as well as the
  // routers it makes.
  return [topology](const config::static_::Config& config, std::shared_ptr<::engine::config::runtime::Configuration> rt,
                    const info::Getter* info, http::HandlerPtr fallThrough) -> http::HandlerPtr {
    auto router = NewRouter(config, std::move(rt), info, topology);
    // Since isGet is part of the match, a POST to "/api/cluster/nodes" ends up here just like an
    // unknown path.
    router->NotFoundHandler = std::move(fallThrough);
    return router;
  };
}

}  // namespace ombrix::drovane::api
