// CertificateStore: the certificates of one TLS store, each filed under the key of its names,
// plus the default certificate served when none matches. GetBestCertificate picks, for a
// server name, the exact name before any wildcard, and caches the choice for an hour.
//
//   auto store = buildCertificateStore(ctx, std::nullopt);   // generated default certificate
//   CertificateMaps maps;
//   AppendCertificate(cert, maps, "default");
//   store->DynamicCerts.Set(std::make_shared<const CertMap>(maps["default"]));
//   auto chosen = store->GetBestCertificate("a.example.com", local_addr);
//
// A store is safe for concurrent use: the map is replaced whole, the cache locks itself.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/safe/safe.h"
#include "engine/pkg/tls/tls_records.h"
#include "platform/cache/expiring_cache.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/tls_config.h"

namespace engine::tls {

using TLSCertificate = platform::http::KeyPairPtr;
// Name key -> certificate.
using CertMap = std::map<std::string, TLSCertificate, std::less<>>;
// Store name -> the certificates that name it, built during an update.
using CertificateMaps = std::map<std::string, CertMap, std::less<>>;

inline constexpr auto kCertCacheExpiry = std::chrono::hours(1);
inline constexpr auto kCertCacheSweep = std::chrono::minutes(10);

class CertificateStore {
 public:
  CertificateStore();

  // Returns the certificate best matching the client's server name, or null. An empty server
  // name falls back to the host of the local address the connection arrived on.
  TLSCertificate GetBestCertificate(std::string_view server_name, std::string_view local_addr = {});
  // The default certificate's names, then one comma-joined entry per certificate.
  std::vector<std::string> GetAllDomains() const;
  void ResetCache() { CertCache.Flush(); }

  safe::Safe<std::shared_ptr<const CertMap>> DynamicCerts;
  TLSCertificate DefaultCertificate;
  platform::cache::ExpiringCache<std::string, TLSCertificate> CertCache;
};

using CertificateStorePtr = std::shared_ptr<CertificateStore>;

std::shared_ptr<CertificateStore> NewCertificateStore();

// A store with an empty map and the given default certificate, or a generated one. On failure
// the store built so far (without default certificate) comes back with the error.
// `generated`, when set, is a certificate generated for this store before: it is used instead
// of generating another, since each generation searches for a new RSA key.
std::pair<CertificateStorePtr, std::optional<platform::core::Error>> buildCertificateStore(
    const platform::core::Context& ctx, const std::optional<Certificate>& default_certificate,
    const TLSCertificate& generated = nullptr);

platform::core::Result<TLSCertificate> buildDefaultCertificate(const Certificate& cert);

// Loads `cert` and files it in the map of `store_name` under its name key; the first
// certificate filed under a key stays.
platform::core::Status AppendCertificate(const Certificate& cert, CertificateMaps& maps, const std::string& store_name);

// The certificate's file, or the start of its PEM content, for log lines.
std::string GetTruncatedCertificateName(const Certificate& cert);

// The certificate's names, lower-cased and joined by ",": common name, DNS names sorted, then
// IP addresses.
std::string NameKey(const platform::http::KeyPair& cert);

// Server name matching with wildcards (the rules of types::MatchDomain).
bool MatchDomain(std::string_view domain, std::string_view cert_domain);

}  // namespace engine::tls
