#include "pkg/drovane/router_factory.h"

#include <set>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/middlewares/accesslog/access_log.h"
#include "engine/pkg/provider/acme/provider.h"
#include "engine/pkg/provider/rest/rest.h"
#include "engine/pkg/server/middleware/chainbuilder.h"
#include "pkg/auth/ldap/ldap.h"
#include "pkg/drovane/metrics.h"
#include "pkg/drovane/middleware/builder.h"
#include "pkg/drovane/middleware/jwtauth/keyset.h"

namespace ombrix::drovane {

namespace engine_rf = ::engine::server::routerfactory;

namespace {

namespace rest = ::engine::provider::rest;

// A configuration accepted by this proxy's REST route, handed to the controller that runs the
// providers; the controller's refusal, or the failure to reach one, becomes the answer.
asio::awaitable<platform::core::Status> forwardREST(distributed::api::RESTForwarder* forwarder,
                                                    std::string configuration) {
  auto answer = co_await forwarder->ForwardRESTConfiguration(std::move(configuration));
  if (!answer) {
    co_return platform::core::Failure(
        platform::core::Error(fmt::format("{}: {}", rest::kNotRunningText, answer.error().What()))
            .WithCode(rest::kNotRunningStatus));
  }
  if (answer->status() != 200) {
    co_return platform::core::Failure(platform::core::Error(answer->error())
                                          .WithCode(answer->status() > 0 ? answer->status() : rest::kNotRunningStatus));
  }
  co_return platform::core::Ok();
}

// "rest@internal" over this proxy's copy of the REST section, forwarding to the controller.
::engine::server::service::InternalServiceHooks restHooks(const config::static_::Config& config,
                                                          distributed::api::RESTForwarder* forwarder) {
  ::engine::server::service::InternalServiceHooks hooks;
  const auto& providers = config.Configuration.Providers;
  if (!forwarder || !providers || !providers->Rest) return hooks;
  hooks.CreateRESTRouter = [settings = *providers->Rest, forwarder] {
    auto provider = std::make_shared<rest::Provider>(settings);
    provider->SetForwarder(
        [forwarder](std::string configuration) { return forwardREST(forwarder, std::move(configuration)); });
    return provider->CreateRouter();
  };
  return hooks;
}

}  // namespace

// What the plugin middlewares of one static configuration share: its authentication sources
// with the LDAP clients and key sets built from them.
struct pluginSources {
  auth::Sources sources;
  middleware::LDAPClients ldapClients;
  middleware::KeySets keySets;
};

struct RouterFactory::generation {
  config::static_::Config config;
  std::shared_ptr<pluginSources> plugins;
  std::vector<std::string> tcp, udp;
  std::unique_ptr<engine_rf::RouterFactory> routers;
  // Answer challenges only: never initialised nor provided.
  std::vector<std::shared_ptr<::engine::provider::acme::Provider>> resolvers;
};

RouterFactory::RouterFactory(const info::Getter* info, ::engine::log::Logger logger,
                             service::ClusterAPIBuilder clusterAPI,
                             std::shared_ptr<::engine::provider::acme::ChallengeStore> challenges,
                             DistributedFeatures features)
    : pool_(std::make_unique<::engine::safe::Pool>(platform::core::Context())),
      info_(info),
      logger_(std::move(logger)),
      clusterAPI_(std::move(clusterAPI)),
      features_(features),
      tlsManager_(std::make_shared<::engine::tls::Manager>()),
      challenges_(std::move(challenges)) {}

RouterFactory::~RouterFactory() {
  {
    std::unique_lock lock(mu_);
    current_.reset();
  }
  pool_->Stop();
}

void RouterFactory::ApplyStatic(const config::static_::Config& config) {
  auto next = std::make_shared<generation>();
  next->config = config;
  const auto& engine_config = next->config.Configuration;
  for (const auto& [name, ep] : engine_config.EntryPoints) {
    auto protocol = ep.GetProtocol();
    if (!protocol) {
      logger_.WithError(protocol.error()).Errorf("Invalid protocol, ignoring entrypoint {:?}", name);
      continue;
    }
    (*protocol == "udp" ? next->udp : next->tcp).push_back(name);
  }
  auto registry = BuildMetricsRegistry(engine_config.Metrics, logger_);

  // The handler is shared by the entry-point chains built from this configuration: its file
  // is closed when the last of them is gone, so a reload leaks no descriptor and requests in
  // flight on the old chains still get their entries.
  std::shared_ptr<::engine::middlewares::accesslog::Handler> access_log;
  if (engine_config.AccessLog) {
    logger_.Debugf("Creating the accesslog middleware with conf: {}",
                   ::engine::config::parser::MarshalJSON(*engine_config.AccessLog));
    auto made = ::engine::middlewares::accesslog::NewHandler(*engine_config.AccessLog);
    if (!made) {
      logger_.WithError(made.error()).Warn("Unable to create access logger");
    } else {
      access_log = *made;
    }
  }
  auto services = std::make_shared<service::ManagerFactory>(next->config, *pool_, registry, info_, clusterAPI_,
                                                            restHooks(next->config, features_.rest));
  auto chains = std::make_shared<::engine::server::middleware::ChainBuilder>(engine_config, registry, access_log);
  // Routers are built for the entry points of a known protocol only.
  ::engine::config::static_::Configuration routed = engine_config;
  std::vector<std::string> unknown;
  for (const auto& [name, ep] : engine_config.EntryPoints) {
    if (!ep.GetProtocol()) unknown.push_back(name);
  }
  for (const auto& name : unknown) routed.EntryPoints.erase(name);
  next->routers = std::make_unique<engine_rf::RouterFactory>(routed, services, tlsManager_, chains);
  if (challenges_) installChallengeAnswers(*next);

  // LDAP clients and key sets that cannot be made are logged; the middlewares that name their
  // sources then fail (LDAP) or verify without keys (JWT), the others still work.
  next->plugins = std::make_shared<pluginSources>();
  next->plugins->sources = next->config.AuthSources;
  auto ldap = auth::ldap::CreateClients(next->plugins->sources);
  if (ldap.error) logger_.WithError(*ldap.error).Error("unable to create LDAP clients");
  next->plugins->ldapClients = std::move(ldap.clients);
  auto keys = middleware::jwtauth::NewKeySets(next->plugins->sources);
  if (keys.error) logger_.WithError(*keys.error).Error("unable to create JWT key sets");
  next->plugins->keySets = std::move(keys.sets);
  next->routers->SetMiddlewareBuilder(
      [plugins = next->plugins, features = features_](
          ::engine::config::runtime::InfoMap<::engine::config::runtime::MiddlewareInfo>& configs,
          ::engine::middlewares::chain::chainBuilder* engine_builder)
          -> std::unique_ptr<::engine::middlewares::chain::chainBuilder> {
        return std::make_unique<middleware::Builder>(configs, plugins->ldapClients, plugins->keySets, plugins->sources,
                                                     features.stateEstimator, features.rateLimit, engine_builder);
      });

  std::unique_lock lock(mu_);
  current_ = std::move(next);
}

void RouterFactory::installChallengeAnswers(generation& gen) {
  namespace resolver = ::engine::provider::acme;
  std::shared_ptr<resolver::Provider> alpn;
  std::set<std::string> answered;
  for (const auto& [name, settings] : gen.config.Configuration.CertificatesResolvers) {
    if (!settings.ACME) continue;
    auto p = std::make_shared<resolver::Provider>(*settings.ACME, name, nullptr, challenges_);
    p->SetTLSManager(tlsManager_);
    // The last resolver with the TLS challenge answers the handshakes, as on the controller.
    if (settings.ACME->TLSChallenge) alpn = p;
    // The first resolver that names an entry point answers its HTTP-01 requests.
    if (const auto& http = settings.ACME->HTTPChallenge;
        http && !http->EntryPoint.empty() && answered.insert(http->EntryPoint).second) {
      gen.routers->AddPlainHTTPWrapper(
          http->EntryPoint, [p](platform::http::HandlerPtr next) { return p->CreateHandler(std::move(next)); });
    }
    gen.resolvers.push_back(std::move(p));
  }
  if (alpn) {
    // The generation holds the resolvers; the manager only reaches them.
    tlsManager_->SetTLSAlpnGetter(resolver::TLSALPNGetter(alpn));
  } else {
    tlsManager_->SetTLSAlpnGetter(nullptr);
  }
}

std::pair<TCPRouters, UDPHandlers> RouterFactory::CreateRouters(const config::dynamic::Configuration& config) {
  std::shared_ptr<generation> gen;
  {
    std::shared_lock lock(mu_);
    gen = current_;
  }
  if (!gen) return {};
  if (config.TLS) {
    auto certificates = config.TLS->Certificates;
    tlsManager_->UpdateConfigs(platform::core::Context(), config.TLS->Stores, config.TLS->Options, certificates);
  }
  auto routers = gen->routers->CreateRouters(config);
  return {std::move(routers.TCP), std::move(routers.UDP)};
}

std::vector<std::string> RouterFactory::EntryPointsTCP() const {
  std::shared_lock lock(mu_);
  return current_ ? current_->tcp : std::vector<std::string>{};
}

std::vector<std::string> RouterFactory::EntryPointsUDP() const {
  std::shared_lock lock(mu_);
  return current_ ? current_->udp : std::vector<std::string>{};
}

}  // namespace ombrix::drovane
