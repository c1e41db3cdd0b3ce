// The backup archive of a cluster's own state, and its restore. A backup copies the stored
// records byte for byte into a tar or zip archive (version 3): "version", the static and
// dynamic configuration, the ACME accounts and certificates per resolver, and the TLS
// certificates with each store's default. A restore reads version 2 or 3, checks the whole
// archive first, then empties the cluster (only when it is empty already or forced) and puts
// the state back through the managers that normal operation uses.
//
//   backup::Backuper b(store);          // b.Backup(ctx, writer)
//   backup::Restorer r(deps);           // r.Restore(ctx, "tar", bytes, /*force=*/true)
//
// Neither takes a lock: a backup reads each kind of record at its own moment.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/log/logger.h"
#include "pkg/archive/archive.h"
#include "pkg/cluster/store.h"
#include "pkg/omctl/delegates.h"

namespace ombrix::backup {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

inline constexpr int kVersion = 3;

// Record names and labels of the state a backup holds.
inline constexpr std::string_view kACMEAccountPrefix = "acme-account-config";
inline constexpr std::string_view kACMECertPrefix = "acme-certificate-config";
inline constexpr std::string_view kTLSCertPrefix = "ombrix-tls-certificate-config";
inline constexpr std::string_view kDefaultTLSCertPrefix = "ombrix-default-tls-certificate-config";
inline constexpr std::string_view kACMEAccountResolverLabel = "ombrix/acme-account-resolver-name";
inline constexpr std::string_view kACMECertResolverLabel = "ombrix/acme-cert-resolver-name";
inline constexpr std::string_view kStoreLabel = "store";

// The error of a restore that meets a non-empty cluster without force.
platform::core::Error ErrClusterNotEmpty();

// An ACME certificate as the ACME store keeps it (its JSON), with the resolver it belongs to.
struct ACMECertificate {
  std::string ResolverName;
  boost::json::object Data;
  bool operator==(const ACMECertificate&) const = default;
};

// A TLS certificate as the certificate manager keeps it ("cert", "key", "domain", "store").
struct TLSCertificate {
  boost::json::object Data;
  bool IsDefault = false;
  std::string Store() const;
  bool operator==(const TLSCertificate&) const = default;
};

struct Snapshot {
  int Version = 0;
  std::map<std::string, boost::json::object> ACMEAccounts;  // by resolver
  std::vector<ACMECertificate> ACMECerts;                   // in archive order
  std::map<std::string, boost::json::object> TLSCerts;      // by record id
  std::map<std::string, std::string> DefaultTLSCertIDs;     // store -> record id
  boost::json::object StaticCfg;
  std::optional<engine::config::dynamic::Configuration> DynamicCfg;
};

// The static configuration a restore starts from; the archive's members replace these.
boost::json::object RestoreDefaults();
// A fresh snapshot: empty maps, no dynamic configuration, the restore defaults.
Snapshot NewSnapshot();

// Decodes a whole archive into `snap` without touching anything else.
Status Unmarshal(const archive::Type& type, const std::string& data, Snapshot& snap);

class Backuper final : public omctl::Backuper {
 public:
  explicit Backuper(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Status Backup(const Context& ctx, archive::Writer& storage) override;

 private:
  std::shared_ptr<cluster::Store> store_;
};

// Stops an orchestrated service by name; a service that does not exist is no error.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Status Unschedule(const Context& ctx, const std::string& name) = 0;
};

class ACMEManager {
 public:
  virtual ~ACMEManager() = default;
  virtual Status AddAccount(const Context& ctx, const std::string& resolver, const boost::json::object& account) = 0;
  virtual Status AddCertificate(const Context& ctx, const ACMECertificate& cert) = 0;
};

class TLSManager {
 public:
  virtual ~TLSManager() = default;
  // Stores the certificate as a new record, and makes it its store's default when marked.
  virtual Status Add(const Context& ctx, const TLSCertificate& cert) = 0;
};

struct RestorerDeps {
  std::shared_ptr<ServiceManager> svcMgr = {};
  std::shared_ptr<cluster::Store> store = {};
  std::shared_ptr<omctl::StaticConfigManager> staticMgr = {};
  std::shared_ptr<omctl::DynamicConfigManager> dynamicMgr = {};
  std::shared_ptr<ACMEManager> acmeMgr = {};
  std::shared_ptr<TLSManager> tlsMgr = {};
  std::optional<engine::log::Logger> logger = {};
};

class Restorer final : public omctl::Restorer {
 public:
  explicit Restorer(RestorerDeps deps) : d_(std::move(deps)) {}
  Status Restore(const Context& ctx, const archive::Type& type, std::string data, bool force) override;

 private:
  Status cleanCluster(const Context& ctx, bool force);
  Status applySnapshot(const Context& ctx, const Snapshot& snap);

  RestorerDeps d_;
};

// Unschedules over the orchestration layer's control API.
class ControlServiceManager final : public ServiceManager {
 public:
  explicit ControlServiceManager(std::shared_ptr<cluster::ControlDelegate> ctl) : ctl_(std::move(ctl)) {}
  Status Unschedule(const Context& ctx, const std::string& name) override;

 private:
  std::shared_ptr<cluster::ControlDelegate> ctl_;
};

}  // namespace ombrix::backup
