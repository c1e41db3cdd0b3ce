#include "engine/pkg/config/dynamic/secrets.h"

namespace engine::config::dynamic {

namespace {

void maskText(std::string& text) {
  if (!text.empty()) text = std::string(kMaskedSecret);
}

void maskValues(types::Map<std::string>& values) {
  for (auto& [name, value] : values) maskText(value);
}

void maskUsers(Users& users) {
  for (auto& user : users) maskText(user);
}

void maskMiddleware(Middleware& m) {
  if (m.BasicAuth) maskUsers(m.BasicAuth->Users);
  if (m.DigestAuth) maskUsers(m.DigestAuth->Users);
  if (m.ForwardAuth) {
    m.ForwardAuth->Address = MaskURLPassword(m.ForwardAuth->Address);
    if (m.ForwardAuth->TLS) maskText(m.ForwardAuth->TLS->Key);
  }
  if (m.Headers) {
    maskValues(m.Headers->CustomRequestHeaders);
    maskValues(m.Headers->CustomResponseHeaders);
  }
  if (m.Plugin && m.Plugin->OIDCAuth && m.Plugin->OIDCAuth->Session) {
    maskText(m.Plugin->OIDCAuth->Session->Secret);
    maskText(m.Plugin->OIDCAuth->Session->RealSecret);
  }
}

void maskService(Service& s) {
  if (!s.LoadBalancer) return;
  for (auto& server : s.LoadBalancer->Servers) server.URL = MaskURLPassword(server.URL);
  if (s.LoadBalancer->HealthCheck) maskValues(s.LoadBalancer->HealthCheck->Headers);
}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authority = scheme + 3;
  const auto end = url.find_first_of("/?#", authority);
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const auto colon = url.substr(0, at).find(':', authority);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + std::string(kMaskedSecret) + std::string(url.substr(at));
}

void MaskSecrets(Configuration& conf) {
  if (conf.TLS) {
    conf.TLS->Certificates.Reset();
    for (auto& [name, store] : conf.TLS->Stores) store.DefaultCertificate.reset();
  }
  if (!conf.HTTP) return;
  for (auto& [name, middleware] : conf.HTTP->Middlewares) {
    if (middleware) maskMiddleware(*middleware);
  }
  for (auto& [name, service] : conf.HTTP->Services) {
    if (service) maskService(*service);
  }
}

}  // namespace engine::config::dynamic
