// The resources the generate command can make: today the cluster credentials of the
// command-line client ("generate credentials", also "c", "cred" and "creds"), which asks the
// local controller for a client certificate signed by the control API's CA and prints a cluster
// file for Kubernetes or Swarm.
//
//   for (const auto& r : gen::NewResources(out).Gettable()) gen->AddCommand(r->Get(r->Plural(),
//   loaders));
#pragma once

#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "pkg/cli/cmd/cmd.h"
#include "pkg/omctl/cluster_config.h"
#include "platform/core/result.h"

namespace ombrix::cmd::ombrix::gen {

struct kubernetesConfig {
  std::string KubeConfig{};
  std::string Namespace{};
  long long ForwardedPort = 0;
  void SetDefaults() { Namespace = "ombrix"; }
};

struct swarmConfig {
  std::string Hosts{};
  long long Port = 0;
  void SetDefaults() { Port = 55055; }
};

struct genCredentialsConfig {
  std::string Socket{};
  std::string Cluster{};
  std::optional<kubernetesConfig> Kubernetes{};
  std::optional<swarmConfig> Swarm{};

  platform::core::Status Validate() const;
};
const engine::config::parser::TypeInfo& DescribeType(const genCredentialsConfig*);

// The cluster file for the credentials a controller returned, and the options' platform.
platform::core::Result<omctl::ClusterConfig> clusterFile(const genCredentialsConfig& cfg, std::string ca,
                                                         std::string cert, std::string key);

class Credentials : public cli::cmd::GettableResource {
 public:
  explicit Credentials(std::ostream& out = std::cout) : out_(out) {}
  std::string Plural() const override { return "credentials"; }
  std::vector<std::string> ShortNames() const override { return {"c", "cred", "creds"}; }
  std::string Singular() const override { return "credentials"; }

  // The "Create cluster credentials" command under `name`.
  std::shared_ptr<engine::cli::Command> Get(const std::string& name, const cli::cmd::Loaders& loaders) const override;

 private:
  std::ostream& out_;
};

// Every generatable resource, in the order the help lists them; commands print to `out`.
cli::cmd::Resources NewResources(std::ostream& out = std::cout);

}  // namespace ombrix::cmd::ombrix::gen
