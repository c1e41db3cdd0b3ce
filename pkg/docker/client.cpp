/*
 * Builds the Docker client from the static configuration, starting from the local socket and
 * letting the Docker provider section override the endpoint and add TLS.
 */
#include "pkg/docker/client.h"

#include "engine/pkg/types/client_tls.h"
#include "engine/pkg/version/version.h"

namespace ombrix::docker {

platform::core::Result<std::shared_ptr<platform::docker::Client>> NewClientFromStaticConfig(
    const config::static_::Config& cfg) {
  platform::docker::ClientOptions options;
  options.Host = "unix:///var/run/docker.sock";
  options.UserAgent = "Drovane " + std::string(::engine::version::Version);
  const auto& providers = cfg.Configuration.Providers;
  if (providers && providers->Docker) {
    // A provider section with an empty endpoint keeps the local socket.
    if (!providers->Docker->Endpoint.empty()) options.Host = providers->Docker->Endpoint;
    if (const auto& tls = providers->Docker->TLS) {
      auto built = ::engine::types::BuildClientTLSConfig(
          {.ca = tls->CA, .cert = tls->Cert, .key = tls->Key, .insecure_skip_verify = tls->InsecureSkipVerify},
          "TLS key file is missing");
      // Bad TLS settings end the call here, so no client is made that would connect without them.
      if (!built) return platform::core::Failure(built.error());
      options.TLS = *built;
    }
  }
  return platform::docker::Client::New(std::move(options));
}

}  // namespace ombrix::docker
