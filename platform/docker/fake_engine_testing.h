// FakeEngine: a small Docker Engine API server for tests, on a Unix socket of the test's or on
// a loopback port over TLS. It serves the version, containers (list and inspect), events
// (a stream that stays open until the test ends it), services (with label filters and
// updates that check the version), networks (with name, label, scope and driver filters),
// tasks (with service and desired-state filters) and their logs, the system information and
// the Swarm's nodes, and records every request.
//
//   docker::testing::FakeEngine engine;           // a socket in a fresh temporary directory
//   engine.AddContainer(R"({"Id":"c1","Name":"/web","State":{"Running":true}})");
//   auto client = docker::Client::New({.Host = engine.Host()});
//   engine.Emit(R"({"Type":"container","Action":"die","id":"c1"})");
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/certs_testing.h"
#include "platform/http/support_testing.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace platform::docker::testing {

// Answers Docker Engine API requests from records that the test stores in memory. Both transports,
// the Unix socket and TLS, lead to Handle, which records the request and then picks one of three
// paths: Events for the stream, TaskLogsFor for raw logs, Respond for JSON answers. The test's
// thread changes the records while server threads read them, so mu_ guards them; the stream
// controls are atomics instead. Event streams poll the shared event list, so Emit only appends to
// it. A test that emits should first wait for its stream with WaitForEventStreams, because a
// stream skips events older than itself.
class FakeEngine {
 public:
  struct RecordedRequest {
    std::string Method;
    std::string Path;
    std::string Query;
    std::string Body;
  };

  // On a Unix socket in a temporary directory of its own.
  FakeEngine() : server_(Handler()) {
    char dir_template[] = "/tmp/fake-engine-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    socket_ = dir_ + "/docker.sock";
    // Constructing the acceptor with an endpoint also binds and listens, so a client can connect
    // as soon as the constructor returns, even before the thread runs.
    acceptor_.emplace(io_, asio::local::stream_protocol::endpoint(socket_));
    // Spawned before the thread starts: io_.run() returns at once when the context has no work,
    // and the pending accept is what keeps it running.
    asio::co_spawn(io_, AcceptUnix(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // On a loopback port over TLS, with a CA of its own; `client_ca` set: clients must present a
  // certificate that it signed.
  struct TLSMode {};
  explicit FakeEngine(TLSMode, const platform::http::testing::PemPair* client_ca = nullptr)
      : server_(Handler()),
        ca_(platform::http::testing::MakeCert("fake-engine-ca", {})),
        leaf_(platform::http::testing::MakeCert("fake-engine", {"IP:127.0.0.1", "DNS:localhost"}, &ca_)) {
    auto pair = platform::http::LoadKeyPair(leaf_.cert, leaf_.key);
    platform::http::ServerTLSConfig cfg{.certificates = {*pair}, .next_protos = {"http/1.1"}};
    if (client_ca) {
      cfg.client_auth = platform::http::ClientAuthType::kRequireAndVerifyClientCert;
      cfg.client_cas.AppendPEM(client_ca->cert);
    }
    auto ctx = platform::http::ServerTLSContext::New(cfg);
    // This mode leaves acceptor_ empty and starts no thread_; the destructor and Host() tell the
    // two modes apart by which of the members is set.
    tls_server_ =
        std::make_unique<platform::http::testing::TestServer>(Handler(), platform::http::ServerOptions{}, *ctx);
  }

  ~FakeEngine() {
    // Set before either server is taken down, so that the loops in Events see it at their next
    // poll and finish; otherwise an open stream would hold its connection.
    stopping_ = true;
    tls_server_.reset();
    if (acceptor_) {
      // Posted rather than called here, because the acceptor is in use on the io_ thread and asio
      // objects must not be touched from two threads at once.
      asio::post(io_, [this] {
        boost::system::error_code ec;
        acceptor_->close(ec);
        server_.Close();
      });
      // Gives connections up to 200 × 10 ms, about 2 seconds, to finish by themselves before the
      // context is stopped under them.
      for (int i = 0; i < 200 && server_.ActiveConnections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      io_.stop();
      // Joined before the members go away, since the handlers running on that thread use them
      // through `this`.
      thread_.join();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // The engine's address as the provider's endpoint setting names it.
  std::string Host() const {
    return tls_server_ ? "tcp://127.0.0.1:" + std::to_string(tls_server_->Port()) : "unix://" + socket_;
  }
  // Empty in TLS mode, where no socket is created.
  const std::string& SocketPath() const { return socket_; }
  const std::string& CAPEM() const { return ca_.cert; }

  void SetVersion(std::string version, std::string api_version) {
    std::lock_guard l(mu_);
    version_ = {std::move(version), std::move(api_version)};
  }
  // An inspection record (Id, Name, State, Config.Labels, HostConfig, NetworkSettings).
  void AddContainer(std::string_view inspect_json) {
    auto o = json::parse(inspect_json).as_object();
    std::lock_guard l(mu_);
    const std::string id(o.at("Id").as_string());
    // Adding an Id again replaces its record but keeps its place in the listing. After
    // RemoveContainer, the same Id goes to the end.
    if (std::find(order_.begin(), order_.end(), id) == order_.end()) order_.push_back(id);
    containers_[id] = std::move(o);
  }
  void RemoveContainer(const std::string& id) {
    std::lock_guard l(mu_);
    containers_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  }
  // A service record (ID, Version.Index, Spec, Endpoint).
  void AddService(std::string_view service_json) {
    auto o = json::parse(service_json).as_object();
    std::lock_guard l(mu_);
    // The key is read from `o` before its contents move: std::move is only a cast, and the move
    // happens in the assignment, which runs last.
    services_[std::string(o.at("ID").as_string())] = std::move(o);
  }
  json::object Service(const std::string& id) const {
    std::lock_guard l(mu_);
    return services_.at(id);
  }
  // A network record (Id, Name, Labels, Scope, Driver).
  void AddNetwork(std::string_view network_json) {
    auto o = json::parse(network_json).as_object();
    std::lock_guard l(mu_);
    networks_.push_back(std::move(o));
  }
  // A task record (ID, ServiceID, Slot, DesiredState, Status.State, NetworksAttachments).
  void AddTask(std::string_view task_json) {
    std::lock_guard l(mu_);
    tasks_.push_back(json::parse(task_json).as_object());
  }
  // The task's log as the engine streams it (its framing is the test's business).
  void SetTaskLogs(const std::string& task_id, std::string logs) {
    std::lock_guard l(mu_);
    taskLogs_[task_id] = std::move(logs);
  }
  // The system information record (Name, ServerVersion, KernelVersion, SecurityOptions...).
  void SetInfo(std::string_view info_json) {
    std::lock_guard l(mu_);
    info_ = json::parse(info_json).as_object();
  }
  // A node record (ID, Description.Hostname...).
  void AddNode(std::string_view node_json) {
    std::lock_guard l(mu_);
    nodes_.push_back(json::parse(node_json).as_object());
  }
  // The next `count` requests to paths starting with `prefix` fail with `code`.
  void FailNext(std::string prefix, int code, int count = 1) {
    std::lock_guard l(mu_);
    // Prefixes are matched without the API version, so "/services" and not "/v1.24/services". A
    // second call with the same prefix replaces the code and the remaining count instead of adding
    // to them.
    failures_[std::move(prefix)] = {code, count};
  }

  // Sends an event to every open event stream.
  void Emit(std::string_view event_json) {
    std::lock_guard l(mu_);
    // Wakes nobody: each stream finds the new entry at its next poll, about 10 ms later at most
    // when it is idle.
    events_.emplace_back(event_json);
  }
  // Ends every open event stream (the client reads the end of the stream).
  void CloseEventStreams() { ++eventGeneration_; }
  int OpenEventStreams() const { return openStreams_.load(); }
  // Returns true once at least `n` streams are open, and false on timeout. A stream is counted
  // only after it has fixed its starting position, so events emitted after this returns true are
  // within its range.
  bool WaitForEventStreams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (openStreams_.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : Requests()) {
      // An exact match on the path as received, with its version and without its query:
      // "/v1.24/services", unlike the prefixes of FailNext.
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }

  // The "filters" query parameter of a recorded request as name -> values.
  static std::map<std::string, std::set<std::string>> FiltersOf(const std::string& raw_query) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [k, v] : platform::http::ParseQuery(raw_query)) {
      if (k != "filters") continue;
      auto parsed = json::parse(v);
      for (const auto& [name, values] : parsed.as_object()) {
        // {"label":{"env=prod":true}} becomes label -> {"env=prod"}. A name with an empty object
        // gets no entry at all, so the list methods treat that filter as not given.
        for (const auto& [value, on] : values.as_object()) out[std::string(name)].insert(std::string(value));
      }
    }
    return out;
  }

 private:
  platform::http::HandlerPtr Handler() {
    return platform::http::HandlerFunc(
        [this](platform::http::ResponseWriter& w, platform::http::Request& r) { return Handle(w, r); });
  }

  asio::awaitable<void> AcceptUnix() {
    for (;;) {
      boost::system::error_code ec;
      platform::http::UnixSocket sock(io_.get_executor());
      co_await acceptor_->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in the destructor completes the accept with an error, which ends this
      // loop.
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that holds an event stream open does not
      // keep others from being accepted.
      asio::co_spawn(io_, server_.ServeConn(platform::http::NewUnixConn(std::move(sock))), asio::detached);
    }
  }

  static asio::awaitable<void> Reply(platform::http::ResponseWriter& w, int code, const json::value& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(code);
    const std::string text = json::serialize(body);
    co_await w.Write(text);
  }

  // All wanted labels must match, unlike the values of the other filters, of which one is enough.
  // "env=prod" splits at index 3 into the key "env" and the value "prod"; plain "env" has no '='
  // and only asks that the label exists.
  static bool LabelsMatch(const json::object& labels, const std::set<std::string>& wanted) {
    for (const auto& want : wanted) {
      auto eq = want.find('=');
      auto key = want.substr(0, eq);
      auto* v = labels.if_contains(key);
      if (!v) return false;
      if (eq != std::string::npos && (!v->is_string() || v->as_string() != want.substr(eq + 1))) return false;
    }
    return true;
  }
  static const json::object& LabelsIn(const json::object& o) {
    // Static, so that the returned reference stays valid when "Labels" is missing, null or not an
    // object.
    static const json::object none;
    auto* l = o.if_contains("Labels");
    return l && l->is_object() ? l->as_object() : none;
  }
  static std::string Text(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }

  // Like the other List methods, this reads the records without locking. The caller must hold mu_,
  // as Respond does; locking again here would deadlock, since the mutex is not recursive.
  json::value ListServices(const std::map<std::string, std::set<std::string>>& filters) const {
    json::array out;
    for (const auto& [id, s] : services_) {
      // A service keeps its labels inside Spec, whereas a network has them at the top level. A
      // record without a Spec object makes this throw.
      const auto& spec = s.at("Spec").as_object();
      if (filters.contains("label") && !LabelsMatch(LabelsIn(spec), filters.at("label"))) continue;
      out.push_back(s);
    }
    return out;
  }

  json::value ListNetworks(const std::map<std::string, std::set<std::string>>& filters) const {
    json::array out;
    for (const auto& n : networks_) {
      if (filters.contains("label") && !LabelsMatch(LabelsIn(n), filters.at("label"))) continue;
      if (filters.contains("name")) {
        // The engine's name filter matches parts of names too.
        bool any = false;
        for (const auto& name : filters.at("name")) any |= Text(n, "Name").find(name) != std::string::npos;
        if (!any) continue;
      }
      if (filters.contains("scope") && !filters.at("scope").contains(Text(n, "Scope"))) continue;
      if (filters.contains("driver") && !filters.at("driver").contains(Text(n, "Driver"))) continue;
      out.push_back(n);
    }
    return out;
  }

  json::value ListTasks(const std::map<std::string, std::set<std::string>>& filters) const {
    json::array out;
    for (const auto& t : tasks_) {
      if (filters.contains("service") && !filters.at("service").contains(Text(t, "ServiceID"))) continue;
      if (filters.contains("desired-state") && !filters.at("desired-state").contains(Text(t, "DesiredState"))) {
        continue;
      }
      out.push_back(t);
    }
    return out;
  }

  asio::awaitable<void> Handle(platform::http::ResponseWriter& w, platform::http::Request& r) {
    auto body = co_await platform::http::ReadAll(*r.body);
    // A body that could not be read is treated as empty, so the request is still recorded and
    // answered.
    const std::string text = body ? *body : std::string();
    {
      std::lock_guard l(mu_);
      // Recorded before any answer is sent, so a client that has its answer can count on finding
      // the request in Requests(). Requests that then fail are recorded as well.
      requests_.push_back({r.method, r.url.path, r.url.raw_query, text});
    }
    // Failing only looks and does not use up the failure. When one is pending, control falls
    // through to Respond, which counts it down and sends its code.
    if (r.method == "GET" && r.url.path == "/v1.24/events" && !Failing("/events")) {
      co_await Events(w);
      co_return;
    }
    if (auto logs = TaskLogsFor(r.method, r.url.path)) {
      w.Header().Set("Content-Type", "application/vnd.docker.multiplexed-stream");
      w.WriteHeader(200);
      co_await w.Write(*logs);
      co_return;
    }
    auto [code, answer] = Respond(r.method, r.url.path, r.url.raw_query, text);
    co_await Reply(w, code, answer);
  }

  // The log of "/v1.24/tasks/<id>/logs" unless a failure is injected (Respond answers it then).
  std::optional<std::string> TaskLogsFor(const std::string& method, const std::string& path) const {
    const std::string prefix = "/v1.24/tasks/", suffix = "/logs";
    if (method != "GET" || !path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
    // Dropping the 6 characters of "/v1.24" leaves "/tasks/t1/logs", the form in which failure
    // prefixes are written. This comes before the lock because Failing takes mu_ itself.
    if (Failing(path.substr(6))) return std::nullopt;
    std::lock_guard l(mu_);
    auto it = taskLogs_.find(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
    if (it == taskLogs_.end()) return std::nullopt;
    return it->second;
  }

  bool Failing(const std::string& path) const {
    std::lock_guard l(mu_);
    for (const auto& [prefix, failure] : failures_) {
      if (path.starts_with(prefix) && failure.second > 0) return true;
    }
    return false;
  }

  // Kept out of the coroutine: GCC 12 miscompiles braced JSON literals in coroutine frames.
  std::pair<int, json::value> Respond(const std::string& method, std::string path, const std::string& raw_query,
                                      const std::string& text) {
    if (!path.starts_with("/v1.24/")) return {400, json::object{{"message", "unexpected API version in " + path}}};
    path = path.substr(6);
    const auto filters = FiltersOf(raw_query);
    std::lock_guard l(mu_);
    // Checked before any routing, so an injected failure wins over a normal answer. One request
    // uses up one failure: the first matching prefix in the map's order that still has a count
    // left.
    for (auto& [prefix, failure] : failures_) {
      if (path.starts_with(prefix) && failure.second > 0) {
        --failure.second;
        return {failure.first, json::object{{"message", "injected failure"}}};
      }
    }
    if (path == "/version") return {200, json::object{{"Version", version_.first}, {"ApiVersion", version_.second}}};
    // Must stay ahead of the inspection branch, whose test on the start and end of the path
    // "/containers/json" would pass too.
    if (path == "/containers/json") {
      json::array list;
      for (const auto& id : order_) list.push_back(json::object{{"Id", id}});
      return {200, list};
    }
    if (path.starts_with("/containers/") && path.ends_with("/json")) {
      // Cuts off the 12 characters of "/containers/" and the 5 of "/json": "/containers/c1/json"
      // has 19, which leaves 2 for "c1".
      std::string id = path.substr(12, path.size() - 12 - 5);
      auto it = containers_.find(id);
      if (it == containers_.end()) {
        // Inspection also finds a container by its name.
        for (auto& [cid, c] : containers_) {
          // Stored names may carry the engine's leading slash, so "web" finds both "/web" and
          // "web".
          if (Text(c, "Name") == "/" + id || Text(c, "Name") == id) it = containers_.find(cid);
        }
      }
      if (it == containers_.end()) return {404, json::object{{"message", "No such container: " + id}}};
      return {200, it->second};
    }
    if (path == "/services" && method == "GET") return {200, ListServices(filters)};
    if (path.starts_with("/services/") && path.ends_with("/update") && method == "POST") {
      std::string id = path.substr(10, path.size() - 10 - 7);
      std::string version;
      for (const auto& [k, v] : platform::http::ParseQuery(raw_query)) {
        if (k == "version") version = v;
      }
      auto it = services_.find(id);
      if (it == services_.end()) return {404, json::object{{"message", "service " + id + " not found"}}};
      auto& svc = it->second;
      const auto index = svc.at("Version").at("Index").to_number<int64_t>();
      // Optimistic locking: with a stored Index of 7 only version=7 is accepted, and the Index
      // becomes 8, so a second update that still sends 7 is refused. A request without a version
      // compares as empty and is refused too.
      if (std::to_string(index) != version) return {500, json::object{{"message", "update out of sequence"}}};
      svc["Spec"] = json::parse(text);
      svc["Version"] = json::object{{"Index", index + 1}};
      return {200, json::object{}};
    }
    if (path == "/networks") return {200, ListNetworks(filters)};
    if (path == "/tasks") return {200, ListTasks(filters)};
    // Reached when TaskLogsFor had nothing to give, for example because no log was set for the
    // task.
    if (path.starts_with("/tasks/") && path.ends_with("/logs")) {
      return {404, json::object{{"message", "No such task: " + path.substr(7, path.size() - 7 - 5)}}};
    }
    if (path == "/info") return {200, info_};
    if (path == "/nodes") {
      json::array list;
      for (const auto& n : nodes_) list.push_back(n);
      return {200, list};
    }
    return {404, json::object{{"message", "page not found"}}};
  }

  asio::awaitable<void> Events(platform::http::ResponseWriter& w) {
    // Read before the first suspension, so that a CloseEventStreams during the flush below also
    // ends this stream.
    const int generation = eventGeneration_;
    size_t from = 0;
    {
      std::lock_guard l(mu_);
      // Starts at the current end of the list: earlier events are not replayed to a new stream.
      from = events_.size();
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (auto ec = co_await w.Flush(); ec) co_return;
    // Counted only once the headers are flushed and `from` is set, which is what
    // WaitForEventStreams relies on.
    ++openStreams_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopping_ && generation == eventGeneration_) {
      std::vector<std::string> lines;
      {
        std::lock_guard l(mu_);
        // Copied out under the lock and written after it is released: holding mu_ across a
        // co_await would block the other handlers and the test for as long as the client is slow.
        for (; from < events_.size(); ++from) lines.push_back(events_[from] + "\n");
      }
      bool failed = false;
      for (const auto& line : lines) {
        if (auto res = co_await w.Write(line); res.ec) failed = true;
      }
      if (!lines.empty() && !failed) failed = bool(co_await w.Flush());
      if (failed) break;
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    --openStreams_;
  }

  // The hint of 1 tells asio that a single thread runs this context. Declared before server_ and
  // acceptor_, it is destroyed after them, which the acceptor needs.
  asio::io_context io_{1};
  platform::http::Server server_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  std::thread thread_;
  std::string dir_;
  std::string socket_;
  // Must stay declared before leaf_, whose initializer takes its address to sign with it; members
  // are initialized in the order of declaration.
  platform::http::testing::PemPair ca_{};
  platform::http::testing::PemPair leaf_{};
  std::unique_ptr<platform::http::testing::TestServer> tls_server_;

  mutable std::mutex mu_;
  std::pair<std::string, std::string> version_{"24.0.7", "1.43"};
  std::vector<std::string> order_;
  std::map<std::string, json::object> containers_;
  std::map<std::string, json::object> services_;
  std::vector<json::object> networks_;
  std::vector<json::object> tasks_;
  std::map<std::string, std::string> taskLogs_;
  json::object info_{{"Name", "engine-host"}, {"ServerVersion", "24.0.7"}, {"KernelVersion", "6.1.0"}};
  std::vector<json::object> nodes_;
  // Only appended to, so the index that each open stream keeps stays valid.
  std::vector<std::string> events_;
  // Prefix to the status code and the number of failures left; an entry at zero stays but no
  // longer matches.
  std::map<std::string, std::pair<int, int>> failures_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> eventGeneration_{0};
  std::atomic<int> openStreams_{0};
};

}  // namespace platform::docker::testing
