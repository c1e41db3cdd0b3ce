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

// Inside a Kubernetes pod. This build has no Kubernetes API client, so it records that the
// cluster could not be reached and lists no pod.
class Kubernetes final : public Collector {
 public:
  std::pair<support::Info, std::vector<platform::core::Error>> Info() override;
};

// Reads the environment through `getenv`-like lookups so tests can give their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Kubernetes when the pod's service variables are set, else on premise. Swarm is detected by
// its engine, which this build does not reach.
std::pair<PlatformKind, std::unique_ptr<Collector>> Detect(const EnvLookup& env = {});

}  // namespace ombrix::support
