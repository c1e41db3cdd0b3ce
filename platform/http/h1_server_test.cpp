#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <list>

#include "platform/core/context_asio.h"
#include "platform/http/certs_testing.h"
#include "platform/http/handler.h"
#include "platform/http/read_chunk.h"
#include "platform/http/support_testing.h"

namespace platform::http {
namespace {

using testing::Eventually;
using testing::RawClient;
using testing::TestServer;
using namespace std::chrono_literals;

// A test server in the clear or over TLS (HTTP/1.1 by ALPN), with the client context its raw
// clients need for the latter.
struct ClearOrTLS {
  ClearOrTLS(HandlerPtr handler, bool tls) : server(std::move(handler), {}, tls ? TLSContext() : nullptr) {
    if (tls) client_ctx.reset(SSL_CTX_new(TLS_client_method()));
  }
  static ServerTLSContextPtr TLSContext() {
    auto leaf = testing::MakeCert("h1.test", {"IP:127.0.0.1"});
    ServerTLSConfig cfg;
    cfg.certificates = {*LoadKeyPair(leaf.cert, leaf.key)};
    cfg.next_protos = {"http/1.1"};
    return *ServerTLSContext::New(cfg);
  }
  TestServer server;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx{nullptr, SSL_CTX_free};
};

// Answers with the method, path and body it received, echoing request trailers as its own.
HandlerPtr EchoHandler() {
  return HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body);
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Host", r.host);
    if (!r.trailer.Empty()) w.Header().Set("Trailer", "X-Sum");
    w.WriteHeader(200);
    // (Built before the co_await: GCC 12 mishandles conditional temporaries inside one.)
    std::string text = r.request_uri + "|";
    if (body) {
      text += *body;
    } else {
      text += "ERR:" + body.error().What();
    }
    co_await w.Write(text);
    if (!r.trailer.Empty()) w.Header().Set("X-Sum", r.trailer.Get("X-Sum"));
  });
}

TEST(H1Server, KeepAliveAndPipeliningInOrder) {
  TestServer ts(EchoHandler());
  RawClient c(ts.Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("/a|");
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Length: 3\r\n"), std::string::npos) << first;
  std::string second = c.ReadUntil("/b?q=1|");
  EXPECT_NE(second.find("HTTP/1.1 200 OK"), std::string::npos) << second;
  // The same connection serves a third request after a pause.
  c.Send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  std::string third = c.ReadAll();
  EXPECT_NE(third.find("Connection: close"), std::string::npos) << third;
  EXPECT_NE(third.find("/c|hello"), std::string::npos) << third;
}

// Waits before answering, as a proxy waits for its upstream: meanwhile the connection watches
// the client with a read, and that read carries over into the next request.
HandlerPtr WaitingHandler() {
  return HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await core::AsyncSleep(r.Ctx(), 20ms);
    co_await w.Write(r.request_uri + "|");
  });
}

// Over TLS the watch cannot read without a coroutine: a pipelined request or the client's
// leaving reaches it through one.
TEST(H1Server, WaitingHandlersAnswerEachRequestOfAKeptAliveConnectionInOrder) {
  struct Case {
    const char* name;
    bool pipelined;
    bool tls;
  };
  for (auto tc : {Case{"one after the other", false, false}, Case{"pipelined", true, false},
                  Case{"one after the other, TLS", false, true}, Case{"pipelined, TLS", true, true}}) {
    SCOPED_TRACE(tc.name);
    ClearOrTLS served(WaitingHandler(), tc.tls);
    auto& ts = served.server;
    RawClient c(ts.Port(), served.client_ctx.get());
    ASSERT_TRUE(c.Connected());
    const std::vector<std::string> paths = {"/a", "/b", "/c"};
    if (tc.pipelined) {
      std::string all;
      for (const auto& p : paths) all += "GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n";
      c.Send(all);
    }
    for (const auto& p : paths) {
      if (!tc.pipelined) c.Send("GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string res = c.ReadUntil(p + "|");
      EXPECT_NE(res.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << res;
      EXPECT_NE(res.find(p + "|"), std::string::npos) << res;
    }
    // The client leaving while the connection waits for its next request ends the connection.
    c.Close();
    EXPECT_TRUE(Eventually([&] { return ts.GetServer().ActiveConnections() == 0; }));
  }
}

TEST(H1Server, ChunkedBodiesAndTrailersBothWays) {
  TestServer ts(EchoHandler());
  RawClient c(ts.Port());
  c.Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
  std::string res = c.ReadUntil("\r\n0\r\nX-Sum: 42\r\n\r\n");
  EXPECT_NE(res.find("Transfer-Encoding: chunked"), std::string::npos) << res;
  EXPECT_NE(res.find("/up|hello world"), std::string::npos) << res;
  EXPECT_NE(res.find("X-Sum: 42"), std::string::npos) << res;
}

TEST(H1Server, LargeStreamedResponseIsChunked) {
  auto h = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::string block(10000, 'x');
    for (int i = 0; i < 20; ++i) {
      co_await w.Write(block);
      co_await w.Flush();
    }
  });
  TestServer ts(h);
  RawClient c(ts.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_NE(res.find("Transfer-Encoding: chunked"), std::string::npos);
  const auto body = res.begin() + static_cast<std::ptrdiff_t>(res.find("\r\n\r\n"));
  EXPECT_EQ(std::count(body, res.end(), 'x'), 200000);
  EXPECT_TRUE(res.ends_with("0\r\n\r\n"));
}

TEST(H1Server, BadInputGetsTheStandardAnswer) {
  struct Case {
    std::string name, request;
    std::string want;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n", "HTTP/1.1 400 "},
      {"space before colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A : b\r\n\r\n", "HTTP/1.1 400 "},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n", "HTTP/1.1 400 "},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"control character", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/3", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 "},
      {"relative target", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"CL and TE", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"TE and CL", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 "},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 "},
      {"length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd", "HTTP/1.1 400 "},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 "},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 "},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "HTTP/1.1 501 "},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", "HTTP/1.1 417 "},
      {"oversized head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"endless head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a'), "HTTP/1.1 431 "},
  };
  TestServer ts(EchoHandler(), {.max_header_bytes = 65536});
  for (const auto& c : cases) {
    RawClient client(ts.Port());
    client.Send(c.request);
    std::string res = client.ReadAll();
    EXPECT_TRUE(res.starts_with(c.want)) << c.name << ": " << res.substr(0, 80);
    EXPECT_NE(res.find("Connection: close"), std::string::npos) << c.name;
  }
}

TEST(H1Server, MalformedChunkedBodyFailsTheReadAndClosesTheConnection) {
  TestServer ts(EchoHandler());
  for (std::string body : {"zz\r\nhello\r\n0\r\n\r\n", "5\r\nhelloXX0\r\n\r\n", "fffffffffffffffff\r\n"}) {
    RawClient c(ts.Port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    std::string res = c.ReadAll();
    EXPECT_NE(res.find("|ERR:"), std::string::npos) << body << ": " << res;
    EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  }
}

TEST(H1Server, ExpectContinueIsSentWhenTheHandlerReads) {
  TestServer ts(EchoHandler());
  RawClient c(ts.Port());
  c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string cont = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  EXPECT_NE(c.ReadUntil("/x|data").find("/x|data"), std::string::npos);
}

TEST(H1Server, NoContinueWhenTheHandlerIgnoresTheBody) {
  auto h = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.WriteHeader(403);
    co_return;
  });
  TestServer ts(h);
  RawClient c(ts.Port());
  c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 403 Forbidden\r\n")) << res;
  EXPECT_EQ(res.find("100 Continue"), std::string::npos);
}

TEST(H1Server, HijackForUpgradeKeepsBytesSentAfterTheRequest) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (!HeaderValuesContainToken(r.header.Get("Connection"), "upgrade")) {
      co_await Error(w, "no upgrade", 400);
      co_return;
    }
    auto conn = w.Hijack();
    if (!conn) co_return;
    co_await (*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await (*conn)->ReadSome(buf);
      if (n == 0) break;
      co_await (*conn)->Write(std::string_view(buf, n));
    }
    (*conn)->Close();
  });
  TestServer ts(h);
  RawClient c(ts.Port());
  c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly");
  std::string res = c.ReadUntil("early");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 101 Switching Protocols")) << res;
  c.Send("later");
  EXPECT_EQ(c.ReadUntil("later"), "later");
}

// A handler that hijacks after waiting (the connection watches the client meanwhile) gets the
// bytes that came during the wait, and those that come after, in order.
TEST(H1Server, HijackAfterAWaitKeepsTheBytesTheWatchSaw) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await core::AsyncSleep(r.Ctx(), 50ms);
    auto conn = w.Hijack();
    if (!conn) co_return;
    co_await (*conn)->Write("hijacked\n");
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await (*conn)->ReadSome(buf);
      if (n == 0) break;
      co_await (*conn)->Write(std::string_view(buf, n));
    }
    (*conn)->Close();
  });
  for (bool tls : {false, true}) {
    for (bool early : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "in the clear") + (early ? ", bytes during the wait" : ""));
      ClearOrTLS served(h, tls);
      RawClient c(served.server.Port(), served.client_ctx.get());
      ASSERT_TRUE(c.Connected());
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      if (early) {
        std::this_thread::sleep_for(10ms);
        c.Send("early-");
      }
      EXPECT_EQ(c.ReadUntil("hijacked\n"), "hijacked\n");
      c.Send("later");
      EXPECT_EQ(c.ReadUntil("later"), early ? "early-later" : "later");
    }
  }
}

// Between requests a kept-alive connection holds no coroutine: ServeConn has returned while the
// connection is still counted and served. A loop destroyed meanwhile frees the connection
// (its wait owns it), which closes it.
TEST(H1Server, KeptAliveConnectionOutlivesServeConnAndDiesWithItsLoop) {
  auto io = std::make_unique<asio::io_context>(1);
  auto server = std::make_unique<Server>(EchoHandler());
  auto acceptor =
      std::make_unique<asio::ip::tcp::acceptor>(*io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> returned{false};
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        TCPSocket sock(co_await asio::this_coro::executor);
        co_await acceptor->async_accept(sock, asio::use_awaitable);
        co_await server->ServeConn(NewTCPConn(std::move(sock)));
        returned = true;
      },
      asio::detached);
  std::optional work(asio::make_work_guard(*io));
  std::thread loop([&] { io->run(); });
  RawClient c(acceptor->local_endpoint().port());
  ASSERT_TRUE(c.Connected());
  for (std::string path : {"/a", "/b"}) {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string res = c.ReadUntil(path + "|");
    EXPECT_NE(res.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << res;
    EXPECT_TRUE(Eventually([&] { return returned.load(); })) << path;
    EXPECT_EQ(server->ActiveConnections(), 1u) << path;
  }
  work.reset();
  io->stop();
  loop.join();
  server.reset();
  acceptor.reset();
  io.reset();
  EXPECT_TRUE(c.PeerClosed());
}

TEST(H1Server, ContextEndsWhenTheClientGoesAway) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "in the clear");
    std::atomic<bool> cancelled{false};
    auto h = HandlerFunc([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
      co_await core::AsyncWaitDone(r.Ctx());
      cancelled = true;
    });
    ClearOrTLS served(h, tls);
    {
      RawClient c(served.server.Port(), served.client_ctx.get());
      ASSERT_TRUE(c.Connected());
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  }
}

// A client that ends its stream, right behind a request (the end may come with the request's
// bytes, waking the parked connection) or later, gets its answer and then the end of the
// connection, not only at the idle timeout.
TEST(H1Server, ClientsEndClosesTheConnectionAfterTheAnswer) {
  for (bool tls : {false, true})
    for (bool with_request : {true, false}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "in the clear") + (with_request ? ", with a request" : ", alone"));
      ClearOrTLS served(EchoHandler(), tls);
      RawClient c(served.server.Port(), served.client_ctx.get());
      ASSERT_TRUE(c.Connected());
      c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c.ReadUntil("/a|").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
      std::this_thread::sleep_for(50ms);  // parked
      if (with_request) c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
      c.ShutdownWrite();
      if (with_request) {
        EXPECT_NE(c.ReadUntil("/b|").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
      }
      // Within the client's receive timeout (10 s); the server has no idle timeout. (Over TLS the
      // close_notify comes first.)
      c.ReadAll();
      EXPECT_TRUE(c.PeerClosed());
    }
}

// An answer that is its connection's last ends with the TLS session's close_notify: the client
// reads all of it and then close_notify, whether the client asked for the close, the handler
// did, or the server is shutting down, for answers of one record and of more, and where the
// socket takes only part of the write (the rest follows in order). A small answer written whole
// and its close_notify are one write.
TEST(H1Server, LastAnswerOverTLSEndsWithCloseNotify) {
  enum class Last { kClientClose, kHandlerClose, kShutdown };
  struct Case {
    const char* name;
    Last last;
    std::size_t body;
    std::size_t limit;  // bytes the socket takes a write before it would block, 0: all
  } cases[] = {
      {"client's Connection: close", Last::kClientClose, 12, 0},
      {"client's Connection: close, short writes", Last::kClientClose, 12, 40},
      {"handler's Connection: close", Last::kHandlerClose, 12, 0},
      {"handler's Connection: close, more than a record", Last::kHandlerClose, 20000, 0},
      {"handler's Connection: close, more than a record, short writes", Last::kHandlerClose, 20000, 1000},
      {"shutting down", Last::kShutdown, 12, 0},
      {"shutting down, short writes", Last::kShutdown, 3000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.body, ' ');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
    auto writes = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> before{-1};
    std::atomic<bool> started{false}, release{c.last != Last::kShutdown};
    auto h = HandlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      before = writes->load();
      started = true;
      while (!release) co_await core::AsyncSleep(r.Ctx(), 5ms);
      if (c.last == Last::kHandlerClose) w.Header().Set("Connection", "close");
      w.Header().Set("Content-Length", std::to_string(body.size()));
      // In pieces that the connection's output holds: the answer goes out whole at its end.
      for (std::size_t at = 0; at < body.size(); at += 5000) {
        co_await w.Write(std::string_view(body).substr(at, 5000));
      }
    });
    TestServer ts(h, {}, ClearOrTLS::TLSContext(), [&](ConnPtr conn) -> ConnPtr {
      return std::make_unique<testing::CountedWrites>(std::move(conn), c.limit, writes);
    });
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    RawClient client(ts.Port(), client_ctx.get());
    ASSERT_TRUE(client.Connected());
    client.Send(c.last == Last::kClientClose ? "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                             : "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.last == Last::kShutdown) {
      ASSERT_TRUE(Eventually([&] { return started.load(); }));
      asio::co_spawn(
          ts.Loop(),
          [&]() -> asio::awaitable<void> {
            release = true;  // the handler goes on once the shutdown has begun
            co_await ts.GetServer().Shutdown(core::Context());
          },
          asio::detached);
    }
    std::string answer = client.ReadAll();
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer.size() << " bytes";
    EXPECT_TRUE(client.ClosedWithNotify());
    if (c.limit == 0 && c.body < 16384) {
      EXPECT_EQ(writes->load() - before.load(), 1);
    }
  }
}

TEST(H1Server, IdleTimeoutClosesKeptAliveConnections) {
  TestServer ts(EchoHandler(), {.idle_timeout = 200ms});
  RawClient c(ts.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  c.ReadUntil("/|");
  EXPECT_TRUE(c.PeerClosed());
}

// The read timeout bounds a TLS handshake too: a client that sends nothing, or stops within its
// hello, is closed (the server would otherwise wait for the rest of the record).
TEST(H1Server, ReadTimeoutEndsStalledTLSHandshakes) {
  TestServer ts(EchoHandler(), {.read_timeout = 200ms}, ClearOrTLS::TLSContext());
  for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x02\x00\x01\x00", 7)}) {
    RawClient c(ts.Port());
    if (!sent.empty()) c.Send(sent);
    EXPECT_TRUE(c.PeerClosed()) << sent.size() << " bytes sent";
  }
}

// A client whose ClientHello (a full handshake's: no session to resume) is made in memory, so
// that it can be sent while the server's loop does not run; then asked whether the server's
// flight has come.
class HelloClient {
 public:
  HelloClient(uint16_t port, SSL_CTX* tls) : ssl_(SSL_new(tls)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
    SSL_do_handshake(ssl_);  // the hello, into the write BIO; then it would wait for the answer
  }
  ~HelloClient() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  bool Connected() const { return connected_; }
  bool SendHello() {
    char buf[4096];
    int n = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf);
    return n > 0 && ::send(fd_, buf, std::size_t(n), MSG_NOSIGNAL) == n;
  }
  bool Answered() const {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  bool AnsweredWithin(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) > 0 && Answered();
  }

 private:
  SSL* ssl_;
  int fd_ = -1;
  bool connected_ = false;
};

// New clients' full handshakes take turns on their loop, each behind what the loop had ready
// when the last one ran: the request of an established connection that becomes ready with six
// ClientHellos (after them, in one poll's batch) is answered after the first hello's flight, not
// after all six; and every hello still gets its flight.
TEST(H1Server, FullHandshakesWaitBehindReadyRequests) {
  constexpr std::size_t kHellos = 6;
  std::vector<std::unique_ptr<HelloClient>> hellos;
  std::atomic<int> answered_before = -1;  // hellos answered when the request is served
  auto h = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    int n = 0;
    for (const auto& c : hellos) n += c->Answered() ? 1 : 0;
    answered_before = n;
    co_await w.Write("served");
  });
  TestServer ts(h, {}, ClearOrTLS::TLSContext());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  RawClient established(ts.Port(), client_ctx.get());
  ASSERT_TRUE(established.Connected());
  for (std::size_t i = 0; i < kHellos; ++i) {
    hellos.push_back(std::make_unique<HelloClient>(ts.Port(), client_ctx.get()));
    ASSERT_TRUE(hellos.back()->Connected());
  }
  // Every handshake is waiting for its hello.
  ASSERT_TRUE(Eventually([&] { return ts.GetServer().ActiveConnections() == kHellos + 1; }));

  // The loop held in a handler of its own while the hellos and then the request arrive.
  std::promise<void> held, go;
  asio::post(ts.Loop(), [&held, resume = go.get_future()]() mutable {
    held.set_value();
    resume.wait();
  });
  held.get_future().wait();
  for (const auto& c : hellos) ASSERT_TRUE(c->SendHello());
  ASSERT_TRUE(established.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  go.set_value();

  EXPECT_NE(established.ReadUntil("served").find("served"), std::string::npos);
  EXPECT_EQ(answered_before.load(), 1);
  for (std::size_t i = 0; i < kHellos; ++i) EXPECT_TRUE(hellos[i]->AnsweredWithin(5s)) << "hello " << i;
  hellos.clear();  // before the server, which waits for its connections to end
}

TEST(H1Server, ReadTimeoutEndsSlowHeads) {
  TestServer ts(EchoHandler(), {.read_timeout = 200ms});
  RawClient c(ts.Port());
  c.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(c.PeerClosed());
}

// Runs a graceful shutdown and records its outcome (1 success, 0 failure).
asio::awaitable<void> ShutdownInto(Server* server, core::Context ctx, std::atomic<int>* result, bool close = false) {
  auto st = co_await server->Shutdown(ctx);
  *result = st ? 1 : 0;
  if (close) server->Close();
}

TEST(H1Server, GracefulShutdownFinishesInFlightRequestsAndClosesIdleOnes) {
  std::atomic<bool> started{false};
  auto h = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    started = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await w.Write("done");
  });
  TestServer ts(h);
  RawClient idle(ts.Port());
  RawClient busy(ts.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  idle.ReadUntil("done");
  started = false;
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  std::atomic<int> result{-1};
  asio::co_spawn(ts.Loop(), ShutdownInto(&ts.GetServer(), core::Context(), &result), asio::detached);
  EXPECT_TRUE(idle.PeerClosed());
  std::string res = busy.ReadAll();
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("done")) << res;
  EXPECT_TRUE(Eventually([&] { return result.load() == 1; }));
}

TEST(H1Server, ShutdownGivesUpAtTheDeadline) {
  auto h =
      HandlerFunc([](ResponseWriter&, Request& r) -> asio::awaitable<void> { co_await core::AsyncWaitDone(r.Ctx()); });
  TestServer ts(h);
  RawClient busy(ts.Port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return ts.GetServer().ActiveConnections() == 1; }));
  std::atomic<int> result{-1};
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 100ms);
  asio::co_spawn(ts.Loop(), ShutdownInto(&ts.GetServer(), ctx, &result, /*close=*/true), asio::detached);
  EXPECT_TRUE(Eventually([&] { return result.load() == 0; }));
  EXPECT_TRUE(busy.PeerClosed());
}

// One server's connections on several loops: a shutdown closes the idle ones and the close
// after it the busy ones, on every loop (the registry tells each loop's connections there).
TEST(H1Server, ShutdownAndCloseReachTheConnectionsOfEveryLoop) {
  std::atomic<int> busy_started{0};
  auto h = HandlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path != "/busy") {
      co_await w.Write("idle|");
      co_return;
    }
    ++busy_started;
    co_await core::AsyncWaitDone(r.Ctx());
  });
  Server server(h);
  struct Loop {
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
  };
  std::list<Loop> loops(2);
  for (Loop& l : loops) {
    asio::co_spawn(
        l.io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            TCPSocket sock(co_await asio::this_coro::executor);
            ErrorCode ec;
            co_await l.acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(l.io, server.ServeConn(NewTCPConn(std::move(sock))), asio::detached);
          }
        },
        asio::detached);
    l.thread = std::thread([&l] { l.io.run(); });
  }
  std::vector<std::unique_ptr<RawClient>> idle, busy;
  for (Loop& l : loops) {
    const uint16_t port = l.acceptor.local_endpoint().port();
    idle.push_back(std::make_unique<RawClient>(port));
    idle.back()->Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.back()->ReadUntil("idle|").find("200 OK"), std::string::npos);
    busy.push_back(std::make_unique<RawClient>(port));
    busy.back()->Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return busy_started.load() == 2; }));
  EXPECT_EQ(server.ActiveConnections(), 4u);

  std::atomic<int> result{-1};
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 300ms);
  asio::co_spawn(loops.front().io, ShutdownInto(&server, ctx, &result, /*close=*/true), asio::detached);
  for (auto& c : idle) EXPECT_TRUE(c->PeerClosed());
  EXPECT_TRUE(Eventually([&] { return result.load() == 0; }));  // the busy ones kept it waiting
  for (auto& c : busy) EXPECT_TRUE(c->PeerClosed());
  EXPECT_TRUE(Eventually([&] { return server.ActiveConnections() == 0; }));

  for (Loop& l : loops) {
    asio::post(l.io, [&l] {
      ErrorCode ec;
      l.acceptor.close(ec);
    });
    l.thread.join();
  }
}

TEST(H1Server, NotFoundHandlerAnswer) {
  TestServer ts(NotFoundHandler());
  RawClient c(ts.Port());
  c.Send("GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 404 Not Found\r\n")) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\n404 page not found\n")) << res;
}

// A write that need not wait is taken at once; one that must wait is refused with nothing
// done, and Write then sends it: the client gets every byte either way, framed as declared.
TEST(H1Server, WritesThatNeedNotWaitAndThoseThatMust) {
  struct Case {
    const char* name;
    bool declared;  // the handler sets Content-Length
    std::vector<std::size_t> writes;
    bool chunked;  // else the answer carries its length
  };
  const Case cases[] = {
      {"small, declared", true, {12}, false},
      {"small, held back", false, {12, 30}, false},
      {"past the held-back room", false, {3000, 3000}, true},
      {"one direct write", true, {9000}, false},
      {"past the flush size", false, {7000, 7000, 7000, 7000, 7000}, true},
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (std::size_t n : c.writes) total += n;
    auto h = HandlerFunc([&c, total](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      if (c.declared) w.Header().Set("Content-Length", std::to_string(total));
      char letter = 'p';
      for (std::size_t n : c.writes) {
        const std::string block(n, letter++);
        IoResult r;
        if (auto now = w.TryWrite(block)) {
          r = *now;
        } else {
          r = co_await w.Write(block);
        }
        EXPECT_FALSE(r.ec) << c.name;
        EXPECT_EQ(r.n, n) << c.name;
      }
    });
    TestServer ts(h);
    RawClient rc(ts.Port());
    rc.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string res = rc.ReadAll();
    const auto head_end = res.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;
    const std::string_view head = std::string_view(res).substr(0, head_end);
    EXPECT_EQ(head.find("Content-Length: " + std::to_string(total)) != std::string_view::npos, !c.chunked)
        << c.name << ": " << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string_view::npos, c.chunked) << c.name << ": " << head;
    const std::string_view body = std::string_view(res).substr(head_end);
    EXPECT_EQ(testing::LetterCounts(body, c.writes.size()), c.writes) << c.name;
  }
}

TEST(H1Server, HeadAndNoContentHaveNoBody) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/204") {
      w.WriteHeader(204);
      co_return;
    }
    co_await w.Write("twelve bytes");
  });
  TestServer ts(h);
  RawClient c(ts.Port());
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /204 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_NE(res.find("Content-Length: 12\r\n"), std::string::npos) << res;
  EXPECT_EQ(res.find("twelve"), std::string::npos) << res;
  EXPECT_NE(res.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\n")) << res;
}

TEST(H1Server, HTTP10ClosesUnlessKeepAlive) {
  TestServer ts(EchoHandler());
  RawClient c(ts.Port());
  c.Send("GET /old HTTP/1.0\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_NE(res.find("/old|"), std::string::npos) << res;
  RawClient k(ts.Port());
  k.Send("GET /ka HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(k.ReadUntil("/ka|").find("/ka|"), std::string::npos);
  k.Send("GET /ka2 HTTP/1.0\r\n\r\n");
  EXPECT_NE(k.ReadAll().find("/ka2|"), std::string::npos);
}

TEST(H1Server, UnreadBodyIsSkippedToKeepTheConnection) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.Write(r.url.path); });
  TestServer ts(h);
  RawClient c(ts.Port());
  c.Send(
      "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
      "POST /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_NE(res.find("/1"), std::string::npos);
  EXPECT_NE(res.find("/2"), std::string::npos);
  EXPECT_TRUE(res.ends_with("/3")) << res;
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// Serves each accepted connection with bytes "read ahead" of it (as the TCP router's peek reads
// them), which the server must serve before the connection's own.
class ReadAheadServer {
 public:
  explicit ReadAheadServer(HandlerPtr handler)
      : server_(std::move(handler)), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ReadAheadServer() {
    asio::post(io_, [this] { server_.Close(); });
    for (int i = 0; i < 200 && server_.ActiveConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  Server& GetServer() { return server_; }
  // Accepts the next connection and serves it with `ahead` read already.
  void ServeNext(std::string ahead) {
    asio::co_spawn(
        io_,
        [this, ahead = std::move(ahead)]() -> asio::awaitable<void> {
          TCPSocket sock(co_await asio::this_coro::executor);
          co_await acceptor_.async_accept(sock, asio::use_awaitable);
          ReadAhead read;
          std::string_view rest = ahead;
          while (!rest.empty()) {
            auto space = read.Space();
            std::size_t n = std::min(space.size(), rest.size());
            std::memcpy(space.data(), rest.data(), n);
            read.Filled(n);
            rest.remove_prefix(n);
          }
          co_await server_.ServeConn(NewTCPConn(std::move(sock)), std::move(read));
        },
        asio::detached);
  }

 private:
  asio::io_context io_;
  Server server_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
};

// The bytes read ahead come first, whatever part of the stream they are: a whole head, part of
// one, a head whose body follows on the connection, pipelined requests, a full chunk of a longer
// head.
TEST(H1Server, BytesReadAheadAreServedFirst) {
  const std::string long_value(5000, 'v');
  struct Case {
    const char* name;
    std::string ahead;
    std::string sent;
    std::vector<std::string> answers;  // in order
  } cases[] = {
      {"a whole head", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "", {"/a|"}},
      {"part of a head", "GET /b HT", "TP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {"/b|"}},
      {"a head, its body on the connection",
       "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       "hello",
       {"/c|hello"}},
      {"pipelined requests",
       "GET /d HTTP/1.1\r\nHost: x\r\n\r\nGET /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "",
       {"/d|", "/e|"}},
      {"a chunk of a longer head", "", "", {"/f|"}},
  };
  std::string long_head = "GET /f HTTP/1.1\r\nHost: x\r\nX-Long: " + long_value + "\r\nConnection: close\r\n\r\n";
  cases[4].ahead = long_head.substr(0, kReadChunkSize);
  cases[4].sent = long_head.substr(kReadChunkSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadServer s(EchoHandler());
    s.ServeNext(c.ahead);
    RawClient client(s.Port());
    ASSERT_TRUE(client.Connected());
    if (!c.sent.empty()) client.Send(c.sent);
    std::string all = client.ReadAll();
    std::size_t at = 0;
    for (const auto& answer : c.answers) {
      at = all.find(answer, at);
      ASSERT_NE(at, std::string::npos) << answer << " in " << all;
    }
    EXPECT_EQ(all.find("HTTP/1.1 200 OK"), 0u) << all;
    EXPECT_TRUE(Eventually([&] { return s.GetServer().ActiveConnections() == 0; }));
  }
}

// A server that has begun its shutdown closes a connection with bytes read ahead as any other:
// the request they hold is not served.
TEST(H1Server, BytesReadAheadAreNotServedAfterShutdown) {
  ReadAheadServer s(EchoHandler());
  s.GetServer().Close();
  s.ServeNext("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient client(s.Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_TRUE(client.PeerClosed());
}

}  // namespace
}  // namespace platform::http
