/*
 * Turns a client TLS record into the configuration for outgoing connections. CreateTLSConfig
 * handles an absent record and passes the rest to BuildClientTLSConfig, which loads the CA, then
 * checks and loads the client key pair. CA, certificate and key may each be a path or the PEM text
 * itself, told apart by whether such a path exists. The first problem ends the work with an error,
 * so no partly filled configuration gets out.
 */
#include "engine/pkg/types/client_tls.h"

#include "engine/pkg/log/log.h"
#include "platform/core/file_or_content.h"

namespace engine::types {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

platform::core::Result<platform::http::ClientTLSConfig> BuildClientTLSConfig(const ClientTLSFields& f,
                                                                             std::string_view cert_file_only_message) {
  platform::http::ClientTLSConfig cfg;
  // Without a CA the set stays empty: only InsecureSkipVerify lets a connection proceed.
  cfg.only_root_cas = true;
  if (!f.ca.empty()) {
    std::string pem = f.ca;
    // A path that does not exist is taken as PEM text, so a mistyped file name ends as "failed to
    // parse CA" below, not as a read error.
    if (platform::core::IsExistingPath(f.ca)) {
      auto read = platform::core::ReadFileOrContent(f.ca);
      if (!read) return Failure(Error("failed to read CA. " + read.error().What(), read.error()));
      pem = *read;
    }
    if (cfg.root_cas.AppendPEM(pem) == 0) return Failf("failed to parse CA");
  }
  // Unless verification is skipped, a client key pair is mandatory, so a CA alone is refused.
  if (!f.insecure_skip_verify && (f.cert.empty() || f.key.empty())) {
    return Failf("TLS Certificate or Key file must be set when TLS configuration is created");
  }
  if (!f.cert.empty() && !f.key.empty()) {
    bool cert_file = platform::core::IsExistingPath(f.cert);
    bool key_file = platform::core::IsExistingPath(f.key);
    // Both start as the field's own text and are replaced only when both name files; a mix of file
    // and text is refused.
    std::string cert_pem = f.cert;
    std::string key_pem = f.key;
    // Passed as an argument, not as the format, so braces in the message would not be interpreted.
    if (cert_file && !key_file) return Failf("{}", cert_file_only_message);
    if (key_file && !cert_file) return Failf("TLS key is a file, but tls cert is not");
    if (cert_file && key_file) {
      auto c = platform::core::ReadFileOrContent(f.cert);
      if (!c) return Failure(Error("failed to load TLS keypair: " + c.error().What(), c.error()));
      auto k = platform::core::ReadFileOrContent(f.key);
      if (!k) return Failure(Error("failed to load TLS keypair: " + k.error().What(), k.error()));
      cert_pem = *c;
      key_pem = *k;
    }
    auto pair = platform::http::LoadKeyPair(cert_pem, key_pem);
    if (!pair) return Failure(Error("failed to load TLS keypair: " + pair.error().What(), pair.error()));
    cfg.certificates.push_back(*pair);
  }
  cfg.insecure_skip_verify = f.insecure_skip_verify;
  return cfg;
}

platform::core::Result<std::optional<platform::http::ClientTLSConfig>> CreateTLSConfig(
    const platform::core::Context& ctx, const ClientTLS* tls) {
  if (tls == nullptr) {
    log::FromContext(ctx).Warn("clientTLS is nil");
    // Success without a configuration: callers must test the result first and the optional second.
    return std::optional<platform::http::ClientTLSConfig>();
  }
  auto cfg = BuildClientTLSConfig(
      {.ca = tls->CA, .cert = tls->Cert, .key = tls->Key, .insecure_skip_verify = tls->InsecureSkipVerify},
      "TLS cert is a file, but tls key is not");
  if (!cfg) return Failure(cfg.error());
  return std::optional<platform::http::ClientTLSConfig>(std::move(*cfg));
}

}  // namespace engine::types
