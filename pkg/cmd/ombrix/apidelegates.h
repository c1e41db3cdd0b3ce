// The objects behind a controller's control API: the configuration managers (the dynamic one
// shared with the provider service), backup and restore, the nodes, the ACME store, the
// support dump, client credentials and recovery, all over the node's control socket. The TLS
// certificate delegate is left unset: its endpoints answer that it is not available.
//
//   auto delegates = NewAPIDelegates({.control = socket, .logger = logger, ...});
//   omctl::Server api(std::move(delegates));
#pragma once

#include <memory>

#include "engine/pkg/log/logger.h"
#include "pkg/acme/manager.h"
#include "pkg/backup/backup.h"
#include "pkg/cluster/store.h"
#include "pkg/config/manager.h"
#include "pkg/omctl/delegates.h"
#include "pkg/tls/manager.h"
#include "pkg/tlsutil/tlsutil.h"

namespace ombrix::cmd::ombrix {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// The ACME store as the control API lists and removes its certificates.
class ACMEAPIManager final : public omctl::ACMEManager {
 public:
  explicit ACMEAPIManager(std::shared_ptr<acme::Manager> manager) : manager_(std::move(manager)) {}
  Result<std::vector<omctl::ACMECertificate>> GetCertificates(const Context& ctx) override;
  Status RemoveCertificate(const Context& ctx, const std::string& id, bool force,
                           const std::string& ca_server) override;

 private:
  std::shared_ptr<acme::Manager> manager_;
};

// The ACME store as a restore refills it from the records of a backup.
class ACMERestoreManager final : public backup::ACMEManager {
 public:
  explicit ACMERestoreManager(std::shared_ptr<acme::Manager> manager) : manager_(std::move(manager)) {}
  Status AddAccount(const Context& ctx, const std::string& resolver, const boost::json::object& account) override;
  Status AddCertificate(const Context& ctx, const backup::ACMECertificate& cert) override;

 private:
  std::shared_ptr<acme::Manager> manager_;
};

// The TLS certificate manager as a restore refills it from the records of a backup.
class TLSRestoreManager final : public backup::TLSManager {
 public:
  explicit TLSRestoreManager(std::shared_ptr<tls::CertificateManager> manager) : manager_(std::move(manager)) {}
  Status Add(const Context& ctx, const backup::TLSCertificate& cert) override;

 private:
  std::shared_ptr<tls::CertificateManager> manager_;
};

struct APIPieces {
  std::shared_ptr<cluster::ControlDelegate> control;
  // The manager the provider service reads the applied dynamic configuration through.
  std::shared_ptr<config::DynamicManager> dynamicConfigs;
  std::shared_ptr<acme::Manager> acme;
  std::shared_ptr<tls::CertificateManager> tlsCerts;
  std::shared_ptr<tlsutil::CertGenerator> generator;
  std::shared_ptr<omctl::Recoverer> recoverer;
  engine::log::Logger logger;
};

omctl::Delegates NewAPIDelegates(const APIPieces& pieces);

}  // namespace ombrix::cmd::ombrix
