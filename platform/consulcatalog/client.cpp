/*
 * Turns each query into one GET to the Consul agent and its JSON answer into plain structs.
 * Client::New settles scheme and address into a base URL and builds the implementation; Services,
 * Service and Health then go through get, which adds the parameters and credentials and passes on
 * only the body of a 200 answer. Transport errors, other statuses and bodies of the wrong overall
 * shape fail the call, while a missing or mistyped field inside an entry just leaves its default.
 * Health also folds each instance's checks into one status with AggregatedStatus.
 */
#include "platform/consulcatalog/client.h"

#include <fmt/format.h>

#include "platform/core/encoding.h"
#include "platform/core/strings.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/loopclient/loopclient.h"

namespace platform::consulcatalog {

using core::Context;
using core::Failf;
using core::Failure;
using core::Result;

namespace {

// No single read of the catalog takes longer than this.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Elements that are not strings are dropped, so the result may be shorter than the JSON list.
std::vector<std::string> texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& t : v->as_array()) {
    if (t.is_string()) out.emplace_back(t.as_string());
  }
  return out;
}

Result<json::array> parseList(const std::string& body, std::string_view what) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) return Failf("unable to decode the {}: {}", what, ec.message());
  // A JSON null counts as an empty list, not as an error; an empty body does fail, in the parse
  // above.
  if (v.is_null()) return json::array{};
  if (!v.is_array()) return Failf("unable to decode the {}: not a list", what);
  return v.as_array();
}

class clientImpl final : public Client {
 public:
  clientImpl(Config config, std::string base)
      : config_(std::move(config)), base_(std::move(base)), http_([&] {
          http::ClientOptions o;
          o.enable_http2 = false;
          if (config_.TLS) o.tls = *config_.TLS;
          return o;
        }()) {}

  Result<std::map<std::string, std::vector<std::string>>> Services(const Context& ctx, const QueryOptions& q) override {
    auto body = get(ctx, "/v1/catalog/services", "", q);
    if (!body) return Failure(body.error());
    boost::system::error_code ec;
    auto v = json::parse(*body, ec);
    if (ec || !v.is_object())
      return Failf("unable to decode the catalog services: {}", ec ? ec.message() : "not an object");
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [name, tags] : v.as_object()) {
      // The entry is made before the tags are looked at, so a service whose tags are null or not a
      // list is still returned, with no tags.
      auto& list = out[std::string(name)];
      if (!tags.is_array()) continue;
      for (const auto& t : tags.as_array()) {
        if (t.is_string()) list.emplace_back(t.as_string());
      }
    }
    return out;
  }

  Result<std::vector<CatalogService>> Service(const Context& ctx, const std::string& name, const std::string& tag,
                                              const QueryOptions& q) override {
    // The name is escaped to stay a single path segment, even with a "/" in it.
    auto body = get(ctx, "/v1/catalog/service/" + http::PathEscape(name), tag, q);
    if (!body) return Failure(body.error());
    auto list = parseList(*body, "catalog entries");
    if (!list) return Failure(list.error());
    std::vector<CatalogService> out;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      CatalogService s{text(o, "ServiceID"),      text(o, "Node"),    text(o, "ServiceName"),
                       text(o, "ServiceAddress"), text(o, "Address"), 0,
                       texts(o, "ServiceTags")};
      // A port that is missing or not a signed 64-bit integer stays 0.
      if (auto* port = o.if_contains("ServicePort"); port && port->is_int64()) s.ServicePort = port->as_int64();
      out.push_back(std::move(s));
    }
    return out;
  }

  Result<std::vector<ServiceHealth>> Health(const Context& ctx, const std::string& name, const std::string& tag,
                                            const QueryOptions& q) override {
    auto body = get(ctx, "/v1/health/service/" + http::PathEscape(name), tag, q);
    if (!body) return Failure(body.error());
    auto list = parseList(*body, "health entries");
    if (!list) return Failure(list.error());
    std::vector<ServiceHealth> out;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      ServiceHealth h;
      if (auto* node = o.if_contains("Node"); node && node->is_object()) h.Node = text(node->as_object(), "Node");
      if (auto* svc = o.if_contains("Service"); svc && svc->is_object()) h.ServiceID = text(svc->as_object(), "ID");
      std::vector<std::pair<std::string, std::string>> checks;
      if (auto* list = o.if_contains("Checks"); list && list->is_array()) {
        for (const auto& c : list->as_array()) {
          if (c.is_object()) checks.emplace_back(text(c.as_object(), "CheckID"), text(c.as_object(), "Status"));
        }
      }
      // An instance with no checks comes out as "passing". A check without a readable status has
      // an empty one, which makes the whole result empty unless a maintenance check is present.
      h.Status = AggregatedStatus(checks);
      out.push_back(std::move(h));
    }
    return out;
  }

 private:
  // Shared by the three reads. `path` must start with "/", as base_ has had its trailing slashes
  // removed.
  Result<std::string> get(const Context& ctx, const std::string& path, const std::string& tag, const QueryOptions& q) {
    std::vector<std::string> params;
    if (!config_.Datacenter.empty()) params.push_back("dc=" + http::QueryEscape(config_.Datacenter));
    if (!tag.empty()) params.push_back("tag=" + http::QueryEscape(tag));
    // The read modes are sent as keys with an empty value; a mode that is off is left out
    // altogether.
    if (q.AllowStale) params.push_back("stale=");
    if (q.RequireConsistent) params.push_back("consistent=");
    if (q.UseCache) params.push_back("cached=");
    std::string url = base_ + path;
    // The first parameter follows "?", the rest "&": datacenter "eu" and tag "web" give
    // "?dc=eu&tag=web", and no parameters leave the URL bare.
    for (size_t i = 0; i < params.size(); ++i) url += (i == 0 ? "?" : "&") + params[i];
    loopclient::Request req{.url = url, .timeout = kRequestTimeout};
    if (!config_.Token.empty()) req.header.Set("X-Consul-Token", config_.Token);
    if (config_.HttpAuth) {
      req.header.Set("Authorization",
                     "Basic " + core::Base64Encode(config_.HttpAuth->Username + ":" + config_.HttpAuth->Password));
    }
    auto answer = http_.Do(ctx, std::move(req));
    if (!answer) return Failure(answer.error());
    // Anything but 200 is an error, other 2xx answers included; the body goes into the message,
    // since it may hold the server's reason.
    if (answer->status != 200) {
      return Failf("Unexpected response code: {} ({})", answer->status, core::TrimSpace(answer->body));
    }
    return std::move(answer->body);
  }

  // Must stay declared before http_, whose initializer reads config_.TLS: members are initialized
  // in the order of declaration.
  Config config_;
  std::string base_;
  loopclient::LoopClient http_;
};

}  // namespace

// Two passes, so that a maintenance check wins wherever it stands in the list and whatever its own
// status is.
std::string AggregatedStatus(const std::vector<std::pair<std::string, std::string>>& checks) {
  bool critical = false, warning = false;
  for (const auto& [id, status] : checks) {
    if (id == "_node_maintenance" || id.starts_with("_service_maintenance:")) return "maintenance";
  }
  for (const auto& [id, status] : checks) {
    if (status == "critical") {
      critical = true;
    } else if (status == "warning") {
      warning = true;
    } else if (status != "passing") {
      // One unknown status outweighs even a critical check: "critical" followed by "foo" gives an
      // empty result. That is why critical and warning are only noted here and decided after the
      // loop.
      return "";
    }
  }
  if (critical) return "critical";
  if (warning) return "warning";
  return "passing";
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  std::string address = config.Address;
  std::string scheme = config.Scheme.empty() ? "http" : config.Scheme;
  if (auto sep = address.find("://"); sep != std::string::npos) {
    scheme = address.substr(0, sep);
    address = address.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https") return Failf("unknown protocol scheme: {}", scheme);
  if (address.empty()) return Failf("the Consul address is empty");
  while (address.ends_with('/')) address.pop_back();
  // https without TLS settings gets the default ones, so the HTTP client's tls option is set for
  // every https address.
  if (scheme == "https" && !config.TLS) config.TLS = http::ClientTLSConfig{};
  std::string base = scheme + "://" + address;
  return std::shared_ptr<Client>(std::make_shared<clientImpl>(std::move(config), std::move(base)));
}

}  // namespace platform::consulcatalog
