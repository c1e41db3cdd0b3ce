#include "platform/kvstore/zookeeper/zookeeper.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/kvstore/changes.h"
#include "platform/kvstore/zookeeper/client.h"

namespace platform::kvstore::zookeeper {

using core::Context;
using core::Error;
using core::Failf;
using core::Failure;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// The session time-out asked of the server (which bounds it by its tick time).
constexpr auto kSessionTimeout = std::chrono::milliseconds(10000);

// The znode path of a key.
std::string PathOf(std::string_view key) { return "/" + NormalizeKey(key); }

// One change signal per watch, fired by the client's session thread.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
};

// The store's watches, reached by the client's callbacks: a node event fires the watches whose
// tree holds the node, a session that is not connected (broken, expired) fires them all, and
// each watch then walks its tree again, setting its node watches anew.
class Watchers {
 public:
  std::uint64_t Add(std::string root, std::shared_ptr<Signal> signal) {
    std::lock_guard lock(mu_);
    watches_[next_] = {std::move(root), std::move(signal)};
    return next_++;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    watches_.erase(id);
  }
  void OnState(State s) {
    if (s != State::kConnected) FireIf([](const std::string&) { return true; });
  }
  void OnNode(const NodeEvent& e) {
    FireIf([&](const std::string& root) {
      return root == "/" || e.path == root || (e.path.starts_with(root) && e.path[root.size()] == '/');
    });
  }

 private:
  void FireIf(const std::function<bool(const std::string&)>& covers) {
    std::vector<std::shared_ptr<Signal>> fire;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, w] : watches_) {
        if (covers(w.first)) fire.push_back(w.second);
      }
    }
    for (auto& s : fire) s->Fire();
  }

  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<Signal>>> watches_;
};

class ZKStore final : public Store {
 public:
  ZKStore(std::vector<Endpoint> endpoints, const Config& config, http::ClientTLSContextPtr tls)
      : hosts_(HostList(endpoints)), config_(config) {
    ClientOptions options{.endpoints = std::move(endpoints),
                          .sessionTimeout = kSessionTimeout,
                          .connectTimeout = config.ConnectionTimeout,
                          .tls = std::move(tls),
                          .digest = config.Username.empty() ? "" : config.Username + ":" + config.Password,
                          .onState = [w = watchers_](State s) { w->OnState(s); },
                          .onNode = [w = watchers_](const NodeEvent& e) { w->OnNode(e); }};
    client_ = std::make_unique<Client>(std::move(options));
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    auto zk = Connected(ctx);
    if (!zk) return Failure(zk.error());
    auto stat = (*zk)->Exists(PathOf(key), false);
    if (!stat && IsCode(stat.error(), Code::kNoNode)) return false;
    if (!stat) return Failf("zookeeper: exists {}: {}", PathOf(key), stat.error().What());
    return true;
  }

  Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) override {
    auto zk = Connected(ctx);
    if (!zk) return Failure(zk.error());
    std::vector<KVPair> pairs;
    if (auto st = Walk(**zk, PathOf(prefix), true, false, &pairs); !st) return Failure(st.error());
    std::sort(pairs.begin(), pairs.end(), [](const KVPair& a, const KVPair& b) { return a.Key < b.Key; });
    return pairs;
  }

  Status Put(const Context& ctx, const std::string& key, const std::string& value) override {
    auto zk = Connected(ctx);
    if (!zk) return Failure(zk.error());
    const std::string path = PathOf(key);
    if (path == "/") return Failf("zookeeper: put: empty key");
    const ACL acl = config_.Username.empty() ? ACL::kOpen : ACL::kCreator;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string parent = path.substr(0, slash);
      auto made = (*zk)->Create(parent, "", acl);
      if (!made && !IsCode(made.error(), Code::kNodeExists)) {
        return Failf("zookeeper: create {}: {}", parent, made.error().What());
      }
    }
    auto set = (*zk)->SetData(path, value);
    if (!set && IsCode(set.error(), Code::kNoNode)) {
      auto made = (*zk)->Create(path, value, acl);
      set = made ? Status(Ok()) : Status(Failure(made.error()));
    }
    if (!set) return Failf("zookeeper: set {}: {}", path, set.error().What());
    return Ok();
  }

  Status Delete(const Context& ctx, const std::string& key) override {
    auto zk = Connected(ctx);
    if (!zk) return Failure(zk.error());
    auto gone = (*zk)->Delete(PathOf(key));
    if (!gone && !IsCode(gone.error(), Code::kNoNode)) {
      return Failf("zookeeper: delete {}: {}", PathOf(key), gone.error().What());
    }
    return Ok();
  }

  Result<std::unique_ptr<Watch>> WatchTree(const Context& ctx, const std::string& prefix) override {
    const std::string root = PathOf(prefix);
    return ThreadWatch::Start(ctx, [this, root](const Context& c, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
      RunWatch(c, root, queue, ready);
    });
  }

 private:
  static std::string HostList(const std::vector<Endpoint>& endpoints) {
    std::string hosts;
    for (const auto& e : endpoints) hosts += (hosts.empty() ? "" : ",") + e.text;
    return hosts;
  }

  // The client once its session is connected, waiting at most the connection timeout (the
  // client itself replaces a session that expired).
  Result<Client*> Connected(const Context& ctx) {
    const State state = client_->WaitConnected(ctx, config_.ConnectionTimeout);
    if (state == State::kConnected) return client_.get();
    if (ctx.Done()) return Failure(*ctx.Err());
    if (state == State::kAuthFailed) return Failf("zookeeper: authentication as {:?} failed", config_.Username);
    auto why = client_->LastFailure();
    return Failf("zookeeper: no session with {} after {}s{}", hosts_,
                 std::chrono::duration_cast<std::chrono::seconds>(config_.ConnectionTimeout).count(),
                 why ? ": " + why->What() : "");
  }

  // The data of a node: nullopt when it does not exist.
  static Result<std::optional<std::string>> Data(Client& zk, const std::string& path, bool watch) {
    auto data = zk.GetData(path, watch);
    if (!data && IsCode(data.error(), Code::kNoNode)) return std::optional<std::string>();
    if (!data) return Failf("zookeeper: get {}: {}", path, data.error().What());
    return std::optional<std::string>(std::move(*data));
  }

  // Below `path`: the nodes that carry data go to `out` (when given); with `watch`, every node
  // visited gets a data and a child watch, and a root that does not exist gets one that fires
  // when it is made.
  static Status Walk(Client& zk, const std::string& path, bool is_root, bool watch, std::vector<KVPair>* out) {
    auto data = Data(zk, path, watch);
    if (!data) return Failure(data.error());
    if (!*data) {
      if (watch && is_root) {
        auto stat = zk.Exists(path, true);
        if (!stat && !IsCode(stat.error(), Code::kNoNode)) {
          return Failf("zookeeper: exists {}: {}", path, stat.error().What());
        }
      }
      return Ok();  // gone since its parent was listed, or an empty tree
    }
    auto children = zk.GetChildren(path, watch);
    if (!children && IsCode(children.error(), Code::kNoNode)) return Ok();
    if (!children) return Failf("zookeeper: children of {}: {}", path, children.error().What());
    // A node without data holds no value: parents are made that way, and stay when their
    // last child goes.
    if (out && !is_root && !(*data)->empty()) out->push_back({path.substr(1), std::move(**data)});
    const std::string base = path == "/" ? "" : path;
    for (const auto& child : *children) {
      if (auto st = Walk(zk, base + "/" + child, false, watch, out); !st) return st;
    }
    return Ok();
  }

  void RunWatch(const Context& ctx, const std::string& root, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
    auto signal = std::make_shared<Signal>();
    const std::uint64_t id = watchers_->Add(root, signal);
    struct Unregister {
      Watchers& watchers;
      std::uint64_t id;
      ~Unregister() { watchers.Remove(id); }
    } unregister{*watchers_, id};
    auto reg = ctx.OnCancel([signal] { signal->Fire(); });
    bool first = true;
    while (!ctx.Done()) {
      auto zk = Connected(ctx);
      Status st = zk ? Walk(**zk, root, true, true, nullptr) : Status(Failure(zk.error()));
      if (!st) return ready(st);  // after the first round: ends the watch
      if (first) {
        ready(Ok());
        first = false;
      } else {
        queue.Notify();
      }
      std::unique_lock lock(signal->mu);
      signal->cv.wait(lock, [&] { return signal->fired; });
      signal->fired = false;
    }
  }

  const std::string hosts_;
  const Config config_;
  // Shared with the client's callbacks, which may run until the client has gone.
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
  std::unique_ptr<Client> client_;
};

}  // namespace

Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config) {
  for (const auto& e : endpoints) {
    if (e.empty() || e.find(',') != std::string::npos) return Failf("zookeeper: invalid endpoint {:?}", e);
  }
  auto parsed = ParseEndpoints("zookeeper", endpoints);
  if (!parsed) return Failure(parsed.error());
  auto tls = CompileTLS("zookeeper", config.TLS);
  if (!tls) return Failure(tls.error());
  return std::unique_ptr<Store>(std::make_unique<ZKStore>(std::move(*parsed), config, std::move(*tls)));
}

}  // namespace platform::kvstore::zookeeper
