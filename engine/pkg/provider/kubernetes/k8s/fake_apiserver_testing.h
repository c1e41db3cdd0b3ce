// FakeAPIServer: a small Kubernetes API server for tests, on a loopback port over TLS with a
// CA made by the test and a bearer token. It keeps objects per resource collection with one
// resource version counter, serves list, get, create, update (a stale resource version is
// refused with a Conflict), status updates, delete and chunked watch streams from a resource
// version (answering 410 Gone once that version was compacted), lists narrowed by an equality
// label selector ("app=web,tier=front"), the logs of pods and the server's version (as a test
// sets them), and records every request.
//
//   k8s::testing::FakeAPIServer api;
//   api.Serve(k8s::kServicesResource);
//   api.Apply(k8s::kServicesResource, json::parse(R"({"metadata":{"name":"web","namespace":"a"}})"));
//   auto cs = k8s::Clientset::NewForConfig(api.Config());
//   k8s::testing::InClusterAccount account(api);   // the in-cluster configuration finds it
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/pkg/provider/kubernetes/k8s/config.h"
#include "engine/pkg/provider/kubernetes/k8s/objects.h"
#include "engine/pkg/provider/kubernetes/k8s/resource_client.h"
#include "platform/http/certs_testing.h"
#include "platform/http/support_testing.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace engine::provider::kubernetes::k8s::testing {

// Each request goes through Handle, which records it, checks the token and then either streams
// from Watch or sends the one Answer that Respond works out. Apply, POST and PUT all end in Store,
// which raises rv_, keeps the object and appends an Event. Open watches are not notified; they
// scan events_ repeatedly for entries newer than the version they have reached.
class FakeAPIServer {
 public:
  struct RecordedRequest {
    std::string Method;
    std::string Path;
    std::string Query;
    std::string Body;
  };

  explicit FakeAPIServer(std::string token = "fake-token")
      : token_(std::move(token)),
        ca_(platform::http::testing::MakeCert("fake-apiserver-ca", {})),
        leaf_(platform::http::testing::MakeCert("fake-apiserver", {"IP:127.0.0.1", "DNS:localhost"}, &ca_)) {
    auto pair = platform::http::LoadKeyPair(leaf_.cert, leaf_.key);
    auto ctx = platform::http::ServerTLSContext::New({.certificates = {*pair}, .next_protos = {"http/1.1"}});
    server_ = std::make_unique<platform::http::testing::TestServer>(
        platform::http::HandlerFunc(
            [this](platform::http::ResponseWriter& w, platform::http::Request& r) { return Handle(w, r); }),
        platform::http::ServerOptions{}, *ctx);
  }
  ~FakeAPIServer() {
    // Set first, because an open watch checks it on each turn of its loop and ends, instead of
    // holding its connection for up to 60 seconds. The reset then happens while the mutex and maps
    // used by the handlers still exist.
    stopping_ = true;
    server_.reset();
  }

  std::string URL() const { return server_->URL("https"); }
  const std::string& CAPEM() const { return ca_.cert; }
  const std::string& Token() const { return token_; }
  RESTConfig Config() const { return RESTConfig{.Host = URL(), .BearerToken = token_, .TLS = {.CAData = ca_.cert}}; }

  // The path is also the key of objects_ and failures_ and must match what ParsePath builds: an
  // empty group gives "/api/v1/services", the group "apps" gives "/apis/apps/v1/deployments".
  static std::string Collection(const GroupVersionResource& gvr) {
    return (gvr.Group.empty() ? "/api/" + gvr.Version : "/apis/" + gvr.Group + "/" + gvr.Version) + "/" + gvr.Resource;
  }

  // Makes the server answer for the resource (an empty collection until objects are applied).
  void Serve(const GroupVersionResource& gvr) {
    std::lock_guard l(mu_);
    objects_[Collection(gvr)];
  }
  // Answers every request on the resource with this status code (403, 404...); 0 stops it.
  void FailWith(const GroupVersionResource& gvr, int code) {
    std::lock_guard l(mu_);
    failures_[Collection(gvr)] = code;
  }

  // Creates or replaces an object (namespace and name from its metadata) with a new resource
  // version; returns the stored form.
  json::object Apply(const GroupVersionResource& gvr, json::value object) {
    std::lock_guard l(mu_);
    // Store expects mu_ to be held and does not take it. The object needs a metadata object with a
    // string name; without a namespace it is kept as cluster-scoped.
    return Store(Collection(gvr), std::move(object.as_object()));
  }
  void Delete(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    std::lock_guard l(mu_);
    auto& coll = objects_[Collection(gvr)];
    auto it = coll.find(ns + "/" + name);
    if (it == coll.end()) return;
    json::object obj = it->second;
    coll.erase(it);
    // A deletion takes a version of its own. Watch picks events by version, so a client that has
    // reached 105 sees the deletion only because it is numbered 106 or higher.
    obj["metadata"].as_object()["resourceVersion"] = std::to_string(++rv_);
    events_.push_back({rv_, Collection(gvr), ns, "DELETED", obj});
  }
  std::optional<json::object> Get(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    std::lock_guard l(mu_);
    auto& coll = objects_[Collection(gvr)];
    auto it = coll.find(ns + "/" + name);
    if (it == coll.end()) return std::nullopt;
    return it->second;
  }
  // The "/version" answer: only a "gitVersion" until a test sets the major and minor versions
  // and the platform.
  void SetVersion(const std::string& major, const std::string& minor, const std::string& platform) {
    std::lock_guard l(mu_);
    version_ = json::object{{"major", major},
                            {"minor", minor},
                            {"gitVersion", "v" + major + "." + minor + ".0-fake"},
                            {"platform", platform}};
  }
  // The text the pod's "log" subresource answers; a pod without one answers 404 there.
  void SetPodLog(const std::string& ns, const std::string& name, std::string text) {
    std::lock_guard l(mu_);
    podLogs_[ns + "/" + name] = std::move(text);
  }
  // Forgets the event history: a watch from any version seen so far is answered with 410.
  void Compact() {
    std::lock_guard l(mu_);
    events_.clear();
    compactedUpTo_ = rv_;
  }
  // Ends every open watch stream (the clients watch again from their last version).
  void DropWatches() { ++watchGeneration_; }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::size_t Count(std::string_view method, std::string_view path_suffix) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) {
      // Matches by suffix, so "/services" counts lists of one namespace as well as of all, and
      // watches too, since they are GETs on the same path.
      if (r.Method == method && r.Path.ends_with(path_suffix)) ++n;
    }
    return n;
  }

 private:
  struct Event {
    int64_t rv;
    std::string collection;
    std::string ns;
    std::string type;
    json::object object;
  };
  // A request path taken apart. An empty name means the whole collection, an empty ns all
  // namespaces or a cluster-scoped resource; with discovery set, collection holds just a prefix
  // such as "/apis/apps/v1".
  struct Target {
    std::string collection;
    std::string ns;
    std::string name;
    std::string subresource;
    bool discovery = false;
  };

  json::object Store(const std::string& collection, json::object obj) {
    auto& meta = obj["metadata"].as_object();
    const std::string ns = meta.contains("namespace") ? std::string(meta["namespace"].as_string()) : "";
    const std::string name(meta["name"].as_string());
    auto& coll = objects_[collection];
    // Asked before the insertion below, after which the key would be present in either case and
    // each event would be MODIFIED.
    const bool existed = coll.contains(ns + "/" + name);
    meta["resourceVersion"] = std::to_string(++rv_);
    // The uid comes from the version just given: as rv_ starts at 100, the first object stored
    // gets version "101" and "uid-101". An object that brings a uid keeps it.
    if (!meta.contains("uid")) meta["uid"] = "uid-" + std::to_string(rv_);
    coll[ns + "/" + name] = obj;
    events_.push_back({rv_, collection, ns, existed ? "MODIFIED" : "ADDED", obj});
    return obj;
  }

  // "/api/v1/namespaces/a/pods/web/log" gives the collection "/api/v1/pods", ns "a", name "web"
  // and subresource "log". Paths outside the two API roots, "/version" among them, give nullopt.
  static std::optional<Target> ParsePath(std::string_view path) {
    std::vector<std::string> parts;
    for (size_t start = 1; start <= path.size();) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      parts.emplace_back(path.substr(start, end - start));
      start = end + 1;
    }
    Target t;
    size_t i = 0;
    std::string prefix;
    if (parts.size() >= 2 && parts[0] == "api") {
      prefix = "/api/" + parts[1];
      i = 2;
    } else if (parts.size() >= 3 && parts[0] == "apis") {
      prefix = "/apis/" + parts[1] + "/" + parts[2];
      i = 3;
    } else {
      return std::nullopt;
    }
    if (i == parts.size()) {
      t.collection = prefix;
      t.discovery = true;
      return t;
    }
    // A namespace is a prefix only when something follows it. "/api/v1/namespaces/a" has four
    // parts and 2 + 2 < 4 fails, so it is read as the object "a" of the namespaces collection.
    if (parts[i] == "namespaces" && i + 2 < parts.size()) {
      t.ns = parts[i + 1];
      i += 2;
    }
    t.collection = prefix + "/" + parts[i++];
    if (i < parts.size()) t.name = parts[i++];
    if (i < parts.size()) t.subresource = parts[i++];
    return t;
  }

  static json::object StatusObject(int code, std::string_view reason, std::string_view message) {
    return json::object{{"kind", "Status"},   {"apiVersion", "v1"}, {"status", "Failure"},
                        {"message", message}, {"reason", reason},   {"code", code}};
  }

  static asio::awaitable<void> Reply(platform::http::ResponseWriter& w, int code, const json::value& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(code);
    const std::string text = json::serialize(body);
    co_await w.Write(text);
  }

  static std::string QueryValue(const platform::http::Request& r, std::string_view key) {
    for (const auto& [k, v] : platform::http::ParseQuery(r.url.raw_query)) {
      if (k == key) return v;
    }
    return {};
  }

  struct Answer {
    int code = 200;
    json::value body;
    std::optional<std::string> text{};  // written as it is instead of `body`
  };

  // Every "key=value" of the selector is among the object's labels.
  static bool SelectedBy(const json::object& obj, std::string_view selector) {
    const json::object* labels = nullptr;
    if (auto* meta = obj.if_contains("metadata"); meta && meta->is_object()) {
      if (auto* l = meta->as_object().if_contains("labels"); l && l->is_object()) labels = &l->as_object();
    }
    while (!selector.empty()) {
      const auto comma = selector.find(',');
      const auto term = selector.substr(0, comma);
      selector = comma == std::string_view::npos ? std::string_view() : selector.substr(comma + 1);
      // A term without "=" asks just for the label to exist: "app=web,tier" takes an object with
      // app "web" and any string as tier. eq is npos there, which makes the key the whole term.
      const auto eq = term.find('=');
      const auto key = term.substr(0, eq);
      const auto* v = labels ? labels->if_contains(key) : nullptr;
      if (!v || !v->is_string()) return false;
      if (eq != std::string_view::npos && v->as_string() != term.substr(eq + 1)) return false;
    }
    return true;
  }

  asio::awaitable<void> Handle(platform::http::ResponseWriter& w, platform::http::Request& r) {
    auto body = co_await platform::http::ReadAll(*r.body);
    const std::string text = body ? *body : std::string();
    {
      // Recorded before the token is checked, so refused requests count too. The braces release
      // mu_ before the next co_await; held across a suspension, it could block other handlers.
      std::lock_guard l(mu_);
      requests_.push_back({r.method, r.url.path, r.url.raw_query, text});
    }
    auto target = ParsePath(r.url.path);
    const bool authorized = r.header.Get("Authorization") == "Bearer " + token_;
    // Only a watch on a known collection with no failure set is streamed. Any other falls through
    // to Respond, which answers it with the same status as a plain list.
    if (authorized && target && !target->discovery && target->name.empty() && r.method == "GET" &&
        QueryValue(r, "watch") == "true" && Known(*target) && Failure(*target) == 0) {
      co_await Watch(w, r, *target);
      co_return;
    }
    Answer answer = authorized ? Respond(r.method, r.url.path, target, text, QueryValue(r, "labelSelector"))
                               : Answer{401, StatusObject(401, "Unauthorized", "Unauthorized")};
    if (answer.text) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(answer.code);
      co_await w.Write(*answer.text);
      co_return;
    }
    co_await Reply(w, answer.code, answer.body);
  }

  bool Known(const Target& t) {
    std::lock_guard l(mu_);
    return objects_.contains(t.collection);
  }
  int Failure(const Target& t) {
    std::lock_guard l(mu_);
    auto f = failures_.find(t.collection);
    return f == failures_.end() ? 0 : f->second;
  }

  Answer Respond(const std::string& method, const std::string& path, const std::optional<Target>& target,
                 const std::string& text, const std::string& label_selector) {
    // Comes before the check of target, because ParsePath returns nullopt for "/version".
    if (path == "/version") {
      std::lock_guard l(mu_);
      return {200, version_};
    }
    const Answer no_resource{404, StatusObject(404, "NotFound", "the server could not find the requested resource")};
    if (!target) return no_resource;
    if (target->discovery) {
      std::lock_guard l(mu_);
      json::array resources;
      for (const auto& [coll, _] : objects_) {
        // The added slash keeps versions apart: "/apis/apps/v1/" is not a prefix of
        // "/apis/apps/v1beta1/deployments". A group version with nothing served is answered with
        // 404, not with an empty list.
        if (coll.starts_with(target->collection + "/")) {
          resources.push_back(json::object{{"name", coll.substr(target->collection.size() + 1)}});
        }
      }
      if (resources.empty()) return no_resource;
      return {200, json::object{{"kind", "APIResourceList"}, {"resources", resources}}};
    }
    if (!Known(*target)) return no_resource;
    if (int code = Failure(*target); code != 0) {
      const std::string_view reason = code == 403 ? "Forbidden" : code == 404 ? "NotFound" : "InternalError";
      return {code, StatusObject(code, reason, fmt::format("{} is refused with {}", target->collection, code))};
    }
    // Taken after Known and Failure, which lock mu_ themselves, and as a unique_lock because the
    // DELETE branch has to release it early.
    std::unique_lock l(mu_);
    auto& coll = objects_[target->collection];
    const std::string resource = target->collection.substr(target->collection.rfind('/') + 1);
    const std::string key = target->ns + "/" + target->name;
    if (method == "GET" && target->name.empty()) {
      json::array items;
      for (const auto& [k, obj] : coll) {
        // Keys are "namespace/name", and the slash in the prefix keeps namespace "a" from matching
        // "ab/web".
        if (!target->ns.empty() && !k.starts_with(target->ns + "/")) continue;
        if (!SelectedBy(obj, label_selector)) continue;
        items.push_back(obj);
      }
      // rv_ is read under the same lock as the items, so a watch started from this version picks
      // up right after the state listed.
      return {200, json::object{{"kind", "List"},
                                {"apiVersion", "v1"},
                                {"metadata", json::object{{"resourceVersion", std::to_string(rv_)}}},
                                {"items", items}}};
    }
    const Answer not_found{404,
                           StatusObject(404, "NotFound", fmt::format("{} {:?} not found", resource, target->name))};
    auto it = coll.find(key);
    if (method == "GET" && resource == "pods" && target->subresource == "log") {
      auto log = podLogs_.find(key);
      if (it == coll.end() || log == podLogs_.end()) return not_found;
      return {200, json::value(), log->second};
    }
    if (method == "GET") return it == coll.end() ? not_found : Answer{200, it->second};
    if (method == "DELETE") {
      if (it == coll.end()) return not_found;
      // Delete locks mu_ itself and std::mutex is not recursive, so it must be released first.
      // Neither `it` nor `coll` is used after this point.
      l.unlock();
      Delete(TargetGVR(target->collection), target->ns, target->name);
      return {200, StatusObject(200, "", "deleted")};
    }
    boost::system::error_code ec;
    json::value sent = json::parse(text, ec);
    // operator[] adds a null metadata when there is none, so a body without it fails is_object and
    // gets the 400 as well.
    if (ec || !sent.is_object() || !sent.as_object()["metadata"].is_object()) {
      return {400, StatusObject(400, "BadRequest", "malformed body")};
    }
    auto& meta = sent.as_object()["metadata"].as_object();
    // The namespace of the URL wins over the one in the body; Store builds its key from this
    // field.
    meta["namespace"] = target->ns;
    if (method == "POST") {
      const std::string name(meta["name"].as_string());
      if (coll.contains(target->ns + "/" + name)) {
        return {409, StatusObject(409, "AlreadyExists", fmt::format("{} {:?} already exists", resource, name))};
      }
      return {201, Store(target->collection, std::move(sent.as_object()))};
    }
    if (method == "PUT") {
      if (it == coll.end()) return not_found;
      const auto current_rv = it->second["metadata"].as_object()["resourceVersion"];
      // A body without a resourceVersion skips the check, which makes the update unconditional. If
      // the stored object is at "105", a body with "104" is refused, while one with "105" goes
      // through and is stored under a new version.
      if (meta.contains("resourceVersion") && meta["resourceVersion"] != current_rv) {
        return {409, StatusObject(409, "Conflict",
                                  fmt::format("Operation cannot be fulfilled on {} {:?}: the object has been modified; "
                                              "please apply your changes to the latest version and try again",
                                              resource, target->name))};
      }
      // A status update starts from a copy of the stored object and takes nothing but status from
      // the body, so spec or label changes sent along are dropped. Any other PUT replaces the
      // object whole.
      json::object next = it->second;
      if (target->subresource == "status") {
        next["status"] = sent.as_object()["status"];
      } else {
        next = std::move(sent.as_object());
      }
      return {200, Store(target->collection, std::move(next))};
    }
    return {405, StatusObject(405, "MethodNotAllowed", "method not allowed")};
  }

  static GroupVersionResource TargetGVR(const std::string& collection) {
    // Collection() reversed: "/api/v1/x" or "/apis/g/v/x".
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= collection.size()) {
      size_t end = collection.find('/', start);
      if (end == std::string::npos) end = collection.size();
      parts.push_back(collection.substr(start, end - start));
      start = end + 1;
    }
    if (parts[0] == "api") return {"", parts[1], parts[2]};
    return {parts[1], parts[2], parts[3]};
  }

  // Serves one stream until the server stops, DropWatches is called, 60 seconds have passed or a
  // write fails. An absent resourceVersion counts as 0, which replays the history from its start;
  // after Compact, 0 is refused like other old versions.
  asio::awaitable<void> Watch(platform::http::ResponseWriter& w, platform::http::Request& r, Target target) {
    const std::string rv_text = QueryValue(r, "resourceVersion");
    int64_t from = rv_text.empty() ? 0 : std::stoll(rv_text);
    const int generation = watchGeneration_;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    {
      std::unique_lock l(mu_);
      // With compactedUpTo_ at 105, a watch from 104 is refused, while 105 is served because
      // nothing after it was dropped. The refusal travels as an ERROR event inside the stream,
      // since status 200 has already been written.
      if (from < compactedUpTo_) {
        l.unlock();
        json::object ev{
            {"type", "ERROR"},
            {"object",
             StatusObject(410, "Expired", fmt::format("too old resource version: {} ({})", from, compactedUpTo_))}};
        const std::string line = json::serialize(ev) + "\n";
        co_await w.Write(line);
        co_return;
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping_ && generation == watchGeneration_ && std::chrono::steady_clock::now() < deadline) {
      // Lines are gathered under the lock and written after its release, so a slow client does not
      // block other requests or the test's own calls.
      std::vector<std::string> lines;
      {
        std::lock_guard l(mu_);
        for (const auto& ev : events_) {
          if (ev.rv <= from || ev.collection != target.collection) continue;
          if (!target.ns.empty() && ev.ns != target.ns) continue;
          lines.push_back(json::serialize(json::object{{"type", ev.type}, {"object", ev.object}}) + "\n");
        }
        // Moves to the newest event of all collections, not just those sent; without it, the next
        // turn would send the same lines again. No event is lost: versions rise along events_, and
        // the lock covers both the scan and this line.
        if (!events_.empty()) from = std::max(from, events_.back().rv);
      }
      for (const auto& line : lines) {
        if (auto res = co_await w.Write(line); res.ec) co_return;
      }
      if (!lines.empty()) {
        if (auto ec = co_await w.Flush(); ec) co_return;
      }
      // New events are found by looking again after 10 ms. redirect_error puts a timer error into
      // ec instead of throwing, and the loop condition alone decides whether to go on.
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::string token_;
  platform::http::testing::PemPair ca_;
  platform::http::testing::PemPair leaf_;
  // Guards the maps, version_, events_, requests_ and both version counters, which the test's
  // thread and the handlers share. The two atomics are outside it, so the watch loop reads them
  // without locking.
  mutable std::mutex mu_;
  // Keyed by collection path, then by "namespace/name"; a cluster-scoped object has an empty
  // namespace and so a key such as "/node-1". The outer key alone makes a resource known, even
  // with no objects under it.
  std::map<std::string, std::map<std::string, json::object>> objects_;
  std::map<std::string, int> failures_;
  std::map<std::string, std::string> podLogs_;
  json::object version_{{"gitVersion", "v1.21.0-fake"}};
  std::vector<Event> events_;
  std::vector<RecordedRequest> requests_;
  int64_t rv_ = 100;
  int64_t compactedUpTo_ = 0;
  std::atomic<int> watchGeneration_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::http::testing::TestServer> server_;
};

// The server as a pod sees its cluster's API: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT
// name it, and a service-account directory of the account's own holds its token and authority
// ("token", "ca.crt"); both go with the account. The variables are the process's, so one
// account at a time.
class InClusterAccount {
 public:
  explicit InClusterAccount(const FakeAPIServer& api) {
    char dir[] = "/tmp/ombrix-account-XXXXXX";
    dir_ = ::mkdtemp(dir);
    std::ofstream(dir_ / "token") << api.Token();
    std::ofstream(dir_ / "ca.crt") << api.CAPEM();
    const std::string url = api.URL();  // https://host:port
    const auto host_port = url.substr(url.find("://") + 3);
    const auto colon = host_port.rfind(':');
    ::setenv("KUBERNETES_SERVICE_HOST", host_port.substr(0, colon).c_str(), 1);
    ::setenv("KUBERNETES_SERVICE_PORT", host_port.substr(colon + 1).c_str(), 1);
  }
  // The variables are removed, not set back to values they had before the account.
  ~InClusterAccount() {
    ::unsetenv("KUBERNETES_SERVICE_HOST");
    ::unsetenv("KUBERNETES_SERVICE_PORT");
    std::filesystem::remove_all(dir_);
  }
  InClusterAccount(const InClusterAccount&) = delete;
  InClusterAccount& operator=(const InClusterAccount&) = delete;

  // The service-account directory.
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace engine::provider::kubernetes::k8s::testing
