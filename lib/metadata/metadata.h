// Client: the Rancher metadata service, read by plain GET requests for JSON records under a
// versioned base address ("http://rancher-metadata/latest"), and its metadata version followed
// by long polling, calling a function whenever it changes.
//
//   auto c = metadata::NewClientAndWait("http://rancher-metadata/latest");
//   auto stacks = (*c)->GetStacks();
//   (*c)->OnChangeCtx(ctx, 15, [](const std::string& version) { rebuild(); });
//
// Every request times out after 10 s, long polls included. The client holds no mutable state
// once made; the OnChange operations run their whole loop on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace lib::metadata {

struct HealthCheck {
  int64_t HealthyThreshold = 0;
  int64_t Interval = 0;
  int64_t Port = 0;
  std::string RequestLine{};
  int64_t ResponseTimeout = 0;
  int64_t UnhealthyThreshold = 0;
};

struct Container {
  std::string Name{};
  std::string PrimaryIp{};
  std::string PrimaryMacAddress{};
  std::vector<std::string> Ips{};
  std::vector<std::string> Ports{};
  std::string ServiceName{};
  std::string ServiceIndex{};
  std::string StackName{};
  std::string StackUUID{};
  std::map<std::string, std::string> Labels{};
  int64_t CreateIndex = 0;
  std::string HostUUID{};
  std::string UUID{};
  std::string State{};
  std::string HealthState{};
  std::string ExternalId{};
  int64_t StartCount = 0;
  std::string ServiceUUID{};
  std::string EnvironmentUUID{};
  std::string EnvironmentName{};
  bool System = false;
  metadata::HealthCheck HealthCheck{};
};

struct Service {
  int64_t Scale = 0;
  std::string Name{};
  std::string StackName{};
  std::string StackUUID{};
  std::string Kind{};
  std::string Hostname{};
  std::string Vip{};
  int64_t CreateIndex = 0;
  std::string UUID{};
  std::vector<std::string> ExternalIps{};
  std::vector<std::string> Sidekicks{};
  std::vector<Container> Containers{};
  std::vector<std::string> Ports{};
  std::map<std::string, std::string> Labels{};
  std::map<std::string, std::string> Links{};
  std::string Token{};
  std::string Fqdn{};
  metadata::HealthCheck HealthCheck{};
  std::string PrimaryServiceName{};
  std::string EnvironmentUUID{};
  std::string State{};
  bool System = false;
  std::string EnvironmentName{};
  std::string Selector{};
};

struct Stack {
  std::string EnvironmentName{};
  std::string EnvironmentUUID{};
  std::string Name{};
  std::string UUID{};
  std::vector<Service> Services{};
  bool System = false;
};

struct Host {
  std::string Name{};
  std::string AgentIP{};
  int64_t HostId = 0;
  std::map<std::string, std::string> Labels{};
  std::string UUID{};
  std::string Hostname{};
  int64_t Memory = 0;
  int64_t MilliCPU = 0;
  int64_t LocalStorageMb = 0;
  std::string EnvironmentUUID{};
  std::string State{};
};

struct Network {
  std::string Name{};
  std::string UUID{};
  std::string EnvironmentUUID{};
  bool HostPorts = false;
  bool Default = false;
  std::string DefaultPolicyAction{};
};

class Client {
 public:
  virtual ~Client() = default;
  virtual platform::core::Result<std::vector<Container>> GetContainers() = 0;
  virtual platform::core::Result<Host> GetHost(const std::string& uuid) = 0;
  virtual platform::core::Result<std::vector<Host>> GetHosts() = 0;
  virtual platform::core::Result<std::vector<Network>> GetNetworks() = 0;
  virtual platform::core::Result<Container> GetSelfContainer() = 0;
  virtual platform::core::Result<Host> GetSelfHost() = 0;
  virtual platform::core::Result<Service> GetSelfService() = 0;
  virtual platform::core::Result<Service> GetSelfServiceByName(const std::string& name) = 0;
  virtual platform::core::Result<Stack> GetSelfStack() = 0;
  virtual platform::core::Result<std::vector<Container>> GetServiceContainers(const std::string& service_name,
                                                                              const std::string& stack_name) = 0;
  virtual platform::core::Result<std::vector<Service>> GetServices() = 0;
  virtual platform::core::Result<Stack> GetStackByName(const std::string& name) = 0;
  virtual platform::core::Result<std::vector<Stack>> GetStacks() = 0;
  // The "/version" body as it came.
  virtual platform::core::Result<std::string> GetVersion() = 0;
  // Follows the version for ever, resuming after errors.
  virtual void OnChange(int64_t interval_seconds, const std::function<void(const std::string&)>& fn) = 0;
  // Follows the version until the context ends.
  virtual void OnChangeCtx(const platform::core::Context& ctx, int64_t interval_seconds,
                           const std::function<void(const std::string&)>& fn) = 0;
  // Follows the version until the first error that is not a timeout, and returns it.
  virtual platform::core::Status OnChangeWithError(int64_t interval_seconds,
                                                   const std::function<void(const std::string&)>& fn) = 0;
  // GET of the base address and `path`, "Accept: application/json"; the body of a 200 answer,
  // else "Error %v accessing %v path".
  virtual platform::core::Result<std::string> SendRequest(const std::string& path) = 0;
};

// Where the client's log lines go (the caller's process-wide logger); unset: dropped.
struct Logger {
  std::function<void(const std::string&)> Error{};
  std::function<void(const std::string&)> Debug{};
};

// A client of the base address whose connection was tested: the version is read up to five
// times, 1 s, 2 s, 4 s, 8 s and 16 s apart; the last error is returned after the fifth.
platform::core::Result<std::shared_ptr<Client>> NewClientAndWait(const std::string& url, Logger logger = {});
// The same with the waits between the tries of the test given; an empty list tests nothing.
platform::core::Result<std::shared_ptr<Client>> NewClient(const std::string& url, Logger logger,
                                                          std::vector<std::chrono::milliseconds> test_waits);

}  // namespace lib::metadata
