/*
 * Turns the process environment or the given flags into one connection configuration, and that
 * into the mesh's four clients. NewClient gets the configuration from buildConfig, adds the rate
 * limiter, and only then builds the REST clients, so that they all carry it. The clientset methods
 * then pair a REST client with a resource, a namespace and the decoder for that kind. Failures
 * come back as results, and the first one ends the construction, so a caller never receives a
 * partly built client.
 */
#include "mesh/pkg/k8s/client.h"

#include <cstdlib>

#include "platform/json/json.h"

namespace mesh::k8s {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

namespace {

// A variable that is set but empty counts as not set.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The platform's configuration from a master URL and a kubeconfig file: the file's current
// context, with its server replaced by the URL when one is given.
Result<kube::RESTConfig> ConfigFromFlags(const std::string& master_url, const std::string& kubeconfig) {
  kube::RESTConfig cfg;
  // Without a file, the configuration keeps its defaults and only Host is filled in below.
  if (!kubeconfig.empty()) {
    auto loaded = kube::LoadKubeconfig(kubeconfig);
    if (!loaded) return Failure(loaded.error());
    cfg = std::move(*loaded);
  }
  // This must follow the load, which replaces the whole configuration and would overwrite a Host
  // set earlier.
  if (!master_url.empty()) cfg.Host = master_url;
  return cfg;
}

}  // namespace

kube::ResourceClient KubernetesClientset::Services(const std::string& ns) const {
  return kube::ResourceClient(rest_, kServices, ns, DecoderFor<Service>());
}
kube::ResourceClient KubernetesClientset::Endpoints(const std::string& ns) const {
  // The type is qualified because inside this class plain Endpoints names the method.
  return kube::ResourceClient(rest_, kEndpoints, ns, DecoderFor<k8s::Endpoints>());
}
kube::ResourceClient KubernetesClientset::Pods(const std::string& ns) const {
  return kube::ResourceClient(rest_, kPods, ns, DecoderFor<Pod>());
}

Result<KubernetesClientset::Version> KubernetesClientset::ServerVersion(const platform::core::Context& ctx) const {
  auto body = rest_->Do({.Path = "/version"}, ctx);
  if (!body) return Failure(body.error());
  boost::system::error_code ec;
  // The error_code overload reports a malformed body through ec instead of throwing.
  auto v = json::parse(*body, ec);
  // Valid JSON that is not an object, such as a bare string or a list, is refused here, before
  // get_object relies on it.
  if (ec || !v.is_object()) return Failf("cannot decode the server version: {:?}", *body);
  const auto& o = v.get_object();
  // The parts stay as text, since a minor version may be something like "17+"; making numbers of
  // them is left to the caller.
  return Version{kube::JSONString(o, "major"), kube::JSONString(o, "minor"), kube::JSONString(o, "gitVersion")};
}

kube::ResourceClient AccessClientset::TrafficTargets(const std::string& ns) const {
  return kube::ResourceClient(rest_, kTrafficTargets, ns, DecoderFor<TrafficTarget>());
}
kube::ResourceClient SpecsClientset::HTTPRouteGroups(const std::string& ns) const {
  return kube::ResourceClient(rest_, kHTTPRouteGroups, ns, DecoderFor<HTTPRouteGroup>());
}
kube::ResourceClient SpecsClientset::TCPRoutes(const std::string& ns) const {
  return kube::ResourceClient(rest_, kTCPRoutes, ns, DecoderFor<TCPRoute>());
}
kube::ResourceClient SplitClientset::TrafficSplits(const std::string& ns) const {
  return kube::ResourceClient(rest_, kTrafficSplits, ns, DecoderFor<TrafficSplit>());
}

Result<kube::RESTConfig> buildConfig(const engine::log::Logger& logger, const std::string& master_url,
                                     const std::string& kubeconfig, std::string_view account_dir) {
  // Tested first, so in a pod the master URL and kubeconfig are ignored even when given. If only
  // one of the two variables is set, the flags decide.
  if (EnvSet("KUBERNETES_SERVICE_HOST") && EnvSet("KUBERNETES_SERVICE_PORT")) {
    logger.Info("Creating in-cluster client");
    return kube::InClusterConfig(account_dir);
  }
  // Either one is enough; with both, the URL overrides the server named in the file.
  if (!master_url.empty() || !kubeconfig.empty()) {
    logger.Info("Creating cluster-external client from provided masterURL or kubeconfig");
    return ConfigFromFlags(master_url, kubeconfig);
  }
  return Failf("could not create client: missing masterURL or kubeConfig");
}

Result<std::shared_ptr<Client>> NewClient(const engine::log::Logger& logger, const std::string& master_url,
                                          const std::string& kubeconfig, std::string_view account_dir) {
  // This one configuration is captured by reference in the lambda below, so the limiter added to
  // it next reaches each client built there.
  auto cfg = buildConfig(logger, master_url, kubeconfig, account_dir);
  if (!cfg) return Failure(cfg.error());
  // One token bucket for all four clients, as they share the connection.
  if (auto st = kube::ApplyRateLimiter(*cfg); !st) return Failure(st.error());

  // Each client is built from the same configuration; a failure names the client.
  auto build = [&](std::string_view debug_line, std::string_view what) -> Result<std::shared_ptr<kube::RESTClient>> {
    logger.Debug(debug_line);
    auto rest = kube::RESTClient::New(*cfg);
    // The prefix tells which of the four failed, as the configuration is the same for all of them.
    if (!rest) return Failf("unable to create {}: {}", what, rest.error().What());
    return *rest;
  };
  // Built in a fixed order, core first, so when several would fail the error names the earliest.
  auto core = build("Building Kubernetes Client...", "kubernetes client");
  if (!core) return Failure(core.error());
  auto access = build("Building SMI Access Client...", "SMI Access Client");
  if (!access) return Failure(access.error());
  auto specs = build("Building SMI Specs Client...", "SMI Specs Client");
  if (!specs) return Failure(specs.error());
  auto split = build("Building SMI Split Client...", "SMI Split Client");
  if (!split) return Failure(split.error());
  // Reached only with all four built, so none of the wrapper's accessors returns null.
  return std::make_shared<ClientWrapper>(
      std::make_shared<KubernetesClientset>(*core), std::make_shared<AccessClientset>(*access),
      std::make_shared<SpecsClientset>(*specs), std::make_shared<SplitClientset>(*split));
}

}  // namespace mesh::k8s
