/*
 * Reads Marathon's applications and events over HTTP, moving on to another endpoint when one
 * cannot be reached. Both kinds of request go through clientImpl::send, which picks the first
 * endpoint not set aside and calls it through the shared LoopClient. Application answers are
 * parsed leniently: values of an unexpected type are skipped or left at a default instead of
 * failing the list. Each subscription has its own thread, where run keeps a stream open, feed cuts
 * its bytes into lines and dispatch queues the wanted events for Next. Start must come before
 * Next.
 */
#include "platform/marathon/client.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/core/encoding.h"
#include "platform/core/strings.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/loopclient/loopclient.h"

namespace platform::marathon {

using core::Context;
using core::Error;
using core::Failf;
using core::Failure;
using core::Result;

namespace {

// A failed endpoint is set aside this long before it is tried again.
constexpr auto kEndpointProbeInterval = std::chrono::seconds(5);
// The pause before the event stream is opened again after a break.
constexpr auto kReconnectWait = std::chrono::seconds(1);

// Null and absent look the same to callers. The pointer leads into `o`, so it holds only while the
// parsed document lives unchanged.
const json::value* field(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}
std::string str(const json::object& o, std::string_view key) {
  auto* v = field(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Gives 0 for an absent key, so a caller that must tell absence from zero asks field first, as the
// port definitions do. A fraction is cut off: 2.9 becomes 2.
int64_t num(const json::object& o, std::string_view key) {
  auto* v = field(o, key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}
const json::array* arr(const json::object& o, std::string_view key) {
  auto* v = field(o, key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}
const json::object* obj(const json::object& o, std::string_view key) {
  auto* v = field(o, key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

Task parseTask(const json::object& o) {
  Task t;
  t.ID = str(o, "id");
  t.Host = str(o, "host");
  t.State = str(o, "state");
  t.StartedAt = str(o, "startedAt");
  if (auto* ports = arr(o, "ports")) {
    for (const auto& p : *ports) {
      if (p.is_int64()) t.Ports.push_back(p.as_int64());
    }
  }
  // An object without a usable address still adds an element, with an empty string.
  if (auto* ips = arr(o, "ipAddresses")) {
    for (const auto& ip : *ips) {
      if (ip.is_object()) t.IPAddresses.push_back({str(ip.as_object(), "ipAddress")});
    }
  }
  return t;
}

// The optional members are set once their key holds the right JSON type, even with nothing in it,
// so a reader can tell "labels": {} (an empty map) from a missing or null key (no value).
Application parseApplication(const json::object& o) {
  Application a;
  a.ID = str(o, "id");
  if (auto* labels = obj(o, "labels")) {
    a.Labels.emplace();
    for (const auto& [k, v] : *labels) {
      if (v.is_string()) (*a.Labels)[std::string(k)] = std::string(v.as_string());
    }
  }
  if (auto* constraints = arr(o, "constraints")) {
    for (const auto& c : *constraints) {
      if (!c.is_array()) continue;
      std::vector<std::string> parts;
      for (const auto& p : c.as_array()) {
        if (p.is_string()) parts.emplace_back(p.as_string());
      }
      a.Constraints.push_back(std::move(parts));
    }
  }
  if (auto* tasks = arr(o, "tasks")) {
    for (const auto& t : *tasks) {
      if (t.is_object()) a.Tasks.push_back(parseTask(t.as_object()));
    }
  }
  if (auto* networks = arr(o, "networks")) {
    a.Networks.emplace();
    for (const auto& n : *networks) {
      if (n.is_object()) a.Networks->push_back({str(n.as_object(), "mode")});
    }
  }
  // Each level has its own optional: "ipAddress" without "discovery" gives an IPAddressPerTask
  // with no Discovery, and "discovery" without "ports" a Discovery with no Ports.
  if (auto* per_task = obj(o, "ipAddress")) {
    a.IPAddressPerTask.emplace();
    if (auto* discovery = obj(*per_task, "discovery")) {
      a.IPAddressPerTask->Discovery.emplace();
      if (auto* ports = arr(*discovery, "ports")) {
        a.IPAddressPerTask->Discovery->Ports.emplace();
        for (const auto& p : *ports) {
          if (p.is_object()) a.IPAddressPerTask->Discovery->Ports->push_back({num(p.as_object(), "number")});
        }
      }
    }
  }
  if (auto* defs = arr(o, "portDefinitions")) {
    a.PortDefinitions.emplace();
    for (const auto& d : *defs) {
      PortDefinition pd;
      // A missing or null port stays without a value; num alone would turn it into port 0. The
      // entry is added either way, so positions match the JSON array.
      if (d.is_object() && field(d.as_object(), "port")) pd.Port = num(d.as_object(), "port");
      a.PortDefinitions->push_back(pd);
    }
  }
  // An entry is added even when it holds no string values, so the list is empty exactly when the
  // JSON array is.
  if (auto* deployments = arr(o, "deployments")) {
    for (const auto& d : *deployments) {
      std::map<std::string, std::string> entry;
      if (d.is_object()) {
        for (const auto& [k, v] : d.as_object()) {
          if (v.is_string()) entry[std::string(k)] = std::string(v.as_string());
        }
      }
      a.Deployments.push_back(std::move(entry));
    }
  }
  if (auto* checks = arr(o, "readinessChecks")) {
    a.ReadinessChecks.emplace();
    for (const auto& c : *checks) {
      if (c.is_object()) a.ReadinessChecks->push_back({num(c.as_object(), "timeoutSeconds")});
    }
  }
  if (auto* results = arr(o, "readinessCheckResults")) {
    for (const auto& r : *results) {
      if (!r.is_object()) continue;
      // A missing, null or non-boolean "ready" counts as not ready.
      auto* ready = field(r.as_object(), "ready");
      a.ReadinessCheckResults.push_back({str(r.as_object(), "taskId"), ready && ready->is_bool() && ready->as_bool()});
    }
  }
  return a;
}

// The default down_until is the clock's epoch, so an endpoint starts out as up.
struct Endpoint {
  std::string base;  // scheme, host and path, without a trailing "/"
  std::chrono::steady_clock::time_point down_until{};
};

// One bad entry fails the whole list, and a trailing comma counts as a blank entry. After a first
// entry with https, a plain "b" is read as host b over https; an entry with its own scheme keeps
// it.
Result<std::vector<Endpoint>> parseEndpoints(const std::string& list, bool with_token) {
  std::vector<Endpoint> out;
  std::string scheme;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t comma = list.find(',', start);
    // For the last entry `comma` is npos, and the huge length is cut to the end of the list.
    std::string text(core::TrimSpace(std::string_view(list).substr(start, comma - start)));
    if (text.empty()) return Failf("endpoint is blank");
    if (first) {
      if (!text.starts_with("http://") && !text.starts_with("https://")) {
        return Failf("missing scheme on (first) endpoint");
      }
      scheme = text.substr(0, text.find(':'));
    } else if (text.find("://") == std::string::npos) {
      text = scheme + "://" + text;
    }
    auto url = http::ParseURL(text);
    if (!url) return Failf("invalid endpoint '{}': {}", text, url.error().What());
    if (url->host.empty()) return Failf("endpoint: {} must have a host", text);
    std::string path = url->EscapedPath();
    // Must run before the trailing slashes are removed, and treats "/" as no path. Paths given
    // explicitly are kept, token or not.
    if (with_token && (path.empty() || path == "/")) path = "/marathon";
    while (path.ends_with('/')) path.pop_back();
    out.push_back({url->scheme + "://" + url->host + path, {}});
    first = false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Declared ahead because each class uses the other; the subscription methods that call the client
// are defined after it.
class clientImpl;

// The events of one subscription, read by a thread of its own.
class subscriptionImpl final : public EventSubscription {
 public:
  subscriptionImpl(clientImpl* client, std::set<std::string> types) : client_(client), types_(std::move(types)) {}
  // Cancelling comes first: run loops until its context ends, so joining alone could wait forever.
  // The join keeps the members alive while the thread uses them. Without a Start, both steps do
  // nothing.
  ~subscriptionImpl() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Starts the reading thread and waits for the first connection's outcome.
  core::Status Start();
  // `ctx` bounds only this wait; the stream is read on whatever happens to it.
  std::optional<Event> Next(const Context& ctx) override {
    // The callback takes mu_ so that a cancellation cannot fall between the check of the condition
    // and the sleep, where its wake-up would be lost. It is registered before mu_ is locked below,
    // since it locks the same mutex.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || ctx.Done(); });
    // Queued events win over an ended context: they are still handed out, and only an empty queue
    // gives none.
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  void run();
  void feed(std::string_view bytes);
  void dispatch();

  clientImpl* client_;
  std::set<std::string> types_;
  // Set by Start before the thread exists, so run can read it without the lock.
  Context ctx_;
  core::CancelFunc cancel_ = [] {};
  std::thread thread_;

  // Guards events_, opened_ and first_failure_, which the reading thread shares with the callers
  // of Start and Next.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool opened_ = false;                 // the first connection's outcome is known
  std::optional<Error> first_failure_;  // and it failed

  // Parser state: the unfinished line, then the type and data of the event being built. Only the
  // reading thread touches it, because Stream calls on_data on the thread that called it, so it
  // needs no lock.
  std::string pending_, event_type_, data_;
};

class clientImpl final : public Client {
 public:
  // http_ reads the member config_, not the moved-from parameter; this works because config_ is
  // declared before http_.
  clientImpl(Config config, std::vector<Endpoint> endpoints)
      : config_(std::move(config)), endpoints_(std::move(endpoints)), http_(config_.HTTPClient) {}

  Result<std::vector<Application>> Applications(
      const Context& ctx, const std::vector<std::pair<std::string, std::string>>& query) override {
    // The pairs {"a", "1"}, {"b", "2"} give "?a=1&b=2".
    std::string q;
    for (const auto& [k, v] : query) {
      q += q.empty() ? "?" : "&";
      q += http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    auto answer = send(ctx, "/v2/apps" + q, "application/json");
    if (!answer) return Failure(answer.error());
    if (answer->status / 100 != 2) return Failure(apiError(*answer));
    return ParseApplications(answer->body);
  }

  // When Start fails, `sub` is destroyed on return, which joins its thread.
  Result<std::unique_ptr<EventSubscription>> AddEventsListener(std::set<std::string> types) override {
    auto sub = std::make_unique<subscriptionImpl>(this, std::move(types));
    if (auto st = sub->Start(); !st) return Failure(st.error());
    return std::unique_ptr<EventSubscription>(std::move(sub));
  }

  // The request to the first endpoint that is up; a transport failure sets the endpoint aside.
  Result<loopclient::Answer> send(const Context& ctx, const std::string& path_and_query, std::string_view accept,
                                  const std::function<bool(std::string_view)>* on_data = nullptr) {
    // With endpoints a and b, a timeout on a sets it aside and the next pass tries b. If b fails
    // too, the loop ends with the "presently down" error, unless a's pause is already over. The
    // request is built anew in each pass because the call takes it by move.
    for (;;) {
      auto base = pickEndpoint();
      if (!base) return Failf("all the Marathon hosts are presently down");
      loopclient::Request req{.url = *base + path_and_query};
      req.header.Set("Accept", accept);
      authorize(req.header);
      auto answer = on_data ? http_.Stream(ctx, std::move(req), *on_data) : http_.Do(ctx, std::move(req));
      // Any HTTP answer is returned, a 500 included, since the endpoint did respond. An ended
      // context is checked so that the caller's own cancellation does not set a working endpoint
      // aside.
      if (answer || ctx.Done() || http::KindOf(answer.error()) == http::ClientErrorKind::kOther) return answer;
      markDown(*base);
      Log(fmt::format("endpoint {} is down: {}", *base, answer.error().What()));
    }
  }

  void Log(std::string_view line) const {
    if (config_.LogOutput) config_.LogOutput(line);
  }

 private:
  // The token wins over basic authentication, which needs both a user and a password; otherwise no
  // header is set.
  void authorize(http::Header& h) const {
    if (!config_.DCOSToken.empty()) {
      h.Set("Authorization", "token=" + config_.DCOSToken);
    } else if (!config_.HTTPBasicAuthUser.empty() && !config_.HTTPBasicPassword.empty()) {
      h.Set("Authorization",
            "Basic " + core::Base64Encode(config_.HTTPBasicAuthUser + ":" + config_.HTTPBasicPassword));
    }
  }

  // Prefers the JSON "message" and falls back to the trimmed body: a plain "Bad Gateway" with
  // status 502 gives "Marathon API error: Bad Gateway (status 502)".
  static Error apiError(const loopclient::Answer& a) {
    std::string message;
    boost::system::error_code ec;
    auto v = json::parse(a.body, ec);
    if (!ec && v.is_object()) message = str(v.as_object(), "message");
    if (message.empty()) message = std::string(core::TrimSpace(a.body));
    return Error(fmt::format("Marathon API error: {} (status {})", message, a.status));
  }

  // List order is preference: an earlier endpoint is used again as soon as its pause is over. A
  // copy is returned so that the lock is not held during the request.
  std::optional<std::string> pickEndpoint() {
    std::lock_guard l(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& e : endpoints_) {
      if (e.down_until <= now) return e.base;
    }
    return std::nullopt;
  }
  void markDown(const std::string& base) {
    std::lock_guard l(mu_);
    for (auto& e : endpoints_) {
      if (e.base == base) e.down_until = std::chrono::steady_clock::now() + kEndpointProbeInterval;
    }
  }

  Config config_;
  // Guards the down_until times, which callers and subscription threads read and write.
  std::mutex mu_;
  std::vector<Endpoint> endpoints_;
  loopclient::LoopClient http_;
};

core::Status subscriptionImpl::Start() {
  auto [ctx, cancel] = core::WithCancel({});
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  // run sets opened_ on either outcome: the head of a 2xx answer, or a first send that ended
  // without one.
  cv_.wait(lock, [&] { return opened_; });
  if (first_failure_) return Failure(*first_failure_);
  return core::Ok();
}

void subscriptionImpl::run() {
  std::string query;
  // The types a and b give "?event_type=a&event_type=b".
  for (const auto& t : types_) query += (query.empty() ? "?" : "&") + ("event_type=" + http::QueryEscape(t));
  std::function<bool(std::string_view)> on_data = [this](std::string_view bytes) {
    // The empty piece means that a 2xx head has arrived, which releases Start. Feeding it adds
    // nothing.
    if (bytes.empty()) {
      std::lock_guard l(mu_);
      opened_ = true;
      cv_.notify_all();
    }
    feed(bytes);
    return true;
  };
  while (!ctx_.Done()) {
    pending_.clear(), event_type_.clear(), data_.clear();
    // Blocks for as long as the stream lasts.
    auto answer = client_->send(ctx_, "/v2/events" + query, "text/event-stream", &on_data);
    // Here the stream ended because the subscription is being destroyed, so nothing is logged or
    // retried.
    if (ctx_.Done()) break;
    std::optional<Error> failure;
    if (!answer) {
      failure = answer.error();
    } else if (answer->status / 100 != 2) {
      failure = Error(fmt::format("event stream answered with status {}", answer->status));
    } else {
      // A 2xx answer that returns means the server closed the stream; this too counts as a break.
      failure = Error("EOF");
    }
    {
      std::lock_guard l(mu_);
      // No connection has succeeded yet, so the failure goes to Start and the thread ends. After a
      // first success, breaks are only logged and retried, and Next gets no sign of them.
      if (!opened_) {
        opened_ = true;
        first_failure_ = failure;
        cv_.notify_all();
        return;
      }
    }
    client_->Log(fmt::format("Error subscribing to Marathon event stream: {}", failure->What()));
    // Without the pause, a server that closes each stream at once would be called in a tight loop.
    ctx_.WaitFor(kReconnectWait);
  }
}

// Pieces may be cut anywhere. With `data: {"a"` and then `:1}` plus two newlines, the first piece
// waits in pending_; the second completes the line, giving the value {"a":1}, and the blank line
// dispatches it.
void subscriptionImpl::feed(std::string_view bytes) {
  pending_.append(bytes);
  for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) {
      dispatch();
      continue;
    }
    if (line.starts_with(':')) continue;  // a comment: keeps the connection alive
    // Only the first colon splits, so those inside the JSON stay. A line without one is a name
    // with an empty value.
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.erase(0, 1);
    if (name == "event") {
      event_type_ = value;
    } else if (name == "data") {
      // Several data lines form one event, joined by newlines. Fields other than event and data
      // are ignored.
      if (!data_.empty()) data_ += '\n';
      data_ += value;
    }
  }
}

void subscriptionImpl::dispatch() {
  std::string type = std::move(event_type_);
  std::string data = std::move(data_);
  // A moved-from string has no guaranteed content, so both are emptied before the next event.
  event_type_.clear(), data_.clear();
  if (data.empty()) return;
  // An event without an "event" line takes its type from "eventType" in its JSON.
  if (type.empty()) {
    boost::system::error_code ec;
    auto v = json::parse(data, ec);
    if (!ec && v.is_object()) type = str(v.as_object(), "eventType");
  }
  // Filters here as well as in the query, so a type that was not asked for never reaches Next; an
  // empty set lets nothing through.
  if (!types_.contains(type)) return;
  std::lock_guard l(mu_);
  events_.push_back({std::move(type), std::move(data)});
  cv_.notify_all();
}

}  // namespace

// Only a body that is not a JSON object is an error. A missing or null "apps" gives an empty list,
// and entries that are not objects are skipped.
Result<std::vector<Application>> ParseApplications(std::string_view body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) return Failf("unable to decode the Marathon applications: {}", ec.message());
  if (!v.is_object()) return Failf("unable to decode the Marathon applications: not an object");
  std::vector<Application> out;
  if (auto* apps = arr(v.as_object(), "apps")) {
    for (const auto& a : *apps) {
      if (a.is_object()) out.push_back(parseApplication(a.as_object()));
    }
  }
  return out;
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  // Must read `config` before it is moved into the client below.
  auto endpoints = parseEndpoints(config.URL, !config.DCOSToken.empty());
  if (!endpoints) return Failure(endpoints.error());
  return std::shared_ptr<Client>(std::make_shared<clientImpl>(std::move(config), std::move(*endpoints)));
}

}  // namespace platform::marathon
