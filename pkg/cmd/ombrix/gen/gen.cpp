/*
 * Implements the command that asks a controller for client credentials and prints them as a
 * cluster file. The option descriptions bind flags to genCredentialsConfig; Get ties one such
 * config to a command, whose Run validates it, calls the controller over its UNIX socket and
 * passes the returned PEM texts to clusterFile. The YAML is written last, so a run that fails
 * before that point prints no part of a file.
 */
#include "pkg/cmd/ombrix/gen/gen.h"

#include <unistd.h>

#include "engine/pkg/config/parser/field_impl.h"
#include "pkg/cli/help/help.h"
#include "pkg/cluster/log/log.h"
#include "pkg/cluster/rpc.h"
#include "pkg/omctl/client.h"
#include "platform/core/strings.h"

namespace ombrix::cmd::ombrix::gen {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;

// The keys join with dots into flags, as in --kubernetes.kubeconfig or --swarm.port. The
// allowEmpty marks on the two platform sections let a bare --kubernetes or --swarm switch its
// section on with default values; Validate then reports what is still missing.
OMBRIX_DESCRIBE(
    kubernetesConfig, "gen.kubernetesConfig",
    .Field<&kubernetesConfig::KubeConfig>(
        "KubeConfig",
        {.key = "kubeconfig", .description = "Path to the local Kubernetes config file (usually $HOME/.kube/config)"})
        .Field<&kubernetesConfig::Namespace>("Namespace", {.key = "namespace",
                                                           .description = "Kubernetes namespace to install Ombrix in"})
        .Field<&kubernetesConfig::ForwardedPort>("ForwardedPort", {.key = "forwardedport",
                                                                   .description = "Local port to forward the API on"}))

OMBRIX_DESCRIBE(
    swarmConfig, "gen.swarmConfig",
    .Field<&swarmConfig::Hosts>("Hosts", {.key = "hosts",
                                          .description = "A comma separated list of hosts/IPs to connect to "
                                                         "the Ombrix Controller API on"})
        .Field<&swarmConfig::Port>("Port",
                                   {.key = "port",
                                    .description = "The port on which to connect to the Ombrix Controller API on"}))

OMBRIX_DESCRIBE(
    genCredentialsConfig, "gen.genCredentialsConfig",
    .Field<&genCredentialsConfig::Socket>("Socket", {.key = "socket", .description = "Path to the Ombrix socket"})
        .Field<&genCredentialsConfig::Cluster>("Cluster", {.key = "cluster", .description = "The cluster name"})
        .Field<&genCredentialsConfig::Kubernetes>("Kubernetes", {.key = "kubernetes",
                                                                 .description = "Kubernetes configuration",
                                                                 .label = "allowEmpty",
                                                                 .file = "allowEmpty"})
        .Field<&genCredentialsConfig::Swarm>(
            "Swarm",
            {.key = "swarm", .description = "Swarm configuration", .label = "allowEmpty", .file = "allowEmpty"}))

namespace {

// The cause is passed twice: first to stay linked to the new error, then as text for the message,
// since the format spells out "context: cause" itself.
Failure Wrap(std::string_view context, const Error& cause) {
  return Failure(Wrapf(cause, "{}: {}", context, cause.What()));
}

Status generateCredentials(const genCredentialsConfig& cfg, std::ostream& out) {
  // Only fatal lines of the orchestration layer and gRPC, on standard error: standard output
  // holds the cluster file alone.
  cluster::log::SetupSwarmkitLog(
      engine::log::Logger::New({.level = engine::log::Level::kFatal, .sink = engine::log::NewFdSink(STDERR_FILENO)}));
  // Comes before the connection, so contradictory or missing platform options are reported without
  // a controller running.
  if (auto st = cfg.Validate(); !st) return Wrap("unable to validate configuration", st.error());
  Context ctx = Context::Background();
  auto client = omctl::NewUNIXClient(ctx, cfg.Socket);
  if (!client) return Wrap("unable to connect to the omctl API", client.error());
  ::CreateCredentialsRequest req;
  req.set_cluster(cfg.Cluster);
  ::CreateCredentialsResponse resp;
  cluster::Rpc call(ctx);
  // The call yields a gRPC status, which RpcError turns into the project's error type; an empty
  // cluster name, for one, is refused by the controller and arrives here as InvalidArgument.
  if (auto st = (*client)->API().CreateCredentials(call.Get(), req, &resp); !st.ok()) {
    return Wrap("unable to generate new credentials", cluster::RpcError(st));
  }
  auto file = clusterFile(cfg, resp.ca(), resp.cert(), resp.key());
  // Passed on without more context, because clusterFile's errors already name the option at fault.
  if (!file) return Failure(file.error());
  out << file->YAML();
  // A stream does not throw by default when a write fails, so its state is checked to keep a
  // failed write from passing as success.
  if (!out) return Failf("unable to write the cluster file");
  return {};
}

}  // namespace

// Accepts exactly one platform. Both or neither is refused first, so the later checks deal with a
// single section. Ports are not looked at here: clusterFile checks their range, and a forwarded
// port of 0 is valid.
Status genCredentialsConfig::Validate() const {
  if (Kubernetes && Swarm) {
    return Failf("cannot set configurations for Swarm and Kubernetes at the same time");
  }
  if (!Kubernetes && !Swarm) return Failf("at least one platform must be configured");
  if (Kubernetes && Kubernetes->KubeConfig.empty()) return Failf("missing a Kubernetes config path");
  if (Kubernetes && Kubernetes->Namespace.empty()) return Failf("missing a Kubernetes namespace");
  if (Swarm && Swarm->Hosts.empty()) return Failf("missing swarm API hosts");
  return {};
}

// Takes the three PEM texts in the order ca, cert, key. They share one type, so swapped arguments
// would still compile; the named fields below put each in its place.
Result<omctl::ClusterConfig> clusterFile(const genCredentialsConfig& cfg, std::string ca, std::string cert,
                                         std::string key) {
  omctl::ClusterConfig file;
  file.ClusterName = cfg.Cluster;
  file.TLS = omctl::TLSConfig{.Cert = std::move(cert), .Key = std::move(key), .CA = std::move(ca)};
  // A port that does not fit is refused rather than cut to its low 16 bits.
  if (cfg.Kubernetes) {
    // The option is a long long so that an oversized number arrives whole: 70000 is reported as
    // out of range, where its low 16 bits would give 4464.
    auto port = omctl::PortFrom(cfg.Kubernetes->ForwardedPort);
    if (!port) return Failure(Wrapf(port.error(), "invalid --kubernetes.forwardedport: {}", port.error().What()));
    file.Kubernetes = omctl::KubernetesConfig{
        .KubeConfig = cfg.Kubernetes->KubeConfig, .Namespace = cfg.Kubernetes->Namespace, .ForwardedPort = *port};
  }
  if (cfg.Swarm) {
    auto port = omctl::PortFrom(cfg.Swarm->Port);
    if (!port) return Failure(Wrapf(port.error(), "invalid --swarm.port: {}", port.error().What()));
    // Split keeps spaces and empty parts: "a, b,,c" gives the four hosts "a", " b", "" and "c".
    file.Swarm = omctl::SwarmConfig{.Hosts = platform::core::Split(cfg.Swarm->Hosts, ','), .Port = *port};
  }
  return file;
}

std::shared_ptr<engine::cli::Command> Credentials::Get(const std::string& name,
                                                       const cli::cmd::Loaders& loaders) const {
  // Shared because the command outlives this call: Configuration refers to this object for
  // parsing, and the copy captured by Run keeps it alive and reads the parsed values. A second Get
  // makes a separate config.
  auto cfg = std::make_shared<genCredentialsConfig>();
  auto cmd = std::make_shared<engine::cli::Command>();
  cmd->Name = name;
  cmd->Description = "Create cluster credentials";
  cmd->Configuration = engine::config::parser::Ref(*cfg);
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  // The reference binds to the stream itself, not to this Credentials object, so the command may
  // outlive the object but not the stream.
  cmd->Run = [cfg, &out = out_](const std::vector<std::string>&) { return generateCredentials(*cfg, out); };
  return cmd;
}

// The stream is kept by reference and must outlive the resources and the commands made from them.
cli::cmd::Resources NewResources(std::ostream& out) { return {std::make_shared<Credentials>(out)}; }

}  // namespace ombrix::cmd::ombrix::gen
