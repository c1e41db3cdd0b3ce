#include "platform/kvstore/zookeeper/zookeeper.h"

#include <fmt/format.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/kvstore/changes.h"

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
constexpr int kSessionTimeoutMs = 10000;

// The client's own log lines: its errors reach callers as result codes instead.
void DropLog(const char*) {}

std::string Text(int rc) { return zerror(rc); }

// The znode path of a key.
std::string PathOf(std::string_view key) { return "/" + NormalizeKey(key); }

// One change signal per watch, fired by the client's completion thread.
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

// What the client's threads reach through the handle's context: the session state and the
// watches that are alive. A node watch names its watch by number, so a watch that fires after
// its owner has gone finds nothing and does nothing.
struct Session {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;
  std::uint64_t nextWatch = 1;
  std::map<std::uint64_t, std::shared_ptr<Signal>> watches;

  void SetState(int s) {
    std::lock_guard lock(mu);
    state = s;
    cv.notify_all();
    // A broken or ended session ends every watch's round; the next listing sees why.
    if (s != ZOO_CONNECTED_STATE) {
      for (auto& [id, signal] : watches) signal->Fire();
    }
  }
  void Fire(std::uint64_t id) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mu);
      auto it = watches.find(id);
      if (it == watches.end()) return;
      signal = it->second;
    }
    signal->Fire();
  }
};

void SessionWatcher(zhandle_t* zh, int type, int state, const char*, void*) {
  auto* session = static_cast<Session*>(const_cast<void*>(zoo_get_context(zh)));
  if (type == ZOO_SESSION_EVENT && session) session->SetState(state);
}

void NodeWatcher(zhandle_t* zh, int, int, const char*, void* watch_ctx) {
  auto* session = static_cast<Session*>(const_cast<void*>(zoo_get_context(zh)));
  if (session) session->Fire(reinterpret_cast<std::uintptr_t>(watch_ctx));
}

struct Children {
  String_vector v{};
  ~Children() { deallocate_String_vector(&v); }
};

class ZKStore final : public Store {
 public:
  ZKStore(std::string hosts, const Config& config) : hosts_(std::move(hosts)), config_(config) {}
  ~ZKStore() override {
    if (zh_) zookeeper_close(zh_);
  }

  Status Open() {
    zh_ = zookeeper_init2(hosts_.c_str(), SessionWatcher, kSessionTimeoutMs, nullptr, session_.get(), 0, DropLog);
    if (!zh_) return Failf("zookeeper: cannot start a client for {:?}: {}", hosts_, std::strerror(errno));
    if (!config_.Username.empty()) {
      const std::string cert = config_.Username + ":" + config_.Password;
      if (int rc = zoo_add_auth(zh_, "digest", cert.data(), static_cast<int>(cert.size()), nullptr, nullptr);
          rc != ZOK) {
        return Failf("zookeeper: authenticating as {:?}: {}", config_.Username, Text(rc));
      }
    }
    return Ok();
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    std::shared_lock lock(handleMu_);
    auto zh = Connected(ctx, lock);
    if (!zh) return Failure(zh.error());
    Stat stat{};
    int rc = zoo_exists(*zh, PathOf(key).c_str(), 0, &stat);
    if (rc == ZNONODE) return false;
    if (rc != ZOK) return Failf("zookeeper: exists {}: {}", PathOf(key), Text(rc));
    return true;
  }

  Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) override {
    std::shared_lock lock(handleMu_);
    auto zh = Connected(ctx, lock);
    if (!zh) return Failure(zh.error());
    std::vector<KVPair> pairs;
    if (auto st = Walk(*zh, PathOf(prefix), true, 0, &pairs); !st) return Failure(st.error());
    std::sort(pairs.begin(), pairs.end(), [](const KVPair& a, const KVPair& b) { return a.Key < b.Key; });
    return pairs;
  }

  Status Put(const Context& ctx, const std::string& key, const std::string& value) override {
    std::shared_lock lock(handleMu_);
    auto zh = Connected(ctx, lock);
    if (!zh) return Failure(zh.error());
    const std::string path = PathOf(key);
    if (path == "/") return Failf("zookeeper: put: empty key");
    ACL_vector* acl = config_.Username.empty() ? &ZOO_OPEN_ACL_UNSAFE : &ZOO_CREATOR_ALL_ACL;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string parent = path.substr(0, slash);
      int rc = zoo_create(*zh, parent.c_str(), nullptr, -1, acl, 0, nullptr, 0);
      if (rc != ZOK && rc != ZNODEEXISTS) return Failf("zookeeper: create {}: {}", parent, Text(rc));
    }
    int rc = zoo_set(*zh, path.c_str(), value.data(), static_cast<int>(value.size()), -1);
    if (rc == ZNONODE) {
      rc = zoo_create(*zh, path.c_str(), value.data(), static_cast<int>(value.size()), acl, 0, nullptr, 0);
    }
    if (rc != ZOK) return Failf("zookeeper: set {}: {}", path, Text(rc));
    return Ok();
  }

  Status Delete(const Context& ctx, const std::string& key) override {
    std::shared_lock lock(handleMu_);
    auto zh = Connected(ctx, lock);
    if (!zh) return Failure(zh.error());
    int rc = zoo_delete(*zh, PathOf(key).c_str(), -1);
    if (rc != ZOK && rc != ZNONODE) return Failf("zookeeper: delete {}: {}", PathOf(key), Text(rc));
    return Ok();
  }

  Result<std::unique_ptr<Watch>> WatchTree(const Context& ctx, const std::string& prefix) override {
    const std::string root = PathOf(prefix);
    return ThreadWatch::Start(ctx, [this, root](const Context& c, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
      RunWatch(c, root, queue, ready);
    });
  }

 private:
  // The handle once its session is connected, waiting at most the connection timeout; a
  // session that expired is replaced by a new one first. `lock` holds handleMu_ shared.
  Result<zhandle_t*> Connected(const Context& ctx, std::shared_lock<std::shared_mutex>& lock) {
    int state = 0;
    {
      std::unique_lock s(session_->mu);
      session_->cv.wait_for(s, config_.ConnectionTimeout, [&] {
        return session_->state == ZOO_CONNECTED_STATE || session_->state == ZOO_EXPIRED_SESSION_STATE ||
               session_->state == ZOO_AUTH_FAILED_STATE || ctx.Done();
      });
      state = session_->state;
    }
    if (state == ZOO_CONNECTED_STATE) return zh_;
    if (ctx.Done()) return Failure(*ctx.Err());
    if (state == ZOO_AUTH_FAILED_STATE) return Failf("zookeeper: authentication as {:?} failed", config_.Username);
    if (state == ZOO_EXPIRED_SESSION_STATE) {
      lock.unlock();
      {
        std::unique_lock exclusive(handleMu_);
        if (session_->state == ZOO_EXPIRED_SESSION_STATE) {
          zookeeper_close(zh_);
          zh_ = nullptr;
          {
            std::lock_guard s(session_->mu);
            session_->state = 0;
          }
          if (auto st = Open(); !st) return Failure(st.error());
        }
      }
      lock.lock();
      return Connected(ctx, lock);
    }
    return Failf("zookeeper: no session with {} after {}s", hosts_,
                 std::chrono::duration_cast<std::chrono::seconds>(config_.ConnectionTimeout).count());
  }

  // The data of a node: nullopt when it does not exist.
  Result<std::optional<std::string>> Data(zhandle_t* zh, const std::string& path, std::uint64_t watch) {
    std::string buf(4096, '\0');
    for (;;) {
      int len = static_cast<int>(buf.size());
      Stat stat{};
      int rc = watch ? zoo_wget(zh, path.c_str(), NodeWatcher, reinterpret_cast<void*>(watch), buf.data(), &len, &stat)
                     : zoo_get(zh, path.c_str(), 0, buf.data(), &len, &stat);
      if (rc == ZNONODE) return std::optional<std::string>();
      if (rc != ZOK) return Failf("zookeeper: get {}: {}", path, Text(rc));
      if (stat.dataLength > static_cast<int>(buf.size())) {
        buf.resize(stat.dataLength);
        continue;
      }
      buf.resize(len < 0 ? 0 : len);
      return std::optional<std::string>(std::move(buf));
    }
  }

  // Below `path`: the nodes that carry data go to `out` (when given);
  // with a watch number, every node visited gets a data and a child watch, and a node that
  // does not exist gets one that fires when it is made.
  Status Walk(zhandle_t* zh, const std::string& path, bool is_root, std::uint64_t watch, std::vector<KVPair>* out) {
    auto data = Data(zh, path, watch);
    if (!data) return Failure(data.error());
    if (!*data) {
      if (watch && is_root) {
        Stat stat{};
        int rc = zoo_wexists(zh, path.c_str(), NodeWatcher, reinterpret_cast<void*>(watch), &stat);
        if (rc != ZOK && rc != ZNONODE) return Failf("zookeeper: exists {}: {}", path, Text(rc));
      }
      return Ok();  // gone since its parent was listed, or an empty tree
    }
    Children children;
    int rc = watch ? zoo_wget_children(zh, path.c_str(), NodeWatcher, reinterpret_cast<void*>(watch), &children.v)
                   : zoo_get_children(zh, path.c_str(), 0, &children.v);
    if (rc == ZNONODE) return Ok();
    if (rc != ZOK) return Failf("zookeeper: children of {}: {}", path, Text(rc));
    // A node without data holds no value: parents are made that way, and stay when their
    // last child goes.
    if (out && !is_root && !(*data)->empty()) {
      out->push_back({path.substr(1), std::move(**data)});
    }
    const std::string base = path == "/" ? "" : path;
    for (int i = 0; i < children.v.count; ++i) {
      if (auto st = Walk(zh, base + "/" + children.v.data[i], false, watch, out); !st) return st;
    }
    return Ok();
  }

  void RunWatch(const Context& ctx, const std::string& root, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
    auto signal = std::make_shared<Signal>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(session_->mu);
      id = session_->nextWatch++;
      session_->watches[id] = signal;
    }
    struct Unregister {
      Session* session;
      std::uint64_t id;
      ~Unregister() {
        std::lock_guard lock(session->mu);
        session->watches.erase(id);
      }
    } unregister{session_.get(), id};
    auto reg = ctx.OnCancel([signal] { signal->Fire(); });
    bool first = true;
    while (!ctx.Done()) {
      {
        std::shared_lock lock(handleMu_);
        auto zh = Connected(ctx, lock);
        Status st = zh ? Walk(*zh, root, true, id, nullptr) : Status(Failure(zh.error()));
        if (!st) return ready(st);  // after the first round: ends the watch
      }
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
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
  // Shared by the calls on the handle; held alone while an expired session's handle is replaced.
  std::shared_mutex handleMu_;
  zhandle_t* zh_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config) {
  if (config.TLS) return Failf("zookeeper: TLS is not supported by this client");
  if (endpoints.empty()) return Failf("zookeeper: no endpoint");
  std::string hosts;
  for (const auto& e : endpoints) {
    if (e.empty() || e.find(',') != std::string::npos) return Failf("zookeeper: invalid endpoint {:?}", e);
    if (!hosts.empty()) hosts += ',';
    hosts += e;
  }
  auto store = std::make_unique<ZKStore>(std::move(hosts), config);
  if (auto st = store->Open(); !st) return Failure(st.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace platform::kvstore::zookeeper
