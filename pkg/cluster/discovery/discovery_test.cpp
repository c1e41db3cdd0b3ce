/*
 * Checks both ways of finding peers: the static list by value, the DNS one against a small UDP
 * name server run by the test itself. The server thread answers from a list that the test body
 * swaps under a lock, and counts the questions so that a test can wait for polling or show that
 * none took place. Successful DNS cases take real time, because discovery waits a second before
 * its first look-up.
 */
#include "pkg/cluster/discovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/core/process_testing.h"

namespace ombrix::cluster::discovery {
namespace {

using platform::core::WithCancel;
using platform::core::WithTimeout;

TEST(StaticTest, SortsByText) {
  struct Case {
    std::string first;
    std::vector<std::string> peers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"b:1", {"c:1", "a:1"}, {"a:1", "b:1", "c:1"}},
      {"", {"c:1", "a:1"}, {"a:1", "c:1"}},
      {"", {"10.0.0.9:4242", "10.0.0.10:4242"}, {"10.0.0.10:4242", "10.0.0.9:4242"}},
      {"a:1", {"a:1", ""}, {"", "a:1", "a:1"}},
  };
  for (const auto& c : cases) {
    auto got = NewStatic(c.first, c.peers).Discover(Context());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// A name server on a loopback UDP port answering A and AAAA questions for one name from a list
// the test changes while it runs; other names are NXDOMAIN.
class TinyDNS {
 public:
  explicit TinyDNS(std::string name) : name_(std::move(name)) {
    auto s = platform::core::testing::BindLoopback(SOCK_DGRAM);
    fd_ = s.fd;
    port_ = s.port;
    // Started last, because Serve reads the descriptor as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyDNS() {
    // The thread must end before the descriptor closes, or it could poll a closed one; the 50 ms
    // poll limit keeps the join short.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  void Set(std::vector<std::string> addrs) {
    std::lock_guard lock(mu_);
    addrs_ = std::move(addrs);
  }
  int Queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Twelve header bytes, one zero for the end of the name and four for type and class make 17,
      // the shortest question.
      if (n < 17) continue;
      ++queries_;
      // The question: labels from byte 12, then type and class.
      std::size_t i = 12;
      std::string qname;
      while (i < std::size_t(n) && q[i] != 0) {
        if (!qname.empty()) qname += '.';
        qname.append(reinterpret_cast<char*>(q + i + 1), q[i]);
        // Steps over the length byte and the label. For controllers.cluster.test the steps are 12,
        // 8 and 5, so i goes from 12 to 37 and stops on the zero byte.
        i += q[i] + 1;
      }
      // Past the zero byte, the type and the class: 37 gives 42.
      std::size_t qend = i + 5;
      int qtype = q[i + 1] << 8 | q[i + 2];
      std::vector<std::string> addrs;
      {
        std::lock_guard lock(mu_);
        addrs = addrs_;
      }
      bool known = qname == name_;
      // Starting from the query keeps its ID, by which the client matches the reply, and cutting
      // at qend drops whatever followed the question.
      std::string out(reinterpret_cast<char*>(q), qend);
      out[2] = char(0x81);
      out[3] = char(known ? 0x80 : 0x83);  // NOERROR or NXDOMAIN, recursion available
      int answers = 0;
      std::string records;
      for (const auto& a : known ? addrs : std::vector<std::string>{}) {
        unsigned char raw[16];
        bool v6 = a.find(':') != std::string::npos;
        // Only addresses of the family asked for are returned, so an AAAA question for a name with
        // only IPv4 addresses gets a successful reply with no records.
        if ((qtype == 28) != v6) continue;
        inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), raw);
        // A compressed name: a pointer to offset 12, where the question's name starts.
        records += std::string("\xc0\x0c", 2);
        records += char(0);
        records += char(qtype);
        records += std::string("\x00\x01\x00\x00\x00\x00", 6);  // class IN, TTL 0
        records += char(0);
        records += char(v6 ? 16 : 4);
        records.append(reinterpret_cast<char*>(raw), v6 ? 16 : 4);
        ++answers;
      }
      out[4] = 0, out[5] = 1;  // one question
      out[6] = char(answers >> 8), out[7] = char(answers);
      out[8] = out[9] = out[10] = out[11] = 0;
      out += records;
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::string name_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> addrs_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> queries_ = 0;
  std::thread thread_;
};

class DNSTest : public ::testing::Test {
 protected:
  TinyDNS dns{"controllers.cluster.test"};
  std::shared_ptr<engine::log::MemorySink> sink = std::make_shared<engine::log::MemorySink>();
  engine::log::Logger logger = engine::log::Logger::New({.sink = sink, .timestamps = false});

  DNS Discovery(std::string name, int expected) {
    return DNS(NewResolver({dns.Server()}), std::move(name), "4242", expected, logger);
  }
};

TEST_F(DNSTest, ReturnsEveryAddressOnceEnoughResolve) {
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    int expected;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"four addresses, one expected",
       {"10.0.0.9", "10.0.0.10", "10.0.0.2", "10.0.0.1"},
       1,
       {"10.0.0.10:4242", "10.0.0.1:4242", "10.0.0.2:4242", "10.0.0.9:4242"}},
      {"IPv6 is bracketed", {"fd00::1", "10.0.0.1"}, 2, {"10.0.0.1:4242", "[fd00::1]:4242"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns.Set(c.addrs);
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
    auto got = Discovery("controllers.cluster.test", c.expected).Discover(ctx);
    cancel();
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
  ASSERT_FALSE(sink->Lines().empty());
  EXPECT_NE(sink->Lines()[0].find("msg=\"Discovering cluster using DNS\" domain=controllers.cluster.test expected=1"),
            std::string::npos)
      << sink->Lines()[0];
}

TEST_F(DNSTest, KeepsPollingUntilEnoughAddresses) {
  dns.Set({"10.0.0.1", "10.0.0.2"});
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  // Adds the third address only after four questions, two rounds if each asks once for A and once
  // for AAAA. The context check lets the thread end, and join return, when discovery fails.
  std::thread later([&] {
    while (dns.Queries() < 4 && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dns.Set({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  });
  auto got = Discovery("controllers.cluster.test", 3).Discover(ctx);
  later.join();
  cancel();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->size(), 3u);
}

TEST_F(DNSTest, Failures) {
  dns.Set({"10.0.0.1", "10.0.0.2"});
  {
    // Too few addresses until the deadline.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(2500));
    // Ticks fall at 1 s and 2 s, and the deadline at 2.5 s ends the wait for the third.
    auto got = Discovery("controllers.cluster.test", 3).Discover(ctx);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "unable to discover peers within deadline: context deadline exceeded");
  }
  {
    // Cancelled before the first tick: nothing is resolved.
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    // The block above has already raised the count, so the test compares with a snapshot.
    int before = dns.Queries();
    auto got = Discovery("controllers.cluster.test", 1).Discover(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "unable to discover peers within deadline: context canceled");
    EXPECT_EQ(dns.Queries(), before);
  }
  {
    // A name that does not exist ends discovery at once, without retrying.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
    auto started = std::chrono::steady_clock::now();
    auto got = Discovery("missing.cluster.test", 1).Discover(ctx);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "unable to resolve domain IPs: lookup missing.cluster.test: no such host");
    // Well under the 20 s limit, so the error and not the deadline ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace ombrix::cluster::discovery
