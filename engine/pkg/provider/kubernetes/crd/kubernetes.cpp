/*
 * Runs the custom-resource provider: it describes the settings, prints them with the token masked,
 * starts the watch task and turns the cached resources into one dynamic configuration. Provide
 * creates the Kubernetes client, then hands the pool a task with two callbacks, one to watch and
 * one to rebuild. A rebuild passes one certificate map through the HTTP and TCP loaders, and then
 * lets the middleware and service builders add to the HTTP part before everything is moved into
 * the result.
 */
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/log/log.h"

namespace engine::provider::kubernetes::crd {

using platform::core::Context;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

// FirstRetryInterval has no entry here, so it is not part of the described settings.
OMBRIX_DESCRIBE(
    Provider, "crd.Provider",
    .Field<&Provider::Endpoint>("Endpoint",
                                {.key = "endpoint",
                                 .description = "Kubernetes server endpoint (required for external cluster client)."})
        .Field<&Provider::Token>("Token",
                                 {.key = "token",
                                  .description = "Kubernetes bearer token (not needed for in-cluster client)."})
        .Field<&Provider::CertAuthFilePath>(
            "CertAuthFilePath",
            {.key = "certAuthFilePath",
             .description = "Kubernetes certificate authority file path (not needed for in-cluster client)."})
        .Field<&Provider::DisablePassHostHeaders>("DisablePassHostHeaders",
                                                  {.key = "disablePassHostHeaders",
                                                   .description = "Kubernetes disable PassHost Headers."})
        .Field<&Provider::Namespaces>("Namespaces", {.key = "namespaces", .description = "Kubernetes namespaces."})
        .Field<&Provider::LabelSelector>("LabelSelector",
                                         {.key = "labelSelector", .description = "Kubernetes label selector to use."})
        .Field<&Provider::IngressClass>(
            "IngressClass",
            {.key = "ingressClass", .description = "Value of kubernetes.io/ingress.class annotation to watch for."})
        .Field<&Provider::ThrottleDuration>("ThrottleDuration", {.key = "throttleDuration",
                                                                 .description = "Ingress refresh throttle duration"}))

Status Provider::Init() { return Ok(); }

Result<std::string> Provider::SettingsJSON() const {
  // The start line logs these settings: the bearer token stays out of the log.
  Provider copy;
  // Fields are copied one by one onto a fresh Provider, so a new setting shows its real value in
  // the output only once it is added here.
  copy.Endpoint = Endpoint;
  // An empty token stays empty, so the log still tells whether one was configured.
  copy.Token = Token.empty() ? "" : std::string(config::dynamic::kMaskedSecret);
  copy.CertAuthFilePath = CertAuthFilePath;
  copy.DisablePassHostHeaders = DisablePassHostHeaders;
  copy.Namespaces = Namespaces;
  copy.LabelSelector = LabelSelector;
  copy.IngressClass = IngressClass;
  copy.ThrottleDuration = ThrottleDuration;
  return config::parser::MarshalJSON(copy);
}

Status Provider::Provide(server::MessageChan& out, safe::Pool& pool) {
  const Context ctx = log::With(pool.Ctx(), log::Str("providerName", std::string(kProviderName)));
  log::FromContext(ctx).Debugf("Using label selector: {:?}", LabelSelector);
  // The client is created before the task starts, so that an error here is returned to the caller
  // of Provide.
  auto client = newK8sClient(LabelSelector, Endpoint, Token, CertAuthFilePath);
  if (!client) return Failure(client.error());
  std::vector<std::string> namespaces(Namespaces.begin(), Namespaces.end());
  // The task keeps this, out and pool by pointer or reference, so all three must outlive it. The
  // client handle and the namespaces are copied, because the locals of Provide are gone by the
  // time it runs.
  pool.GoCtx([this, &out, &pool, ctx, client = *client, namespaces](const Context&) {
    k8s::WatchTaskOptions options{
        .ProviderName = std::string(kProviderName),
        .ThrottleDuration = ThrottleDuration.Std(),
        .WatchAll = [client, namespaces](const Context& stop) { return client->WatchAll(namespaces, stop); },
        .Build = [this, client](const Context& build_ctx) { return loadConfigurationFromCRD(build_ctx, *client); },
        .FirstRetryInterval = FirstRetryInterval,
    };
    k8s::RunWatchTask(pool, ctx, options, out, lastConfiguration_);
  });
  return Ok();
}

// A missing annotation counts as an empty one. With no class configured, resources without the
// annotation, with an empty one or with "drovane" match, and "other" does not. With class
// "internal", only "internal" matches.
bool matchesIngressClass(const std::map<std::string, std::string>& annotations, const std::string& ingress_class) {
  auto it = annotations.find("kubernetes.io/ingress.class");
  const std::string annotation = it == annotations.end() ? std::string() : it->second;
  return annotation == ingress_class || (ingress_class.empty() && annotation == "drovane");
}

bool Provider::Watched(const k8s::ObjectMeta& meta) const {
  return matchesIngressClass(meta.Annotations, IngressClass);
}

dynamic::Configuration Provider::loadConfigurationFromCRD(const Context& ctx, const Client& client) const {
  // Filled by the HTTP and TCP loaders and read by getTLSConfig, so both loaders must run before
  // the certificates are collected.
  TLSConfigs tls_configs;
  auto http = loadIngressRouteConfiguration(ctx, client, tls_configs);
  auto tcp = loadIngressRouteTCPConfiguration(ctx, client, tls_configs);
  auto udp = loadIngressRouteUDPConfiguration(ctx, client);
  dynamic::Configuration conf;
  // Created unconditionally, so the TLS section is present even when there are no certificates,
  // options or stores.
  conf.TLS.emplace();
  conf.TLS->Certificates = getTLSConfig(tls_configs);
  if (auto options = buildTLSOptions(ctx, client)) conf.TLS->Options = std::move(*options);
  if (auto stores = buildTLSStores(ctx, client)) conf.TLS->Stores = std::move(*stores);
  loadMiddlewares(ctx, client, http);
  configBuilder cb(client);
  for (const auto& svc : client.GetDrovaneServices()) {
    // A service that cannot be built is logged and passed over; the rest of the configuration is
    // still produced.
    if (auto st = cb.buildDrovaneService(ctx, *svc, http.Services); !st) {
      log::FromContext(ctx)
          .WithField("serviceName", svc->Metadata.Name)
          .Errorf("Error while building DrovaneService: {}", st.error().What());
    }
  }
  // The moves come last because the middleware and service builders above still write into http.
  conf.HTTP = std::move(http);
  conf.TCP = std::move(tcp);
  conf.UDP = std::move(udp);
  return conf;
}

}  // namespace engine::provider::kubernetes::crd
