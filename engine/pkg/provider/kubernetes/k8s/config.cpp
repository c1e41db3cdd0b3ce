/*
 * Works out how to reach the API server and with which credentials, and returns that as a
 * RESTConfig. ProviderConnection chooses the source: the in-cluster environment first, then the
 * kubeconfig named by KUBECONFIG, then the endpoint, token and CA file it was given. Once a source
 * is chosen, its failure is returned and the next one is not tried. Problems with files, base64
 * and YAML come back as failed results.
 */
#include "engine/pkg/provider/kubernetes/k8s/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/core/encoding.h"
#include "platform/core/strings.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An unset variable and an empty one give the same result, so callers only test for empty.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port: fd00::1 and 443 give [fd00::1]:443. A host that already has brackets is left as it
  // is.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

Result<RESTConfig> InClusterConfig(std::string_view account_dir) {
  const std::string host = EnvOr("KUBERNETES_SERVICE_HOST");
  const std::string port = EnvOr("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Failf(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  const std::string dir(account_dir);
  auto token = ReadFile(dir + "/token");
  if (!token) return Failure(token.error());
  RESTConfig cfg;
  cfg.Host = "https://" + JoinHostPort(host, port);
  // Trimmed because a trailing newline in the file would otherwise become part of the token.
  cfg.BearerToken = std::string(platform::core::TrimSpace(*token));
  // A missing authority leaves the system's roots, as the cluster's own clients do.
  if (auto ca = ReadFile(dir + "/ca.crt")) cfg.TLS.CAData = std::move(*ca);
  return cfg;
}

Result<RESTConfig> LoadKubeconfig(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    const std::string current = root["current-context"] ? root["current-context"].as<std::string>() : "";
    // Finds the first entry of a named list, such as "contexts". With no match it returns an empty
    // node, whose missing child tests as false, so the callers below can index the result at once
    // and check afterwards.
    auto find_named = [&](const char* list, const std::string& name) -> YAML::Node {
      for (const auto& item : root[list]) {
        if (item["name"] && item["name"].as<std::string>() == name) return item;
      }
      return YAML::Node();
    };
    YAML::Node context = find_named("contexts", current)["context"];
    if (!context) return Failf("kubeconfig {}: context {:?} not found", path, current);
    const std::string cluster_name = context["cluster"] ? context["cluster"].as<std::string>() : "";
    const std::string user_name = context["user"] ? context["user"].as<std::string>() : "";
    YAML::Node cluster = find_named("clusters", cluster_name)["cluster"];
    if (!cluster) return Failf("kubeconfig {}: cluster {:?} not found", path, cluster_name);
    RESTConfig cfg;
    cfg.Host = cluster["server"] ? cluster["server"].as<std::string>() : "";
    if (cfg.Host.empty()) return Failf("kubeconfig {}: cluster {:?} has no server", path, cluster_name);
    // Inline base64 data wins over a file path. With neither present the result is an empty
    // string, not an error, since certificates and keys are optional.
    auto data_or_file = [&](const YAML::Node& node, const char* data_key, const char* file_key) -> Result<std::string> {
      if (node[data_key]) {
        auto raw = platform::core::Base64Decode(node[data_key].as<std::string>());
        if (!raw) return Failf("kubeconfig {}: {}: {}", path, data_key, raw.error().What());
        return *raw;
      }
      if (node[file_key]) return ReadFile(node[file_key].as<std::string>());
      return std::string();
    };
    auto ca = data_or_file(cluster, "certificate-authority-data", "certificate-authority");
    if (!ca) return Failure(ca.error());
    cfg.TLS.CAData = std::move(*ca);
    // Verification is turned off only when the key is present and true.
    cfg.TLS.Insecure = cluster["insecure-skip-tls-verify"] && cluster["insecure-skip-tls-verify"].as<bool>();
    cfg.TLS.ServerName = cluster["tls-server-name"] ? cluster["tls-server-name"].as<std::string>() : "";
    // A context without a matching user is accepted and leaves the credentials empty.
    if (YAML::Node user = find_named("users", user_name)["user"]) {
      // An inline token takes precedence, and tokenFile is then not read.
      if (user["token"]) {
        cfg.BearerToken = user["token"].as<std::string>();
      } else if (user["tokenFile"]) {
        auto token = ReadFile(user["tokenFile"].as<std::string>());
        if (!token) return Failure(token.error());
        cfg.BearerToken = std::string(platform::core::TrimSpace(*token));
      }
      auto cert = data_or_file(user, "client-certificate-data", "client-certificate");
      if (!cert) return Failure(cert.error());
      auto key = data_or_file(user, "client-key-data", "client-key");
      if (!key) return Failure(key.error());
      cfg.TLS.CertData = std::move(*cert);
      cfg.TLS.KeyData = std::move(*key);
    }
    return cfg;
  } catch (const std::exception& e) {
    // yaml-cpp throws for an unreadable file, bad syntax or a value of the wrong type. Turning
    // that into a result here keeps the function's one way of reporting errors.
    return Failf("kubeconfig {}: {}", path, e.what());
  }
}

// The architecture is fixed when the program is built, by the compiler's target macros.
std::string DefaultUserAgent() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return "ombrix/v0.0.0 (linux/" + std::string(arch) + ") kubernetes/client";
}

}  // namespace engine::provider::kubernetes::k8s

#include "engine/pkg/log/log.h"

namespace engine::provider::kubernetes::k8s {

Result<RESTConfig> ProviderConnection(const std::string& endpoint, const std::string& token,
                                      const std::string& ca_file) {
  const std::string suffix = endpoint.empty() ? std::string() : " with endpoint " + endpoint;
  // Both variables have to be set, the same condition InClusterConfig checks. On this path the
  // token and ca_file arguments are not used, because the credentials come from the account
  // directory.
  if (!EnvOr("KUBERNETES_SERVICE_HOST").empty() && !EnvOr("KUBERNETES_SERVICE_PORT").empty()) {
    log::Infof("Creating in-cluster Provider client{}", suffix);
    auto cfg = InClusterConfig();
    if (!cfg) return Failure(Error::Wrap("failed to create in-cluster configuration", cfg.error()));
    // A given endpoint replaces only the address. The token and authority read above stay.
    if (!endpoint.empty()) cfg->Host = endpoint;
    return cfg;
  }
  if (const std::string kubeconfig = EnvOr("KUBECONFIG"); !kubeconfig.empty()) {
    log::Infof("Creating cluster-external Provider client from KUBECONFIG {}", kubeconfig);
    // The whole connection comes from the kubeconfig, so the three arguments play no part here.
    return LoadKubeconfig(kubeconfig);
  }
  log::Infof("Creating cluster-external Provider client{}", suffix);
  // With no environment to fall back on, the address has to be given. The token and the CA file
  // may be empty.
  if (endpoint.empty()) return Failf("endpoint missing for external cluster client");
  RESTConfig cfg{.Host = endpoint, .BearerToken = token};
  if (!ca_file.empty()) {
    auto ca = ReadFile(ca_file);
    if (!ca)
      return Failure(Error(fmt::format("failed to read CA file {}: {}", ca_file, ca.error().What()), ca.error()));
    cfg.TLS.CAData = std::move(*ca);
  }
  return cfg;
}

}  // namespace engine::provider::kubernetes::k8s
