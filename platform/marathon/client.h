// Client: the Marathon REST API as the Marathon provider uses it: the application list with
// embedded tasks, deployments and readiness results, and the event stream (server-sent
// events) for chosen event types, which the client reconnects by itself.
//
//   auto c = marathon::Client::New({.URL = "http://10.0.0.5:8080,10.0.0.6:8080"});
//   auto apps = (*c)->Applications(ctx, {{"embed", "apps.tasks"}});
//   auto events = (*c)->AddEventsListener({"status_update_event"});
//   while (auto e = (*events)->Next(ctx)) { ... }
//
// Calls block the calling thread; the client and its subscriptions may be used from any
// thread. Destroy subscriptions before the client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace platform::marathon {

struct IPAddress {
  std::string IPAddress{};
};

struct Task {
  std::string ID{};
  std::string Host{};
  std::vector<int64_t> Ports{};
  std::string State{};
  std::string StartedAt{};
  std::vector<marathon::IPAddress> IPAddresses{};
};

struct PodNetwork {
  std::string Mode{};
};
struct DiscoveryPort {
  int64_t Number = 0;
};
struct Discovery {
  std::optional<std::vector<DiscoveryPort>> Ports{};
};
struct IPAddressPerTask {
  std::optional<marathon::Discovery> Discovery{};
};
struct PortDefinition {
  std::optional<int64_t> Port{};
};
struct ReadinessCheck {
  int64_t TimeoutSeconds = 0;
};
struct ReadinessCheckResult {
  std::string TaskID{};
  bool Ready = false;
};

struct Application {
  std::string ID{};
  std::optional<std::map<std::string, std::string>> Labels{};
  std::vector<std::vector<std::string>> Constraints{};
  std::vector<Task> Tasks{};
  std::optional<std::vector<PodNetwork>> Networks{};
  std::optional<marathon::IPAddressPerTask> IPAddressPerTask{};
  std::optional<std::vector<PortDefinition>> PortDefinitions{};
  // Only whether it is empty is read.
  std::vector<std::map<std::string, std::string>> Deployments{};
  std::optional<std::vector<ReadinessCheck>> ReadinessChecks{};
  std::vector<ReadinessCheckResult> ReadinessCheckResults{};
};

// One event of the stream: its type and its JSON content.
struct Event {
  std::string Type{};
  std::string Data{};
  // "<type> <content>", as it is logged.
  std::string String() const { return Type + " " + Data; }
};

// How events are received; only server-sent events are spoken.
enum class EventsTransport {
  kSSE,  // a long GET of "v2/events" read as server-sent events
};

struct Config {
  // Comma-separated Marathon URLs; later ones without a scheme take the first one's.
  std::string URL = "http://127.0.0.1:8080";
  marathon::EventsTransport EventsTransport = EventsTransport::kSSE;
  std::string HTTPBasicAuthUser{};
  std::string HTTPBasicPassword{};
  // Sent as "Authorization: token=<token>"; an endpoint without a path then gets "/marathon".
  std::string DCOSToken{};
  // Where the client's own log lines go; none: discarded.
  std::function<void(std::string_view)> LogOutput{};
  http::ClientOptions HTTPClient{};
};

class EventSubscription {
 public:
  virtual ~EventSubscription() = default;
  // The next event, waiting for it; none once the context has ended.
  virtual std::optional<Event> Next(const core::Context& ctx) = 0;
};

class Client {
 public:
  // Fails for a malformed endpoint list: "endpoint is blank", "missing scheme on (first)
  // endpoint", "endpoint: %s must have a host", "invalid endpoint '%s': %s".
  static core::Result<std::shared_ptr<Client>> New(Config config);
  virtual ~Client() = default;

  // GET "v2/apps" with the query values, in order.
  virtual core::Result<std::vector<Application>> Applications(
      const core::Context& ctx, const std::vector<std::pair<std::string, std::string>>& query) = 0;
  // Subscribes to the event types: the first connection is made before it returns (its
  // failure is the error); later breaks are reconnected by the subscription itself.
  virtual core::Result<std::unique_ptr<EventSubscription>> AddEventsListener(std::set<std::string> types) = 0;
};

// The application list of a "v2/apps" answer.
core::Result<std::vector<Application>> ParseApplications(std::string_view body);

}  // namespace platform::marathon
