// The support requests of the control API: the support dump (a gzip-compressed tar of YAML and
// JSON files that lets someone diagnose a cluster without access to it) and four maintenance
// listings over the cluster's own records, services and tasks.
//
//   support::Manager m(store, services, nodes, acme, version);
//   std::string dump;
//   m.Dump(ctx, dump);   // entries: env.yaml, version.yaml, node-count.yaml, configs/...,
//                        // <host>/info.yaml and tasks.yaml, platform.yaml, certs.yaml, errors.yaml
//
// Collection never stops at an error: each is recorded in "errors.yaml". The dump holds no
// secret: environment variables by name only, service payloads with their secrets masked,
// certificates by their metadata.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cluster/store.h"
#include "pkg/omctl/delegates.h"
#include "pkg/support/platform.h"

namespace ombrix::support {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;
namespace api = cluster::api;

// The orchestrated services and tasks as the orchestration layer lists them.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::vector<api::Service>> GetServices(const Context& ctx) = 0;
  virtual Result<std::vector<api::Task>> GetTasks(const Context& ctx) = 0;
};

// Lists over the orchestration layer's control API.
class ControlServices final : public ServiceManager {
 public:
  explicit ControlServices(std::shared_ptr<cluster::ControlDelegate> ctl) : ctl_(std::move(ctl)) {}
  Result<std::vector<api::Service>> GetServices(const Context& ctx) override;
  Result<std::vector<api::Task>> GetTasks(const Context& ctx) override;

 private:
  std::shared_ptr<cluster::ControlDelegate> ctl_;
};

struct VersionInfo {
  std::string SemVer = {};
  std::string Name = {};
  std::string BuildDate = {};
};

struct ManagerDeps {
  std::shared_ptr<cluster::Store> clusStore = {};
  std::shared_ptr<ServiceManager> svcMgr = {};
  std::shared_ptr<cluster::Service> clusSvc = {};
  std::shared_ptr<omctl::ACMEManager> acmeMgr = {};  // absent: recorded as an error
  VersionInfo version = {};
  // The platform probe; Detect unless a test gives its own.
  std::function<std::pair<PlatformKind, std::unique_ptr<Collector>>()> detect = {};
  // The names of the environment's variables; the process's own unless a test gives its own.
  std::function<std::vector<std::string>()> envNames = {};
  std::function<std::chrono::system_clock::time_point()> now = {};
};

class Manager final : public omctl::SupportManager {
 public:
  explicit Manager(ManagerDeps deps);

  Status Dump(const Context& ctx, std::string& out) override;
  Result<std::vector<omctl::SupportConfig>> GetConfigs(const Context& ctx) override;
  Status RemoveConfig(const Context& ctx, const std::string& id) override;
  Result<std::vector<omctl::SupportService>> GetServices(const Context& ctx) override;
  Result<std::vector<omctl::SupportTask>> GetTasks(const Context& ctx) override;

 private:
  ManagerDeps d_;
};

// "now", "1 minute ago", "3 weeks from now", ... for `t` seen from `now`.
std::string RelativeTime(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);

// A name usable as one directory level of an archive entry: no separators, no "." or ".."
// levels; empty stays empty (the entry then sits at the top of the archive).
std::string SanitizeEntryName(std::string_view name);

}  // namespace ombrix::support
