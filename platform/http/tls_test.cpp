#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>

#include "platform/asio/asio.h"
#include "platform/http/certs_testing.h"
#include "platform/http/tls_config.h"

namespace platform::http {
namespace {

using testing::KeyKind;

// How both ends of one handshake came out.
struct Handshaken {
  ErrorCode client_ec, server_ec;
  std::string client_error;
  TLSConnectionState client, server;
};

// Our client dials `name` (sent as SNI unless it is an address) and shakes hands with our server
// over loopback TCP.
Handshaken Handshake(ServerTLSContextPtr server_ctx, ClientTLSContextPtr client_ctx, const std::string& name) {
  using namespace std::chrono_literals;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  TCPSocket c(io.get_executor()), s(io.get_executor());
  c.connect(acceptor.local_endpoint());
  acceptor.accept(s);
  auto server = NewTLSServerConn(NewTCPConn(std::move(s)), std::move(server_ctx));
  auto client = NewTLSClientConn(NewTCPConn(std::move(c)), std::move(client_ctx), name);
  Handshaken out;
  int done = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.server_ec = co_await server->Handshake();
        // A refused server drops the connection, which ends the client's wait.
        if (out.server_ec) server->Close();
        ++done;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.client_ec = co_await client->Handshake();
        if (out.client_ec) client->Close();
        ++done;
      },
      asio::detached);
  for (int i = 0; i < 250 && done < 2; ++i) io.run_for(20ms);
  out.client_error = client->LastError();
  if (client->TLS()) out.client = *client->TLS();
  if (server->TLS()) out.server = *server->TLS();
  return out;
}

// Our client against our server, with an ECDSA (P-256) and an RSA certificate, with and without
// SNI. At TLS 1.2 an ECDSA certificate needs an ECDHE_ECDSA suite and its curve among the
// client's curves (RFC 8422, 5.1), which OpenSSL's own server demands too: a client that names
// suites or curves without them is refused with a handshake failure; at TLS 1.3 the certificate's
// curve is a matter of signature algorithms, which every client offers.
TEST(TLS, OurClientHandshakesWithOurServer) {
  const auto ca = testing::MakeCert("CA", {});
  CertPool roots;
  roots.AppendPEM(ca.cert);
  const auto client_leaf = testing::MakeCert("client", {}, &ca, true);
  const KeyPairPtr client_pair = *LoadKeyPair(client_leaf.cert, client_leaf.key);
  struct Leaf {
    KeyKind kind;
    testing::PemPair pem;
  };
  const Leaf leaves[] = {
      {KeyKind::kP256, testing::MakeCert("s.test", {"DNS:s.test", "IP:127.0.0.1"}, &ca, false, KeyKind::kP256)},
      {KeyKind::kRSA2048, testing::MakeCert("s.test", {"DNS:s.test", "IP:127.0.0.1"}, &ca, false, KeyKind::kRSA2048)},
  };
  using Adjust = std::function<void(ServerTLSConfig&, ClientTLSConfig&, const Leaf&)>;
  struct Case {
    const char* name;
    Adjust adjust;
    uint16_t p256_version;  // negotiated with the ECDSA certificate; 0: refused
    uint16_t rsa_version;   // with the RSA one
  } cases[] = {
      {"defaults", [](auto&, auto&, auto&) {}, kVersionTLS13, kVersionTLS13},
      {"client at most TLS 1.2", [](auto&, auto& c, auto&) { c.max_version = kVersionTLS12; }, kVersionTLS12,
       kVersionTLS12},
      {"server at most TLS 1.2", [](auto& s, auto&, auto&) { s.max_version = kVersionTLS12; }, kVersionTLS12,
       kVersionTLS12},
      {"both TLS 1.2 only",
       [](auto& s, auto& c, auto&) {
         s.min_version = s.max_version = kVersionTLS12;
         c.min_version = c.max_version = kVersionTLS12;
       },
       kVersionTLS12, kVersionTLS12},
      // The engine's entry points: the client's order of suites, any version, ACME's protocol too.
      {"server as entry points build it, client TLS 1.2",
       [](auto& s, auto& c, auto&) {
         s.min_version = 0;
         s.prefer_server_cipher_suites = false;
         s.next_protos = {"h2", "http/1.1", "acme-tls/1"};
         c.next_protos = {"h2", "http/1.1"};
         c.max_version = kVersionTLS12;
       },
       kVersionTLS12, kVersionTLS12},
      {"certificate from get_certificate with its CA, TLS 1.2",
       [&](auto& s, auto& c, auto& leaf) {
         auto pair = *LoadKeyPair(leaf.pem.cert + ca.cert, leaf.pem.key);
         s.certificates.clear();
         s.get_certificate = [pair](const ClientHelloInfo&) { return pair; };
         c.max_version = kVersionTLS12;
       },
       kVersionTLS12, kVersionTLS12},
      {"client certificate, TLS 1.2",
       [&](auto& s, auto& c, auto&) {
         s.client_auth = ClientAuthType::kRequireAndVerifyClientCert;
         s.client_cas = roots;
         c.certificates = {client_pair};
         c.max_version = kVersionTLS12;
       },
       kVersionTLS12, kVersionTLS12},
      {"client certificate, TLS 1.3",
       [&](auto& s, auto& c, auto&) {
         s.client_auth = ClientAuthType::kRequireAndVerifyClientCert;
         s.client_cas = roots;
         c.certificates = {client_pair};
       },
       kVersionTLS13, kVersionTLS13},
      // The client's first key share is X25519: the server asks again (HelloRetryRequest), and
      // the second ClientHello chooses the certificate once more.
      {"server curve P-256 only", [](auto& s, auto&, auto&) { s.curve_preferences = {"CurveP256"}; }, kVersionTLS13,
       kVersionTLS13},
      {"server suites ECDSA and RSA, TLS 1.2",
       [](auto& s, auto& c, auto&) {
         s.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
         c.max_version = kVersionTLS12;
       },
       kVersionTLS12, kVersionTLS12},
      {"client curve X25519 only, TLS 1.2",
       [](auto&, auto& c, auto&) {
         c.curve_preferences = {"X25519"};
         c.max_version = kVersionTLS12;
       },
       0, kVersionTLS12},
      {"client curve X25519 only, TLS 1.3", [](auto&, auto& c, auto&) { c.curve_preferences = {"X25519"}; },
       kVersionTLS13, kVersionTLS13},
      {"client suites RSA only, TLS 1.2",
       [](auto&, auto& c, auto&) {
         c.cipher_suites = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
         c.max_version = kVersionTLS12;
       },
       0, kVersionTLS12},
  };
  for (const auto& c : cases) {
    for (const auto& leaf : leaves) {
      for (std::string name : {"s.test", "127.0.0.1"}) {
        const std::string what =
            fmt::format("{}, {}, {}", c.name, leaf.kind == KeyKind::kP256 ? "P-256" : "RSA 2048", name);
        ServerTLSConfig server{.certificates = {*LoadKeyPair(leaf.pem.cert, leaf.pem.key)}};
        ClientTLSConfig client{.root_cas = roots};
        c.adjust(server, client, leaf);
        auto server_ctx = ServerTLSContext::New(server);
        auto client_ctx = ClientTLSContext::New(client);
        ASSERT_TRUE(server_ctx && client_ctx) << what;
        const Handshaken got = Handshake(*server_ctx, *client_ctx, name);
        const uint16_t want = leaf.kind == KeyKind::kP256 ? c.p256_version : c.rsa_version;
        if (want == 0) {
          EXPECT_TRUE(got.client_ec) << what;
          EXPECT_NE(got.client_error.find("handshake failure"), std::string::npos) << what << ": " << got.client_error;
          EXPECT_TRUE(got.server_ec) << what;
          continue;
        }
        EXPECT_FALSE(got.client_ec || got.server_ec) << what << ": " << got.client_error;
        if (got.client_ec || got.server_ec) continue;
        EXPECT_EQ(got.client.version, want) << what;
        EXPECT_EQ(got.server.version, want) << what;
        EXPECT_TRUE(got.client.peer_verified) << what;
        EXPECT_EQ(got.server.server_name, name == "s.test" ? name : "") << what;
        EXPECT_EQ(got.server.peer_verified, !client.certificates.empty()) << what;
      }
    }
  }
}

// A server session made over a stream whose first bytes were read already (the TCP router's
// peek) takes them as its first input, however much of the ClientHello they are: the handshake
// completes and the first request's bytes follow in order.
TEST(TLS, ServerSessionTakesBytesReadAheadAsItsFirstInput) {
  using namespace std::chrono_literals;
  const auto leaf = testing::MakeCert("s.test", {"DNS:s.test"});
  ServerTLSConfig server_cfg;
  server_cfg.certificates = {*LoadKeyPair(leaf.cert, leaf.key)};
  auto server_ctx = *ServerTLSContext::New(server_cfg);
  auto client_ctx = *ClientTLSContext::New(ClientTLSConfig{.insecure_skip_verify = true});
  struct Case {
    const char* name;
    std::size_t ahead;  // bytes read ahead of the session; SIZE_MAX: all the client sent first
  } cases[] = {{"none", 0}, {"one byte", 1}, {"the record header", 5}, {"the whole hello", SIZE_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    TCPSocket cs(io.get_executor()), ss(io.get_executor());
    cs.connect(acceptor.local_endpoint());
    acceptor.accept(ss);
    auto client = NewTLSClientConn(NewTCPConn(std::move(cs)), client_ctx, "s.test");
    std::string got;
    ErrorCode server_ec = asio::error::in_progress;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!co_await client->Handshake()) co_await client->Write("hello");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await ss.async_wait(TCPSocket::wait_read, asio::use_awaitable);
          std::string ahead(std::min<std::size_t>(c.ahead, 4096), '\0');
          ErrorCode ec;
          if (!ahead.empty()) ahead.resize(ss.read_some(asio::buffer(ahead), ec));
          auto server = NewTLSServerConn(NewTCPConn(std::move(ss)), server_ctx, ahead);
          server_ec = co_await server->Handshake();
          char buf[16];
          while (!server_ec && got.size() < 5) {
            auto r = co_await server->ReadSome(buf);
            if (r.ec) break;
            got.append(buf, r.n);
          }
        },
        asio::detached);
    for (int i = 0; i < 250 && got.size() < 5 && (server_ec == asio::error::in_progress || !server_ec); ++i) {
      io.run_for(20ms);
    }
    EXPECT_FALSE(server_ec) << server_ec.message();
    EXPECT_EQ(got, "hello");
  }
}

}  // namespace
}  // namespace platform::http
