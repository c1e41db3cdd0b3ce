#include "engine/pkg/tls/certificate_store.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "engine/pkg/log/log.h"
#include "engine/pkg/tls/generate/generate.h"
#include "engine/pkg/types/domains.h"
#include "platform/core/strings.h"

namespace engine::tls {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Result;

constexpr std::string_view kPEMBeginCertificate = "-----BEGIN CERTIFICATE-----\n";

struct Names {
  std::string common_name;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

Names LeafNames(X509* leaf) {
  Names n;
  X509_NAME* subject = X509_get_subject_name(leaf);
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      n.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type == GEN_DNS) {
        const ASN1_STRING* s = gn->d.dNSName;
        n.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
      } else if (gn->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* s = gn->d.iPAddress;
        const unsigned char* b = ASN1_STRING_get0_data(s);
        if (ASN1_STRING_length(s) == 4) {
          boost::asio::ip::address_v4::bytes_type bytes;
          std::copy_n(b, 4, bytes.begin());
          n.ips.push_back(boost::asio::ip::address_v4(bytes).to_string());
        } else if (ASN1_STRING_length(s) == 16) {
          boost::asio::ip::address_v6::bytes_type bytes;
          std::copy_n(b, 16, bytes.begin());
          n.ips.push_back(boost::asio::ip::address_v6(bytes).to_string());
        }
      }
    }
    GENERAL_NAMES_free(sans);
  }
  return n;
}

// The host part of "host:port" ("[v6]:port"); nullopt when it does not split.
std::optional<std::string> SplitHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || addr.substr(close + 1, 1) != ":") return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return std::string(addr.substr(0, colon));
}

}  // namespace

bool MatchDomain(std::string_view domain, std::string_view cert_domain) {
  return types::MatchDomain(domain, cert_domain);
}

std::string NameKey(const platform::http::KeyPair& cert) {
  Names n = LeafNames(cert.Leaf().x509.get());
  std::vector<std::string> parts;
  if (!n.common_name.empty()) parts.push_back(platform::core::ToLower(n.common_name));
  std::sort(n.dns.begin(), n.dns.end());
  for (const auto& d : n.dns) {
    if (d != n.common_name) parts.push_back(platform::core::ToLower(d));
  }
  for (const auto& ip : n.ips) {
    if (ip != n.common_name) parts.push_back(platform::core::ToLower(ip));
  }
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) key += ',';
    key += parts[i];
  }
  return key;
}

CertificateStore::CertificateStore()
    : DynamicCerts(std::make_shared<const CertMap>()), CertCache(kCertCacheExpiry, kCertCacheSweep) {}

std::shared_ptr<CertificateStore> NewCertificateStore() { return std::make_shared<CertificateStore>(); }

TLSCertificate CertificateStore::GetBestCertificate(std::string_view client_server_name, std::string_view local_addr) {
  std::string server_name = platform::core::ToLower(platform::core::TrimSpace(client_server_name));
  if (server_name.empty()) {
    if (auto host = SplitHost(local_addr)) {
      server_name = std::string(platform::core::TrimSpace(*host));
    } else if (!local_addr.empty()) {
      log::Debugf("Could not split host/port: address {}: missing port in address", local_addr);
    }
  }
  if (auto cached = CertCache.Get(server_name)) return *cached;

  auto certs = DynamicCerts.Get();
  if (!certs) return nullptr;
  std::map<std::string, TLSCertificate, std::less<>> candidates;
  for (const auto& [key, cert] : *certs) {
    std::string_view rest = key;
    while (true) {
      auto comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      if (MatchDomain(server_name, name)) candidates.emplace(std::string(name), cert);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (candidates.empty()) return nullptr;
  // Ascending byte order puts "*" before letters and digits: the greatest name is the most
  // specific.
  TLSCertificate chosen = candidates.rbegin()->second;
  CertCache.Set(server_name, chosen);
  return chosen;
}

std::vector<std::string> CertificateStore::GetAllDomains() const {
  std::vector<std::string> domains;
  if (!DefaultCertificate || DefaultCertificate->Chain().empty() || !DefaultCertificate->Leaf().x509) {
    log::Errorf("Could not parse default certicate: {}", "no certificate");
  } else {
    Names n = LeafNames(DefaultCertificate->Leaf().x509.get());
    if (!n.common_name.empty()) domains.push_back(n.common_name);
    for (auto& d : n.dns) domains.push_back(std::move(d));
    for (auto& ip : n.ips) domains.push_back(std::move(ip));
  }
  if (auto certs = DynamicCerts.Get()) {
    for (const auto& [key, cert] : *certs) domains.push_back(key);
  }
  return domains;
}

Result<TLSCertificate> buildDefaultCertificate(const Certificate& cert) {
  auto cert_pem = cert.CertFile.Read();
  if (!cert_pem) return platform::core::Failure(Error::Wrap("failed to get cert file content", cert_pem.error()));
  auto key_pem = cert.KeyFile.Read();
  if (!key_pem) return platform::core::Failure(Error::Wrap("failed to get key file content", key_pem.error()));
  auto pair = platform::http::LoadKeyPair(*cert_pem, *key_pem);
  if (!pair) return platform::core::Failure(Error::Wrap("failed to load X509 key pair", pair.error()));
  return *pair;
}

std::pair<CertificateStorePtr, std::optional<Error>> buildCertificateStore(
    const platform::core::Context& ctx, const std::optional<Certificate>& default_certificate,
    const TLSCertificate& generated) {
  auto store = NewCertificateStore();
  store->DynamicCerts.Set(std::make_shared<const CertMap>());
  if (default_certificate) {
    auto cert = buildDefaultCertificate(*default_certificate);
    if (!cert) return {store, cert.error()};
    store->DefaultCertificate = *cert;
    return {store, std::nullopt};
  }
  if (generated) {
    store->DefaultCertificate = generated;
    return {store, std::nullopt};
  }
  log::FromContext(ctx).Debug("No default certificate, generating one");
  auto cert = generate::DefaultCertificate();
  if (!cert) return {store, cert.error()};
  store->DefaultCertificate = *cert;
  return {store, std::nullopt};
}

platform::core::Status AppendCertificate(const Certificate& cert, CertificateMaps& maps,
                                         const std::string& store_name) {
  auto cert_pem = cert.CertFile.Read();
  if (!cert_pem) return platform::core::Failure(Error::Wrap("unable to read CertFile ", cert_pem.error()));
  auto key_pem = cert.KeyFile.Read();
  if (!key_pem) return platform::core::Failure(Error::Wrap("unable to read KeyFile ", key_pem.error()));
  auto pair = platform::http::LoadKeyPair(*cert_pem, *key_pem);
  if (!pair) return platform::core::Failure(Error::Wrap("unable to generate TLS certificate ", pair.error()));
  const std::string key = NameKey(**pair);
  auto& certs = maps[store_name];
  if (certs.contains(key)) {
    log::Debugf(
        "Skipping addition of certificate for domain(s) {:?}, to EntryPoint {}, as it already "
        "exists for this Entrypoint.",
        key, store_name);
    return platform::core::Ok();
  }
  log::Debugf("Adding certificate for domain(s) {}", key);
  certs.emplace(key, *pair);
  return platform::core::Ok();
}

std::string GetTruncatedCertificateName(const Certificate& cert) {
  const std::string& text = cert.CertFile.String();
  if (!cert.CertFile.IsPath() && text.starts_with(kPEMBeginCertificate) && text.size() > 78) {
    return text.substr(kPEMBeginCertificate.size(), 50);
  }
  return text;
}

}  // namespace engine::tls
