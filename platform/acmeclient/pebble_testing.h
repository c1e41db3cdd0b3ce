// Test support: the pebble ACME test CA and its test DNS server (pebble-challtestsrv) started
// on loopback with their own configuration and a TLS certificate made for the test, so that
// clients trust `RootPEM()`. The VA validates HTTP-01 and TLS-ALPN-01 on the ports given.
//
//   PebbleServer pebble({.http_port = 5002, .tls_port = 5001});
//   ASSERT_TRUE(pebble.Start()) << pebble.Log();
//   Options o{.directory_url = pebble.DirectoryURL()};
//   o.http.tls.root_cas.AppendPEM(pebble.RootPEM());
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/certs_testing.h"

extern char** environ;

namespace platform::acmeclient::testing {

// A free TCP (or UDP) port on 127.0.0.1 at the time of the call.
inline int PebbleFreePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool PebbleCanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct PebbleOptions {
  int http_port = 0;  // where the VA fetches HTTP-01 tokens; 0: a free port
  int tls_port = 0;   // where the VA opens TLS-ALPN-01 handshakes; 0: a free port
  long validity_seconds = 0;  // how long issued certificates are valid; 0: pebble's default (years)
};

class PebbleServer {
 public:
  explicit PebbleServer(PebbleOptions o = {}) : options_(o) {
    if (options_.http_port == 0) options_.http_port = PebbleFreePort();
    if (options_.tls_port == 0) options_.tls_port = PebbleFreePort();
    char tmpl[] = "/tmp/pebble-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~PebbleServer() {
    StopAll();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PebbleServer(const PebbleServer&) = delete;
  PebbleServer& operator=(const PebbleServer&) = delete;

  // Ports are picked free but may be taken by a parallel test before pebble binds them (pebble
  // then exits, and the port answers for someone else): such a start is retried on new ports.
  bool Start() {
    ca_ = http::testing::MakeCert("Pebble Test Root", {});
    auto leaf = http::testing::MakeCert("localhost", {"DNS:localhost", "IP:127.0.0.1"}, &ca_);
    Write("cert.pem", leaf.cert);
    Write("key.pem", leaf.key);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (StartOnce()) return true;
      StopAll();
    }
    return false;
  }

  std::string DirectoryURL() const { return "https://localhost:" + std::to_string(wfePort_) + "/dir"; }
  // The root of the server certificate of the ACME endpoint.
  const std::string& RootPEM() const { return ca_.cert; }
  int HTTPPort() const { return options_.http_port; }
  int TLSPort() const { return options_.tls_port; }
  std::string DNSServer() const { return "127.0.0.1:" + std::to_string(dnsPort_); }
  // The management API of the test DNS server ("/set-txt", "/clear-txt").
  std::string DNSManagementURL() const { return "http://127.0.0.1:" + std::to_string(dnsMgmtPort_); }
  std::string ManagementURL() const { return "https://localhost:" + std::to_string(mgmtPort_); }
  const std::string& Dir() const { return dir_; }
  std::string Log() const {
    std::string out;
    for (const char* f : {"pebble.log", "challtestsrv.log"}) {
      std::ifstream in(dir_ + "/" + f);
      std::stringstream s;
      s << in.rdbuf();
      out += std::string(f) + ":\n" + s.str();
    }
    return out;
  }

 private:
  bool StartOnce() {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/pebble.log", ec);
    std::filesystem::remove(dir_ + "/challtestsrv.log", ec);
    wfePort_ = PebbleFreePort();
    mgmtPort_ = PebbleFreePort();
    dnsPort_ = PebbleFreePort(SOCK_DGRAM);
    dnsMgmtPort_ = PebbleFreePort();
    std::ostringstream cfg;
    cfg << R"({"pebble":{"listenAddress":"127.0.0.1:)" << wfePort_ << R"(","managementListenAddress":"127.0.0.1:)"
        << mgmtPort_ << R"(","certificate":")" << dir_ << R"(/cert.pem","privateKey":")" << dir_
        << R"(/key.pem","httpPort":)" << options_.http_port << R"(,"tlsPort":)" << options_.tls_port
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false)";
    if (options_.validity_seconds > 0) cfg << R"(,"certificateValidityPeriod":)" << options_.validity_seconds;
    cfg << "}}";
    Write("pebble.json", cfg.str());
    if (!Spawn({"pebble-challtestsrv", "-defaultIPv6", "", "-defaultIPv4", "127.0.0.1", "-dns01",
                "127.0.0.1:" + std::to_string(dnsPort_), "-management", "127.0.0.1:" + std::to_string(dnsMgmtPort_),
                "-http01", "", "-https01", "", "-tlsalpn01", ""},
               "challtestsrv.log", false)) {
      return false;
    }
    if (!Spawn({"pebble", "-config", dir_ + "/pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dnsPort_)},
               "pebble.log", true)) {
      return false;
    }
    if (!WaitPort(wfePort_) || !WaitPort(dnsMgmtPort_)) return false;
    // A failed bind shows only as the process ending shortly after it announced its ports.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!AllRunning() || Log().find("address already in use") != std::string::npos) return false;
    }
    return true;
  }

  bool AllRunning() {
    for (pid_t pid : pids_) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
    }
    return true;
  }

  void StopAll() {
    for (pid_t pid : pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }

  void Write(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }

  bool Spawn(const std::vector<std::string>& args, const std::string& log, bool pebble) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    if (pebble) {
      env.emplace_back("PEBBLE_VA_NOSLEEP=1");
      env.emplace_back("PEBBLE_WFE_NONCEREJECT=0");
      env.emplace_back("PEBBLE_AUTHZREUSE=0");
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string path = dir_ + "/" + log;
    posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // A flag the program does not know makes it exit at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    pids_.push_back(pid);
    return true;
  }

  bool WaitPort(int port) {
    for (int i = 0; i < 100; ++i) {
      if (PebbleCanConnect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  PebbleOptions options_;
  std::string dir_;
  http::testing::PemPair ca_;
  int wfePort_ = 0, mgmtPort_ = 0, dnsPort_ = 0, dnsMgmtPort_ = 0;
  std::vector<pid_t> pids_;
};

}  // namespace platform::acmeclient::testing
