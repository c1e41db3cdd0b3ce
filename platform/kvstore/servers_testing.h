// Test helper: real key-value servers started on loopback from a test (etcd, Redis and
// ZooKeeper from their Debian packages, Redis and ZooKeeper also over TLS with the certificates
// of TestPKI), each in a temporary directory of its own and stopped with its owner; a relay
// that a test can cut, to take a server away from its clients; and FakeConsul, a small Consul
// KV API (Debian has no Consul).
//
//   kvstore::testing::EtcdServer etcd;
//   if (!etcd.Started()) GTEST_SKIP() << etcd.Why();
//   auto store = etcdv3::New({etcd.Endpoint()}, {});
//   kvstore::testing::RedisServer tls_redis({.tls = kvstore::testing::TLSServing{}});
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "platform/http/certs_testing.h"
#include "platform/http/support_testing.h"
#include "platform/json/json.h"
#include "platform/kvstore/store.h"

namespace platform::kvstore::testing {

// TLS material for the test servers, made once per process and removed at its end: a CA, a
// server certificate for 127.0.0.1 and localhost and a client certificate, both signed by it,
// and a CA that signed neither; as PEM text and as files.
class TestPKI {
 public:
  static const TestPKI& Get() {
    static const TestPKI pki;
    return pki;
  }
  ~TestPKI() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  http::testing::PemPair ca = http::testing::MakeCert("kv-test-ca", {});
  http::testing::PemPair server = http::testing::MakeCert("kv-server", {"IP:127.0.0.1", "DNS:localhost"}, &ca);
  http::testing::PemPair client = http::testing::MakeCert("kv-client", {}, &ca, true);
  http::testing::PemPair otherCA = http::testing::MakeCert("kv-other-ca", {});
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string ServerCertFile() const { return dir_ + "/server.pem"; }
  std::string ServerKeyFile() const { return dir_ + "/server-key.pem"; }
  // The certificate and its key in one file (ZooKeeper's PEM key store).
  std::string ServerKeyStoreFile() const { return dir_ + "/server-keystore.pem"; }
  // A client that trusts the CA and shows the client certificate.
  http::ClientTLSConfig ClientConfig() const {
    http::ClientTLSConfig config{.only_root_cas = true};
    config.root_cas.AppendPEM(ca.cert);
    config.certificates.push_back(*http::LoadKeyPair(client.cert, client.key));
    return config;
  }

 private:
  TestPKI() {
    char tmpl[] = "/tmp/kv-pki-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(CAFile()) << ca.cert;
    std::ofstream(ServerCertFile()) << server.cert;
    std::ofstream(ServerKeyFile()) << server.key;
    std::ofstream(ServerKeyStoreFile()) << server.cert << server.key;
  }
  std::string dir_;
};

// How a server speaks TLS: with TestPKI's server certificate, trusting its CA for clients.
struct TLSServing {
  bool requireClientCert = false;
};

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
  // Stops the server and starts it again on the same port with the same data.
  bool Restart() {
    process_.Stop();
    Launch(binary_, args_);
    return Started();
  }

 protected:
  explicit ServerProcess(const std::string& name) {
    std::string tmpl = "/tmp/kv-" + name + "-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  // Starts `args` once the caller has put the port into them; waits for the port to accept.
  void Launch(const std::string& binary, const std::vector<std::string>& args) {
    binary_ = binary;
    args_ = args;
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
  std::string binary_;
  std::vector<std::string> args_;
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
  // Set: an ACL user with this password who may do anything.
  std::string user{};
  std::string userPassword{};
  std::optional<TLSServing> tls = {};  // set: the port speaks TLS only
};

class RedisServer : public ServerProcess {
 public:
  explicit RedisServer(const RedisOptions& options = {}) : ServerProcess("redis") {
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     options.tls ? "0" : std::to_string(port_),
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
    if (!options.user.empty()) {
      args.insert(args.end(), {"--user", options.user, "on", ">" + options.userPassword, "~*", "&*", "+@all"});
    }
    if (options.tls) {
      const auto& pki = TestPKI::Get();
      args.insert(args.end(), {"--tls-port", std::to_string(port_), "--tls-cert-file", pki.ServerCertFile(),
                               "--tls-key-file", pki.ServerKeyFile(), "--tls-ca-cert-file", pki.CAFile(),
                               "--tls-auth-clients", options.tls->requireClientCert ? "yes" : "no"});
    }
    Launch("/usr/bin/redis-server", args);
  }
};

struct ZooKeeperOptions {
  std::optional<TLSServing> tls = {};  // set: the port speaks TLS only (secureClientPort)
  // The longest session the server grants (ZooKeeper's default is 20 ticks: 10 s here).
  std::chrono::milliseconds maxSessionTimeout{0};
};

class ZooKeeperServer : public ServerProcess {
 public:
  explicit ZooKeeperServer(const ZooKeeperOptions& options = {}) : ServerProcess("zookeeper") {
    const std::string jar = "/usr/share/java/zookeeper.jar";
    if (::access(jar.c_str(), R_OK) != 0) {
      why_ = jar + " is not installed (scripts/install-deps.sh installs zookeeperd)";
      return;
    }
    std::ofstream cfg(dir_ + "/zoo.cfg");
    cfg << "tickTime=500\ndataDir=" << dir_ << "/data\nadmin.enableServer=false\n";
    if (options.maxSessionTimeout.count() > 0) cfg << "maxSessionTimeout=" << options.maxSessionTimeout.count() << "\n";
    // With a logger, so that its log (server.log) tells what it did.
    std::string classpath = jar + ":/usr/share/java/slf4j-simple.jar";
    if (options.tls) {
      // TLS is served by the Netty connection factory only, from PEM key and trust stores.
      const auto& pki = TestPKI::Get();
      cfg << "secureClientPort=" << port_ << "\nsecureClientPortAddress=127.0.0.1\n"
          << "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
          << "ssl.keyStore.location=" << pki.ServerKeyStoreFile() << "\nssl.keyStore.type=PEM\n"
          << "ssl.trustStore.location=" << pki.CAFile() << "\nssl.trustStore.type=PEM\n"
          << "ssl.clientAuth=" << (options.tls->requireClientCert ? "need" : "none") << "\n";
      for (const char* j : {"netty-buffer", "netty-codec", "netty-common", "netty-handler", "netty-resolver",
                            "netty-transport", "netty-transport-native-epoll", "netty-transport-native-unix-common"}) {
        classpath += std::string(":/usr/share/java/") + j + ".jar";
      }
    } else {
      cfg << "clientPort=" << port_ << "\nclientPortAddress=127.0.0.1\n";
    }
    cfg.close();
    Launch("/usr/bin/java", {"/usr/bin/java", "-Xmx256m", "-cp", classpath,
                             "org.apache.zookeeper.server.ZooKeeperServerMain", dir_ + "/zoo.cfg"});
  }
};

// A TCP relay on loopback in front of a server: one connection at a time, relayed both ways.
// Cut ends the connection and shows every new one the door until Resume, as a server that has
// gone away would.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void Cut() { cut_ = true; }
  void Resume() { cut_ = false; }

 private:
  void Serve() {
    int client = -1, server = -1;
    auto drop = [&] {
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
      client = server = -1;
    };
    while (!stop_) {
      if (cut_) drop();
      pollfd p[3] = {{listener_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 3, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cut_ || c < 0) {
          if (c >= 0) ::close(c);
          continue;
        }
        drop();
        client = c;
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) drop();
        continue;
      }
      char buf[16384];
      for (int i = 1; i <= 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)) || client < 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(i == 1 ? server : client, buf, std::size_t(n), MSG_NOSIGNAL) != n) drop();
      }
    }
    drop();
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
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
