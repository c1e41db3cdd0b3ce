// What the control API endpoints call: one narrow interface per delegate, each implemented by
// the component that owns the state (configuration managers, backup, nodes, certificates,
// support, credentials). The records here are the fields the endpoints read or fill.
//
//   omctl::Delegates d;
//   d.nodes = std::make_shared<omctl::ClusterNodes>(service);
//   omctl::Server server(std::move(d));
//
// Every implementation is shared by concurrent calls and guards its own state.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "pkg/archive/archive.h"
#include "pkg/cluster/store.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::omctl {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// The record names of the stored configurations.
inline constexpr std::string_view kStaticConfigName = "static-config";
inline constexpr std::string_view kDynamicConfigPrefix = "dynamic-config";

// The restorer's refusal of a non-empty cluster without force, recognised through wrapping.
inline constexpr std::string_view kClusterNotEmpty = "cluster is not empty";

// The cluster static configuration travels as its JSON object; the manager owns its record type.
class StaticConfigManager {
 public:
  virtual ~StaticConfigManager() = default;
  virtual Status Apply(const Context& ctx, const boost::json::object& config) = 0;
  // An empty object when nothing is stored.
  virtual Result<boost::json::object> Get(const Context& ctx) = 0;
  // False for a reader that cannot apply: a restore then refuses before it empties the cluster.
  virtual bool CanApply() const { return true; }
};

class DynamicConfigManager {
 public:
  virtual ~DynamicConfigManager() = default;
  virtual Status Apply(const Context& ctx, const engine::config::dynamic::Configuration& config) = 0;
  virtual Status Delete(const Context& ctx) = 0;
  // None when nothing is stored.
  virtual Result<std::optional<engine::config::dynamic::Configuration>> Get(const Context& ctx) = 0;
};

// Writes the entries of a backup archive into an archive writer.
class Backuper {
 public:
  virtual ~Backuper() = default;
  virtual Status Backup(const Context& ctx, archive::Writer& storage) = 0;
};

class Restorer {
 public:
  virtual ~Restorer() = default;
  virtual Status Restore(const Context& ctx, const archive::Type& type, std::string archive, bool force) = 0;
};

// A node as the control API shows it.
struct NodeInfo {
  std::string ID = {};
  std::string Name = {};
  std::string Membership = {};
  std::string Status = {};
  std::string Availability = {};
  std::string Role = {};
  std::string IP = {};
  std::string RaftReachability = {};
  std::string CreatedAt = {};
  bool IsLeader = false;
};

class NodeGetter {
 public:
  virtual ~NodeGetter() = default;
  virtual Result<std::vector<NodeInfo>> GetNodes(const Context& ctx, const cluster::NodeFilter& filter) = 0;
};

class NodeRemover {
 public:
  virtual ~NodeRemover() = default;
  virtual Status RemoveNode(const Context& ctx, const std::string& id) = 0;
};

// An ACME certificate as the ACME store lists it.
struct ACMECertificate {
  std::string ConfigID = {};
  std::string ResolverName = {};
  std::string Main = {};
  std::vector<std::string> SANs = {};
  std::chrono::sys_seconds NotAfter{};
  // The zone offset NotAfter is shown in.
  std::chrono::minutes Offset{0};
  // The ACME directory it came from.
  std::string CAServer = {};
};

class ACMEManager {
 public:
  virtual ~ACMEManager() = default;
  // Every certificate of every resolver.
  virtual Result<std::vector<ACMECertificate>> GetCertificates(const Context& ctx) = 0;
  virtual Status RemoveCertificate(const Context& ctx, const std::string& id, bool force,
                                   const std::string& ca_server) = 0;
};

// A TLS certificate to store; the manager fills its domains from the certificate.
struct TLSCertificate {
  std::string Cert = {};
  std::string Key = {};
  std::string Store = {};
  bool IsDefault = false;
};

struct CertificateMetadata {
  std::string ID = {};
  std::vector<std::string> Domains = {};
  std::string NotAfter;  // RFC 3339
  std::string Store = {};
  bool IsDefault = false;
};

class TLSCertificateManager {
 public:
  virtual ~TLSCertificateManager() = default;
  virtual Status Add(const Context& ctx, const TLSCertificate& cert) = 0;
  virtual Result<std::vector<CertificateMetadata>> GetMetadata(const Context& ctx) = 0;
  virtual Status Remove(const Context& ctx, const std::string& id) = 0;
};

// Restarts the node from its saved state; returns once it is ready again.
class Recoverer {
 public:
  virtual ~Recoverer() = default;
  virtual Status Recover() = 0;
};

struct SupportConfig {
  std::string ID = {};
  std::string Name = {};
  std::string Created;  // a relative phrase: "1 minute ago"
};
struct SupportService {
  std::string ID = {};
  std::string Name = {};
  std::string Instances = {};
};
struct SupportTask {
  std::string ID = {};
  std::string Service = {};
  std::string DesiredState = {};
  std::string LastState = {};
  std::string Node = {};
};

class SupportManager {
 public:
  virtual ~SupportManager() = default;
  // Appends the gzip-compressed support dump to `out`.
  virtual Status Dump(const Context& ctx, std::string& out) = 0;
  virtual Result<std::vector<SupportConfig>> GetConfigs(const Context& ctx) = 0;
  virtual Status RemoveConfig(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<SupportService>> GetServices(const Context& ctx) = 0;
  virtual Result<std::vector<SupportTask>> GetTasks(const Context& ctx) = 0;
};

struct Credentials {
  std::string CA = {};
  std::string Cert = {};
  std::string Key = {};
};

class CredentialGenerator {
 public:
  virtual ~CredentialGenerator() = default;
  virtual Result<Credentials> Generate(const std::string& cluster) = 0;
};

// The delegates of one Server; an absent one makes its endpoints answer UNAVAILABLE.
struct Delegates {
  std::shared_ptr<StaticConfigManager> staticConfig = {};
  std::shared_ptr<DynamicConfigManager> dynamicConfig = {};
  std::shared_ptr<Backuper> backuper = {};
  std::shared_ptr<Restorer> restorer = {};
  std::shared_ptr<NodeGetter> nodes = {};
  std::shared_ptr<NodeRemover> nodeRemover = {};
  std::shared_ptr<ACMEManager> acmeManager = {};
  std::shared_ptr<TLSCertificateManager> tlsCerts = {};
  std::shared_ptr<Recoverer> recoverer = {};
  std::shared_ptr<SupportManager> support = {};
  std::shared_ptr<CredentialGenerator> credGen = {};
};

}  // namespace ombrix::omctl
