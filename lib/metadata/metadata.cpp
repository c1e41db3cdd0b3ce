/*
 * Reads a metadata service over HTTP and turns its JSON answers into records. The typed getters go
 * through `one` or `many`, which fetch the body, parse it and hand the objects to a conversion
 * function; fields that are missing or of another type become empty values and not errors. The
 * watch methods repeat a long poll with the last version seen and call back when the answer
 * differs. NewClient can first probe the service until it answers.
 */
#include "lib/metadata/metadata.h"

#include <fmt/format.h>

#include <thread>

#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/loopclient/loopclient.h"

namespace lib::metadata {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);

// A missing key, null or another JSON type gives "", so a caller cannot tell these apart from an
// empty text.
std::string mdText(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Boost.JSON parses 5 as int64 and uses uint64 only for values above the int64 range. A number
// with a fraction, such as 5.0, is a double and gives 0.
int64_t mdInt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return 0;
}
bool mdBool(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_bool() && v->as_bool();
}
// Elements that are not strings are skipped, so ["a", 1, "b"] gives two entries.
std::vector<std::string> mdTexts(const json::object& o, std::string_view k) {
  std::vector<std::string> out;
  auto* v = o.if_contains(k);
  if (!v || !v->is_array()) return out;
  for (const auto& t : v->as_array()) {
    if (t.is_string()) out.emplace_back(t.as_string());
  }
  return out;
}
// Entries whose value is not a string are dropped, not turned into text.
std::map<std::string, std::string> mdMap(const json::object& o, std::string_view k) {
  std::map<std::string, std::string> out;
  auto* v = o.if_contains(k);
  if (!v || !v->is_object()) return out;
  for (const auto& [key, val] : v->as_object()) {
    if (val.is_string()) out[std::string(key)] = std::string(val.as_string());
  }
  return out;
}
// Takes the enclosing record, not the health_check object itself. Without that object the result
// is a default HealthCheck.
HealthCheck mdHealth(const json::object& o) {
  HealthCheck h;
  auto* v = o.if_contains("health_check");
  if (!v || !v->is_object()) return h;
  const auto& c = v->as_object();
  h.HealthyThreshold = mdInt(c, "healthy_threshold");
  h.Interval = mdInt(c, "interval");
  h.Port = mdInt(c, "port");
  h.RequestLine = mdText(c, "request_line");
  h.ResponseTimeout = mdInt(c, "response_timeout");
  h.UnhealthyThreshold = mdInt(c, "unhealthy_threshold");
  return h;
}

Container toContainer(const json::object& o) {
  Container c;
  c.Name = mdText(o, "name");
  c.PrimaryIp = mdText(o, "primary_ip");
  c.PrimaryMacAddress = mdText(o, "primary_mac_address");
  c.Ips = mdTexts(o, "ips");
  c.Ports = mdTexts(o, "ports");
  c.ServiceName = mdText(o, "service_name");
  c.ServiceIndex = mdText(o, "service_index");
  c.StackName = mdText(o, "stack_name");
  c.StackUUID = mdText(o, "stack_uuid");
  c.Labels = mdMap(o, "labels");
  c.CreateIndex = mdInt(o, "create_index");
  c.HostUUID = mdText(o, "host_uuid");
  c.UUID = mdText(o, "uuid");
  c.State = mdText(o, "state");
  c.HealthState = mdText(o, "health_state");
  c.ExternalId = mdText(o, "external_id");
  c.StartCount = mdInt(o, "start_count");
  c.ServiceUUID = mdText(o, "service_uuid");
  c.EnvironmentUUID = mdText(o, "environment_uuid");
  c.EnvironmentName = mdText(o, "environment_name");
  c.System = mdBool(o, "system");
  c.HealthCheck = mdHealth(o);
  return c;
}

// Used for whole answers and for nested lists. Anything but an array gives an empty list, and
// elements that are not objects are left out, so `make` is only ever given an object.
template <typename T, typename F>
std::vector<T> mdList(const json::value& v, F make) {
  std::vector<T> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    if (e.is_object()) out.push_back(make(e.as_object()));
  }
  return out;
}

Service toService(const json::object& o) {
  Service s;
  s.Scale = mdInt(o, "scale");
  s.Name = mdText(o, "name");
  s.StackName = mdText(o, "stack_name");
  s.StackUUID = mdText(o, "stack_uuid");
  s.Kind = mdText(o, "kind");
  s.Hostname = mdText(o, "hostname");
  s.Vip = mdText(o, "vip");
  s.CreateIndex = mdInt(o, "create_index");
  s.UUID = mdText(o, "uuid");
  s.ExternalIps = mdTexts(o, "external_ips");
  s.Sidekicks = mdTexts(o, "sidekicks");
  // A list of plain names instead of records would come out empty, as mdList keeps only objects.
  if (auto* c = o.if_contains("containers")) s.Containers = mdList<Container>(*c, toContainer);
  s.Ports = mdTexts(o, "ports");
  s.Labels = mdMap(o, "labels");
  s.Links = mdMap(o, "links");
  s.Token = mdText(o, "token");
  s.Fqdn = mdText(o, "fqdn");
  s.HealthCheck = mdHealth(o);
  s.PrimaryServiceName = mdText(o, "primary_service_name");
  s.EnvironmentUUID = mdText(o, "environment_uuid");
  s.State = mdText(o, "state");
  s.System = mdBool(o, "system");
  s.EnvironmentName = mdText(o, "environment_name");
  s.Selector = mdText(o, "selector");
  return s;
}

Stack toStack(const json::object& o) {
  Stack s;
  s.EnvironmentName = mdText(o, "environment_name");
  s.EnvironmentUUID = mdText(o, "environment_uuid");
  s.Name = mdText(o, "name");
  s.UUID = mdText(o, "uuid");
  if (auto* v = o.if_contains("services")) s.Services = mdList<Service>(*v, toService);
  s.System = mdBool(o, "system");
  return s;
}

// Filled by position, so the order here must follow the fields of Host; two swapped texts would
// still compile.
Host toHost(const json::object& o) {
  return Host{mdText(o, "name"),
              mdText(o, "agent_ip"),
              mdInt(o, "host_id"),
              mdMap(o, "labels"),
              mdText(o, "uuid"),
              mdText(o, "hostname"),
              mdInt(o, "memory"),
              mdInt(o, "milli_cpu"),
              mdInt(o, "local_storage_mb"),
              mdText(o, "environment_uuid"),
              mdText(o, "state")};
}

// By position as well: three texts, two flags, one text.
Network toNetwork(const json::object& o) {
  return Network{mdText(o, "name"),       mdText(o, "uuid"),       mdText(o, "environment_uuid"),
                 mdBool(o, "host_ports"), mdBool(o, "is_default"), mdText(o, "default_policy_action")};
}

// The error_code form of parse reports bad JSON as a failure instead of throwing.
Result<json::value> decode(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) return Failf("{}", ec.message());
  return v;
}

// Tells a poll that ran out of time from other failures; the watch loops repeat the first kind at
// once.
bool isTimeout(const Error& e) { return platform::http::KindOf(e) == platform::http::ClientErrorKind::kTimeout; }

// Holds the base URL, the log callbacks and one HTTP client. Requests block the calling thread,
// and no answer is cached: each getter asks the service again.
class clientImpl final : public Client {
 public:
  clientImpl(std::string url, Logger logger)
      : url_(std::move(url)), logger_(std::move(logger)), http_([] {
          platform::http::ClientOptions o;
          o.enable_http2 = false;
          return o;
        }()) {}

  Result<std::string> SendRequest(const std::string& path) override { return request({}, path, "Error"); }
  // The same bound to a context, with the lower-case error text.
  Result<std::string> SendRequestCtx(const Context& ctx, const std::string& path) {
    return request(ctx, path, "error");
  }

  // Returns the body as it came; waitVersion, by contrast, parses it, so a JSON text keeps its
  // quotes here.
  Result<std::string> GetVersion() override { return SendRequest("/version"); }

  Result<Host> GetSelfHost() override { return one<Host>("/self/host", toHost); }
  Result<Container> GetSelfContainer() override { return one<Container>("/self/container", toContainer); }
  Result<Service> GetSelfService() override { return one<Service>("/self/service", toService); }
  Result<Service> GetSelfServiceByName(const std::string& name) override {
    return one<Service>("/self/stack/services/" + name, toService);
  }
  Result<Stack> GetSelfStack() override { return one<Stack>("/self/stack", toStack); }
  Result<std::vector<Service>> GetServices() override { return many<Service>("/services", toService); }
  Result<std::vector<Stack>> GetStacks() override { return many<Stack>("/stacks", toStack); }
  Result<Stack> GetStackByName(const std::string& name) override { return one<Stack>("/stacks/" + name, toStack); }
  Result<std::vector<Container>> GetContainers() override { return many<Container>("/containers", toContainer); }
  Result<std::vector<Host>> GetHosts() override { return many<Host>("/hosts", toHost); }
  Result<std::vector<Network>> GetNetworks() override { return many<Network>("/networks", toNetwork); }

  // Filters the full container list on this side. No match is an empty list, not a failure.
  Result<std::vector<Container>> GetServiceContainers(const std::string& service_name,
                                                      const std::string& stack_name) override {
    auto all = GetContainers();
    if (!all) return Failure(all.error());
    std::vector<Container> out;
    for (auto& c : *all) {
      if (c.ServiceName == service_name && c.StackName == stack_name) out.push_back(std::move(c));
    }
    return out;
  }
  // Fetches all hosts on each call and takes the first match; here no match is a failure, unlike
  // in GetServiceContainers.
  Result<Host> GetHost(const std::string& uuid) override {
    auto hosts = GetHosts();
    if (!hosts) return Failure(hosts.error());
    for (auto& h : *hosts) {
      if (h.UUID == uuid) return std::move(h);
    }
    return Failf("could not find host by UUID {}", uuid);
  }

  // Runs on the calling thread until the context is done. The context is checked between polls and
  // also handed to each request.
  void OnChangeCtx(const Context& ctx, int64_t interval, const std::function<void(const std::string&)>& fn) override {
    // A start value for the first poll; unless the service's version is this very word, the first
    // answer counts as a change and `fn` runs.
    std::string version = "init";
    while (!ctx.Done()) {
      auto next = waitVersion(ctx, interval, version);
      if (!next) {
        if (isTimeout(next.error())) continue;
        logError(fmt::format("Error reading metadata version: {}", next.error().What()));
        // Pauses before the next try, so a service that fails at once is not asked in a tight
        // loop. `interval` is in seconds here.
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        continue;
      }
      changed(version, *next, fn);
    }
  }

  // Returns only on an error other than a timeout, and leaves any further try to the caller.
  Status OnChangeWithError(int64_t interval, const std::function<void(const std::string&)>& fn) override {
    std::string version = "init";
    for (;;) {
      auto next = waitVersionRetrying(interval, version);
      if (!next) return Failure(next.error());
      changed(version, *next, fn);
    }
  }

  // The loop has no exit: errors are logged and followed by a pause, so the calling thread stays
  // here.
  void OnChange(int64_t interval, const std::function<void(const std::string&)>& fn) override {
    std::string version = "init";
    for (;;) {
      auto next = waitVersionRetrying(interval, version);
      if (!next) {
        logError(fmt::format("Error reading metadata version: {}", next.error().What()));
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        continue;
      }
      changed(version, *next, fn);
    }
  }

 private:
  // The client's requests all pass through here. A failed transfer keeps its own error, which
  // isTimeout depends on; a status other than 200 becomes a new text error with status and path.
  Result<std::string> request(const Context& ctx, const std::string& path, std::string_view error_word) {
    platform::loopclient::Request req{.url = url_ + path, .timeout = kRequestTimeout};
    req.header.Set("Accept", "application/json");
    auto answer = http_.Do(ctx, std::move(req));
    if (!answer) return Failure(answer.error());
    if (answer->status != 200) return Failf("{} {} accessing {} path", error_word, answer->status, path);
    return std::move(answer->body);
  }

  template <typename T, typename F>
  Result<T> one(const std::string& path, F make) {
    auto body = SendRequest(path);
    if (!body) return Failure(body.error());
    auto v = decode(*body);
    if (!v) return Failure(v.error());
    if (!v->is_object()) return Failf("json: cannot unmarshal {} into a record", path);
    return make(v->as_object());
  }
  template <typename T, typename F>
  Result<std::vector<T>> many(const std::string& path, F make) {
    auto body = SendRequest(path);
    if (!body) return Failure(body.error());
    auto v = decode(*body);
    if (!v) return Failure(v.error());
    // null passes as an empty list, since mdList returns no elements for a value that is not an
    // array.
    if (!v->is_array() && !v->is_null()) return Failf("json: cannot unmarshal {} into a list", path);
    return mdList<T>(*v, make);
  }

  // One long poll. The version goes into the query escaped, so that no answer of the service
  // can change the request.
  Result<std::string> waitVersion(const Context& ctx, int64_t interval, const std::string& version) {
    // For version "init" and interval 5 the path is /version?wait=true&value=init&maxWait=5.
    auto body = SendRequestCtx(
        ctx, fmt::format("/version?wait=true&value={}&maxWait={}", platform::http::QueryEscape(version), interval));
    if (!body) return Failure(body.error());
    auto v = decode(*body);
    if (!v) return Failure(v.error());
    // The version has to be a JSON text; a bare number is refused and reported together with the
    // body.
    if (!v->is_string()) return Failf("json: cannot unmarshal the version {:?} into a text", *body);
    return std::string(v->as_string());
  }
  Result<std::string> waitVersionRetrying(int64_t interval, const std::string& version) {
    for (;;) {
      auto next = waitVersion({}, interval, version);
      // Hands back a version or a failure that is not a timeout, so callers need not test for
      // timeouts themselves.
      if (next || !isTimeout(next.error())) return next;
    }
  }
  void logError(const std::string& line) const {
    // A callback may be left empty, and its lines are then dropped.
    if (logger_.Error) logger_.Error(line);
  }
  void logDebug(const std::string& line) const {
    if (logger_.Debug) logger_.Debug(line);
  }
  void changed(std::string& version, const std::string& next, const std::function<void(const std::string&)>& fn) {
    if (next == version) {
      logDebug("No changes in metadata version");
      return;
    }
    logDebug(fmt::format("Metadata Version has been changed. Old version: {}. New version: {}.", version, next));
    // Stored before the call, so the next poll names the new version. `fn` runs on this thread,
    // and the loop sends no poll until it returns.
    version = next;
    fn(next);
  }

  std::string url_;
  Logger logger_;
  platform::loopclient::LoopClient http_;
};

}  // namespace

// Each entry of `test_waits` stands for one try of GetVersion and the pause after it when it
// fails. The first success returns the client; if no try succeeds, the last error is returned. An
// empty list skips the probe, so the client comes back without any request.
Result<std::shared_ptr<Client>> NewClient(const std::string& url, Logger logger,
                                          std::vector<std::chrono::milliseconds> test_waits) {
  auto client = std::make_shared<clientImpl>(url, std::move(logger));
  std::optional<Error> last;
  for (auto wait : test_waits) {
    auto version = client->GetVersion();
    if (version) return std::shared_ptr<Client>(client);
    last = version.error();
    std::this_thread::sleep_for(wait);
  }
  if (last) return Failure(*last);
  return std::shared_ptr<Client>(client);
}

Result<std::shared_ptr<Client>> NewClientAndWait(const std::string& url, Logger logger) {
  using std::chrono::seconds;
  // Up to 5 tries, with pauses of 1 + 2 + 4 + 8 + 16 = 31 seconds in all before it gives up.
  return NewClient(url, std::move(logger), {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)});
}

}  // namespace lib::metadata
