/*
 * Walks the TLS section of a dynamic configuration in a fixed order: the certificates, then the
 * default certificate of each store, then the CA files of the client-auth options. It returns at
 * the first value without a PEM marker and changes nothing.
 */
#include "engine/pkg/provider/content_only.h"

namespace engine::provider {

namespace {

// Looks only for the opening marker, anywhere in the text; the PEM itself is not decoded.
bool isPEMContent(const tls::FileOrContent& value) { return value.String().find("-----BEGIN ") != std::string::npos; }

platform::core::Status checkCertificate(const tls::Certificate& cert, std::string_view where) {
  if (!isPEMContent(cert.CertFile))
    return platform::core::Failf("{}: certFile must be PEM content, not a file name", where);
  if (!isPEMContent(cert.KeyFile))
    return platform::core::Failf("{}: keyFile must be PEM content, not a file name", where);
  return platform::core::Ok();
}

}  // namespace

platform::core::Status CheckContentOnly(const config::dynamic::Configuration& conf) {
  if (!conf.TLS) return platform::core::Ok();
  const auto& certificates = conf.TLS->Certificates;
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    // An empty entry is skipped but still counts, so the index in the message is the position in
    // the list.
    if (!certificates[i]) continue;
    if (auto st = checkCertificate(certificates[i]->Certificate, fmt::format("tls certificate {}", i)); !st) return st;
  }
  for (const auto& [name, store] : conf.TLS->Stores) {
    if (!store.DefaultCertificate) continue;
    if (auto st = checkCertificate(*store.DefaultCertificate, fmt::format("tls store {:?}", name)); !st) return st;
  }
  for (const auto& [name, options] : conf.TLS->Options) {
    for (const auto& ca : options.ClientAuth.CAFiles) {
      if (!isPEMContent(ca)) {
        return platform::core::Failf("tls options {:?}: caFiles must be PEM content, not a file name", name);
      }
    }
  }
  return platform::core::Ok();
}

}  // namespace engine::provider
