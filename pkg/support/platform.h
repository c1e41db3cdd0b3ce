// The platform a controller runs on (Kubernetes, Docker Swarm or neither) and what the support
// dump records of it: a version text, a few resource figures and, on Kubernetes and Swarm,
// one instance per pod or task of the product's deployment. Collection never fails: errors are
// returned beside whatever was gathered.
//
//   auto [kind, collector] = support::Detect();
//   auto [info, errors] = collector->Info();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace ombrix::support {

using PlatformKind = std::string;  // "Kubernetes", "Swarm", "OnPremise"

struct Instance {
  std::string Name = {};
  std::string Spec = {};  // YAML of the instance's definition
  std::string Logs = {};
};

struct Info {
  std::string Version = {};
  std::map<std::string, std::string> Resources = {};
  std::vector<Instance> Instances = {};
};

struct Platform {
  PlatformKind Kind = {};
  Info PlatformInfo = {};
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::pair<support::Info, std::vector<platform::core::Error>> Info() = 0;
};

// Neither Kubernetes nor Swarm: the operating system, the architecture and the processors.
class OnPremise final : public Collector {
 public:
  std::pair<support::Info, std::vector<platform::core::Error>> Info() override;
};

// Inside a Kubernetes pod, through the pod's service account: the server's version, the pods
// labelled "app=ombrix" with their definitions and logs, and the number of nodes.
class Kubernetes final : public Collector {
 public:
  Kubernetes();
  // Reads the service account's token and authority from `accountDir`.
  explicit Kubernetes(std::string accountDir);
  std::pair<support::Info, std::vector<platform::core::Error>> Info() override;

 private:
  std::string accountDir_;
};

// On a Swarm manager, through the container engine the Docker client variables name: the
// engine's host and version, its security options and kernel, the number of nodes, and the
// running tasks of the services labelled "com.quorish.ombrix.name", each with its service's
// definition and its log.
class Swarm final : public Collector {
 public:
  std::pair<support::Info, std::vector<platform::core::Error>> Info() override;
};

// The platform info::DetectPlatform names, with its collector; any kind but Kubernetes and
// Swarm is on premise.
std::pair<PlatformKind, std::unique_ptr<Collector>> Detect();

}  // namespace ombrix::support
