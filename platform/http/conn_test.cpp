#include "platform/http/conn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>

#include "platform/asio/asio.h"
#include "platform/http/certs_testing.h"
#include "platform/http/memconn_testing.h"
#include "platform/http/support_testing.h"
#include "platform/http/tls_config.h"

namespace platform::http {
namespace {

// A peer as handlers and logs name it: address and port, IPv6 in brackets, and an IPv4 client of
// a dual-stack listener by its IPv4 address.
TEST(TCPConn, RemoteAddrNamesThePeer) {
  struct Case {
    const char* listen;
    const char* from;  // the client's address
    std::string host;
  } cases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
               {"127.0.0.1", "127.10.200.255", "127.10.200.255"},
               {"::1", "::1", "[::1]"},
               {"::", "127.0.0.1", "127.0.0.1"}};
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::endpoint bind(asio::ip::make_address(c.listen), 0);
    asio::ip::tcp::acceptor acceptor(io, bind.protocol());
    if (bind.protocol() == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(bind);
    acceptor.listen();
    asio::ip::tcp::endpoint from(asio::ip::make_address(c.from), 0);
    asio::ip::tcp::socket client(io, from.protocol());
    client.bind(from);
    auto to = acceptor.local_endpoint();
    if (to.address().is_unspecified()) to.address(from.address());
    client.connect(to);
    ConnPtr conn = NewTCPConn(acceptor.accept());
    EXPECT_EQ(conn->RemoteAddr(), c.host + ":" + std::to_string(client.local_endpoint().port())) << c.from;
  }
}

// Reads `conn` to its end in reads of `chunk` bytes.
asio::awaitable<void> PrefixConnReadAll(Conn& conn, std::size_t chunk, std::string* got, ErrorCode* last) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] = co_await conn.ReadSome(buf);
    got->append(buf.data(), n);
    if (ec) {
      *last = ec;
      co_return;
    }
  }
}

// The peeked bytes come first, whole, however the reads cut them and the stream after them;
// writes reach the stream.
TEST(PrefixConn, ReplaysThePrefixThenTheStream) {
  struct Case {
    std::string prefix;
    std::size_t chunk;
  } cases[] = {{"GET / HTTP/1.1\r\n", 4}, {"GET / HTTP/1.1\r\n", 5}, {"G", 1}, {"GET / HTTP/1.1\r\n", 4096}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto inner =
        std::make_unique<testing::MemConn>(io.get_executor(), std::vector<std::string>{"Host: a\r\n", "\r\n"}, 3);
    ConnPtr conn = NewPrefixConn(std::move(inner), c.prefix);
    std::string got;
    ErrorCode last;
    IoResult wrote;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await PrefixConnReadAll(*conn, c.chunk, &got, &last);
          wrote = co_await conn->Write("answer");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, c.prefix + "Host: a\r\n\r\n") << c.prefix << " in reads of " << c.chunk;
    EXPECT_EQ(last, asio::error::eof);
    EXPECT_FALSE(wrote.ec);
    EXPECT_EQ(wrote.n, 6u);
  }
}

// A replay is dropped from the stack once it has been read to its end, and not before; a
// layer that stays drops the spent ones below it, and the bytes keep coming in order.
TEST(PrefixConn, CompactLayersDropsSpentReplays) {
  enum Top { kOuter, kInner, kStream };
  struct Case {
    std::string outer, inner;  // the two replays' prefixes ("" for the inner: none)
    std::size_t read;          // bytes read before compacting
    Top top;                   // the layer on top afterwards
  } cases[] = {
      {"ab", "", 0, kOuter},  {"ab", "", 1, kOuter},  {"ab", "", 2, kStream},
      {"x", "ab", 1, kInner}, {"x", "ab", 2, kInner}, {"x", "ab", 3, kStream},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto mem = std::make_unique<testing::MemConn>(io.get_executor(), std::vector<std::string>{"rest"}, 64);
    Conn* stream = mem.get();
    ConnPtr inner = NewPrefixConn(std::move(mem), c.inner);
    Conn* inner_layer = inner.get();
    ConnPtr conn = NewPrefixConn(std::move(inner), c.outer);
    Conn* outer_layer = conn.get();
    std::string got;
    ErrorCode last;
    Conn* top = nullptr;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<char> one(1);
          for (std::size_t i = 0; i < c.read; ++i) {
            auto r = co_await conn->ReadSome(one);
            got.append(one.data(), r.n);
          }
          CompactLayers(conn);
          top = conn.get();
          co_await PrefixConnReadAll(*conn, 4096, &got, &last);
        },
        asio::detached);
    io.run();
    const Conn* want = c.top == kOuter ? outer_layer : c.top == kInner ? inner_layer : stream;
    EXPECT_EQ(top, want) << c.outer << "/" << c.inner << " after " << c.read;
    EXPECT_EQ(got, c.outer + c.inner + "rest") << c.outer << "/" << c.inner << " after " << c.read;
    EXPECT_EQ(last, asio::error::eof);
  }
}

// Two ends of a loopback TCP connection on one loop, optionally wrapped in TLS (the server's
// chain padded with `extra_cas` copies of its CA, for a longer certificate flight).
struct ConnLoopback {
  asio::io_context io;
  ConnPtr server, client;
  explicit ConnLoopback(bool tls, int extra_cas = 0) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    TCPSocket c(io.get_executor()), s(io.get_executor());
    c.connect(acceptor.local_endpoint());
    acceptor.accept(s);
    server = NewTCPConn(std::move(s));
    client = NewTCPConn(std::move(c));
    if (!tls) return;
    auto ca = testing::MakeCert("CA", {});
    auto leaf = testing::MakeCert("s", {"IP:127.0.0.1"}, &ca);
    std::string chain = leaf.cert;
    for (int i = 0; i < extra_cas; ++i) chain += ca.cert;
    auto server_ctx = *ServerTLSContext::New({.certificates = {*LoadKeyPair(chain, leaf.key)}});
    auto client_ctx = *ClientTLSContext::New({.insecure_skip_verify = true});
    server = NewTLSServerConn(std::move(server), server_ctx);
    client = NewTLSClientConn(std::move(client), client_ctx, "127.0.0.1");
  }
  void Send(std::string data) {
    asio::co_spawn(
        io, [this, data]() -> asio::awaitable<void> { co_await client->Write(data); }, asio::detached);
  }
};

// A connection waiting for its next request waits in WaitReadable (or, from a plain handler,
// WatchReadable), holding no buffer: it must complete at once while a layer still holds bytes
// (replayed ones, or plaintext the TLS session decrypted with an earlier record), and otherwise
// only once the peer sends.
TEST(Conn, WaitReadableCompletesWhileALayerHoldsBytes) {
  struct Listener final : ReadableListener {
    void OnReadable(ErrorCode ec) override {
      *wait_ec = ec;
      *waited = true;
    }
    ErrorCode* wait_ec;
    bool* waited;
  };
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool tls;
    std::string prefix;      // replayed before the stream
    std::string first;       // sent by the peer and read in 4-byte reads before the wait
    bool ready_before_send;  // the wait completes before the peer sends "next"
  } cases[] = {
      {"tcp, nothing sent", false, "", "", false},
      {"tcp, everything read", false, "", "abcd", false},
      {"replayed bytes", false, "GET", "", true},
      {"tls, everything read", true, "", "abcd", false},
      {"tls, bytes left in the session", true, "", "abcdefgh", true},
  };
  for (const auto& c : cases)
    for (bool watch : {false, true}) {
      SCOPED_TRACE(watch ? "WatchReadable" : "WaitReadable");
      ConnLoopback lb(c.tls);
      if (!c.prefix.empty()) lb.server = NewPrefixConn(std::move(lb.server), c.prefix);
      std::string got;
      bool waited = false;
      ErrorCode wait_ec;
      auto listener = std::make_shared<Listener>();
      listener->wait_ec = &wait_ec;
      listener->waited = &waited;
      if (!c.first.empty()) lb.Send(c.first);
      asio::co_spawn(
          lb.io,
          [&]() -> asio::awaitable<void> {
            char buf[4];
            while (got.size() < std::min<std::size_t>(4, c.first.size())) {
              auto [ec, n] = co_await lb.server->ReadSome(buf);
              if (ec) co_return;
              got.append(buf, n);
            }
            if (watch) {
              lb.server->WatchReadable(listener);
              EXPECT_FALSE(waited) << c.name << ": told from within the call";
            } else {
              wait_ec = co_await lb.server->WaitReadable();
              waited = true;
            }
          },
          asio::detached);
      lb.io.run_for(300ms);
      EXPECT_EQ(waited, c.ready_before_send) << c.name;
      lb.Send("next");
      for (int i = 0; i < 50 && !waited; ++i) lb.io.run_for(100ms);
      EXPECT_TRUE(waited) << c.name;
      EXPECT_FALSE(wait_ec) << c.name << ": " << wait_ec.message();
      EXPECT_EQ(got, c.first.substr(0, 4)) << c.name;
      // What the wait announced reads without a coroutine: replayed bytes, then the stream's, the
      // TLS session's records too.
      const std::string want = c.prefix + c.first.substr(std::min<std::size_t>(4, c.first.size())) + "next";
      std::string rest;
      IoResult r;
      for (int i = 0; i < 50 && (rest.size() < want.size() || want.empty()); ++i) {
        char buf[64];
        r = lb.server->TryReadSome(buf);
        if (!r.ec) {
          rest.append(buf, r.n);
        } else if (r.ec == asio::error::would_block && !want.empty()) {
          lb.io.restart();  // the loop may have run out of work: the peer's write is still to run
          lb.io.run_for(20ms);
        } else {
          break;
        }
      }
      EXPECT_EQ(rest, want) << c.name << ": " << r.ec.message();
      if (want.empty()) {
        EXPECT_EQ(r.ec, asio::error::would_block) << c.name;
      }
    }
}

// TryReadSome takes what is there without waiting: bytes a layer replays (in reads as large as
// the buffer), then what the socket holds, and says would_block when nothing is there.
TEST(Conn, TryReadSomeReadsWhatIsThereOrSaysWouldBlock) {
  using namespace std::chrono_literals;
  for (bool prefixed : {false, true}) {
    ConnLoopback lb(false);
    if (prefixed) lb.server = NewPrefixConn(std::move(lb.server), "GET");
    char buf[16];
    if (prefixed) {
      auto r = lb.server->TryReadSome(std::span<char>(buf, 2));
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(std::string(buf, r.n), "GE");
      r = lb.server->TryReadSome(buf);
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(std::string(buf, r.n), "T");
    }
    EXPECT_EQ(lb.server->TryReadSome(buf).ec, asio::error::would_block) << prefixed;
    lb.Send("ping");
    lb.io.run_for(200ms);
    auto r = lb.server->TryReadSome(buf);
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::string(buf, r.n), "ping");
  }
}

// An entry another caller left on this thread's OpenSSL error queue (a failed call of another
// session, a certificate that did not load) must not change how a session's reads and writes end:
// a would-block stays a would-block, a close_notify an end, data data, and a session whose peer
// does not speak TLS still fails its handshake.
TEST(Conn, TLSSessionsIgnoreErrorsLeftOnTheThread) {
  using namespace std::chrono_literals;
  const auto leave_error = [] { ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_PACKET, "left by another caller"); };
  enum class Peer { kNothing, kData, kCloseNotify, kPlaintext };
  struct Case {
    const char* name;
    Peer peer;
    bool try_read;  // TryReadSome, or else ReadSome
    ErrorCode want_ec;
    std::string want;
  } cases[] = {
      {"would-block read", Peer::kNothing, true, asio::error::would_block, ""},
      {"data, TryReadSome", Peer::kData, true, {}, "ping"},
      {"data, ReadSome", Peer::kData, false, {}, "ping"},
      {"close_notify, TryReadSome", Peer::kCloseNotify, true, asio::error::eof, ""},
      {"close_notify, ReadSome", Peer::kCloseNotify, false, asio::error::eof, ""},
      {"peer without TLS", Peer::kPlaintext, false, asio::error::connection_aborted, ""},
  };
  const auto leaf = testing::MakeCert("s", {"IP:127.0.0.1"});
  for (const auto& c : cases) {
    ConnLoopback lb(c.peer != Peer::kPlaintext);
    if (c.peer == Peer::kPlaintext) {
      auto ctx = *ServerTLSContext::New({.certificates = {*LoadKeyPair(leaf.cert, leaf.key)}});
      lb.server = NewTLSServerConn(std::move(lb.server), ctx);
    }
    ErrorCode handshake_ec;
    bool shaken = false;
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          leave_error();
          handshake_ec = co_await static_cast<TLSConn&>(*lb.server).Handshake();
          shaken = true;
        },
        asio::detached);
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          if (c.peer == Peer::kPlaintext) {
            co_await lb.client->Write("GET / HTTP/1.1\r\n\r\n");
            co_return;
          }
          co_await static_cast<TLSConn&>(*lb.client).Handshake();
          leave_error();
          if (c.peer == Peer::kData) co_await lb.client->Write("ping");
          if (c.peer == Peer::kCloseNotify) co_await lb.client->CloseWrite();
        },
        asio::detached);
    for (int i = 0; i < 50 && !shaken; ++i) lb.io.run_for(20ms);
    lb.io.restart();
    lb.io.run_for(100ms);
    ASSERT_TRUE(shaken) << c.name;
    if (c.peer == Peer::kPlaintext) {
      EXPECT_EQ(handshake_ec, c.want_ec) << c.name;
      ERR_clear_error();
      continue;
    }
    ASSERT_FALSE(handshake_ec) << c.name << ": " << handshake_ec.message();
    leave_error();
    char buf[16];
    IoResult r;
    if (c.try_read) {
      r = lb.server->TryReadSome(buf);
    } else {
      bool done = false;
      asio::co_spawn(
          lb.io,
          [&]() -> asio::awaitable<void> {
            r = co_await lb.server->ReadSome(buf);
            done = true;
          },
          asio::detached);
      lb.io.restart();
      for (int i = 0; i < 50 && !done; ++i) lb.io.run_for(20ms);
      ASSERT_TRUE(done) << c.name;
    }
    EXPECT_EQ(r.ec, c.want_ec) << c.name << ": " << r.ec.message();
    EXPECT_EQ(std::string(buf, r.ec ? 0 : r.n), c.want) << c.name;
    if (c.peer == Peer::kCloseNotify) continue;
    // A write after an entry left on the thread goes out whole, and the peer reads it.
    leave_error();
    const std::string_view pong[1] = {"pong"};
    EXPECT_EQ(lb.server->TryWrite(pong).n, 4u) << c.name;
    std::string got;
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          char in[16];
          auto [ec, n] = co_await lb.client->ReadSome(in);
          got.assign(in, n);
        },
        asio::detached);
    lb.io.restart();
    for (int i = 0; i < 50 && got.empty(); ++i) lb.io.run_for(20ms);
    EXPECT_EQ(got, "pong") << c.name;
    ERR_clear_error();
  }
}

// The part of a TryWrite's buffers left for the Write after it.
TEST(Conn, UnwrittenIsWhatFollowsTheBytesTaken) {
  struct Case {
    std::size_t taken;
    std::vector<std::string> rest;
  } cases[] = {
      {0, {"ab", "", "cde"}}, {1, {"b", "", "cde"}}, {2, {"cde"}}, {4, {"e"}}, {5, {}},
  };
  for (const auto& c : cases) {
    std::string_view bufs[3] = {"ab", "", "cde"};
    std::vector<std::string> rest;
    for (auto b : Unwritten(bufs, c.taken)) rest.emplace_back(b);
    EXPECT_EQ(rest, c.rest) << c.taken;
  }
}

// Byte `i` of a stream whose runs do not repeat at a TLS record's length, so that a test
// need keep no copy of what it sent.
char PatternByte(std::size_t i) { return char('a' + (i * 7 + i / 4093) % 26); }

// TryWrite takes what goes out without waiting; once the peer stops reading it says
// would_block, and a Write of the rest (for TLS: of nothing, the records it made and could not
// send) completes once the peer reads. The peer gets every byte, in order. Writes of two
// buffers beyond a record (whose records a TLS session gathers), of one record, and of one
// buffer of several records (which a TLS session sends one by one as OpenSSL makes them until
// the socket takes one only in part or not at all; the rest, that record's tail first, waits);
// a plain socket sends one buffer without the gathering array.
TEST(Conn, TryWriteTakesWhatGoesOutAtOnceAndWriteSendsTheRest) {
  using namespace std::chrono_literals;
  struct Case {
    bool tls;
    std::size_t first, second;  // the two buffers of each write (the second may be empty)
  };
  for (const Case& c : {Case{false, 12000, 20000}, Case{false, 3000, 0}, Case{true, 12000, 20000}, Case{true, 3000, 0},
                        Case{true, 40000, 0}}) {
    const bool tls = c.tls;
    SCOPED_TRACE(fmt::format("{} {}+{}", tls ? "tls" : "tcp", c.first, c.second));
    ConnLoopback lb(tls);
    std::size_t sent = 0, received = 0, mismatch = std::string::npos;
    bool blocked = false, reading = false;
    IoResult last;
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          if (tls) {
            // The handshake, before TryWrite can encrypt.
            const std::string first(1, PatternByte(0));
            co_await lb.server->Write(first);
            ++sent;
          }
          std::string a(c.first, ' '), b(c.second, ' ');
          while (!blocked && sent < (256u << 20)) {
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = PatternByte(sent + i);
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = PatternByte(sent + a.size() + i);
            std::string_view pieces[2] = {a, b};
            const std::span<std::string_view> bufs(pieces, b.empty() ? 1 : 2);
            last = lb.server->TryWrite(bufs);
            sent += last.n;
            if (last.ec == asio::error::would_block) {
              blocked = true;
              reading = true;
              auto rest = Unwritten(bufs, last.n);
              for (auto part : rest) sent += part.size();
              last = co_await lb.server->Write(rest);
            } else if (last.ec) {
              break;
            } else {
              EXPECT_EQ(last.n, a.size() + b.size());
            }
          }
          co_await lb.server->CloseWrite();
        },
        asio::detached);
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          // The peer reads (after a TLS session's handshake and first byte) only once the writer
          // has had to wait.
          std::vector<char> buf(65536);
          auto check = [&](std::size_t n) {
            for (std::size_t i = 0; i < n && mismatch == std::string::npos; ++i) {
              if (buf[i] != PatternByte(received + i)) mismatch = received + i;
            }
            received += n;
          };
          if (tls) check((co_await lb.client->ReadSome(std::span(buf).subspan(0, 1))).n);
          asio::steady_timer timer(lb.io);
          while (!reading && !last.ec) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          for (;;) {
            auto [ec, n] = co_await lb.client->ReadSome(buf);
            check(n);
            if (ec) break;
          }
        },
        asio::detached);
    lb.io.run_for(60s);
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(last.ec) << last.ec.message();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(mismatch, std::string::npos);
  }
}

// A session sends its handshake's first write as OpenSSL makes it and queues the rest: a
// certificate flight longer than OpenSSL's 4 KB handshake buffer comes in several writes, which
// must reach the peer in order, and the connection's close after an answer still ends cleanly.
TEST(Conn, TLSHandshakeWrittenInPiecesReachesThePeerInOrder) {
  using namespace std::chrono_literals;
  for (int extra_cas : {0, 16}) {
    SCOPED_TRACE(fmt::format("{} copies of the CA in the chain", extra_cas));
    ConnLoopback lb(true, extra_cas);
    std::string request, answer;
    IoResult end;
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          std::vector<char> buf(64);
          auto [ec, n] = co_await lb.server->ReadSome(buf);
          request.assign(buf.data(), n);
          co_await lb.server->Write(std::string_view("world"));
          lb.server->Close();
        },
        asio::detached);
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          co_await lb.client->Write(std::string_view("hello"));
          std::vector<char> buf(64);
          for (;;) {
            end = co_await lb.client->ReadSome(buf);
            answer.append(buf.data(), end.n);
            if (end.ec) break;
          }
        },
        asio::detached);
    lb.io.run_for(10s);
    EXPECT_EQ(request, "hello");
    EXPECT_EQ(answer, "world");
    EXPECT_EQ(end.ec, asio::error::eof) << end.ec.message();
  }
}

// The first `n` bytes of PatternByte's stream.
std::string PatternBytes(std::size_t n) {
  std::string bytes(n, ' ');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

// A TLS session served over an inner stream that takes at most `limit` bytes a TryWrite (0: all)
// and counts its writes, to a client that sends "go" and then reads all until the session ends.
class TLSToReadingClient {
 public:
  explicit TLSToReadingClient(std::size_t limit) {
    const uint16_t port = acceptor_.local_endpoint().port();
    client_ = std::thread([this, port] {
      testing::RawClient rc(port, client_ctx_.get());
      if (!rc.Connected()) return;
      rc.Send("go");
      got = rc.ReadAll();
      notified = rc.ClosedWithNotify();
    });
    TCPSocket socket(io_.get_executor());
    acceptor_.accept(socket);
    auto leaf = testing::MakeCert("s", {"IP:127.0.0.1"});
    server = NewTLSServerConn(std::make_unique<testing::CountedWrites>(NewTCPConn(std::move(socket)), limit, writes),
                              *ServerTLSContext::New({.certificates = {*LoadKeyPair(leaf.cert, leaf.key)}}));
  }
  ~TLSToReadingClient() {
    if (client_.joinable()) client_.join();
  }

  // Runs `serve` after the client's "go" has been read, until it ends (10 s at most), and
  // waits for the client to have read everything; false when `serve` did not end.
  bool Serve(std::function<asio::awaitable<void>()> serve) {
    using namespace std::chrono_literals;
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          char buf[16];
          auto [ec, n] = co_await server->ReadSome(buf);
          EXPECT_EQ(std::string_view(buf, n), "go") << ec.message();
          co_await serve();
          done = true;
        },
        asio::detached);
    for (int i = 0; i < 100 && !done; ++i) io_.run_for(100ms);
    client_.join();
    return done;
  }

  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  ConnPtr server;
  std::string got;  // what the client read, once Serve returned
  bool notified = false;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  std::thread client_;
};

// A session told that its next write is its last sends close_notify behind that write's records,
// in the same write to the inner stream: the peer reads every byte, in order, and then
// close_notify, whether the records are staged (small writes), outgrow the stage, go through
// Write, or are taken only in part by the inner stream (the rest follows in order). Without a
// write, Close sends close_notify alone.
TEST(Conn, TLSLastWriteEndsWithCloseNotify) {
  using namespace std::chrono_literals;
  enum class Via { kTryWrite, kWrite, kNothing };
  struct Case {
    const char* name;
    Via via;
    std::size_t size;   // bytes of the last write
    std::size_t limit;  // bytes the inner stream takes a TryWrite, 0: all
    int writes;         // writes reaching the inner stream after the request, -1: not counted
  } cases[] = {
      {"TryWrite, small", Via::kTryWrite, 12, 0, 1},
      {"TryWrite, two pieces", Via::kTryWrite, 3000, 0, 1},
      {"TryWrite, beyond one record", Via::kTryWrite, 30000, 0, 1},
      {"TryWrite, taken in part", Via::kTryWrite, 3000, 100, -1},
      {"TryWrite, beyond one record, taken in part", Via::kTryWrite, 30000, 1000, -1},
      {"Write", Via::kWrite, 100000, 0, -1},
      {"nothing written", Via::kNothing, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSToReadingClient pair(c.limit);
    const std::string payload = PatternBytes(c.size);
    int before = 0;
    EXPECT_TRUE(pair.Serve([&]() -> asio::awaitable<void> {
      ConnPtr& server = pair.server;
      before = pair.writes->load();
      server->MarkLastWrite();
      const std::string_view view(payload);
      // Two pieces where the case has room for them, as the server's head and body.
      std::string_view pieces[2] = {view.substr(0, view.size() / 3), view.substr(view.size() / 3)};
      std::span<std::string_view> bufs(pieces, view.size() > 1000 ? 2 : 1);
      if (bufs.size() == 1) pieces[0] = view;
      if (c.via == Via::kTryWrite) {
        IoResult r = server->TryWrite(bufs);
        if (r.ec == asio::error::would_block) r = co_await server->Write(Unwritten(bufs, r.n));
        EXPECT_FALSE(r.ec) << r.ec.message();
      } else if (c.via == Via::kWrite) {
        IoResult r = co_await server->Write(bufs);
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.n, payload.size());
      }
      server->Close();
    }));
    EXPECT_EQ(pair.got.size(), payload.size());
    EXPECT_TRUE(pair.got == payload) << "the bytes differ";
    EXPECT_TRUE(pair.notified);
    if (c.writes >= 0) {
      EXPECT_EQ(pair.writes->load() - before, c.writes);
    }
  }
}

// A session sends the records of one buffer as OpenSSL makes them while the inner stream takes
// each whole; from the first it takes only in part (or not at all), that record's tail and the
// records after it wait for Write, in order. Here the inner stream takes at most `limit` bytes
// a TryWrite, so a record sent after a cut one would overtake its tail; the peer reads every
// byte, in order.
TEST(Conn, TLSRecordsSentAsMadeStayInOrder) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::size_t size;   // bytes of the one buffer written
    std::size_t limit;  // bytes the inner stream takes a TryWrite, 0: all
  } cases[] = {
      {"one record, taken whole", 3000, 0},     {"one record, taken in part", 3000, 1000},
      {"three records, taken whole", 40000, 0}, {"three records, each taken in part", 40000, 10000},
      {"three records, none taken", 40000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSToReadingClient pair(c.limit);
    const std::string payload = PatternBytes(c.size);
    EXPECT_TRUE(pair.Serve([&]() -> asio::awaitable<void> {
      std::string_view one[1] = {payload};
      IoResult r = pair.server->TryWrite(one);
      EXPECT_EQ(r.n, payload.size());
      if (r.ec == asio::error::would_block) r = co_await pair.server->Write(Unwritten(one, r.n));
      EXPECT_FALSE(r.ec) << r.ec.message();
      pair.server->Close();
    }));
    EXPECT_EQ(pair.got.size(), payload.size());
    EXPECT_TRUE(pair.got == payload) << "the bytes differ";
  }
}

// A stream whose first Write waits until `release` is cancelled, and only then writes.
class HeldWrites final : public Conn {
 public:
  HeldWrites(ConnPtr inner, asio::steady_timer& release) : inner_(std::move(inner)), release_(release) {}
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override { return inner_->ReadSome(buffer); }
  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override {
    if (std::exchange(held_, false)) {
      ErrorCode ignored;
      co_await release_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return co_await inner_->Write(buffers);
  }
  IoResult TryWrite(std::span<const std::string_view> buffers) override { return inner_->TryWrite(buffers); }
  asio::awaitable<ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  ConnPtr inner_;
  asio::steady_timer& release_;
  bool held_ = true;
};

// What one OpenSSL call leaves behind on a thread (its error queue, a shared BIO's retry flags)
// is gone once another session of that thread has called, so a session asks why a call stopped
// right after it. A server whose certificate flight outgrows OpenSSL's handshake buffer queues
// the rest of it and waits for it to go out before the handshake goes on; here another session
// reads a record meanwhile, and the waiting handshake must still take its round for a wait for
// input.
TEST(Conn, TLSSessionsOfOneThreadTakeTurns) {
  using namespace std::chrono_literals;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto ca = testing::MakeCert("CA", {});
  auto leaf = testing::MakeCert("s", {"IP:127.0.0.1"}, &ca);
  std::string chain = leaf.cert;
  for (int i = 0; i < 16; ++i) chain += ca.cert;
  auto server_ctx = *ServerTLSContext::New({.certificates = {*LoadKeyPair(chain, leaf.key)}});
  auto client_ctx = *ClientTLSContext::New({.insecure_skip_verify = true});
  asio::steady_timer release(io, asio::steady_timer::time_point::max());
  // Pair 1's server holds back the rest of its flight while pair 0 exchanges records.
  ConnPtr servers[2], clients[2];
  for (int i = 0; i < 2; ++i) {
    TCPSocket c(io.get_executor()), s(io.get_executor());
    c.connect(acceptor.local_endpoint());
    acceptor.accept(s);
    ConnPtr stream = NewTCPConn(std::move(s));
    if (i == 1) stream = std::make_unique<HeldWrites>(std::move(stream), release);
    servers[i] = NewTLSServerConn(std::move(stream), server_ctx);
    clients[i] = NewTLSClientConn(NewTCPConn(std::move(c)), client_ctx, "127.0.0.1");
  }
  std::string got[2];
  bool done[2] = {false, false};
  ErrorCode held_handshake;
  auto serve = [&](int i) -> asio::awaitable<void> {
    auto& server = static_cast<TLSConn&>(*servers[i]);
    if (i == 1 && (held_handshake = co_await server.Handshake())) co_return;
    char buf[64];
    auto [ec, n] = co_await server.ReadSome(buf);
    if (!ec) co_await server.Write(std::string_view(buf, n));
  };
  auto ask = [&](int i, std::string ping) -> asio::awaitable<void> {
    co_await clients[i]->Write(std::string_view(ping));
    char buf[64];
    auto [ec, n] = co_await clients[i]->ReadSome(buf);
    got[i].assign(buf, n);
    done[i] = true;
  };
  asio::co_spawn(io, serve(1), asio::detached);
  asio::co_spawn(io, ask(1, "second"), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Once pair 1's server holds the rest of its flight and its client has read the part
        // that went out.
        asio::steady_timer settle(io, 200ms);
        co_await settle.async_wait(asio::use_awaitable);
        asio::co_spawn(io, serve(0), asio::detached);
        co_await ask(0, "first");  // its last BIO read took a record
        release.cancel();
      },
      asio::detached);
  for (int i = 0; i < 30 && !(done[0] && done[1]) && !held_handshake; ++i) io.run_for(100ms);
  EXPECT_FALSE(held_handshake) << held_handshake.message() << ": " << static_cast<TLSConn&>(*servers[1]).LastError();
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "second");
}

}  // namespace
}  // namespace platform::http
