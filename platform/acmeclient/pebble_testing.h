// Test support: the pebble ACME test CA and its test DNS server (pebble-challtestsrv) started
// on loopback with their own configuration and a TLS certificate made for the test, so that
// clients trust `RootPEM()`. The VA validates HTTP-01 and TLS-ALPN-01 on the ports given.
//
//   PebbleServer pebble({.http_port = 5002, .tls_port = 5001});
//   ASSERT_TRUE(pebble.Start()) << pebble.Log();
//   Options o{.directory_url = pebble.DirectoryURL()};
//   o.http.tls.root_cas.AppendPEM(pebble.RootPEM());
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/process_testing.h"
#include "platform/http/certs_testing.h"

namespace platform::acmeclient::testing {

using core::testing::FreeLoopbackPort;

struct PebbleOptions {
  int http_port = 0;          // where the VA fetches HTTP-01 tokens; 0: a free port
  int tls_port = 0;           // where the VA opens TLS-ALPN-01 handshakes; 0: a free port
  long validity_seconds = 0;  // how long issued certificates are valid; 0: pebble's default (years)
};

class PebbleServer {
 public:
  explicit PebbleServer(PebbleOptions o = {}) : options_(o) {
    if (options_.http_port == 0) options_.http_port = FreeLoopbackPort();
    if (options_.tls_port == 0) options_.tls_port = FreeLoopbackPort();
    char tmpl[] = "/tmp/pebble-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~PebbleServer() {
    processes_.clear();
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
      processes_.clear();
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
    wfePort_ = FreeLoopbackPort();
    mgmtPort_ = FreeLoopbackPort();
    dnsPort_ = FreeLoopbackPort(SOCK_DGRAM);
    dnsMgmtPort_ = FreeLoopbackPort();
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
    // The port can answer for another process before pebble binds it (key generation takes
    // seconds on a loaded machine): pebble's own announcement says when it tries the bind.
    if (!WaitLog("pebble.log", "ACME directory available at")) return false;
    if (!WaitPort(wfePort_) || !WaitPort(dnsMgmtPort_)) return false;
    // A failed bind shows only as the process ending shortly after it announced its ports.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (auto& p : processes_) {
        if (!p.Running()) return false;
      }
      if (Log().find("address already in use") != std::string::npos) return false;
    }
    return true;
  }

  void Write(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }

  bool Spawn(const std::vector<std::string>& args, const std::string& log, bool pebble) {
    core::testing::ChildOptions o{.output = dir_ + "/" + log, .search_path = true};
    if (pebble) o.env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"};
    core::testing::ChildProcess p(args, o);
    if (!p.Started()) return false;
    // A flag the program does not know makes it exit at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (!p.Running()) return false;
    processes_.push_back(std::move(p));
    return true;
  }

  bool WaitLog(const std::string& log, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ + "/" + log);
      std::stringstream s;
      s << in.rdbuf();
      if (s.str().find(text) != std::string::npos) return true;
      for (auto& p : processes_) {
        if (!p.Running()) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool WaitPort(int port) { return core::testing::WaitLoopbackAccepts(uint16_t(port), std::chrono::seconds(10)); }

  PebbleOptions options_;
  std::string dir_;
  http::testing::PemPair ca_;
  int wfePort_ = 0, mgmtPort_ = 0, dnsPort_ = 0, dnsMgmtPort_ = 0;
  std::vector<core::testing::ChildProcess> processes_;
};

}  // namespace platform::acmeclient::testing
