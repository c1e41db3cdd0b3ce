// Delegates of the control API that work directly over the cluster's records and nodes: the
// stored static configuration as read back (applying it belongs to the static configuration
// manager), the node listing and removal, and client credentials from the controller's CA.
//
//   omctl::Delegates d{.nodes = std::make_shared<omctl::ClusterNodes>(service), ...};
#pragma once

#include <memory>

#include "pkg/cluster/store.h"
#include "pkg/omctl/delegates.h"
#include "pkg/tlsutil/tlsutil.h"

namespace ombrix::omctl {

// Reads the record "static-config". Apply needs the static configuration manager, which also
// schedules the services that carry the configuration to the proxies; until the controller
// has one, Apply fails rather than storing a configuration nothing would propagate.
class StoredStaticConfig final : public StaticConfigManager {
 public:
  explicit StoredStaticConfig(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Status Apply(const Context& ctx, const boost::json::object& config) override;
  Result<boost::json::object> Get(const Context& ctx) override;
  bool CanApply() const override { return false; }

 private:
  std::shared_ptr<cluster::Store> store_;
};

// Lists the TLS certificate records by their labels ("domains", "not-after", "store") and the
// stores' default markers. Adding and removing belong to the TLS certificate manager, which
// also keeps the last-modified record; until the controller has one, they fail.
class StoredTLSCertificates final : public TLSCertificateManager {
 public:
  explicit StoredTLSCertificates(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Status Add(const Context& ctx, const TLSCertificate& cert) override;
  Result<std::vector<CertificateMetadata>> GetMetadata(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& id) override;

 private:
  std::shared_ptr<cluster::Store> store_;
};

// The node as the control API shows it.
NodeInfo DescribeNode(const cluster::api::Node& node);

class ClusterNodes final : public NodeGetter, public NodeRemover {
 public:
  explicit ClusterNodes(std::shared_ptr<cluster::Service> service) : service_(std::move(service)) {}
  Result<std::vector<NodeInfo>> GetNodes(const Context& ctx, const cluster::NodeFilter& filter) override;
  Status RemoveNode(const Context& ctx, const std::string& id) override;

 private:
  std::shared_ptr<cluster::Service> service_;
};

// Lists the ACME certificate records ("acme-certificate-config", labelled with their resolver).
// Removing one revokes it first, which needs the ACME manager; until the controller has one,
// RemoveCertificate fails.
class StoredACMECertificates final : public ACMEManager {
 public:
  explicit StoredACMECertificates(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Result<std::vector<ACMECertificate>> GetCertificates(const Context& ctx) override;
  Status RemoveCertificate(const Context& ctx, const std::string& id, bool force,
                           const std::string& ca_server) override;

 private:
  std::shared_ptr<cluster::Store> store_;
};

// Parses RFC 3339 text ("2024-01-02T15:04:05Z", "...05.5+02:00") into the instant and the zone
// offset it was written in.
Result<std::pair<std::chrono::sys_seconds, std::chrono::minutes>> ParseRFC3339(std::string_view text);

// The delegates that work over the store and the node service alone; the controller start-up
// adds the managers, backup, restore and support.
Delegates NewStoredDelegates(std::shared_ptr<cluster::Store> store, std::shared_ptr<cluster::Service> service,
                             std::shared_ptr<tlsutil::CertGenerator> generator, std::shared_ptr<Recoverer> recoverer);

class CAGenerator final : public CredentialGenerator {
 public:
  explicit CAGenerator(std::shared_ptr<tlsutil::CertGenerator> gen) : gen_(std::move(gen)) {}
  Result<Credentials> Generate(const std::string& cluster) override;

 private:
  std::shared_ptr<tlsutil::CertGenerator> gen_;
};

}  // namespace ombrix::omctl
