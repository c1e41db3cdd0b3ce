/*
 * Builds one TCP router per entry point, joining its HTTP handler, its HTTPS handler and its TCP
 * routes. buildEntryPointHandler first collects the TLS options that the HTTP routers ask for on
 * each host, then adds a TLS route per host, sets the HTTPS handler and adds the TCP routers last.
 * The table of hosts and options names made on the way also feeds the guard before the HTTPS
 * handler, which answers 421 when a request's host needs other options than its connection was set
 * up with. An error is recorded on its router's runtime entry and the others are still built.
 */
#include "engine/pkg/server/router/tcp/router.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/pkg/log/log.h"
#include "engine/pkg/rules/rules.h"
#include "engine/pkg/server/provider/provider.h"
#include "platform/core/hostport.h"
#include "platform/core/strings.h"

namespace engine::server::router::tcp {

namespace http = platform::http;
namespace etcp = ::engine::tcp;
namespace etls = ::engine::tls;
namespace runtime = config::runtime;
using platform::core::Context;

namespace {

constexpr int kStatusMisdirectedRequest = 421;

// The TLS options are chosen by the server name of the handshake, yet a client may then send
// requests for another host over the same connection. The guard compares the names of the options
// and not the hosts, so a second host with the same options passes. With a.com on "strict@file"
// and b.com not in the table, a request for b.com over a connection to a.com compares
// "strict@file" with the default name and is refused.
class misdirectedRequestGuard final : public http::Handler {
 public:
  misdirectedRequestGuard(http::HandlerPtr next, std::shared_ptr<const HostOptionNames> names)
      : next_(std::move(next)), names_(std::move(names)) {}

  // A request that passes goes on to the next handler without a frame of this one.
  http::Handler* Dispatch(http::ResponseWriter& /*w*/, http::Request& r, http::DispatchScope& /*scope*/) override {
    // Returning this leads to ServeHTTP, which writes the 421. Both go by Misdirected, so they
    // agree on the request.
    return Misdirected(r) ? this : next_.get();
  }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Tested again because a caller may await ServeHTTP directly without going through Dispatch.
    if (!Misdirected(r)) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    // Owns the text that trimmed_host points into, so it must live until the log call is done.
    const std::string host = HostWithoutPort(r);
    const std::string_view trimmed_host = platform::core::TrimSpace(host);
    // r.tls needs no test of its own here, since Misdirected returns true only when it is set.
    log::WithoutContext()
        .WithField("host", std::string(trimmed_host))
        .WithField("req.Host", r.host)
        .WithField("req.TLS.ServerName", r.tls->server_name)
        .Debugf("TLS options difference: SNI={}, Header:{}",
                findTLSOptionName(*names_, platform::core::TrimSpace(r.tls->server_name)),
                findTLSOptionName(*names_, trimmed_host));
    co_await http::Error(w, "Misdirected Request", kStatusMisdirectedRequest);
  }

 private:
  static std::string HostWithoutPort(const http::Request& r) {
    // A host without a port makes the split fail, and the host is then used as it stands.
    if (auto split = platform::core::SplitHostPort(r.host); split) return std::move(split->first);
    return r.host;
  }

  // True when the request came over TLS for a host whose TLS options differ from those of
  // the handshake's server name.
  bool Misdirected(const http::Request& r) const {
    if (!r.tls) return false;
    std::string_view host = r.host;
    // Declared outside the block below because host may become a view of it and is read after that
    // block ends.
    std::string without_port;
    // A host without a colon has no port; asking SplitHostPort would build its error text, on
    // every request over TLS.
    if (host.find(':') != std::string_view::npos) {
      if (auto split = platform::core::SplitHostPort(host); split) {
        without_port = std::move(split->first);
        host = without_port;
      }
    }
    const std::string_view trimmed_host = platform::core::TrimSpace(host);
    const std::string_view server_name = platform::core::TrimSpace(r.tls->server_name);
    // A request for the host of its own handshake, whatever the case of its letters, passes
    // without the two lookups.
    if (http::EqualFold(trimmed_host, server_name)) return false;
    return findTLSOptionName(*names_, server_name) != findTLSOptionName(*names_, trimmed_host);
  }

  http::HandlerPtr next_;
  std::shared_ptr<const HostOptionNames> names_;
};

// What one router asks for on a host, kept until all HTTP routers are read, because only then can
// differing options on the same host be seen.
struct nameAndConfig {
  std::string routerName;
  etcp::TLSConfig TLSConfig;
  std::string qualifiedOptions;  // the options' name with the router's provider
};

}  // namespace

// Tries the host as given and then in lower case: with "a.com" in the table, "A.com" misses first
// and is found second. A host that is not listed has the default options. The result may point
// into the table, so it must not be used after the table is changed or gone.
std::string_view findTLSOptionName(const HostOptionNames& names, std::string_view host) {
  if (auto it = names.find(host); it != names.end()) return it->second;
  // The lower-case form is another key only when the host has an upper-case letter.
  if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    if (auto it = names.find(platform::core::ToLower(host)); it != names.end()) return it->second;
  }
  return etls::kDefaultTLSConfigName;
}

http::HandlerPtr NewMisdirectedRequestGuard(http::HandlerPtr next, std::shared_ptr<const HostOptionNames> names) {
  // With every host's routers on the default options, findTLSOptionName finds those for any
  // host and any server name: no request can be misdirected, and none needs to pass the guard.
  if (names && std::all_of(names->begin(), names->end(),
                           [](const auto& entry) { return entry.second == etls::kDefaultTLSConfigName; })) {
    // An empty table ends here as well, since all_of is true for no entries. One host on other
    // options is enough to need the guard.
    return next;
  }
  return std::make_shared<misdirectedRequestGuard>(std::move(next), std::move(names));
}

// Takes over both handler maps but keeps the other arguments as plain pointers, which must live
// until BuildHandlers is done. Only conf is tested for null before use.
Manager::Manager(service::tcp::Manager* service_manager, std::map<std::string, http::HandlerPtr> http_handlers,
                 std::map<std::string, http::HandlerPtr> https_handlers, etls::Manager* tls_manager,
                 runtime::Configuration* conf)
    : serviceManager_(service_manager),
      httpHandlers_(std::move(http_handlers)),
      httpsHandlers_(std::move(https_handlers)),
      tlsManager_(tls_manager),
      conf_(conf) {}

std::map<std::string, std::shared_ptr<etcp::Router>> Manager::BuildHandlers(
    const Context& root_ctx, const std::vector<std::string>& entry_points) {
  std::map<std::string, std::map<std::string, std::shared_ptr<runtime::TCPRouterInfo>>> tcp_by_entry_point;
  std::map<std::string, std::map<std::string, std::shared_ptr<runtime::RouterInfo>>> http_by_entry_point;
  if (conf_) {
    tcp_by_entry_point = conf_->GetTCPRoutersByEntryPoints(root_ctx, entry_points);
    // Only routers with TLS can add hosts to the TLS routes. Their rules and options are read
    // here; their handlers come in through httpsHandlers_.
    http_by_entry_point = conf_->GetRoutersByEntryPoints(root_ctx, entry_points, /*tls=*/true);
  }
  // A missing key gives an empty map or a null handler, so an entry point without routers goes
  // through the same build as the others.
  auto entry = [](const auto& m, const std::string& key) {
    auto it = m.find(key);
    return it != m.end() ? it->second : typename std::decay_t<decltype(m)>::mapped_type{};
  };

  std::map<std::string, std::shared_ptr<etcp::Router>> routers;
  for (const auto& name : entry_points) {
    Context ctx = log::With(root_ctx, log::Str("entryPointName", name));
    routers[name] = buildEntryPointHandler(ctx, entry(tcp_by_entry_point, name), entry(http_by_entry_point, name),
                                           entry(httpHandlers_, name), entry(httpsHandlers_, name));
  }
  return routers;
}

std::shared_ptr<etcp::Router> Manager::buildEntryPointHandler(
    const Context& ctx, const std::map<std::string, std::shared_ptr<runtime::TCPRouterInfo>>& tcp_routers,
    const std::map<std::string, std::shared_ptr<runtime::RouterInfo>>& http_routers, http::HandlerPtr http_handler,
    http::HandlerPtr https_handler) {
  auto logger = log::FromContext(ctx);
  auto router = std::make_shared<etcp::Router>();
  router->HTTPHandler(std::move(http_handler));

  // Fetched once and used in three places: the "*" route, hosts whose routers disagree on their
  // options, and the HTTPS handler.
  etls::ConfigResult default_tls = tlsManager_->Get(etls::kDefaultTLSStoreName, etls::kDefaultTLSConfigName);
  if (default_tls.err) {
    logger.Errorf("Error during the build of the default TLS configuration: {}", default_tls.err->What());
  }
  // An entry point with TCP routers alone gets no "*" route for HTTPS.
  if (!http_routers.empty()) router->AddRouteHTTPTLS("*", default_tls.config);

  // host -> options name as the router gives it -> router and configuration.
  std::map<std::string, std::map<std::string, nameAndConfig>> tls_options_for_host;
  // Must be complete before NewMisdirectedRequestGuard gets it, because the entries are examined
  // there once to decide whether a guard is needed. The guard then shares it for as long as it
  // serves.
  auto option_names = std::make_shared<HostOptionNames>();

  for (const auto& [router_name, info] : http_routers) {
    if (!info || !info->TLS) continue;
    const std::string& options = info->TLS->Options;
    // findTLSOptionName takes a host missing from the table to be on the default options, so these
    // routers need no entry. They do not count as a conflict further down either.
    if (options.empty() || options == etls::kDefaultTLSConfigName) continue;

    Context router_ctx = log::With(provider::AddInContext(ctx, router_name), log::Str("routerName", router_name));
    auto router_logger = log::FromContext(router_ctx);
    auto domains = rules::ParseDomains(info->Rule);
    if (!domains) {
      auto err = platform::core::NewError("invalid rule {}, error: {}", info->Rule, domains.error().What());
      info->AddError(err, /*critical=*/true);
      router_logger.Debug(err.What());
      continue;
    }
    // Without domains the loop below does nothing, so the router's options enter neither the
    // routes nor the table.
    if (domains->empty()) {
      router_logger.Warnf(
          "No domain found in rule {}, the TLS options applied for this router will depend on the hostSNI of each "
          "request",
          info->Rule);
    }
    for (const auto& host : *domains) {
      const std::string qualified = provider::GetQualifiedName(router_ctx, options);
      etls::ConfigResult tls = tlsManager_->Get(etls::kDefaultTLSStoreName, qualified);
      // The host is left out for this router, so unless another router lists it, the guard takes
      // it to be on the default options.
      if (tls.err) {
        info->AddError(*tls.err, /*critical=*/true);
        router_logger.Debug(tls.err->What());
        continue;
      }
      // The inner key is the options name as written: "strict" and "strict@file" on one host are
      // two entries and count as different. Routers that write the same name share an entry, which
      // keeps the last of them in name order.
      tls_options_for_host[host][options] = nameAndConfig{router_name, tls.config, qualified};
    }
  }

  for (const auto& [host, by_options] : tls_options_for_host) {
    // A single options name means that the routers listed for this host agree, so its
    // configuration can be used for the route.
    if (by_options.size() == 1) {
      const auto& [options, entry] = *by_options.begin();
      logger.Debugf("Adding route for {} with TLS options {}", host, options);
      router->AddRouteHTTPTLS(host, entry.TLSConfig);
      (*option_names)[host] = entry.qualifiedOptions;
      continue;
    }
    (*option_names)[host] = std::string(etls::kDefaultTLSConfigName);
    std::vector<std::string> names;
    for (const auto& [options, entry] : by_options) {
      names.push_back(entry.routerName);
      // Recorded as not critical because the host still gets a route, only with the default
      // options.
      if (auto it = http_routers.find(entry.routerName); it != http_routers.end() && it->second) {
        it->second->AddError(
            fmt::format("found different TLS options for routers on the same host {}, so using the default TLS "
                        "options instead",
                        host),
            /*critical=*/false);
      }
    }
    logger.Warnf(
        "Found different TLS options for routers on the same host {}, so using the default TLS options instead for "
        "these routers: {}",
        host, fmt::format("{}", names));
    // Matches the default name stored in option_names above. If the two differed, the guard would
    // judge requests by options the connection was not set up with.
    router->AddRouteHTTPTLS(host, default_tls.config);
  }
  router->HTTPSHandler(NewMisdirectedRequestGuard(std::move(https_handler), option_names), default_tls.config);

  for (const auto& [router_name, info] : tcp_routers) {
    if (!info) continue;
    Context router_ctx = log::With(provider::AddInContext(ctx, router_name), log::Str("routerName", router_name));
    auto router_logger = log::FromContext(router_ctx);
    // Each failure it records is critical; the flag chooses only the level of the log line. The
    // captures are references to this pass's variables, so it must not be kept beyond it.
    auto fail = [&](const platform::core::Error& err, bool debug) {
      info->AddError(err, /*critical=*/true);
      if (debug) {
        router_logger.Debug(err.What());
      } else {
        router_logger.Error(err.What());
      }
    };
    if (info->Service.empty()) {
      fail(platform::core::Error("the service is missing on the router"), false);
      continue;
    }
    if (info->Rule.empty()) {
      fail(platform::core::Error("router has no rule"), false);
      continue;
    }
    // The service is built before the rule is parsed, so its errors are recorded either way.
    auto handler = serviceManager_->BuildTCP(router_ctx, info->Service);
    if (!handler) {
      fail(handler.error(), false);
      continue;
    }
    auto domains = rules::ParseHostSNI(info->Rule);
    if (!domains) {
      fail(platform::core::NewError("unknown rule {}", info->Rule), false);
      continue;
    }
    // One handler serves all hosts of the rule. A host whose TLS options cannot be found is
    // skipped and the next one is still tried.
    for (const auto& host : *domains) {
      router_logger.Debugf("Adding route {} on TCP", host);
      if (info->TLS) {
        // With passthrough the route is added without a TLS configuration, and the router's
        // options are not looked up.
        if (info->TLS->Passthrough) {
          router->AddRoute(host, *handler);
          continue;
        }
        std::string options =
            info->TLS->Options.empty() ? std::string(etls::kDefaultTLSConfigName) : info->TLS->Options;
        // The default name stays bare, as it is elsewhere in this build. Another name takes the
        // router's provider: "strict" on the router "db@file" becomes "strict@file".
        if (options != etls::kDefaultTLSConfigName) options = provider::GetQualifiedName(router_ctx, options);
        etls::ConfigResult tls = tlsManager_->Get(etls::kDefaultTLSStoreName, options);
        if (tls.err) {
          fail(*tls.err, true);
          continue;
        }
        router->AddRouteTLS(host, *handler, tls.config);
      } else if (host == "*") {
        // Without TLS there is no server name to choose a route by, so "*" is the one host that
        // can be honoured, and any other is skipped with a warning.
        router->AddCatchAllNoTLS(*handler);
      } else {
        router_logger.Warn("TCP Router ignored, cannot specify a Host rule without TLS");
      }
    }
  }
  return router;
}

}  // namespace engine::server::router::tcp
