/*
 * Builds a client TLS configuration from settings in which the CA, certificate and key may each be
 * a file path or the PEM text itself. Values are resolved first and parsed afterwards, and the
 * first problem ends the work with an error.
 */
#include "engine/pkg/middlewares/pending/pending.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace engine::middlewares::pending {
namespace {

bool IsFile(const std::string& path) {
  // The error code overload does not throw, so PEM text that makes no valid path simply counts as
  // not a file.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

platform::core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::core::Failf("open {}: unable to read", path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

platform::core::Result<platform::http::ClientTLSConfig> CreateTLSConfig(const config::dynamic::ClientTLS& c) {
  platform::http::ClientTLSConfig out;
  if (!c.CA.empty()) {
    std::string pem = c.CA;
    if (IsFile(c.CA)) {
      auto data = ReadFile(c.CA);
      if (!data) return platform::core::Failure(platform::core::Wrapf(data.error(), "failed to read CA. {}", data.error().What()));
      pem = std::move(*data);
    }
    // Zero means that no certificate was added from the text.
    if (out.root_cas.AppendPEM(pem) == 0) return platform::core::Failf("failed to parse CA");
  }
  // A client pair is required unless verification is switched off.
  if (!c.InsecureSkipVerify && (c.Cert.empty() || c.Key.empty())) {
    return platform::core::Failf("TLS Certificate or Key file must be set when TLS configuration is created");
  }
  if (!c.Cert.empty() && !c.Key.empty()) {
    // Both halves must come in the same form, two paths or two texts; a mix is refused before
    // anything is read.
    bool cert_file = IsFile(c.Cert);
    bool key_file = IsFile(c.Key);
    if (cert_file && !key_file) return platform::core::Failf("tls cert is a file, but tls key is not");
    if (!cert_file && key_file) return platform::core::Failf("TLS key is a file, but tls cert is not");
    std::string cert = c.Cert, key = c.Key;
    if (cert_file) {
      auto a = ReadFile(c.Cert);
      auto b = ReadFile(c.Key);
      if (!a) return platform::core::Failure(platform::core::Wrapf(a.error(), "failed to load TLS keypair: {}", a.error().What()));
      if (!b) return platform::core::Failure(platform::core::Wrapf(b.error(), "failed to load TLS keypair: {}", b.error().What()));
      cert = std::move(*a);
      key = std::move(*b);
    }
    auto pair = platform::http::LoadKeyPair(cert, key);
    if (!pair) return platform::core::Failure(platform::core::Wrapf(pair.error(), "failed to load TLS keypair: {}", pair.error().What()));
    out.certificates.push_back(std::move(*pair));
  }
  out.insecure_skip_verify = c.InsecureSkipVerify;
  return out;
}

}  // namespace engine::middlewares::pending
