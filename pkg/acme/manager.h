// Manager: the ACME accounts and certificates of every certificate resolver, kept as cluster
// configuration records ("acme-account-config-<resolver>", one per resolver, and
// "acme-certificate-config-<nanoseconds>", one per certificate, both labelled with the
// resolver), and the revocation of certificates at the CA that issued them.
//
//   Manager m(logger, std::make_shared<ClusterStore>(store), newACMECertificateRevoker());
//   m.AddAccount(ctx, "le", account);
//   m.UpdateCertificates(ctx, "le", certificates);   // replaces changed ones, adds new ones
//   m.RemoveCertificate(ctx, id, /*force=*/false, "");
//
// Stateless over the record store; safe to use from several tasks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/log/log.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/acme/account.h"
#include "engine/pkg/types/domains.h"
#include "pkg/cluster/store.h"

namespace ombrix::acme {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

inline constexpr std::string_view kAccountConfigPrefix = "acme-account-config";
inline constexpr std::string_view kCertificateConfigPrefix = "acme-certificate-config";
inline constexpr std::string_view kAccountResolverLabel = "ombrix/acme-account-resolver-name";
inline constexpr std::string_view kCertificateResolverLabel = "ombrix/acme-cert-resolver-name";

// The record store as this package needs it; the cluster Store implements it (ClusterStore).
using Store = cluster::Records;
using ClusterStore = cluster::StoreRecords;

// One stored ACME certificate.
struct Certificate {
  std::string ConfigID{};      // the record it was read from; not written
  std::string ResolverName{};  // from the record's label; not written
  engine::types::Domain Domain{};
  std::string Content{};  // PEM chain, leaf first
  std::string Key{};      // PEM private key
  std::string Store{};
  std::string CAServer{};
  std::chrono::system_clock::time_point NotAfter{};

  // Same content and key; the domains are not compared.
  bool Equals(const Certificate& other) const { return Content == other.Content && Key == other.Key; }
};
std::string ToJSON(const Certificate& c);
Result<Certificate> CertificateFromJSON(std::string_view text);

struct GetAccountOpts {
  std::string ResolverName{};
  std::map<std::string, std::string> Label() const;
};
struct GetCertificateOpts {
  std::string ResolverName{};
  std::map<std::string, std::string> Label() const;
};

class certificateRevoker {
 public:
  virtual ~certificateRevoker() = default;
  virtual Status Revoke(const Certificate& certificate) = 0;
};
// Revokes at the certificate's CA server, signed with the certificate's own RSA key.
std::shared_ptr<certificateRevoker> newACMECertificateRevoker(platform::http::ClientOptions options = {});

class Manager {
 public:
  Manager(engine::log::Logger logger, std::shared_ptr<Store> store, std::shared_ptr<certificateRevoker> revoker)
      : logger_(std::move(logger)), store_(std::move(store)), certRevoker_(std::move(revoker)) {}

  Status AddAccount(const Context& ctx, const std::string& resolver, const engine::provider::acme::Account& account);
  Result<std::optional<engine::provider::acme::Account>> GetAccount(const Context& ctx, const GetAccountOpts& opts);
  Result<std::vector<Certificate>> GetCertificates(const Context& ctx, const GetCertificateOpts& opts);
  Result<Certificate> GetCertificate(const Context& ctx, const std::string& id);
  // Sets the record's NotAfter from its leaf certificate.
  Status AddCertificate(const Context& ctx, Certificate& certificate);
  Status UpdateCertificates(const Context& ctx, const std::string& resolver, std::vector<Certificate> certificates);
  // Revokes, then removes. `ca_server`, when given, must be the record's own CA server:
  // revocation never goes to a server the certificate does not come from.
  Status RemoveCertificate(const Context& ctx, const std::string& id, bool force, const std::string& ca_server);

 private:
  engine::log::Logger logger_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<certificateRevoker> certRevoker_;
};

}  // namespace ombrix::acme
