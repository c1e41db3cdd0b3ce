// The engine harness as a proxy node runs it: HTTP by host and path, a TLS router with its
// certificate, TCP passthrough by server name, UDP, a broken router reported in the runtime
// configuration, and a rewrite of the dynamic file applied while a connection stays open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/process_testing.h"
#include "platform/http/certs_testing.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"
#include "platform/http/tls_config.h"
#include "test/integration/harness_testing.h"

namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace integration;

// Echoes every datagram back, prefixed with "echo ".
class UDPEcho {
 public:
  UDPEcho() {
    auto s = platform::core::testing::BindLoopback(SOCK_DGRAM);
    fd_ = s.fd;
    port_ = s.port;
    // A receive gives up after 200 ms, so the loop gets to look at `stop_` even when no datagram
    // comes.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, because the thread uses the descriptor and its timeout as soon as it runs.
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
        // Covers the timeout and other errors (-1) as well as an empty datagram (0); none of them
        // gets a reply.
        if (n <= 0) continue;
        std::string reply = "echo " + std::string(buf, std::size_t(n));
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
      }
    });
  }
  // The order matters: the flag lets the loop end, the join waits for it (about 200 ms when idle),
  // and only then is the descriptor closed. Closing it earlier could leave the thread reading from
  // a number that has been given to another socket.
  ~UDPEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the echo thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends one datagram to `port` and returns the answer, or "" after a timeout.
std::string udpExchange(uint16_t port, const std::string& message) {
  // A new socket for each call gets its own port, so a late reply to an earlier call is not taken
  // for this one's.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A timeout, an error and an empty datagram all give "". Since UDP may drop a datagram, the
  // tests call this inside waitFor and try again.
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// Prepares everything but the engine: SetUp picks ports and writes the certificate and the static
// file, and each test writes its dynamic file before it starts a process. The upstreams are
// members, so they are listening before SetUp runs and their addresses can go into the
// configuration. Tests keep their Harness as a local, which ends it before TearDown deletes the
// directory.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; remove_all clears what an
    // earlier run with the same id may have left.
    dir = fs::temp_directory_path() / ("ombrix-harness-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    web = freePort(SOCK_STREAM);
    websecure = freePort(SOCK_STREAM);
    dns = freePort(SOCK_DGRAM);
    auto cert = http::testing::MakeCert("secure.test", {"secure.test"});
    // The unnamed stream closes at the end of the statement, so the file is complete before a
    // harness reads it.
    std::ofstream(dir / "secure.crt") << cert.cert;
    std::ofstream(dir / "secure.key") << cert.key;
    std::ofstream(dir / "static.yaml") << "entryPoints:\n"
                                       << "  web:\n    address: \"127.0.0.1:" << web << "\"\n"
                                       << "  websecure:\n    address: \"127.0.0.1:" << websecure << "\"\n"
                                       << "  dns:\n    address: \"127.0.0.1:" << dns << "/udp\"\n";
  }
  void TearDown() override { fs::remove_all(dir); }

  // The dynamic configuration; `extra_router` adds one more HTTP router on web.
  std::string dynamicConfig(const std::string& extra_router) const {
    std::ostringstream y;
    // `api` matches a subset of what `site` matches, which lets the test see the narrower rule
    // win. `broken` names a service that is not defined. The `fresh` service is present from the
    // start, so a rewrite only has to add its router. `extra_router` lands inside the HTTP
    // routers: it must be indented by four spaces and end with a newline.
    y << "http:\n"
      << "  routers:\n"
      << "    api:\n      entryPoints: [web]\n      rule: \"Host(`a.test`) && PathPrefix(`/api`)\"\n"
      << "      service: api\n"
      << "    site:\n      entryPoints: [web]\n      rule: \"Host(`a.test`)\"\n      service: site\n"
      << "    broken:\n      entryPoints: [web]\n      rule: \"Host(`broken.test`)\"\n      service: nowhere\n"
      << "    secure:\n      entryPoints: [websecure]\n      rule: \"Host(`secure.test`)\"\n      service: site\n"
      << "      tls: {}\n"
      << extra_router << "  services:\n"
      << "    api:\n      loadBalancer:\n        servers:\n          - url: \"" << apiUpstream.URL() << "\"\n"
      << "    site:\n      loadBalancer:\n        servers:\n          - url: \"" << siteUpstream.URL() << "\"\n"
      << "    fresh:\n      loadBalancer:\n        servers:\n          - url: \"" << freshUpstream.URL() << "\"\n"
      << "tcp:\n  routers:\n    pass:\n      entryPoints: [websecure]\n      rule: \"HostSNI(`pass.test`)\"\n"
      << "      service: pass\n      tls:\n        passthrough: true\n"
      << "  services:\n    pass:\n      loadBalancer:\n        servers:\n          - address: \"127.0.0.1:"
      << passUpstream.Port() << "\"\n"
      << "udp:\n  routers:\n    dns:\n      entryPoints: [dns]\n      service: echo\n"
      << "  services:\n    echo:\n      loadBalancer:\n        servers:\n          - address: \"127.0.0.1:"
      << udpEcho.Port() << "\"\n"
      << "tls:\n  certificates:\n    - certFile: " << (dir / "secure.crt").string()
      << "\n      keyFile: " << (dir / "secure.key").string() << "\n";
    return y.str();
  }

  // A refused connection gives output that differs from the expected answer, so callers can poll
  // with this until the engine is up.
  std::string curl(const std::string& args) const { return run("curl -s -k --max-time 10 " + args + " 2>&1"); }
  std::string httpGet(const std::string& host, const std::string& path) const {
    return curl("-H 'Host: " + host + "' http://127.0.0.1:" + std::to_string(web) + path);
  }
  // A Host header alone would not set the TLS server name, which the websecure routers choose by.
  // --resolve keeps the host in the URL, and so in the server name, while the connection goes to
  // 127.0.0.1.
  std::string httpsGet(const std::string& host, uint16_t port, const std::string& path,
                       const std::string& extra = "") const {
    return curl(extra + " --resolve " + host + ":" + std::to_string(port) + ":127.0.0.1 https://" + host + ":" +
                std::to_string(port) + path);
  }

  fs::path dir;
  uint16_t web = 0, websecure = 0, dns = 0;
  http::testing::TestServer apiUpstream{answer("api")};
  http::testing::TestServer siteUpstream{answer("site")};
  http::testing::TestServer freshUpstream{answer("fresh")};
  // This upstream ends TLS itself, with a certificate of its own for pass.test, because
  // passthrough forwards the encrypted bytes. It offers only http/1.1 in the protocol negotiation.
  http::testing::TestServer passUpstream{
      answer("passthrough"), {}, [] {
        auto pem = http::testing::MakeCert("pass.test", {"pass.test"});
        auto pair = http::LoadKeyPair(pem.cert, pem.key);
        return *http::ServerTLSContext::New({.certificates = {*pair}, .next_protos = {"http/1.1"}});
      }()};
  UDPEcho udpEcho;
};

TEST_F(HarnessTest, ServesEveryKindOfRouterAndAppliesARewrite) {
  writeFile(dir / "dynamic.yaml", dynamicConfig(""));
  Harness harness(dir, dir / "static.yaml", dir / "dynamic.yaml");
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "runtime.json"); })) << harness.Log();
  // The runtime file may exist before requests are served, so an answer from an upstream is
  // awaited too; later checks can then ask once without retrying.
  ASSERT_TRUE(waitFor([&] { return httpGet("a.test", "/api/users") == "api /api/users"; })) << harness.Log();

  // HTTP by host and path.
  EXPECT_EQ(httpGet("a.test", "/index.html"), "site /index.html");
  EXPECT_EQ(httpGet("other.test", "/"), "404 page not found\n");

  // TLS terminated with the configured certificate: curl checks it against its own file.
  EXPECT_EQ(httpsGet("secure.test", websecure, "/s", "--cacert " + (dir / "secure.crt").string()), "site /s")
      << harness.Log();

  // TCP passthrough by server name: the upstream's own certificate answers.
  EXPECT_EQ(httpsGet("pass.test", websecure, "/p"), "passthrough /p") << harness.Log();

  // UDP.
  EXPECT_TRUE(waitFor([&] { return udpExchange(dns, "ping") == "echo ping"; }, 10s)) << harness.Log();

  // The broken router is reported and left out; the others serve.
  std::string rt = readFile(dir / "runtime.json");
  // The inner quotes are escaped because the message sits in a JSON string. The router says
  // `nowhere`, and the report adds the provider: `nowhere@file`. The match also depends on "error"
  // coming right before "status", without spaces.
  EXPECT_NE(rt.find(R"("error":["the service \"nowhere@file\" does not exist"],"status":"disabled")"),
            std::string::npos)
      << rt;
  EXPECT_EQ(httpGet("broken.test", "/"), "404 page not found\n");

  // A keep-alive connection opened before the rewrite.
  http::testing::RawClient kept(web);
  ASSERT_TRUE(kept.Connected());
  // HTTP/1.1 keeps the connection open unless a side asks to close it, so no header is needed for
  // that.
  ASSERT_TRUE(kept.Send("GET /api/before HTTP/1.1\r\nHost: a.test\r\n\r\n"));
  EXPECT_NE(kept.ReadUntil("api /api/before").find("api /api/before"), std::string::npos);

  writeFile(dir / "dynamic.yaml",
            dynamicConfig("    fresh:\n      entryPoints: [web]\n      rule: \"Host(`fresh.test`)\"\n"
                          "      service: fresh\n"));
  // The new router's answer proves that the rewrite is in force. Without this wait, the next
  // request on the old connection might still meet the previous configuration.
  EXPECT_TRUE(waitFor([&] { return httpGet("fresh.test", "/new") == "fresh /new"; })) << harness.Log();

  // The path differs from the first request's, so leftover bytes of the earlier answer cannot
  // satisfy the check.
  ASSERT_TRUE(kept.Send("GET /api/after HTTP/1.1\r\nHost: a.test\r\n\r\n"));
  EXPECT_NE(kept.ReadUntil("api /api/after").find("api /api/after"), std::string::npos);
  EXPECT_EQ(httpGet("a.test", "/api/still"), "api /api/still");
}

// Services that refer to themselves, of every kind that refers to services, in one applied
// configuration: each is reported with its cycle and left out, and the engine keeps serving
// the rest.
TEST_F(HarnessTest, ServiceCyclesAreReportedAndTheRestServes) {
  // The cycles differ in shape: `loop` and `other` refer to each other, `mirror` names itself as
  // its mirror, and `tloop` and `uloop` name themselves with the @file suffix. `loop` and `mirror`
  // also refer to the working `site`, which must keep serving although they are left out.
  std::ostringstream y;
  y << "http:\n  routers:\n"
    << "    site:\n      entryPoints: [web]\n      rule: \"Host(`a.test`)\"\n      service: site\n"
    << "    loop:\n      entryPoints: [web]\n      rule: \"Host(`loop.test`)\"\n      service: "
       "loop\n"
    << "    mirror:\n      entryPoints: [web]\n      rule: \"Host(`mirror.test`)\"\n      service: "
       "mirror\n"
    << "  services:\n"
    << "    site:\n      loadBalancer:\n        servers:\n          - url: \"" << siteUpstream.URL() << "\"\n"
    << "    loop:\n      weighted:\n        services:\n          - name: site\n          - name: "
       "other\n"
    << "    other:\n      weighted:\n        services:\n          - name: loop\n"
    << "    mirror:\n      mirroring:\n        service: site\n        mirrors:\n          - name: "
       "mirror\n"
    << "            percent: 50\n"
    << "tcp:\n  routers:\n    tloop:\n      entryPoints: [websecure]\n      rule: "
       "\"HostSNI(`tloop.test`)\"\n"
    << "      service: tloop\n      tls:\n        passthrough: true\n"
    << "  services:\n    tloop:\n      weighted:\n        services:\n          - name: "
       "tloop@file\n"
    << "udp:\n  routers:\n    dns:\n      entryPoints: [dns]\n      service: echo\n"
    << "    uloop:\n      entryPoints: [dns]\n      service: uloop\n"
    << "  services:\n    echo:\n      loadBalancer:\n        servers:\n          - address: "
       "\"127.0.0.1:"
    << udpEcho.Port() << "\"\n"
    << "    uloop:\n      weighted:\n        services:\n          - name: uloop@file\n";
  writeFile(dir / "dynamic.yaml", y.str());
  Harness harness(dir, dir / "static.yaml", dir / "dynamic.yaml");
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "runtime.json"); })) << harness.Log();
  ASSERT_TRUE(waitFor([&] { return httpGet("a.test", "/up") == "site /up"; })) << harness.Log();
  EXPECT_EQ(httpGet("loop.test", "/"), "404 page not found\n");
  EXPECT_EQ(httpGet("mirror.test", "/"), "404 page not found\n");
  // The `uloop` router shares this entry point with `dns`, so the echo shows that the broken one
  // does not take its datagrams.
  EXPECT_TRUE(waitFor([&] { return udpExchange(dns, "ping") == "echo ping"; }, 10s)) << harness.Log();

  const std::string rt = readFile(dir / "runtime.json");
  // Names are reported with @file even where the configuration leaves it out, and each cycle ends
  // with the service it began with. The backslashes are those of the JSON file.
  for (const std::string cycle :
       {R"(\"loop@file\" -> \"other@file\" -> \"loop@file\")", R"(\"mirror@file\" -> \"mirror@file\")",
        R"(\"tloop@file\" -> \"tloop@file\")", R"(\"uloop@file\" -> \"uloop@file\")"}) {
    EXPECT_NE(rt.find("services refer to each other in a cycle: " + cycle), std::string::npos) << cycle << "\n" << rt;
  }
}

TEST_F(HarnessTest, BadFilesExitWithAClearMessage) {
  // The bracket is never closed, so this is not valid YAML.
  std::ofstream(dir / "bad.yaml") << "http: [unclosed\n";
  // The binary is run directly, as it is expected to end by itself. The shell's echo adds the exit
  // status to the output, where the test can look for it.
  const std::string cmd = std::string(OMBRIX_ENGINE_HARNESS) + " --static " + (dir / "static.yaml").string() +
                          " --dynamic " + (dir / "bad.yaml").string() + " 2>&1; echo \"exit=$?\"";
  std::string out = run(cmd);
  EXPECT_NE(out.find("bad dynamic configuration"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;

  // Both files are unusable here, and the error must name the static one.
  out = run(std::string(OMBRIX_ENGINE_HARNESS) + " --static " + (dir / "missing.yaml").string() + " --dynamic " +
            (dir / "bad.yaml").string() + " 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("bad static configuration"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
}

}  // namespace
