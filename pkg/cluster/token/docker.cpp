// The Swarm configuration calls of the token store, through the platform's container-engine
// client.
#include <cstring>
#include <fstream>

#include "pkg/cluster/token/http_call.h"
#include "pkg/cluster/token/store.h"
#include "platform/docker/client.h"

namespace ombrix::cluster::token {
namespace {

using internal::ReadWhole;

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

// Narrows the engine client to the two calls SwarmStore needs, so that the store depends on the
// SwarmConfigsAPI interface alone.
class DockerClient final : public SwarmConfigsAPI {
 public:
  explicit DockerClient(std::shared_ptr<platform::docker::Client> engine) : engine_(std::move(engine)) {}

  Result<std::vector<SwarmConfig>> ConfigList(const Context& ctx, const std::string& name) override {
    // The name is handed to the engine as a list filter and the results are not compared again
    // here; SwarmStore::Get decides what zero, one or several entries mean.
    auto configs = engine_->ConfigList(ctx, {{"name", {name}}});
    if (!configs) return Failure(configs.error());
    std::vector<SwarmConfig> out;
    out.reserve(configs->size());
    // The fields are filled by position, so this order has to follow the declaration order of
    // SwarmConfig.
    for (auto& c : *configs) out.push_back({std::move(c.ID), std::move(c.Name), std::move(c.Data)});
    return out;
  }

  Status ConfigCreate(const Context& ctx, const std::string& name, const std::string& data) override {
    // The new identifier is dropped because the token store finds its configs by name.
    auto id = engine_->ConfigCreate(ctx, name, data);
    if (!id) return Failure(id.error());
    return platform::core::Ok();
  }

 private:
  std::shared_ptr<platform::docker::Client> engine_;
};

}  // namespace

Result<std::shared_ptr<SwarmConfigsAPI>> NewDockerClient(const SwarmStoreConfig& cfg) {
  platform::docker::ClientOptions options;
  // The configuration calls are newer than the engine client's fixed version: unversioned
  // paths let the daemon answer at its own.
  options.APIVersion = "";
  if (!cfg.CertPath.empty()) {
    auto ca = ReadWhole(cfg.CertPath + "/ca.pem");
    // Each step reads the next file only if the previous one succeeded, and otherwise passes the
    // earlier failure on. Testing key alone is therefore enough: it holds the first error, or
    // proves that ca and cert can be dereferenced too.
    auto cert = ca ? ReadWhole(cfg.CertPath + "/cert.pem") : ca;
    auto key = cert ? ReadWhole(cfg.CertPath + "/key.pem") : cert;
    if (!key) return Failure(Error::Wrap("unable to connect to the docker API", key.error()));
    platform::http::ClientTLSConfig tls;
    // The result is the number of certificates taken in. Zero means the bundle held none that were
    // usable, which is reported now and not left to a later handshake.
    if (tls.root_cas.AppendPEM(*ca) == 0) {
      return Failf("unable to connect to the docker API: failed to append certificates from PEM file: {:?}",
                   cfg.CertPath + "/ca.pem");
    }
    auto pair = platform::http::LoadKeyPair(*cert, *key);
    if (!pair) return Failure(Error::Wrap("unable to connect to the docker API", pair.error()));
    tls.certificates.push_back(std::move(*pair));
    options.TLS = std::move(tls);
  }
  std::string endpoint = cfg.Endpoint.empty() ? "unix:///var/run/docker.sock" : cfg.Endpoint;
  bool supported = endpoint.starts_with("tcp://") || endpoint.starts_with("http://") ||
                   endpoint.starts_with("https://") || (endpoint.starts_with("unix://") && endpoint.size() > 7);
  if (!supported) return Failf("unable to connect to the docker API: unsupported daemon host {:?}", endpoint);
  options.Host = std::move(endpoint);
  auto engine = platform::docker::Client::New(std::move(options));
  if (!engine) return Failure(Error::Wrap("unable to connect to the docker API", engine.error()));
  return std::shared_ptr<SwarmConfigsAPI>(std::make_shared<DockerClient>(std::move(*engine)));
}

}  // namespace ombrix::cluster::token
