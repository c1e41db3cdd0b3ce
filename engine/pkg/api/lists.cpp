/*
 * Serves JSON listings of entry points, routers, services and middlewares over GET. AppendLists
 * registers a list route and a by-name route for each map through addFamily. A list request walks
 * the map, drops entries that miss the search criterion, turns the rest into JSON objects and
 * hands them to writeList, which sorts, pages and writes them. A by-name request looks up one key
 * and uses the same representation overloads, so both routes show an item alike. Filtering comes
 * before paging, so page numbers count matching items.
 */
#include "engine/pkg/api/lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "engine/pkg/api/json_writer.h"
#include "engine/pkg/config/parser/field_json.h"
#include "platform/core/strings.h"
#include "platform/http/status.h"

namespace engine::api {

namespace json = boost::json;
namespace http = platform::http;
namespace runtime = config::runtime;
namespace dynamic = config::dynamic;
using platform::core::Failf;
using platform::core::Result;

namespace {

// A key present without a value gives an empty string, not nullopt; the callers here treat the two
// alike. When a key is repeated, the first pair ParseQuery yields wins.
std::optional<std::string> firstQueryValue(const http::Request& r, std::string_view key) {
  for (auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The name of the first kind set in a record, lower-cased; "" when none is.
template <typename Record, typename... Kinds>
std::string firstKind(const Record& record, const std::pair<Kinds Record::*, std::string_view>&... kinds) {
  // The fold runs left to right and tests a kind only while `out` is still empty, so argument
  // order sets precedence: a service with both LoadBalancer and Weighted set reports
  // "loadbalancer".
  std::string out;
  ((out.empty() && (record.*(kinds.first)).has_value() ? void(out = kinds.second) : void()), ...);
  return platform::core::ToLower(out);
}

std::string extractType(const dynamic::Service& s) {
  return firstKind(s, std::pair{&dynamic::Service::LoadBalancer, std::string_view("LoadBalancer")},
                   std::pair{&dynamic::Service::Weighted, std::string_view("Weighted")},
                   std::pair{&dynamic::Service::Mirroring, std::string_view("Mirroring")});
}
std::string extractType(const dynamic::TCPService& s) {
  return firstKind(s, std::pair{&dynamic::TCPService::LoadBalancer, std::string_view("LoadBalancer")},
                   std::pair{&dynamic::TCPService::Weighted, std::string_view("Weighted")});
}
std::string extractType(const dynamic::UDPService& s) {
  return firstKind(s, std::pair{&dynamic::UDPService::LoadBalancer, std::string_view("LoadBalancer")},
                   std::pair{&dynamic::UDPService::Weighted, std::string_view("Weighted")});
}
std::string extractType(const dynamic::Middleware& m) {
  using M = dynamic::Middleware;
  // Keeps each member pointer's own type, which firstKind needs because the kinds differ in type.
  // The list below is kept by hand: a kind missing from it gives an empty type, and putText then
  // leaves "type" out of the JSON.
  auto k = [](auto member, std::string_view name) { return std::pair{member, name}; };
  return firstKind(
      m, k(&M::AddPrefix, "AddPrefix"), k(&M::StripPrefix, "StripPrefix"), k(&M::StripPrefixRegex, "StripPrefixRegex"),
      k(&M::ReplacePath, "ReplacePath"), k(&M::ReplacePathRegex, "ReplacePathRegex"), k(&M::Chain, "Chain"),
      k(&M::IPWhiteList, "IPWhiteList"), k(&M::Headers, "Headers"), k(&M::Errors, "Errors"),
      k(&M::RateLimit, "RateLimit"), k(&M::RedirectRegex, "RedirectRegex"), k(&M::RedirectScheme, "RedirectScheme"),
      k(&M::BasicAuth, "BasicAuth"), k(&M::DigestAuth, "DigestAuth"), k(&M::ForwardAuth, "ForwardAuth"),
      k(&M::InFlightReq, "InFlightReq"), k(&M::Buffering, "Buffering"), k(&M::CircuitBreaker, "CircuitBreaker"),
      k(&M::Compress, "Compress"), k(&M::PassTLSClientCert, "PassTLSClientCert"), k(&M::Retry, "Retry"),
      k(&M::ContentType, "ContentType"), k(&M::Plugin, "Plugin"));
}

template <typename T>
json::object recordJSON(const T& record) {
  json::value out;
  config::parser::ToJSON(config::parser::TypeOf<T>(), &record, out);
  // Anything but an object, such as the null that `out` starts as, becomes an empty object, so
  // callers can add keys without a check.
  return out.is_object() ? std::move(out.as_object()) : json::object();
}

// An empty value leaves the object untouched, so a key the record already wrote survives; a
// non-empty one replaces it.
void putText(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

// Item record: the runtime record's keys, then the item's own ones.
json::object representation(const std::string& name, const runtime::RouterInfo& info) {
  auto o = recordJSON(info);
  putText(o, "name", name);
  putText(o, "provider", providerOf(name));
  return o;
}
json::object representation(const std::string& name, const runtime::TCPRouterInfo& info) {
  auto o = recordJSON(info);
  putText(o, "name", name);
  putText(o, "provider", providerOf(name));
  return o;
}
json::object representation(const std::string& name, const runtime::UDPRouterInfo& info) {
  auto o = recordJSON(info);
  putText(o, "name", name);
  putText(o, "provider", providerOf(name));
  return o;
}
json::object representation(const std::string& name, const runtime::ServiceInfo& info) {
  auto o = recordJSON(info);
  auto statuses = info.GetAllStatus();
  // With no statuses the key is left out rather than written as an empty object.
  if (!statuses.empty()) {
    json::object status;
    for (const auto& [url, text] : statuses) status[url] = text;
    o["serverStatus"] = std::move(status);
  }
  putText(o, "name", name);
  putText(o, "provider", providerOf(name));
  putText(o, "type", extractType(static_cast<const dynamic::Service&>(info)));
  return o;
}
json::object representation(const std::string& name, const runtime::MiddlewareInfo& info) {
  // Held as a json::value because MaskMiddlewareSecrets works on one. Both the list and the
  // by-name route write what this overload returns, so the masking has to happen here.
  json::value o = recordJSON(info);
  MaskMiddlewareSecrets(o);
  auto& obj = o.as_object();
  putText(obj, "name", name);
  putText(obj, "provider", providerOf(name));
  putText(obj, "type", extractType(static_cast<const dynamic::Middleware&>(info)));
  // `obj` is a reference into `o`, so a plain return would copy the whole object.
  return std::move(obj);
}
json::object representation(const std::string& name, const runtime::TCPServiceInfo& info) {
  auto o = recordJSON(info);
  putText(o, "name", name);
  putText(o, "provider", providerOf(name));
  putText(o, "type", extractType(static_cast<const dynamic::TCPService&>(info)));
  return o;
}
json::object representation(const std::string& name, const runtime::UDPServiceInfo& info) {
  auto o = recordJSON(info);
  putText(o, "name", name);
  putText(o, "provider", providerOf(name));
  putText(o, "type", extractType(static_cast<const dynamic::UDPService&>(info)));
  return o;
}
json::object representation(const std::string& name, const config::static_::EntryPoint& ep) {
  auto o = recordJSON(ep);
  putText(o, "name", name);
  return o;
}

// The texts a list's search looks at: the rule (routers with one) and the name.
std::string ruleOf(const runtime::RouterInfo& i) { return i.Rule; }
std::string ruleOf(const runtime::TCPRouterInfo& i) { return i.Rule; }
// Fallback for infos without an overload of their own: services, middlewares and UDP routers,
// whose search then comes down to the name. A new info type with a rule needs its own overload, or
// searches would miss that rule.
std::string ruleOf(const auto&) { return {}; }

// Status and search must both pass. Status is compared whole and without regard to case: "ENABLED"
// keeps an item whose status is "enabled", while "enable" does not.
template <typename Info>
bool keep(const std::optional<searchCriterion>& c, const std::string& name, const Info& info) {
  if (!c) return true;
  if (!c->Status.empty() && platform::core::ToLower(info.Status) != platform::core::ToLower(c->Status)) return false;
  if (c->Search.empty()) return true;
  // One view points into the temporary string from ruleOf, which lives until this full expression
  // ends, so searchIn must not keep it. Search is non-empty here, hence an empty rule cannot
  // match.
  return searchIn(*c, {ruleOf(info), name});
}

asio::awaitable<void> writeList(http::ResponseWriter& w, const http::Request& r, std::vector<json::object> items) {
  // Sorting comes before paging, so pages follow one order whatever order the map iterates in.
  // Names compare by bytes: "Z" comes before "a".
  std::sort(items.begin(), items.end(), [](const json::object& a, const json::object& b) {
    auto name = [](const json::object& o) -> std::string_view {
      auto it = o.find("name");
      // putText writes no "name" key for an empty name; such an item sorts first, as "".
      return it != o.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : "";
    };
    return name(a) < name(b);
  });
  // Set ahead of the paging check, so it is already in place on the error path too.
  w.Header().Set("Content-Type", "application/json");
  auto page = pagination(r, items.size());
  if (!page) {
    co_await writeError(w, page.error().What(), http::kStatusBadRequest);
    co_return;
  }
  // The last page sends 1, so a client walking the list stops when the value is not above the page
  // it asked for.
  w.Header().Set("X-Next-Page", std::to_string(page->nextPage));
  json::array out;
  for (std::size_t i = page->startIndex; i < page->endIndex; ++i) out.emplace_back(std::move(items[i]));
  co_await writeJSON(w, r, out);
}

// One list route and one by-name route over the map that `source` picks from the handler.
template <typename Source>
void addFamily(lib::mux::Router& router, std::shared_ptr<const Handler> h, std::string_view path, std::string_view var,
               std::string_view notFound, Source source, bool filtered) {
  // The shared_ptr capture keeps the Handler alive as long as the route. Captures live in the
  // closure, not in the coroutine frame, so the closure must outlast a suspended request.
  router.Methods({"GET"}).Path(path).HandlerFunc(
      [h, source, filtered](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        const auto& items = source(*h);
        std::optional<searchCriterion> criterion = filtered ? newSearchCriterion(r) : std::nullopt;
        std::vector<json::object> list;
        list.reserve(items.size());
        for (const auto& item : items) {
          const auto& [name, info] = item;
          // Maps that hold pointers to runtime infos take the first branch; entry points, held by
          // value, take the second, which does no filtering. The choice is made at compile time,
          // so keep is not instantiated for a record without Status.
          if constexpr (requires { item.second->Status; }) {
            // A null entry is skipped here, just as the by-name route answers it with "not found".
            if (!info || !keep(criterion, name, *info)) continue;
            list.push_back(representation(name, *info));
          } else {
            list.push_back(representation(name, info));
          }
        }
        co_await writeList(w, r, std::move(list));
      });
  // For path "/api/http/routers" and var "routerID" the doubled braces yield
  // "/api/http/routers/{routerID}". `var` and `notFound` arrive as views, so the closure copies
  // them into strings that last as long as the route.
  router.Methods({"GET"})
      .Path(fmt::format("{}/{{{}}}", path, var))
      .HandlerFunc([h, source, var = std::string(var), notFound = std::string(notFound)](
                       http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        const auto* vars = lib::mux::Vars(r);
        std::string id;
        if (vars) {
          if (auto it = vars->find(var); it != vars->end()) id = it->second;
        }
        w.Header().Set("Content-Type", "application/json");
        const auto& items = source(*h);
        auto it = items.find(id);
        if (it == items.end()) {
          // fmt::runtime is needed because the pattern is a variable, not a literal fmt can check
          // at compile time. A pattern with more than one {} would make fmt throw, as one argument
          // is passed.
          co_await writeError(w, fmt::format(fmt::runtime(notFound), id), http::kStatusNotFound);
          co_return;
        }
        if constexpr (requires { it->second->Status; }) {
          if (!it->second) {
            co_await writeError(w, fmt::format(fmt::runtime(notFound), id), http::kStatusNotFound);
            co_return;
          }
          co_await writeJSON(w, r, representation(it->first, *it->second));
        } else {
          co_await writeJSON(w, r, representation(it->first, it->second));
        }
      });
}

}  // namespace

// "web@file" gives "file" and "a@b@c" gives "b@c". A name ending in "@" gives "", like one without
// it, so putText omits "provider" for both.
std::string providerOf(std::string_view name) {
  auto at = name.find('@');
  return at == std::string_view::npos ? std::string() : std::string(name.substr(at + 1));
}

std::optional<searchCriterion> newSearchCriterion(const http::Request& r) {
  if (r.url.raw_query.empty()) return std::nullopt;
  searchCriterion c{firstQueryValue(r, "search").value_or(""), firstQueryValue(r, "status").value_or("")};
  // "search=&status=" counts as no criterion, so keep passes such a request's items without
  // comparing.
  if (c.Search.empty() && c.Status.empty()) return std::nullopt;
  return c;
}

// An empty Search is found at position 0 of any text, so the result is then true unless `fields`
// is empty; keep returns before that case arises.
bool searchIn(const searchCriterion& c, std::initializer_list<std::string_view> fields) {
  const std::string needle = platform::core::ToLower(c.Search);
  for (auto field : fields) {
    if (platform::core::ToLower(field).find(needle) != std::string::npos) return true;
  }
  return false;
}

// `def` is returned as given, without the check for a positive value. Unreadable text fails as 0:
// "12abc" for page gives "invalid request: page: 0", while "-3" reports -3.
Result<std::int64_t> getIntParam(const http::Request& r, std::string_view name, std::int64_t def) {
  auto raw = firstQueryValue(r, name);
  if (!raw || raw->empty()) return def;
  std::string_view text = *raw;
  std::string_view digits = text;
  // std::from_chars accepts a minus sign but no plus, so one "+" is stripped first: "+5" reads as
  // 5.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars leaves `value` untouched, so it is clamped by sign. A per_page of
  // "99999999999999999999" becomes the 64-bit maximum, and page 1 then holds the whole list.
  if (ec == std::errc::result_out_of_range) {
    value =
        digits.starts_with('-') ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  } else if (ec != std::errc() || end != digits.data() + digits.size() ||
             (text.starts_with('+') && digits.starts_with('-'))) {
    // Reached with no digits, with trailing text or with both signs; "+-5" would otherwise be
    // reported as -5 once its plus is gone.
    value = 0;
  }
  if (value > 0) return value;
  return Failf("invalid request: {}: {}", name, value);
}

// With 250 items and per_page 100, page 2 covers 100 to 199 and names 3 as next, page 3 covers 200
// to 249 and names 1, and page 4 fails because its start, 300, is not below 250.
Result<pageInfo> pagination(const http::Request& r, std::size_t count) {
  auto per_page = getIntParam(r, "per_page", 100);
  if (!per_page) return platform::core::Failure(per_page.error());
  auto page = getIntParam(r, "page", 1);
  if (!page) return platform::core::Failure(page.error());
  // Beyond the 64-bit range there is no item anyway: such a page is past the end.
  __int128 start = static_cast<__int128>(*per_page) * (*page - 1);
  // Start 0 is exempt so that page 1 of an empty list succeeds with an empty range.
  if (start != 0 && start >= static_cast<__int128>(count)) {
    return Failf("invalid request: page: {}, per_page: {}", *page, *per_page);
  }
  pageInfo p;
  p.startIndex = static_cast<std::size_t>(start);
  // The comparison is strict: with 200 items and per_page 100, page 2 ends exactly at 200 and is
  // the last, so no empty page 3 is announced.
  if (start + *per_page < static_cast<__int128>(count)) {
    p.endIndex = static_cast<std::size_t>(start + *per_page);
    p.nextPage = *page + 1;
  } else {
    p.endIndex = count;
    p.nextPage = 1;
  }
  return p;
}

// Each source lambda returns a reference, so no map is copied per request, and it runs when a
// request arrives, not at registration. runtimeConfiguration must be non-null by then.
void AppendLists(lib::mux::Router& router, std::shared_ptr<const Handler> h) {
  using H = Handler;
  // The false leaves "search" and "status" unread: entry points are listed in full, page by page.
  addFamily(
      router, h, "/api/entrypoints", "entryPointID", "entry point not found: {}",
      [](const H& x) -> const auto& { return x.staticConfig.EntryPoints; }, false);
  addFamily(
      router, h, "/api/http/routers", "routerID", "router not found: {}",
      [](const H& x) -> const auto& { return x.runtimeConfiguration->Routers; }, true);
  addFamily(
      router, h, "/api/http/services", "serviceID", "service not found: {}",
      [](const H& x) -> const auto& { return x.runtimeConfiguration->Services; }, true);
  addFamily(
      router, h, "/api/http/middlewares", "middlewareID", "middleware not found: {}",
      [](const H& x) -> const auto& { return x.runtimeConfiguration->Middlewares; }, true);
  addFamily(
      router, h, "/api/tcp/routers", "routerID", "router not found: {}",
      [](const H& x) -> const auto& { return x.runtimeConfiguration->TCPRouters; }, true);
  addFamily(
      router, h, "/api/tcp/services", "serviceID", "service not found: {}",
      [](const H& x) -> const auto& { return x.runtimeConfiguration->TCPServices; }, true);
  addFamily(
      router, h, "/api/udp/routers", "routerID", "router not found: {}",
      [](const H& x) -> const auto& { return x.runtimeConfiguration->UDPRouters; }, true);
  addFamily(
      router, h, "/api/udp/services", "serviceID", "service not found: {}",
      [](const H& x) -> const auto& { return x.runtimeConfiguration->UDPServices; }, true);
}

}  // namespace engine::api
