#include "platform/http/socket_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

// A connected TCP pair on loopback, both ends non-blocking, closed at the end.
class SocketPair {
 public:
  SocketPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    a_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(a_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    b_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    for (int fd : {a_, b_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    for (int fd : {a_, b_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int A() const { return a_; }
  int B() const { return b_; }
  void CloseB() { ::close(std::exchange(b_, -1)); }
  // Closes B with a reset instead of an orderly end.
  void ResetB() {
    linger l{1, 0};
    ::setsockopt(b_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseB();
  }

 private:
  int a_ = -1, b_ = -1;
};

// What A's receive finds after B has done something (or nothing): as Asio's non-blocking
// receive would report it.
TEST(ReceiveOnce, ReportsBytesNothingTheEndAndErrors) {
  struct Case {
    const char* name;
    void (*peer)(SocketPair&);
    bool done;  // false: nothing there yet
    boost::system::error_code ec;
    std::string got;
  };
  const Case cases[] = {
      {"bytes", [](SocketPair& p) { ASSERT_EQ(::send(p.B(), "ping", 4, 0), 4); }, true, {}, "ping"},
      {"nothing", [](SocketPair&) {}, false, {}, ""},
      {"the end", [](SocketPair& p) { ::shutdown(p.B(), SHUT_WR); }, true, boost::asio::error::eof, ""},
      {"a reset", [](SocketPair& p) { p.ResetB(); }, true, boost::asio::error::connection_reset, ""},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    c.peer(pair);
    ::usleep(20000);  // loopback delivers at once; a moment for the reset's segment
    char buf[16];
    boost::system::error_code ec = boost::asio::error::fault;
    std::size_t n = 99;
    const bool done = ReceiveOnce(pair.A(), buf, ec, n);
    EXPECT_EQ(done, c.done) << c.name;
    if (!done) continue;
    EXPECT_EQ(ec, c.ec) << c.name << ": " << ec.message();
    EXPECT_EQ(std::string(buf, n), c.got) << c.name;
  }
}

// A send takes what fits, says would_block once nothing does, and to a peer gone fails with
// broken_pipe, without the SIGPIPE that would end this process.
TEST(SendOnce, TakesWhatFitsThenWouldBlockAndFailsToAClosedPeer) {
  SocketPair pair;
  boost::system::error_code ec;
  EXPECT_EQ(SendOnce(pair.A(), "ping", ec), 4u);
  EXPECT_FALSE(ec) << ec.message();

  const std::string chunk(1 << 16, 'x');
  std::size_t n = 0;
  for (int i = 0; i < 4096 && !ec; ++i) n = SendOnce(pair.A(), chunk, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << ec.message();
  EXPECT_EQ(n, 0u);

  pair.ResetB();
  ::usleep(20000);
  std::vector<boost::system::error_code> errors;
  for (int i = 0; i < 2; ++i) {
    SendOnce(pair.A(), "after", ec);
    errors.push_back(ec);
  }
  // The first send after the reset may report the reset itself; the next one the broken pipe.
  EXPECT_TRUE(errors[0] == boost::asio::error::connection_reset || errors[0] == boost::asio::error::broken_pipe)
      << errors[0].message();
  EXPECT_EQ(errors[1], boost::asio::error::broken_pipe) << errors[1].message();
}

}  // namespace
}  // namespace platform::http
