// Test helper: real key-value servers started on loopback from a test (etcd, Redis and
// ZooKeeper from their Debian packages), each in a temporary directory of its own and stopped
// with its owner, and FakeConsul, a small Consul KV API (Debian has no Consul).
//
//   kvstore::testing::EtcdServer etcd;
//   if (!etcd.Started()) GTEST_SKIP() << etcd.Why();
//   auto store = etcdv3::New({etcd.Endpoint()}, {});
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/encoding.h"
#include "platform/core/process_testing.h"
#include "platform/http/support_testing.h"
#include "platform/json/json.h"
#include "platform/kvstore/store.h"

namespace platform::kvstore::testing {

// A server process in a fresh directory on a free loopback port.
class ServerProcess {
 public:
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    process_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool Started() const { return why_.empty(); }
  // Why the server is not there: its binary is missing, or it did not come up.
  const std::string& Why() const { return why_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // Ends the server (a store that is down).
  void Stop() { process_.Stop(); }

 protected:
  explicit ServerProcess(const std::string& name) {
    std::string tmpl = "/tmp/kv-" + name + "-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  // Starts `args` once the caller has put the port into them; waits for the port to accept.
  void Launch(const std::string& binary, const std::vector<std::string>& args) {
    if (::access(binary.c_str(), X_OK) != 0) {
      why_ = binary + " is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    process_ = core::testing::ChildProcess(args, {.output = dir_ + "/server.log"});
    if (!process_.Started() || !core::testing::WaitLoopbackAccepts(port_, std::chrono::seconds(30), &process_)) {
      std::ifstream log(dir_ + "/server.log");
      std::string text((std::istreambuf_iterator<char>(log)), {});
      why_ = binary + " did not come up on " + Endpoint() + ": " + text.substr(0, 2000);
    }
  }

  std::string dir_;
  uint16_t port_ = core::testing::FreeLoopbackPort();
  std::string why_;
  core::testing::ChildProcess process_;
};

struct EtcdOptions {
  // Both set: the client port speaks TLS with this certificate.
  std::string certFile{};
  std::string keyFile{};
};

class EtcdServer : public ServerProcess {
 public:
  explicit EtcdServer(const EtcdOptions& options = {}) : ServerProcess("etcd") {
    const std::string peer = "http://127.0.0.1:" + std::to_string(core::testing::FreeLoopbackPort());
    const std::string client = (options.certFile.empty() ? "http://" : "https://") + Endpoint();
    std::vector<std::string> args = {"/usr/bin/etcd",
                                     "--name=kvtest",
                                     "--data-dir=" + dir_ + "/data",
                                     "--listen-client-urls=" + client,
                                     "--advertise-client-urls=" + client,
                                     "--listen-peer-urls=" + peer,
                                     "--initial-advertise-peer-urls=" + peer,
                                     "--initial-cluster=kvtest=" + peer,
                                     "--logger=zap",
                                     "--log-level=warn"};
    if (!options.certFile.empty()) {
      args.push_back("--cert-file=" + options.certFile);
      args.push_back("--key-file=" + options.keyFile);
    }
    Launch("/usr/bin/etcd", args);
  }
};

struct RedisOptions {
  std::string password{};  // set: "requirepass"
};

class RedisServer : public ServerProcess {
 public:
  explicit RedisServer(const RedisOptions& options = {}) : ServerProcess("redis") {
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_};
    if (!options.password.empty()) {
      args.push_back("--requirepass");
      args.push_back(options.password);
    }
    Launch("/usr/bin/redis-server", args);
  }
};

class ZooKeeperServer : public ServerProcess {
 public:
  ZooKeeperServer() : ServerProcess("zookeeper") {
    const std::string jar = "/usr/share/java/zookeeper.jar";
    if (::access(jar.c_str(), R_OK) != 0) {
      why_ = jar + " is not installed (scripts/install-deps.sh installs zookeeperd)";
      return;
    }
    std::ofstream(dir_ + "/zoo.cfg") << "tickTime=500\ndataDir=" << dir_ << "/data\nclientPort=" << port_
                                     << "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n";
    Launch("/usr/bin/java", {"/usr/bin/java", "-Xmx256m", "-cp", jar, "org.apache.zookeeper.server.ZooKeeperServerMain",
                             dir_ + "/zoo.cfg"});
  }
};

// Waits until the store answers (a server that accepts connections may still be starting).
inline bool WaitStoreAnswers(Store& store, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (store.Exists({}, "kvtest-ready")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The Consul KV API as the store uses it: GET (one key, or "?recurse" for a prefix, blocking
// with "index" and "wait"), PUT and DELETE under "/v1/kv/", with "X-Consul-Index".
class FakeConsul {
 public:
  FakeConsul()
      : server_(http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) { return Handle(w, r); })) {}
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  struct Entry {
    std::string value;
    std::uint64_t modified = 0;
  };

  // Kept out of the coroutine: GCC 12 miscompiles braced JSON literals in coroutine frames.
  std::pair<int, std::string> Answer(const std::string& method, const std::string& key, bool recurse,
                                     const std::string& body, std::uint64_t* index) {
    std::lock_guard lock(mu_);
    *index = index_;
    if (method == "PUT") {
      entries_[key] = {body, ++index_};
      *index = index_;
      return {200, "true"};
    }
    if (method == "DELETE") {
      entries_.erase(key);
      *index = ++index_;
      return {200, "true"};
    }
    json::array out;
    for (const auto& [k, e] : entries_) {
      if (recurse ? !k.starts_with(key) : k != key) continue;
      out.push_back(json::object{{"Key", k}, {"Value", core::Base64Encode(e.value)}, {"ModifyIndex", e.modified}});
    }
    if (out.empty()) return {404, ""};
    return {200, json::serialize(out)};
  }

  asio::awaitable<void> Handle(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await http::ReadAll(*r.body);
    std::string key = r.url.path.substr(std::min<std::size_t>(r.url.path.size(), 7));  // after "/v1/kv/"
    bool recurse = false;
    std::uint64_t wait_index = 0;
    for (const auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
      if (k == "recurse") recurse = true;
      if (k == "index") wait_index = std::stoull(v);
    }
    // A blocking query answers once the index has moved past the one asked for.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; wait_index > 0 && i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (index_ > wait_index) break;
      }
      timer.expires_after(std::chrono::milliseconds(20));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::uint64_t index = 0;
    auto [code, text] = Answer(r.method, key, recurse, body ? *body : std::string(), &index);
    w.Header().Set("X-Consul-Index", std::to_string(index));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(code);
    co_await w.Write(text);
  }

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::uint64_t index_ = 1;
  http::testing::TestServer server_;
};

}  // namespace platform::kvstore::testing
