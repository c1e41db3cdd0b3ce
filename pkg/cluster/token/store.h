// Where join tokens travel from the controller that made the cluster to the nodes that join
// it: a literal value, a directory of files, a Kubernetes secret or Docker Swarm
// configurations, all behind Store. StoreConfig is the option record that picks one.
//
//   StoreConfig cfg{.File = FilesystemStoreConfig{.Path = "/var/run/secrets"}};
//   if (auto st = Validate(cfg); !st) ...;
//   auto store = NewStore(cfg);
//   (*store)->Set(ctx, tokens.Proxy);
//   auto proxy = (*store)->Get(ctx, Role::kProxy);   // none while nothing is stored
//
// Stores keep no state between calls, take no locks and never retry; callers poll.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "pkg/cluster/token/token.h"

namespace ombrix::cluster::token {

using platform::core::Status;

struct FilesystemStoreConfig {
  std::string Path = {};  // The path to the join tokens
  Status Validate() const;
  friend bool operator==(const FilesystemStoreConfig&, const FilesystemStoreConfig&) = default;
};

struct K8SStoreConfig {
  std::string Prefix = {};     // The prefix for join token naming
  std::string Namespace = {};  // The kubernetes namespace of the join tokens
  Status Validate() const;
  friend bool operator==(const K8SStoreConfig&, const K8SStoreConfig&) = default;
};

struct SwarmStoreConfig {
  std::string Prefix = {};    // The prefix for join token naming
  std::string Endpoint = {};  // Endpoint to use to access the swarm API
  std::string CertPath = {};  // Path to the mTLS certificates
  Status Validate() const;
  friend bool operator==(const SwarmStoreConfig&, const SwarmStoreConfig&) = default;
};

// The node commands start from File = {"/var/run/secrets"} (DefaultStoreConfig).
struct StoreConfig {
  std::string Value = {};                          // The value of the join token
  std::optional<FilesystemStoreConfig> File = {};  // The join token file configuration
  std::optional<K8SStoreConfig> Kubernetes = {};   // The kubernetes join token store configuration
  std::optional<SwarmStoreConfig> Swarm = {};      // The swarm join token store configuration

  // Checks only the first configured store in the order File, Kubernetes, Swarm, Value.
  Status Validate() const;
  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

// Validate of an option that may hold no record at all, which is refused as such.
Status Validate(const std::optional<StoreConfig>& cfg);

// Field descriptions for the configuration decoders (describe.cpp).
const engine::config::parser::TypeInfo& DescribeType(const FilesystemStoreConfig*);
const engine::config::parser::TypeInfo& DescribeType(const K8SStoreConfig*);
const engine::config::parser::TypeInfo& DescribeType(const SwarmStoreConfig*);
const engine::config::parser::TypeInfo& DescribeType(const StoreConfig*);

inline constexpr std::string_view kDefaultTokenDirectory = "/var/run/secrets";
StoreConfig DefaultStoreConfig();

class Store {
 public:
  virtual ~Store() = default;
  // The stored token of the role; none (and no error) while nothing is stored.
  virtual Result<std::optional<Token>> Get(const Context& ctx, Role role) = 0;
  // Stores the token under its own role.
  virtual Status Set(const Context& ctx, const Token& token) = 0;
};

// The literal value of the options: parsed on every Get, Set does nothing.
class NoOpStore final : public Store {
 public:
  explicit NoOpStore(std::string token) : token_(std::move(token)) {}
  Result<std::optional<Token>> Get(const Context& ctx, Role role) override;
  Status Set(const Context& ctx, const Token& token) override;

 private:
  std::string token_;
};

// Files "controller" and "proxy" in one directory, each holding the join token text only.
class FilesystemStore final : public Store {
 public:
  explicit FilesystemStore(std::string path) : path_(std::move(path)) {}
  Result<std::optional<Token>> Get(const Context& ctx, Role role) override;
  // Creates the directory (0755) when missing and writes the file with mode 0600.
  Status Set(const Context& ctx, const Token& token) override;

 private:
  std::string path_;
};

// The secrets of one Kubernetes namespace, as the token store needs them.
struct Secret {
  std::string Name = {};
  std::map<std::string, std::string> Labels = {};
  std::map<std::string, std::string> Data = {};  // raw bytes by key
  std::string ResourceVersion = {};
};
class SecretsAPI {
 public:
  virtual ~SecretsAPI() = default;
  virtual Result<std::vector<Secret>> List(const Context& ctx, const std::string& field_selector) = 0;
  virtual Result<Secret> Get(const Context& ctx, const std::string& name) = 0;
  virtual Status Create(const Context& ctx, const Secret& secret) = 0;
  virtual Status Update(const Context& ctx, const Secret& secret) = 0;
};

// Keys "controller" and "proxy" of the secret Prefix + "-tokens".
class KubernetesStore final : public Store {
 public:
  KubernetesStore(std::shared_ptr<SecretsAPI> secrets, std::string cluster)
      : secrets_(std::move(secrets)), cluster_(std::move(cluster)) {}
  Result<std::optional<Token>> Get(const Context& ctx, Role role) override;
  Status Set(const Context& ctx, const Token& token) override;

 private:
  std::shared_ptr<SecretsAPI> secrets_;
  std::string cluster_;
};

// The Swarm configuration calls of the Docker Engine API that the token store needs.
struct SwarmConfig {
  std::string ID = {};
  std::string Name = {};
  std::string Data = {};  // raw bytes
};
class SwarmConfigsAPI {
 public:
  virtual ~SwarmConfigsAPI() = default;
  // The configurations whose name matches `name` as the daemon's name filter does.
  virtual Result<std::vector<SwarmConfig>> ConfigList(const Context& ctx, const std::string& name) = 0;
  virtual Status ConfigCreate(const Context& ctx, const std::string& name, const std::string& data) = 0;
};

// Configurations Prefix + "-controller" and Prefix + "-proxy"; Set only ever creates.
class SwarmStore final : public Store {
 public:
  SwarmStore(std::shared_ptr<SwarmConfigsAPI> docker, std::string cluster)
      : docker_(std::move(docker)), cluster_(std::move(cluster)) {}
  Result<std::optional<Token>> Get(const Context& ctx, Role role) override;
  Status Set(const Context& ctx, const Token& token) override;

 private:
  std::shared_ptr<SwarmConfigsAPI> docker_;
  std::string cluster_;
};

// Picks Value, then Swarm, then Kubernetes, then File; does not validate.
Result<std::unique_ptr<Store>> NewStore(const StoreConfig& cfg);

// A Docker Engine API client on Endpoint (or the default daemon address) with mutual TLS from
// "ca.pem", "cert.pem" and "key.pem" in CertPath when it is set.
Result<std::shared_ptr<SwarmConfigsAPI>> NewDockerClient(const SwarmStoreConfig& cfg);

// How to reach the Kubernetes API server.
struct KubeConfig {
  std::string Host = {};         // "https://10.0.0.1:443"
  std::string BearerToken = {};  // the service account's token; never logged
  std::string CACert = {};       // PEM roots of the API server's certificate; empty: the system's
};
// The pod's service account ("/var/run/secrets/kubernetes.io/serviceaccount") and
// KUBERNETES_SERVICE_HOST/KUBERNETES_SERVICE_PORT.
Result<KubeConfig> InClusterConfig();
// The secrets API of one namespace.
Result<std::shared_ptr<SecretsAPI>> NewKubernetesSecrets(const KubeConfig& cfg, std::string ns);

}  // namespace ombrix::cluster::token
