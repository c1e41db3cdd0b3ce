// Client certificate forwarding: passes the certificates a client presented in mutual TLS to
// the backend, as PEM texts (X-Forwarded-Tls-Client-Cert) and as chosen details
// (X-Forwarded-Tls-Client-Cert-Info).
//
//   auto h = passtlsclientcert::New(ctx, next, {.PEM = true}, "certs@file");
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::passtlsclientcert {

namespace dynamic = config::dynamic;

inline constexpr std::string_view xForwardedTLSClientCert = "X-Forwarded-Tls-Client-Cert";
inline constexpr std::string_view xForwardedTLSClientCertInfo = "X-Forwarded-Tls-Client-Cert-Info";

struct DistinguishedNameOptions {
  bool CommonName = false;
  bool CountryName = false;
  bool DomainComponent = false;
  bool LocalityName = false;
  bool OrganizationName = false;
  bool SerialNumber = false;
  bool StateOrProvinceName = false;
};

struct tlsClientCertificateInfo {
  bool notAfter = false;
  bool notBefore = false;
  bool sans = false;
  std::optional<DistinguishedNameOptions> subject{};
  std::optional<DistinguishedNameOptions> issuer{};
  bool serialNumber = false;
};

std::optional<tlsClientCertificateInfo> newTLSClientCertificateInfo(
    const std::optional<dynamic::TLSClientCertificateInfo>& info);

// Never fails.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next,
                                                       dynamic::PassTLSClientCert config, std::string name);

// The PEM header value: each certificate's base64 DER, query-escaped, joined by ",".
std::string getCertificates(const std::vector<platform::http::Certificate>& chain);
// The info header value before escaping.
std::string getCertInfo(const tlsClientCertificateInfo& info, const std::vector<platform::http::Certificate>& chain);
// The certificate's DNS names, e-mail addresses, IP addresses and URIs, in that order.
std::vector<std::string> getSANs(const platform::http::Certificate& cert);

}  // namespace engine::middlewares::passtlsclientcert
