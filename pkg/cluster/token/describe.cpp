// The option records of the token stores, described once for flags, environment, files,
// JSON and help.
#include "engine/pkg/config/parser/field_impl.h"
#include "pkg/cluster/token/store.h"

namespace ombrix::cluster::token {

// The member pointers bind each option key to the field the stores read, so renaming a key changes
// the configuration surface but not the code using the field. The three store records are
// described ahead of StoreConfig, which nests them: a certificate path sits under "swarm", then
// "certPath". Presence of a section matters by itself, since Validate and NewStore test whether
// File, Kubernetes or Swarm is set before reading inside it; those three carry the allowEmpty
// marks, while Value does not. Swarm's Endpoint and CertPath may stay empty: NewDockerClient then
// uses the local socket and sets up no TLS.
OMBRIX_DESCRIBE(FilesystemStoreConfig, "token.FilesystemStoreConfig",
                .Field<&FilesystemStoreConfig::Path>("Path",
                                                     {.key = "path", .description = "The path to the join tokens"}))

OMBRIX_DESCRIBE(K8SStoreConfig, "token.K8SStoreConfig",
                .Field<&K8SStoreConfig::Prefix>("Prefix",
                                                {.key = "prefix", .description = "The prefix for join token naming"})
                    .Field<&K8SStoreConfig::Namespace>("Namespace",
                                                       {.key = "namespace",
                                                        .description = "The kubernetes namespace of the join tokens"}))

OMBRIX_DESCRIBE(
    SwarmStoreConfig, "token.SwarmStoreConfig",
    .Field<&SwarmStoreConfig::Prefix>("Prefix", {.key = "prefix", .description = "The prefix for join token naming"})
        .Field<&SwarmStoreConfig::Endpoint>("Endpoint", {.key = "endpoint",
                                                         .description = "Endpoint to use to access the swarm API"})
        .Field<&SwarmStoreConfig::CertPath>("CertPath",
                                            {.key = "certPath", .description = "Path to the mTLS certificates"}))

OMBRIX_DESCRIBE(StoreConfig, "token.StoreConfig",
                .Field<&StoreConfig::Value>("Value", {.key = "value", .description = "The value of the join token"})
                    .Field<&StoreConfig::File>("File", {.key = "file",
                                                        .description = "The join token file configuration",
                                                        .label = "allowEmpty",
                                                        .file = "allowEmpty"})
                    .Field<&StoreConfig::Kubernetes>("Kubernetes",
                                                     {.key = "kubernetes",
                                                      .description = "The kubernetes join token store configuration",
                                                      .label = "allowEmpty",
                                                      .file = "allowEmpty"})
                    .Field<&StoreConfig::Swarm>("Swarm", {.key = "swarm",
                                                          .description = "The swarm join token store configuration",
                                                          .label = "allowEmpty",
                                                          .file = "allowEmpty"}))

}  // namespace ombrix::cluster::token
