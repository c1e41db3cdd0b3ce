// Client: the container-engine (Docker Engine) API calls our providers, the Swarm network
// discovery and the join-token store make, over the engine's Unix socket, TCP (with TLS when
// configured) or ssh (connhelper.h), at a fixed API version. Calls block the calling thread; the HTTP exchanges run on
// the event loop of a platform::loopclient::LoopClient of its own.
//
//   auto c = docker::Client::New({.Host = "unix:///var/run/docker.sock", .UserAgent = "Drovane dev"});
//   auto ids = (*c)->ContainerList(ctx);
//   (*c)->Events(ctx, {{"type", {"container"}}}, [](const docker::Event& e) { ...; return true; });
//
// Call it from any thread but the client's own loop; destroy it after the calls have ended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/tls_config.h"
#include "platform/json/json.h"

namespace platform::docker {

struct ClientOptions {
  // "unix:///var/run/docker.sock", "tcp://host:2376", "http://host:2375", "https://host:2376" or
  // "ssh://[user@]host[:port]" (through ssh, connhelper.h).
  std::string Host{};
  // Used for TCP hosts; a "tcp" host with TLS is spoken to over https.
  std::optional<http::ClientTLSConfig> TLS{};
  std::string UserAgent{};
  // Every path is prefixed with "/v" and this version; empty: unversioned paths, which the
  // engine answers at its own newest version.
  std::string APIVersion = "1.24";
  // Set: every connection is made by this dialler (a ConnectionHelper's), and Host is the URL
  // that the requests name; TLS is not used.
  http::DialFunc Dial{};
};

// The options the standard Docker client variables give: DOCKER_HOST (the local daemon's
// socket when unset), DOCKER_API_VERSION (this client's 1.24 when unset) and, when
// DOCKER_CERT_PATH names a directory, TLS with its ca.pem, cert.pem and key.pem, the
// server's certificate checked only when DOCKER_TLS_VERIFY is not empty. `env` reads a
// variable (empty when unset); the process environment when not given.
core::Result<ClientOptions> ClientOptionsFromEnvironment(const std::function<std::string(const char*)>& env = {});

// Filters of the list and event calls: name to accepted values, sent as the "filters" JSON.
using Filters = std::map<std::string, std::vector<std::string>>;
using Labels = std::map<std::string, std::string>;

struct Version {
  std::string Version{};
  std::string APIVersion{};
};

struct PortBinding {
  std::string HostIP{};
  std::string HostPort{};
};

struct EndpointSettings {
  std::string IPAddress{};
  std::string NetworkID{};
};

// The parts of a container inspection the providers read.
struct ContainerJSON {
  std::string ID{};
  std::string Name{};
  bool HasState = false;
  bool Running = false;
  std::optional<std::string> Health{};  // the status when the container has a health check
  std::string NetworkMode{};
  docker::Labels Labels{};
  std::map<std::string, std::vector<PortBinding>> Ports{};  // "80/tcp" -> host bindings
  std::map<std::string, EndpointSettings> Networks{};
};

struct VirtualIP {
  std::string NetworkID{};
  std::string Addr{};  // CIDR form
};

// A network of a service's task template.
struct NetworkAttachmentConfig {
  std::string Target{};
  std::vector<std::string> Aliases{};
  std::map<std::string, std::string> DriverOpts{};
  bool operator==(const NetworkAttachmentConfig&) const = default;
};

struct Service {
  std::string ID{};
  std::uint64_t Version = 0;
  std::string Name{};
  docker::Labels Labels{};
  bool Global = false;
  std::optional<std::string> EndpointMode{};  // the definition's endpoint mode, when it has one
  std::vector<VirtualIP> VirtualIPs{};
  std::vector<NetworkAttachmentConfig> Networks{};  // of the task template
  json::object Spec{};                              // the whole definition, as the engine sent it, for updates
};

struct Network {
  std::string ID{};
  std::string Name{};
  docker::Labels Labels{};
};

struct TaskNetworkAttachment {
  std::string NetworkID{};
  std::vector<std::string> Addresses{};  // CIDR form
};

struct Task {
  std::string ID{};
  std::int64_t Slot = 0;
  std::string State{};
  std::string ContainerID{};  // of the task's container status; empty before the container exists
  std::vector<TaskNetworkAttachment> NetworksAttachments{};
};

// The parts of the engine's system information the support dump records.
struct SystemInfo {
  std::string Name{};  // the engine host's name
  std::string ServerVersion{};
  std::string KernelVersion{};
  std::vector<std::string> SecurityOptions{};
};

// A Swarm node.
struct Node {
  std::string ID{};
  std::string Hostname{};
};

// A Swarm configuration object.
struct Config {
  std::string ID{};
  std::string Name{};
  std::string Data{};  // raw bytes (base64 on the wire)
};

struct Event {
  std::string Type{};
  std::string Action{};
  std::string ID{};
  std::string Raw{};  // the message as the engine sent it
};

class Client {
 public:
  // Fails on a host that is no URL of a supported scheme ("npipe" is not), and on an ssh URL
  // that ParseSSHURL refuses.
  static core::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Result<Version> ServerVersion(const core::Context& ctx);
  // The IDs of the running containers.
  core::Result<std::vector<std::string>> ContainerList(const core::Context& ctx);
  core::Result<ContainerJSON> ContainerInspect(const core::Context& ctx, const std::string& id);
  core::Result<std::vector<Service>> ServiceList(const core::Context& ctx, const Filters& filters = {});
  core::Result<std::vector<Network>> NetworkList(const core::Context& ctx, const Filters& filters = {});
  core::Result<std::vector<Task>> TaskList(const core::Context& ctx, const Filters& filters = {});
  core::Result<SystemInfo> Info(const core::Context& ctx);
  // The Swarm's nodes; only a manager answers.
  core::Result<std::vector<Node>> NodeList(const core::Context& ctx, const Filters& filters = {});
  // Streams a task's whole log, standard output and error in the engine's framing, to
  // `on_data`: first an empty piece once the engine has answered, then the stream as it
  // arrives. A failure after the first piece is one of reading the stream.
  core::Status TaskLogs(const core::Context& ctx, const std::string& id,
                        const std::function<void(std::string_view)>& on_data);
  // Posts `spec` as the new definition of version `version` of the service.
  core::Status ServiceUpdate(const core::Context& ctx, const std::string& id, std::uint64_t version,
                             const json::object& spec);
  // The Swarm configurations the filters select (the engine matches "name" by prefix).
  core::Result<std::vector<Config>> ConfigList(const core::Context& ctx, const Filters& filters = {});
  // Creates a Swarm configuration; the engine refuses a name that is taken. Returns its ID.
  core::Result<std::string> ConfigCreate(const core::Context& ctx, const std::string& name, std::string_view data,
                                         const Labels& labels = {});

  // Follows the event stream: `fn` runs on the calling thread for each event, one at a time,
  // and ends the stream by returning false. Returns success when `fn` or `ctx` ended it, the
  // error kEventStreamClosed when the engine closed it, any other failure as it happened.
  core::Status Events(const core::Context& ctx, const Filters& filters, const std::function<bool(const Event&)>& fn);

  const ClientOptions& Options() const;

 public:
  // The settings and the loop client; defined in client.cpp.
  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The text of the error Events returns when the engine ended the stream.
inline constexpr std::string_view kEventStreamClosed = "EOF";

// Compares API versions part by part as numbers: "1.30" is above "1.29".
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace platform::docker
