/*
 * Flattens the errors held by seven maps of the runtime configuration into one list and serves it
 * as JSON. The collect template walks one map and labels its entries with protocol and type,
 * extractIngressErrors runs it over all seven and sorts the result, and GetErrors repeats this on
 * each request.
 */
#include "pkg/drovane/api/ingress/ingress.h"

#include <algorithm>

#include "pkg/drovane/api/render/render.h"
#include "platform/http/status.h"

namespace ombrix::drovane::api::ingress {

namespace http = platform::http;
namespace json = boost::json;
namespace runtime = ::engine::config::runtime;

namespace {

std::string status(const std::string& item_status) {
  if (item_status == runtime::kStatusEnabled) return "success";
  if (item_status == runtime::kStatusWarning) return "warning";
  // Any other status ends here, an empty one included.
  return "error";
}

template <typename Info>
void collect(std::vector<ingressError>& out, const runtime::InfoMap<Info>& items, std::string_view protocol,
             std::string_view type) {
  for (const auto& [name, info] : items) {
    if (!info) continue;
    // An item without error texts adds nothing, whatever its status; one with two texts adds two
    // entries with the same name.
    for (const auto& text : info->Err) {
      out.push_back({status(info->Status), std::string(protocol), std::string(type), name, text});
    }
  }
}

}  // namespace

std::vector<ingressError> extractIngressErrors(const runtime::Configuration& rt) {
  std::vector<ingressError> out;
  collect(out, rt.Routers, "HTTP", "router");
  collect(out, rt.Services, "HTTP", "service");
  collect(out, rt.Middlewares, "HTTP", "middleware");
  collect(out, rt.TCPRouters, "TCP", "router");
  collect(out, rt.TCPServices, "TCP", "service");
  collect(out, rt.UDPRouters, "UDP", "router");
  collect(out, rt.UDPServices, "UDP", "service");
  // Stability matters because names can repeat across maps: an HTTP router and a TCP service with
  // equal names stay in that order, and one item's texts keep theirs.
  std::stable_sort(out.begin(), out.end(),
                   [](const ingressError& a, const ingressError& b) { return a.Name < b.Name; });
  return out;
}

http::HandlerPtr GetErrors(std::shared_ptr<const runtime::Configuration> rt) {
  // The handler shares ownership of the configuration, which therefore lives as long as the
  // handler does.
  return http::HandlerFunc([rt](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    json::array list;
    // A null configuration is answered with an empty array, not an error.
    if (rt) {
      for (const auto& e : extractIngressErrors(*rt)) {
        list.push_back(json::object{{"status", e.Status},
                                    {"protocol", e.Protocol},
                                    {"type", e.Type},
                                    {"name", e.Name},
                                    {"message", e.Message}});
      }
    }
    if (auto st = co_await render::JSON(w, list); !st) {
      co_await http::Error(w, st.error().What(), http::kStatusInternalServerError);
    }
  });
}

}  // namespace ombrix::drovane::api::ingress
