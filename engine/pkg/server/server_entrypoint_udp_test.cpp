#include "engine/pkg/server/server_entrypoint_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/pkg/log/log.h"
#include "platform/core/runtime.h"

namespace engine::server {
namespace {

using namespace std::chrono_literals;
using platform::core::Context;

// A blocking loopback UDP client with a receive timeout, so a lost datagram fails the test
// instead of hanging it.
class DatagramClient {
 public:
  explicit DatagramClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~DatagramClient() { ::close(fd_); }
  // Sends one datagram and returns the answer; empty when none came within the timeout.
  std::string RoundTrip(std::string_view data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    std::array<char, 2048> buf;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    return n <= 0 ? "" : std::string(buf.data(), static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  sockaddr_in server_{};
};

// Answers every datagram of a flow with its name and the datagram.
class Echo final : public udp::Handler {
 public:
  explicit Echo(std::string name) : name_(std::move(name)) {}
  asio::awaitable<void> ServeUDP(udp::ConnPtr conn) override {
    std::array<char, 1500> buf;
    while (true) {
      auto [ec, n] = co_await conn->Read(buf);
      if (ec) break;
      std::string reply = name_ + ":" + std::string(buf.data(), n);
      co_await conn->Write(std::span<const char>(reply.data(), reply.size()));
    }
    conn->Close();
  }

 private:
  std::string name_;
};

class LogCapture {
 public:
  LogCapture() : saved_(log::WithoutContext()), sink_(std::make_shared<log::MemorySink>()) {
    log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
  }
  ~LogCapture() { log::SetLogger(saved_); }
  bool Has(std::string_view text) const {
    for (const auto& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  log::Logger saved_;
  std::shared_ptr<log::MemorySink> sink_;
};

// A UDP entry point on a free loopback port, served by the runtime's first loop, that gives its
// open flows `grace` to end at shutdown.
platform::core::Result<std::unique_ptr<UDPEntryPoint>> LoopbackEntryPoint(platform::core::Runtime& runtime,
                                                                          std::chrono::nanoseconds grace) {
  config::static_::EntryPoint config;
  config.SetDefaults();
  config.Address = "127.0.0.1:0/udp";
  config.Transport->LifeCycle->GraceTimeOut = types::Duration(grace);
  return NewUDPEntryPoint(config, runtime.DataLoop(0).get_executor());
}

// A flow keeps the handler current when it arrived; a name without entry point is logged and
// skipped; the shutdown stops taking flows but lets the open one finish (it ends after its
// silence, long before the grace time).
TEST(UDPEntryPoints, FlowsKeepTheirHandlerAndShutdownDrains) {
  LogCapture log;
  platform::core::Runtime runtime({.data_loops = 1});
  runtime.Start();
  auto ep = LoopbackEntryPoint(runtime, 120s);
  ASSERT_TRUE(ep) << ep.error().What();
  const auto port = (*ep)->Port();
  UDPEntryPoints eps;
  eps.Add("dns", std::move(*ep));
  eps.Start();

  eps.Switch({{"dns", std::make_shared<Echo>("old")}, {"missing", std::make_shared<Echo>("x")}});
  EXPECT_TRUE(log.Has("level=error msg=\"EntryPoint \\\"missing\\\" does not exist\""));
  DatagramClient open(port);
  EXPECT_EQ(open.RoundTrip("1"), "old:1");
  eps.Switch({{"dns", std::make_shared<Echo>("new")}});
  DatagramClient fresh(port);
  EXPECT_EQ(fresh.RoundTrip("2"), "new:2");
  EXPECT_EQ(open.RoundTrip("3"), "old:3");

  auto stopped = std::async(std::launch::async, [&] { eps.Stop(); });
  EXPECT_EQ(open.RoundTrip("4"), "old:4");
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(log.Has("msg=\"Entry point dns closed\" entryPointName=dns"));
  runtime.Stop();
}

// Answers like Echo, but holds its loop for a moment when its flow ends, as a handler with
// cleanup to do would.
class SlowToEnd final : public udp::Handler {
 public:
  asio::awaitable<void> ServeUDP(udp::ConnPtr conn) override {
    std::array<char, 1500> buf;
    while (true) {
      auto [ec, n] = co_await conn->Read(buf);
      if (ec) break;
      co_await conn->Write(std::span<const char>(buf.data(), n));
    }
    std::this_thread::sleep_for(2ms);
    conn->Close();
  }
};

// Stop returns only once every entry point has stopped serving, so the loops may stop right
// after it. The close wakes the flows' handlers before the accept loop; a group that returned
// before the accept loop had ended waited forever, on a loop that no longer ran, when it was
// destroyed.
TEST(UDPEntryPoints, TheLoopsMayStopAsSoonAsStopReturns) {
  platform::core::Runtime runtime({.data_loops = 1});
  runtime.Start();
  auto ep = LoopbackEntryPoint(runtime, 600ms);
  ASSERT_TRUE(ep) << ep.error().What();
  const auto port = (*ep)->Port();
  {
    UDPEntryPoints eps;
    eps.Add("dns", std::move(*ep));
    eps.Start();
    eps.Switch({{"dns", std::make_shared<SlowToEnd>()}});
    std::vector<std::unique_ptr<DatagramClient>> flows;
    for (int i = 0; i < 20; ++i) {
      flows.push_back(std::make_unique<DatagramClient>(port));
      ASSERT_EQ(flows.back()->RoundTrip("x"), "x");
    }
    eps.Stop();
    runtime.Stop();
  }
}

TEST(NewUDPEntryPoint, Errors) {
  platform::core::Runtime runtime({.data_loops = 1});
  for (const char* address : {"127.0.0.1/udp", "127.0.0.1:99999/udp", "127.0.0.1:nosuchservice/udp"}) {
    SCOPED_TRACE(address);
    config::static_::EntryPoint config;
    config.SetDefaults();
    config.Address = address;
    auto ep = NewUDPEntryPoint(config, runtime.DataLoop(0).get_executor());
    ASSERT_FALSE(ep);
    EXPECT_NE(ep.error().What().find("127.0.0.1"), std::string::npos) << ep.error().What();
  }
}

}  // namespace
}  // namespace engine::server
