// CertificateManager: the TLS certificates that operators add by hand, kept as cluster
// configuration records: one "ombrix-tls-certificate-config-<ns>" record per certificate
// (labelled with its domains, store and expiry), at most one "ombrix-default-tls-certificate-
// config-<ns>" marker per store naming that store's default certificate, and the record
// "ombrix-tls-certificate-last-modified-config" holding the time of the last change, which the
// controller's TLS provider polls.
//
//   CertificateManager certs(std::make_shared<ClusterStore>(store));
//   certs.Add(ctx, {.Cert = pem, .Key = key_pem, .Store = "default", .IsDefault = true});
//   auto all = certs.Get(ctx);   // every certificate, IsDefault set
//
// Stateless over the records, so shared by the control API's concurrent calls; nothing here is
// transactional (an Add that fails after storing the certificate keeps it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cluster/store.h"
#include "pkg/tlsutil/tlsutil.h"

namespace ombrix::tls {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

inline constexpr std::string_view kCertificatePrefix = "ombrix-tls-certificate-config";
inline constexpr std::string_view kDefaultCertificatePrefix = "ombrix-default-tls-certificate-config";
inline constexpr std::string_view kLastModifiedName = "ombrix-tls-certificate-last-modified-config";

inline constexpr std::string_view kDomainsLabel = "domains";
inline constexpr std::string_view kStoreLabel = "store";
inline constexpr std::string_view kNotAfterLabel = "not-after";

// One stored certificate; the payload of its record is this record's JSON (Cert and Key in
// standard Base64), without IsDefault.
struct Certificate {
  std::string Cert = {};  // PEM chain
  std::string Key = {};   // PEM private key
  tlsutil::Domain Domain = {};
  std::string Store = {};
  // On Add: make it its store's default. From Get: it is its store's default.
  bool IsDefault = false;
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// A certificate as its labels describe it, without reading its payload.
struct CertificateMetadata {
  std::string ID = {};
  std::vector<std::string> Domains = {};
  std::string NotAfter = {};  // RFC 3339
  std::string Store = {};
  bool IsDefault = false;
};

// The records the manager works on; the cluster Store implements it (ClusterStore).
using Store = cluster::Records;
using ClusterStore = cluster::StoreRecords;

// What the controller's TLS provider reads.
class CertificateGetter {
 public:
  virtual ~CertificateGetter() = default;
  virtual Result<std::vector<Certificate>> Get(const Context& ctx) = 0;
  // Fails with "lastModified not found" until the first Add or Remove.
  virtual Result<std::chrono::system_clock::time_point> LastModified(const Context& ctx) = 0;
};

class CertificateManager final : public CertificateGetter {
 public:
  explicit CertificateManager(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Stores a new certificate; its domains come from the certificate itself. Refuses a second
  // certificate for the same domains on the same store.
  Status Add(const Context& ctx, Certificate certificate);
  // Every certificate, in the store's order, with IsDefault set.
  Result<std::vector<Certificate>> Get(const Context& ctx) override;
  Result<std::vector<CertificateMetadata>> GetMetadata(const Context& ctx);
  // Removes one certificate record (and its store's default marker when it pointed at it).
  Status Remove(const Context& ctx, const std::string& id);
  Result<std::chrono::system_clock::time_point> LastModified(const Context& ctx) override;

 private:
  Status updateLastModified(const Context& ctx);

  std::shared_ptr<Store> store_;
};

// The JSON payload of a certificate record, and back.
std::string MarshalCertificate(const Certificate& certificate);
Result<Certificate> UnmarshalCertificate(std::string_view data);

}  // namespace ombrix::tls
