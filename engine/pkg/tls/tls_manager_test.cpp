/*
 * Checks how options become a TLS configuration, and which certificate a client really receives.
 * The table test calls buildTLSConfig directly, while the ManagerTest cases run real handshakes
 * over loopback and compare the leaf certificate's PEM with the expected one. The fixture holds a
 * wildcard and an exact certificate for the same domain, so the tests can tell an exact match, a
 * wildcard match and the default apart. Update must be called before those two certificates are
 * served.
 */
#include "engine/pkg/tls/tls_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "platform/asio/asio.h"
#include "platform/http/certs_testing.h"
#include "platform/http/conn.h"

namespace engine::tls {
namespace {

namespace http = platform::http;
using platform::http::testing::MakeCert;
using platform::http::testing::PemPair;

// A case with an `error` expects exactly that message, and its `check` is not run. With an empty
// `error` the build must succeed, and `check`, if set, inspects the result.
TEST(BuildTLSConfig, Options) {
  struct Case {
    std::string name;
    Options options;
    std::string error = {};
    std::function<void(const http::ServerTLSConfig&)> check = {};
  };
  // Its PEM text is passed directly as a CA entry, which covers inline content; the /dev/null case
  // covers a path.
  const auto ca = MakeCert("ca", {});
  const std::vector<Case> cases = {
      {"empty",
       {},
       "",
       [](const auto& c) {
         EXPECT_EQ(c.next_protos, (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));
         EXPECT_EQ(c.client_auth, http::ClientAuthType::kNoClientCert);
         // Zero leaves the choice of minimum to the TLS library.
         EXPECT_EQ(c.min_version, 0);
         EXPECT_FALSE(c.prefer_server_cipher_suites);
         EXPECT_TRUE(c.cipher_suites.empty());
       }},
      {"min version prefers server suites",
       {.MinVersion = "VersionTLS12"},
       "",
       [](const auto& c) {
         EXPECT_EQ(c.min_version, http::kVersionTLS12);
         EXPECT_TRUE(c.prefer_server_cipher_suites);
       }},
      {"unknown min version ignored",
       {.MinVersion = "VersionTLS99", .MaxVersion = "VersionTLS13"},
       "",
       [](const auto& c) {
         // The unknown minimum is dropped without an error, while the valid maximum beside it
         // still applies.
         EXPECT_EQ(c.min_version, 0);
         EXPECT_EQ(c.max_version, http::kVersionTLS13);
       }},
      {"chacha aliases",
       {.CipherSuites = {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}},
       "",
       [](const auto& c) {
         // Both aliases share code 0xCCA8, so the same canonical name appears twice; duplicates
         // are not merged.
         EXPECT_EQ(c.cipher_suites, (std::vector<std::string>(2, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256")));
       }},
      {"bad suite", {.CipherSuites = {"TLS_NOPE"}}, "invalid CipherSuite: TLS_NOPE"},
      {"curves",
       {.CurvePreferences = {"secp384r1", "X25519"}},
       "",
       [](const auto& c) {
         // The order of preference is kept, and "secp384r1" is translated to the name the TLS
         // layer takes.
         EXPECT_EQ(c.curve_preferences, (std::vector<std::string>{"CurveP384", "X25519"}));
       }},
      {"bad curve", {.CurvePreferences = {"P-999"}}, "invalid CurveID in curvePreferences: P-999"},
      {"verify without CA",
       {.ClientAuth = {.ClientAuthType = "RequireAndVerifyClientCert"}},
       "invalid clientAuthType: RequireAndVerifyClientCert, CAFiles is required"},
      {"verify if given without CA",
       {.ClientAuth = {.ClientAuthType = "VerifyClientCertIfGiven"}},
       "invalid clientAuthType: VerifyClientCertIfGiven, CAFiles is required"},
      {"unknown type", {.ClientAuth = {.ClientAuthType = "Whatever"}}, "unknown client auth type \"Whatever\""},
      {"request",
       {.ClientAuth = {.ClientAuthType = "RequestClientCert"}},
       "",
       [](const auto& c) { EXPECT_EQ(c.client_auth, http::ClientAuthType::kRequestClientCert); }},
      {"CA without type requires and verifies",
       {.ClientAuth = {.CAFiles = {ca.cert}}},
       "",
       [](const auto& c) {
         // No type was given, so this value comes from the presence of CA files alone.
         EXPECT_EQ(c.client_auth, http::ClientAuthType::kRequireAndVerifyClientCert);
         EXPECT_EQ(c.client_cas.Certs().size(), 1u);
       }},
      {"CA with weaker type",
       {.ClientAuth = {.CAFiles = {ca.cert}, .ClientAuthType = "VerifyClientCertIfGiven"}},
       "",
       [](const auto& c) { EXPECT_EQ(c.client_auth, http::ClientAuthType::kVerifyClientCertIfGiven); }},
      {"bad CA content", {.ClientAuth = {.CAFiles = {"garbage"}}}, "invalid certificate(s) content"},
      {"CA file without certificates",
       {.ClientAuth = {.CAFiles = {"/dev/null"}}},
       "invalid certificate(s) in /dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = buildTLSConfig(c.options);
    if (!c.error.empty()) {
      // Stops the test here, since reading the error of a successful result would make no sense.
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(conf) << conf.error().What();
    if (c.check) c.check(*conf);
  }
}

TEST(CipherSuiteNames, ReverseTable) {
  EXPECT_EQ(CipherSuiteReverse(0xCCA8), "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(CipherSuiteReverse(0xCCA9), "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(CipherSuiteReverse(0x1301), "TLS_AES_128_GCM_SHA256");
  // A code absent from the table gives an empty view, not an error.
  EXPECT_EQ(CipherSuiteReverse(0x0001), "");
}

// Handshakes a loopback client offering `sni` against `server`; returns the leaf PEM the client
// saw, or empty when the handshake failed.
std::string Handshake(const http::ServerTLSContextPtr& server, const std::string& sni,
                      std::vector<std::string> protos = {}) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  http::TCPSocket client_socket(io);
  // This blocking connect can finish before accept is called, because the listening socket queues
  // the connection. That lets one thread set up both ends.
  client_socket.connect(acceptor.local_endpoint());
  http::TCPSocket server_socket(acceptor.accept());
  auto client_ctx =
      http::ClientTLSContext::New({.insecure_skip_verify = true, .next_protos = std::move(protos), .min_version = 0});
  EXPECT_TRUE(client_ctx);
  std::string seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = http::NewTLSServerConn(http::NewTCPConn(std::move(server_socket)), server);
        // The server's result is ignored; a refusal shows up on the client side as an empty
        // string.
        co_await conn->Handshake();
        conn->Close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = http::NewTLSClientConn(http::NewTCPConn(std::move(client_socket)), *client_ctx, sni);
        auto ec = co_await conn->Handshake();
        // `seen` stays empty unless the handshake succeeded and the server sent a certificate.
        if (!ec && conn->TLS() && !conn->TLS()->peer_certificates.empty()) {
          seen = conn->TLS()->peer_certificates.front().PEM();
        }
        conn->Close();
      },
      asio::detached);
  // Runs both coroutines to their end on this thread. They capture locals by reference, so the
  // function must not return earlier, and `seen` needs no lock.
  io.run();
  return seen;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Passes certs_ itself, not a copy, so the manager's changes to `Stores` remain visible to the
  // test and to later updates.
  void Update(types::Map<Options> options) {
    manager_.UpdateConfigs(platform::core::Context(), stores_, options, certs_);
  }

  Manager manager_;
  // Both pairs must be declared before certs_, whose initialiser reads them; members are
  // initialised in declaration order.
  PemPair wildcard_ = MakeCert("*.example.com", {});
  PemPair exact_ = MakeCert("a.example.com", {});
  types::Map<Store> stores_;
  // The first entry names no store and the second names "default", so both ways into that store
  // are covered.
  types::List<std::optional<CertAndStores>> certs_ = {
      CertAndStores{Certificate{wildcard_.cert, wildcard_.key}, {}},
      CertAndStores{Certificate{exact_.cert, exact_.key}, {"default"}},
  };
};

// Runs without any update, so the options come from the constructor and the store is created on
// demand.
TEST_F(ManagerTest, FreshManagerServesGeneratedDefault) {
  auto [config, err] = manager_.Get("default", "default");
  ASSERT_FALSE(err);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Config().next_protos.size(), 3u);
  auto store = manager_.GetStore("default");
  ASSERT_TRUE(store->DefaultCertificate);
  EXPECT_EQ(store->GetAllDomains().front(), "DROVANE DEFAULT CERT");
  // Reads the certificate from the same store that the configuration captured, as no update has
  // replaced it in between.
  EXPECT_EQ(Handshake(config, "anything.test"), store->DefaultCertificate->Leaf().PEM());
}

TEST_F(ManagerTest, CertificateChoiceByNameWithWildcardAndDefault) {
  Update({{"default", Options{}}});
  // The certificate without stores went to "default", and its record says so.
  ASSERT_TRUE(certs_[0].has_value());
  EXPECT_EQ(certs_[0]->Stores.Items(), std::vector<std::string>{"default"});
  auto [config, err] = manager_.Get("default", "default");
  ASSERT_FALSE(err);
  // "*.example.com" matches this name too, so the result shows that the exact certificate is
  // preferred.
  EXPECT_EQ(Handshake(config, "a.example.com"), exact_.cert);
  // The server name is lowercased before the lookup; "b.example.com" has no certificate of its own
  // and gets the wildcard one.
  EXPECT_EQ(Handshake(config, "B.Example.com"), wildcard_.cert);
  const std::string fallback = manager_.GetStore("default")->DefaultCertificate->Leaf().PEM();
  EXPECT_EQ(Handshake(config, "other.test"), fallback);
  // A client that sends no server name is treated like one with an unknown name.
  EXPECT_EQ(Handshake(config, ""), fallback);
}

TEST_F(ManagerTest, StrictSNIRefusesUnknownName) {
  Update({{"default", Options{}}, {"strict", Options{.SniStrict = true}}});
  auto [config, err] = manager_.Get("default", "strict");
  ASSERT_FALSE(err);
  EXPECT_EQ(Handshake(config, "a.example.com"), exact_.cert);
  // The callback returns no certificate, so the handshake fails and Handshake reports an empty
  // string.
  EXPECT_EQ(Handshake(config, "other.test"), "");
  EXPECT_EQ(Handshake(config, ""), "");
  // The strict test reads the options current at handshake time.
  Update({{"default", Options{}}});
  // `config` is the one obtained before this update. "strict" no longer exists, which counts as
  // not strict, so the default certificate is served.
  EXPECT_NE(Handshake(config, "other.test"), "");
}

TEST_F(ManagerTest, UnknownOptionsStillServeTheStore) {
  Update({{"default", Options{}}});
  auto [config, err] = manager_.Get("default", "missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "unknown TLS options: missing");
  // The error and a working configuration arrive together; the certificate callback does not
  // depend on the options being found.
  ASSERT_TRUE(config);
  EXPECT_EQ(Handshake(config, "a.example.com"), exact_.cert);
}

TEST_F(ManagerTest, BadOptionsReturnErrorAndUsableConfig) {
  Update({{"bad", Options{.CipherSuites = {"nope"}}}});
  auto [config, err] = manager_.Get("default", "bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "invalid CipherSuite: nope");
  // One bad cipher suite fails the whole set of options, yet a configuration is still returned
  // beside the error.
  ASSERT_TRUE(config);
}

TEST_F(ManagerTest, ConfiguredDefaultCertificateAndBrokenStore) {
  // "bad" is no valid certificate or key, so building the "broken" store fails during the update.
  stores_ = {{"default", Store{Certificate{exact_.cert, exact_.key}}}, {"broken", Store{Certificate{"bad", "bad"}}}};
  Update({{"default", Options{}}});
  auto [config, err] = manager_.Get("default", "default");
  // "other.test" matches neither certificate, so the answer must be the configured default, here
  // the exact_ pair.
  EXPECT_EQ(Handshake(config, "other.test"), exact_.cert);
  // The broken store was left out and is made on demand with a generated certificate.
  auto broken = manager_.GetStore("broken");
  ASSERT_TRUE(broken->DefaultCertificate);
  EXPECT_EQ(broken->GetAllDomains().front(), "DROVANE DEFAULT CERT");
}

// Updates rebuild the stores but keep each store's generated default certificate, so that
// applying a configuration does not pay for a new key; a configured default still wins.
TEST_F(ManagerTest, GeneratedDefaultSurvivesUpdates) {
  Update({{"default", Options{}}});
  const TLSCertificate first = manager_.GetStore("default")->DefaultCertificate;
  ASSERT_TRUE(first);
  Update({{"default", Options{}}});
  // Compares pointers: the second update must reuse the same certificate object, not make another
  // for the same name.
  EXPECT_EQ(manager_.GetStore("default")->DefaultCertificate, first);
  const TLSCertificate other = manager_.GetStore("other")->DefaultCertificate;
  ASSERT_TRUE(other);
  // Generated certificates are kept per store name, so two stores don't share one.
  EXPECT_NE(other, first);

  stores_ = {{"default", Store{Certificate{exact_.cert, exact_.key}}}};
  Update({{"default", Options{}}});
  EXPECT_EQ(manager_.GetStore("default")->DefaultCertificate->Leaf().PEM(), exact_.cert);
  stores_ = {};
  Update({{"default", Options{}}});
  // The configured default only took precedence for a while; the generated certificate stayed in
  // the cache and returns unchanged.
  EXPECT_EQ(manager_.GetStore("default")->DefaultCertificate, first);
}

TEST_F(ManagerTest, TLSAlpnGetterServesOnlyHandshakesThatOfferTheChallengeProtocol) {
  Update({{"default", Options{}}});
  auto challenge = MakeCert("a.example.com", {"DNS:a.example.com"});
  auto pair = http::LoadKeyPair(challenge.cert, challenge.key);
  ASSERT_TRUE(pair);
  int asked = 0;
  manager_.SetTLSAlpnGetter([&](const std::string& domain) -> platform::core::Result<TLSCertificate> {
    ++asked;
    if (domain == "a.example.com") return *pair;
    // A null certificate without an error means no challenge for this domain, so the store
    // decides.
    return TLSCertificate();
  });
  auto [config, err] = manager_.Get("default", "default");
  struct Case {
    std::string sni;
    std::vector<std::string> protos;
    std::string want;
  };
  // The first case sends a capital "A" and the getter compares with "a.example.com", so it passes
  // only if the name is lowercased first. In the last one the getter has nothing and the wildcard
  // certificate is served.
  const Case cases[] = {
      {"A.example.com", {"acme-tls/1"}, challenge.cert},
      // No validation server: a normal client never gets the challenge certificate.
      {"a.example.com", {}, exact_.cert},
      {"a.example.com", {"h2", "http/1.1"}, exact_.cert},
      {"b.example.com", {"acme-tls/1"}, wildcard_.cert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handshake(config, c.sni, c.protos), c.want) << c.sni << " " << ::testing::PrintToString(c.protos);
  }
  // Only the first and last cases offer "acme-tls/1". The two in between must not reach the
  // getter, though the domain has a challenge certificate.
  EXPECT_EQ(asked, 2) << "the getter is asked only when the challenge protocol is offered";
}

}  // namespace
}  // namespace engine::tls
