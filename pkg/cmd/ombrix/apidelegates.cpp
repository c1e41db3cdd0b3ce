/*
 * Builds the delegates of the control API out of the pieces the controller hands in. The adapter
 * classes translate between the managers' types and those of the API or of a backup record. The
 * restore adapters write the record's JSON to text, decode it with the reader of the target type
 * and call the manager only if that succeeds. NewAPIDelegates creates one store, one node service
 * and one static manager and shares them among the delegates that need them.
 */
#include "pkg/cmd/ombrix/apidelegates.h"

#include <boost/json/serialize.hpp>

#include "engine/pkg/provider/acme/account.h"
#include "pkg/cmd/ombrix/version/version.h"
#include "pkg/omctl/stored.h"
#include "pkg/service/manager.h"
#include "pkg/support/support.h"
#include "pkg/tls/control_api.h"

namespace ombrix::cmd::ombrix {

using platform::core::Failure;
using platform::core::Wrapf;

Result<std::vector<omctl::ACMECertificate>> ACMEAPIManager::GetCertificates(const Context& ctx) {
  auto certs = manager_->GetCertificates(ctx, {});
  if (!certs) return Failure(certs.error());
  std::vector<omctl::ACMECertificate> out;
  out.reserve(certs->size());
  for (const auto& c : *certs) {
    // Flattens Domain into Main and SANs. floor drops the fraction of a second, so an expiry of
    // 12:00:00.9 reads 12:00:00 and is not shown later than it is.
    out.push_back({.ConfigID = c.ConfigID,
                   .ResolverName = c.ResolverName,
                   .Main = c.Domain.Main,
                   .SANs = {c.Domain.SANs.begin(), c.Domain.SANs.end()},
                   .NotAfter = std::chrono::floor<std::chrono::seconds>(c.NotAfter),
                   .CAServer = c.CAServer});
  }
  return out;
}

Status ACMEAPIManager::RemoveCertificate(const Context& ctx, const std::string& id, bool force,
                                         const std::string& ca_server) {
  return manager_->RemoveCertificate(ctx, id, force, ca_server);
}

Status ACMERestoreManager::AddAccount(const Context& ctx, const std::string& resolver,
                                      const boost::json::object& account) {
  auto decoded = engine::provider::acme::AccountFromJSON(boost::json::serialize(account));
  if (!decoded) {
    return Failure(
        Wrapf(decoded.error(), "unable to decode ACME account of resolver {:?}: {}", resolver, decoded.error().What()));
  }
  return manager_->AddAccount(ctx, resolver, *decoded);
}

Status ACMERestoreManager::AddCertificate(const Context& ctx, const backup::ACMECertificate& cert) {
  auto decoded = acme::CertificateFromJSON(boost::json::serialize(cert.Data));
  if (!decoded) {
    return Failure(Wrapf(decoded.error(), "unable to decode ACME certificate of resolver {:?}: {}", cert.ResolverName,
                         decoded.error().What()));
  }
  // Set after decoding, so the resolver named beside the data in the record wins over one found in
  // the data.
  decoded->ResolverName = cert.ResolverName;
  return manager_->AddCertificate(ctx, *decoded);
}

Status TLSRestoreManager::Add(const Context& ctx, const backup::TLSCertificate& cert) {
  auto decoded = tls::UnmarshalCertificate(boost::json::serialize(cert.Data));
  if (!decoded) {
    return Failure(Wrapf(decoded.error(), "unable to decode TLS certificate of store {:?}: {}", cert.Store(),
                         decoded.error().What()));
  }
  // The default mark also comes from the record and replaces whatever the decoder left in the
  // field.
  decoded->IsDefault = cert.IsDefault;
  return manager_->Add(ctx, std::move(*decoded));
}

omctl::Delegates NewAPIDelegates(const APIPieces& p) {
  auto store = std::make_shared<cluster::Store>(p.control);
  auto nodes = std::make_shared<cluster::Service>(p.control);
  omctl::Delegates d = omctl::NewStoredDelegates(store, nodes, p.generator, p.recoverer);

  auto records = std::make_shared<config::ClusterRecords>(store);
  auto scheduler = std::make_shared<config::ServiceScheduler>(std::make_shared<service::Manager>(p.control));
  // Kept in a variable because the API and the restorer below use the same static manager.
  auto statics =
      std::make_shared<config::StaticAPIManager>(std::make_shared<config::StaticManager>(records, scheduler, p.logger));
  auto acmeAPI = std::make_shared<ACMEAPIManager>(p.acme);
  d.staticConfig = statics;
  d.dynamicConfig = p.dynamicConfigs;
  d.acmeManager = acmeAPI;
  // Without a TLS manager the delegate stays as NewStoredDelegates returned it, and the restorer
  // below gets a null tlsMgr.
  if (p.tlsCerts) d.tlsCerts = std::make_shared<tls::ControlAPICertificates>(p.tlsCerts);

  d.backuper = std::make_shared<backup::Backuper>(store);
  // The restorer works on the same store and configuration managers as the API, but reaches the
  // ACME manager through its own adapter, since it adds records instead of listing and removing
  // them.
  d.restorer = std::make_shared<backup::Restorer>(backup::RestorerDeps{
      .svcMgr = std::make_shared<backup::ControlServiceManager>(p.control),
      .store = store,
      .staticMgr = statics,
      .dynamicMgr = p.dynamicConfigs,
      .acmeMgr = std::make_shared<ACMERestoreManager>(p.acme),
      .tlsMgr = p.tlsCerts ? std::make_shared<TLSRestoreManager>(p.tlsCerts) : nullptr,
      .logger = p.logger,
  });

  const auto& release = version::Current();
  d.support = std::make_shared<support::Manager>(support::ManagerDeps{
      .clusStore = store,
      .svcMgr = std::make_shared<support::ControlServices>(p.control),
      .clusSvc = nodes,
      .acmeMgr = acmeAPI,
      .version = {.SemVer = release.Version, .Name = release.Codename, .BuildDate = release.BuildDate},
  });
  return d;
}

}  // namespace ombrix::cmd::ombrix
