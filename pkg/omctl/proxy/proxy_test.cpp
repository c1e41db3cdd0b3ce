/*
 * Drives the proxy over real loopback sockets: after the configuration table, a fixture runs Serve
 * on a thread of its own while the test body plays the client with plain socket calls. In-process
 * peers answer with their name, so a reply shows which backend was reached, and a memory log sink
 * lets the tests count skipped peers. Serve blocks until the accept loop ends, so Shutdown has to
 * come before the serving thread is joined.
 */
#include "pkg/omctl/proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/core/process_testing.h"
#include "platform/core/status_testing.h"

namespace ombrix::omctl::proxy {
namespace {

using namespace std::chrono_literals;

TEST(APIProxyConfig, Validate) {
  struct Case {
    std::string bind, services, want;  // want: empty valid; a trailing space: a prefix
  };
  const Case cases[] = {
      {":55055", "10.0.0.1:55055", ""},
      {":55055", "a:1,b:2", ""},
      {":55055", "a:1, b:2", ""},  // accepted, though " b:2" can never be dialled
      {":55055", "", "expected at least one service to address"},
      {":55055", "a:1,", "invalid service address: "},
      {":55055", "a:1,,b:2", "invalid service address: "},
      {":55055", "a", "invalid service address: address a: missing port in address"},
      {"0.0.0.0", "a:1", "invalid bind address: address 0.0.0.0: missing port in address"},
      {"", "a:1", "invalid bind address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind + " / " + c.services);
    auto st = Config{.Bind = c.bind, .Services = c.services}.Validate();
    platform::core::testing::ExpectStatus(st, c.want);
  }
  EXPECT_EQ(Config{}.Bind, ":55055");
}

// A loopback server that answers every connection with its own name and closes it.
class APIProxyTestPeer {
 public:
  explicit APIProxyTestPeer(std::string name) : name_(std::move(name)) {
    auto s = platform::core::testing::BindLoopback(SOCK_STREAM, 16, {SO_REUSEADDR});
    fd_ = s.fd;
    port_ = s.port;
    // Connections are handled one after another: a probe has to close before the forwarded
    // connection behind it is accepted.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor shuts the listening socket down, which makes accept fail and ends the
        // thread.
        if (c < 0) return;
        char buf[16];
        // A probe closes at once; a forwarded connection sends first.
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) {
          // Connections that close without sending are not counted, which keeps the balancer's
          // probes out of the number.
          ++served;
          (void)::send(c, name_.data(), name_.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~APIProxyTestPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread reads the members, so it must be over before they are destroyed.
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> served{0};

 private:
  std::string name_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int APIProxyTestConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A receive gives up after 5 seconds, so a proxy that neither answers nor closes cannot hang the
  // test.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a line through the proxy and reads the answer until the far side closes.
std::string APIProxyTestRoundTrip(int port) {
  // A connection closed without data gives "", while a port nobody listens on gives "connect
  // failed", so a test can tell the two apart.
  int fd = APIProxyTestConnect(port);
  if (fd < 0) return "connect failed";
  (void)::send(fd, "hello", 5, MSG_NOSIGNAL);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Binding with port 0 gets a free port from the system. The socket is closed without ever
// listening, so a dial to the address is refused unless something else takes the port meanwhile.
std::string APIProxyTestDownAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class APIProxyTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> peers) {
    // The debug level is needed because the balancer logs the skipped peers at that level, and the
    // tests count those lines.
    auto lb = std::make_shared<LoadBalancer>(
        std::move(peers),
        engine::log::Logger::New({.level = engine::log::Level::kDebug, .sink = sink_, .timestamps = false}));
    auto p = Proxy::New("127.0.0.1:0", lb);
    ASSERT_TRUE(p) << p.error().What();
    proxy_ = std::move(*p);
    // `served_` is written on this thread, so a test may read it only after joining `serving_`.
    serving_ = std::thread([this] { served_ = proxy_->Serve(); });
  }
  // Shutdown makes Serve return; joining first would block. Both steps are conditional because
  // Start may have failed before the thread began, or the test may have joined it already.
  void TearDown() override {
    if (proxy_) (void)proxy_->Shutdown(1s);
    if (serving_.joinable()) serving_.join();
  }
  int Logged(std::string_view text) const {
    int n = 0;
    // The comparison adds 0 or 1, so a line counts once however often it holds the text.
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<engine::log::MemorySink> sink_ = std::make_shared<engine::log::MemorySink>();
  std::unique_ptr<Proxy> proxy_;
  std::thread serving_;
  Status served_;
};

TEST_F(APIProxyTest, EachConnectionGoesToTheFirstPeerThatAcceptsNow) {
  std::string a = APIProxyTestDownAddress();
  auto b = std::make_unique<APIProxyTestPeer>("b");
  // The second entry is b's own address behind a space. It is not trimmed and cannot be dialled,
  // so each connection skips two peers before it reaches b, and two connections log 2 * 2 = 4
  // skips.
  Start({a, " " + b->Address(), b->Address()});
  EXPECT_EQ(APIProxyTestRoundTrip(proxy_->Port()), "b");
  EXPECT_EQ(APIProxyTestRoundTrip(proxy_->Port()), "b");
  EXPECT_EQ(b->served.load(), 2);
  EXPECT_EQ(Logged("Unable to connect to node, skipping"), 4) << "the down peer and the spaced one, each time";
}

TEST_F(APIProxyTest, WithEveryPeerDownTheClientIsClosed) {
  Start({APIProxyTestDownAddress(), APIProxyTestDownAddress()});
  // The answer is empty and not "connect failed": the proxy does accept the client, and closes it
  // after both peers have refused.
  EXPECT_EQ(APIProxyTestRoundTrip(proxy_->Port()), "");
  EXPECT_EQ(Logged("Unable to find a valid peer, closing client connection"), 1);
}

TEST_F(APIProxyTest, ShutdownWaitsForOpenConnectionsUpToItsTimeOut) {
  // A peer that holds the connection open until the client closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Nothing calls accept on this peer. The kernel completes connections into the backlog, so the
  // probe and the forwarded dial both succeed, and then no answer comes.
  Start({"127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});

  int client = APIProxyTestConnect(proxy_->Port());
  ASSERT_GE(client, 0);
  ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(200ms);  // the proxy has taken it and dialled the peer
  // The client is still open, so the count stays at 1 and the wait runs out. The listener is
  // closed all the same, which is why the join below returns.
  auto st = proxy_->Shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "unable to stop the proxy gracefully");
  serving_.join();
  ASSERT_FALSE(served_);
  EXPECT_EQ(served_.error(), ErrServerClosed());
  EXPECT_LT(APIProxyTestConnect(proxy_->Port()), 0) << "no longer listening";

  // Once the open connection ends, the next shutdown finds nothing left.
  ::close(client);
  ::close(fd);
  // Shutdown can be called again: closing a closed acceptor is no error, and the count falls to 0
  // within the 2 seconds once both ends are gone.
  EXPECT_TRUE(proxy_->Shutdown(2s));
}

TEST(APIProxyNew, AddressErrors) {
  // No peers are needed, as the handler is not used until a connection is accepted.
  auto handler = std::make_shared<LoadBalancer>(std::vector<std::string>{}, engine::log::Logger::New());
  // The "invalid" top-level domain is reserved and does not resolve, so this fails at the lookup.
  auto bad = Proxy::New("nosuchhost.invalid:1", handler);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("unable to resolve address: ", 0), 0u) << bad.error().What();

  auto first = Proxy::New("127.0.0.1:0", handler);
  ASSERT_TRUE(first) << first.error().What();
  // The first proxy still holds the port it was given. Address reuse does not let two listeners
  // share one address and port on Linux, so the second fails at the listening step and not at the
  // lookup.
  auto taken = Proxy::New("127.0.0.1:" + std::to_string((*first)->Port()), handler);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().What().rfind("unable to listen: ", 0), 0u) << taken.error().What();
}

}  // namespace
}  // namespace ombrix::omctl::proxy
