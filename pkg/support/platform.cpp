/*
 * Collects a description of the platform the program runs on: version, resources and, on a
 * cluster, the running instances with their definitions and logs. Detect() picks the collector,
 * and its Info() returns the data together with a list of errors, so one failed step doesn't
 * discard what was found before it. A failure that leaves nothing to continue with ends the
 * collection early, while a failure on a single pod, service or task is recorded and the loop goes
 * on. The helpers turn parsing and encoding failures into results to fit this scheme.
 */
#include "pkg/support/platform.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "engine/pkg/provider/kubernetes/k8s/config.h"
#include "engine/pkg/provider/kubernetes/k8s/rest.h"
#include "pkg/cli/render/render.h"
#include "pkg/info/info.h"
#include "platform/core/strings.h"
#include "platform/docker/client.h"
#include "platform/json/json.h"

namespace ombrix::support {

using platform::core::Error;
using platform::core::Result;

namespace {

// Decided when the program is built for the listed targets: an amd64 build reports amd64 even when
// it runs under emulation on another machine. Other targets ask the kernel at run time.
std::string Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "unknown";
#endif
}

}  // namespace

std::pair<support::Info, std::vector<Error>> OnPremise::Info() {
  support::Info info;
  struct utsname u {};
  // Gives text such as "Linux 6.1.0"; if the call fails, the version stays empty and no error is
  // recorded.
  if (::uname(&u) == 0) info.Version = std::string(u.sysname) + " " + u.release;
  info.Resources["architecture"] = Architecture();
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, and the thread library's count then takes over; that one may be
  // 0 when it is unknown.
  info.Resources["cpus"] = std::to_string(cpus > 0 ? cpus : long(std::thread::hardware_concurrency()));
  return {std::move(info), {}};
}

namespace {

namespace k8s = ::engine::provider::kubernetes::k8s;
namespace docker = ::platform::docker;

// A service or pod definition as YAML whose keys are its field names in lower case.
json::value LowerCaseKeys(const json::value& v) {
  if (v.is_object()) {
    json::object out;
    // Just the keys change, at every depth: {"Mode":{"Name":"Web"}} becomes
    // {"mode":{"name":"Web"}}. Keys that differ in case alone fall together, and the later one
    // wins.
    for (const auto& [k, item] : v.get_object()) out[platform::core::ToLower(k)] = LowerCaseKeys(item);
    return out;
  }
  if (v.is_array()) {
    json::array out;
    for (const auto& item : v.get_array()) out.push_back(LowerCaseKeys(item));
    return out;
  }
  return v;
}

Result<std::string> SpecYAML(const json::value& spec) {
  // Converting or rendering may throw; catching it here lets the callers record the failure and go
  // on with the next item.
  try {
    return cli::render::JSONAsYAML(LowerCaseKeys(spec));
  } catch (const std::exception& e) {
    return platform::core::Failf("{}", e.what());
  }
}

Result<json::object> ParseObject(const std::string& body) {
  boost::system::error_code ec;
  // With an error code, malformed text is reported through ec instead of an exception.
  json::value v = json::parse(body, ec);
  if (ec) return platform::core::Failf("malformed answer: {}", ec.message());
  if (!v.is_object()) return platform::core::Failf("malformed answer: not an object");
  // Moves the object out of the local value into the result, so no reference to the local is left
  // behind.
  return std::move(v.get_object());
}

std::string Text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  // A missing key and a value of another type both give an empty string, so the number 1 is not
  // read as "1".
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

const json::array& Items(const json::object& list) {
  // The result is a reference, so the empty fallback must be static to outlive the call. A list
  // that was found belongs to the argument, which must stay alive while the items are used.
  static const json::array none;
  auto* items = list.if_contains("items");
  return items && items->is_array() ? items->get_array() : none;
}

// The task's whole log, the engine's stream framing kept.
Result<std::string> getSwarmTaskLogs(const platform::core::Context& ctx, docker::Client& engine,
                                     const std::string& taskID) {
  // Tells a failure before the first piece from one in the middle of the log, which get different
  // messages. In both cases the text gathered so far is dropped.
  bool opened = false;
  std::string logs;
  auto st = engine.TaskLogs(ctx, taskID, [&](std::string_view piece) {
    opened = true;
    logs.append(piece);
  });
  if (!st && !opened) {
    return platform::core::Failf("failed to fetch logs for container {} with: {}", taskID, st.error().What());
  }
  if (!st) return platform::core::Failf("failed to copy logs for container {} with: {}", taskID, st.error().What());
  return logs;
}

}  // namespace

Kubernetes::Kubernetes() : accountDir_(k8s::kServiceAccountDir) {}

Kubernetes::Kubernetes(std::string accountDir) : accountDir_(std::move(accountDir)) {}

std::pair<support::Info, std::vector<Error>> Kubernetes::Info() {
  support::Info info;
  std::vector<Error> errors;
  auto fail = [&errors](std::string text) { errors.emplace_back(std::move(text)); };
  // The address and credentials come from here, so a failure ends the collection with an empty
  // result and one error.
  auto cfg = k8s::InClusterConfig(accountDir_);
  if (!cfg) {
    fail(fmt::format("unable to connect using in-cluster authentication: {}", cfg.error().What()));
    return {std::move(info), std::move(errors)};
  }
  auto client = k8s::RESTClient::New(std::move(*cfg));
  if (!client) {
    fail(fmt::format("unable to build kubernetes client: {}", client.error().What()));
    return {std::move(info), std::move(errors)};
  }
  auto& api = **client;
  auto version = api.Do({.Path = "/version"});
  // Folds a failed request and a malformed body into one result, so the single test below covers
  // both. The pod and node lists follow the same pattern.
  auto versionObject = version ? ParseObject(*version) : Result<json::object>(platform::core::Failure(version.error()));
  if (!versionObject) {
    fail(fmt::format("unable to fetch kubernetes server version: {}", versionObject.error().What()));
    return {std::move(info), std::move(errors)};
  }
  // Major "1", minor "29" and platform "linux/amd64" give "1.29-linux/amd64". Fields that are
  // absent leave their place empty while the separators stay.
  info.Version = fmt::format("{}.{}-{}", Text(*versionObject, "major"), Text(*versionObject, "minor"),
                             Text(*versionObject, "platform"));

  // The path names no namespace, so pods carrying the label are found across the cluster.
  auto pods = api.Do({.Path = "/api/v1/pods", .Query = {{"labelSelector", "app=ombrix"}}});
  auto podList = pods ? ParseObject(*pods) : Result<json::object>(platform::core::Failure(pods.error()));
  if (!podList) {
    fail(fmt::format("failed to fetch kubernetes pod list: {}", podList.error().What()));
    // The version is already stored and is returned with the error, but the nodes are then not
    // counted.
    return {std::move(info), std::move(errors)};
  }
  for (const auto& item : Items(*podList)) {
    if (!item.is_object()) continue;
    const auto& pod = item.get_object();
    const auto* meta = pod.if_contains("metadata");
    // A named empty object lets the reference below bind without a copy and stay valid for the
    // rest of the iteration.
    const json::object noMeta;
    const auto& metadata = meta && meta->is_object() ? meta->get_object() : noMeta;
    const std::string name = Text(metadata, "name"), ns = Text(metadata, "namespace");
    const auto* spec = pod.if_contains("spec");
    // A pod without a spec is encoded as an empty object and still listed.
    auto yaml = SpecYAML(spec ? *spec : json::value(json::object()));
    if (!yaml) {
      fail(fmt::format("failed to marshal pod spec: {}", yaml.error().What()));
      // Without its definition the pod is left out and its log isn't requested; a failed log
      // request below still keeps the pod.
      continue;
    }
    // No container named: a pod of several containers is refused, and recorded without its log.
    auto logs = api.Do({.Path = "/api/v1/namespaces/" + ns + "/pods/" + name + "/log"});
    if (!logs) fail(fmt::format("failed to fetch logs for pod {}: {}", name, logs.error().What()));
    info.Instances.push_back({.Name = name, .Spec = std::move(*yaml), .Logs = logs ? std::move(*logs) : ""});
  }

  auto nodes = api.Do({.Path = "/api/v1/nodes"});
  auto nodeList = nodes ? ParseObject(*nodes) : Result<json::object>(platform::core::Failure(nodes.error()));
  if (!nodeList) {
    // Nothing depends on the nodes, so no early return is needed; nodeCount is then absent rather
    // than zero.
    fail(fmt::format("failed to get kubernetes node list: {}", nodeList.error().What()));
  } else {
    info.Resources["nodeCount"] = std::to_string(Items(*nodeList).size());
  }
  return {std::move(info), std::move(errors)};
}

std::pair<support::Info, std::vector<Error>> Swarm::Info() {
  support::Info info;
  std::vector<Error> errors;
  auto fail = [&errors](std::string text) { errors.emplace_back(std::move(text)); };
  const platform::core::Context ctx;
  auto options = docker::ClientOptionsFromEnvironment();
  // Carries an error in the environment's options into the same result as a failed client, so both
  // are reported by the test below.
  auto engine = options ? docker::Client::New(std::move(*options))
                        : Result<std::shared_ptr<docker::Client>>(platform::core::Failure(options.error()));
  if (!engine) {
    fail(fmt::format("failed to connect to the docker daemon: {}", engine.error().What()));
    return {std::move(info), std::move(errors)};
  }
  auto system = (*engine)->Info(ctx);
  if (!system) {
    fail(fmt::format("failed to fetch docker information: {}", system.error().What()));
    return {std::move(info), std::move(errors)};
  }
  info.Version = system->Name + "-" + system->ServerVersion;
  auto nodes = (*engine)->NodeList(ctx);
  // Unlike the failure above, this one doesn't stop the collection; the node count below is
  // written as "0".
  if (!nodes) fail(fmt::format("failed to fetch docker information: {}", nodes.error().What()));
  std::string security;
  // The comma is added once there is text before it, so options a and b give "a,b", and no options
  // give an empty string.
  for (const auto& o : system->SecurityOptions) security += (security.empty() ? "" : ",") + o;
  info.Resources["securityOptions"] = security;
  info.Resources["kernelVersion"] = system->KernelVersion;
  info.Resources["nodeCount"] = std::to_string(nodes ? nodes->size() : 0);

  // The filter names a label key without a value, so services carrying that label match whatever
  // its value is.
  auto services = (*engine)->ServiceList(ctx, {{"label", {"com.quorish.ombrix.name"}}});
  if (!services) {
    fail(fmt::format("failed to fetch service list: {}", services.error().What()));
    return {std::move(info), std::move(errors)};
  }
  for (const auto& service : *services) {
    // Encoded once: every task of the service shares it.
    auto yaml = SpecYAML(service.Spec);
    if (!yaml) {
      fail(fmt::format("failed to marshal service spec: {}", yaml.error().What()));
      // Skips the service with its tasks, since their instances would have no definition to show.
      continue;
    }
    // This filters on the state the cluster wants, not the one reached, so tasks that are still
    // starting can be included.
    auto tasks = (*engine)->TaskList(ctx, {{"service", {service.ID}}, {"desired-state", {"running"}}});
    if (!tasks) {
      fail(fmt::format("failed to fetch service task: {}", tasks.error().What()));
      continue;
    }
    for (const auto& task : *tasks) {
      auto logs = getSwarmTaskLogs(ctx, **engine, task.ID);
      // The task is still recorded below, with an empty log.
      if (!logs) fail(fmt::format("failed to fetch logs for container {} with: {}", task.ID, logs.error().What()));
      // A task whose container does not exist yet is named after the task.
      info.Instances.push_back({.Name = task.ContainerID.empty() ? task.ID : task.ContainerID,
                                .Spec = *yaml,
                                .Logs = logs ? std::move(*logs) : ""});
    }
  }
  return {std::move(info), std::move(errors)};
}

std::pair<PlatformKind, std::unique_ptr<Collector>> Detect() {
  const auto kind = info::DetectPlatform();
  if (kind == info::kPlatformKubernetes) return {kind, std::make_unique<Kubernetes>()};
  if (kind == info::kPlatformSwarm) return {kind, std::make_unique<Swarm>()};
  // Any other detected kind is reported as on-premise, so the returned name matches the collector
  // beside it.
  return {std::string(info::kPlatformOnPremise), std::make_unique<OnPremise>()};
}

}  // namespace ombrix::support
