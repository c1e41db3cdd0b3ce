// ControlAPICertificates: the certificate manager as the control API's TLS delegate (the
// certificate commands of omctl: add, list, remove).
//
//   omctl::Delegates d;
//   d.tlsCerts = std::make_shared<tls::ControlAPICertificates>(certificateManager);
#pragma once

#include <memory>

#include "pkg/omctl/delegates.h"
#include "pkg/tls/manager.h"

namespace ombrix::tls {

// Adapter that holds no state beyond the shared manager: each call translates between the control
// API's types and the manager's own, so validation, storage and error texts stay in
// CertificateManager.
class ControlAPICertificates final : public omctl::TLSCertificateManager {
 public:
  explicit ControlAPICertificates(std::shared_ptr<CertificateManager> manager) : manager_(std::move(manager)) {}

  Status Add(const Context& ctx, const omctl::TLSCertificate& cert) override {
    // Domain is not filled in because the manager derives it from the PEM and would overwrite
    // whatever was passed.
    return manager_->Add(ctx, {.Cert = cert.Cert, .Key = cert.Key, .Store = cert.Store, .IsDefault = cert.IsDefault});
  }
  Result<std::vector<omctl::CertificateMetadata>> GetMetadata(const Context& ctx) override {
    auto all = manager_->GetMetadata(ctx);
    if (!all) return platform::core::Failure(all.error());
    std::vector<omctl::CertificateMetadata> out;
    out.reserve(all->size());
    // The loop variable is a non-const reference so that the strings can be moved out of all, a
    // local result that nothing reads afterwards.
    for (auto& m : *all) {
      out.push_back({.ID = std::move(m.ID),
                     .Domains = std::move(m.Domains),
                     .NotAfter = std::move(m.NotAfter),
                     .Store = std::move(m.Store),
                     .IsDefault = m.IsDefault});
    }
    return out;
  }
  Status Remove(const Context& ctx, const std::string& id) override { return manager_->Remove(ctx, id); }

 private:
  std::shared_ptr<CertificateManager> manager_;
};

}  // namespace ombrix::tls
