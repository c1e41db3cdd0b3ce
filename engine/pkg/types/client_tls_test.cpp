/*
 * Tests how client TLS records become configurations and whether those configurations accept a
 * real server. The fixture makes one certificate and key and also writes them to files, so that
 * cases can mix paths and PEM texts. Table cases check errors and counts, another test covers the
 * dynamic record's wrapper, and the last one starts a local HTTPS server. That last test points
 * SSL_CERT_FILE at its own CA, so the environment variable has to be put back at the end.
 */
#include "engine/pkg/types/client_tls.h"

#include <gtest/gtest.h>

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "engine/pkg/config/dynamic/client_tls.h"
#include "platform/http/certs_testing.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"

namespace engine::types {
namespace {

class ClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pem_ = platform::http::testing::MakeCert("client.test", {"DNS:client.test"});
    dir_ = ::testing::TempDir();
    cert_file_ = Write("cert.pem", pem_.cert);
    key_file_ = Write("key.pem", pem_.key);
  }
  std::string Write(const std::string& name, const std::string& text) {
    // Per test: ctest runs this fixture's tests in parallel processes.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string path = dir_ + "/client_tls_" + test + "_" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Set in SetUp before each test: the PEM texts, and the paths of files with the same content.
  platform::http::testing::PemPair pem_;
  std::string dir_, cert_file_, key_file_;
};

TEST_F(ClientTLSTest, Cases) {
  struct Case {
    std::string name;
    ClientTLS tls;
    std::string error;  // empty: success
    std::size_t roots;
    std::size_t certs;
  };
  // Roots and certs matter only for successful cases, as failing ones leave the loop body early.
  // The CA here is simply the client's own certificate, because entries are counted and nothing is
  // verified. In the missing-CA case the error comes although verification is skipped, since the
  // CA is parsed before that flag is looked at.
  const Case cases[] = {
      {"insecure alone", {.InsecureSkipVerify = true}, "", 0, 0},
      {"pem texts", {.CA = pem_.cert, .Cert = pem_.cert, .Key = pem_.key}, "", 1, 1},
      {"files", {.CA = cert_file_, .Cert = cert_file_, .Key = key_file_}, "", 1, 1},
      {"cert missing",
       {.Key = pem_.key},
       "TLS Certificate or Key file must be set when TLS configuration is created",
       0,
       0},
      {"key file, cert text", {.Cert = pem_.cert, .Key = key_file_}, "TLS key is a file, but tls cert is not", 0, 0},
      {"cert file, key text", {.Cert = cert_file_, .Key = pem_.key}, "TLS cert is a file, but tls key is not", 0, 0},
      {"missing CA file is taken as PEM",
       {.CA = "/nonexistent/ca.pem", .InsecureSkipVerify = true},
       "failed to parse CA",
       0,
       0},
      {"bad key pair", {.Cert = pem_.cert, .Key = "junk"}, "failed to load TLS keypair: ", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = CreateTLSConfig({}, &c.tls);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      // rfind from position 0 tests for a prefix, so the key pair case need not spell out the
      // cause that follows the colon.
      EXPECT_EQ(got.error().What().rfind(c.error, 0), 0u) << c.name << ": " << got.error().What();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->root_cas.Certs().size(), c.roots) << c.name;
    EXPECT_EQ((*got)->certificates.size(), c.certs) << c.name;
    EXPECT_EQ((*got)->insecure_skip_verify, c.tls.InsecureSkipVerify) << c.name;
  }
  // An absent record is a success that holds no configuration, not an error.
  auto none = CreateTLSConfig({}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ClientTLSTest, DynamicRecordWordsItsOwnMessageAndSetsClientAuth) {
  namespace dynamic = config::dynamic;
  dynamic::ClientTLS t{.Cert = cert_file_, .Key = pem_.key};
  auto got = dynamic::CreateTLSConfig(&t);
  ASSERT_FALSE(got);
  // Same rule as for the static record but with a lower-case "tls", which is why the shared
  // builder takes this message as a parameter.
  EXPECT_EQ(got.error().What(), "tls cert is a file, but tls key is not");
  // The CA also selects the client_auth mode: with CAOptional a certificate is verified if given,
  // without it one is required.
  dynamic::ClientTLS optional_ca{.CA = pem_.cert, .CAOptional = true, .InsecureSkipVerify = true};
  auto setup = dynamic::CreateTLSConfig(&optional_ca);
  ASSERT_TRUE(setup && setup->has_value());
  EXPECT_EQ((*setup)->client_auth, platform::http::ClientAuthType::kVerifyClientCertIfGiven);
  dynamic::ClientTLS required_ca{.CA = pem_.cert, .InsecureSkipVerify = true};
  EXPECT_EQ((*dynamic::CreateTLSConfig(&required_ca))->client_auth,
            platform::http::ClientAuthType::kRequireAndVerifyClientCert);
  auto none = dynamic::CreateTLSConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A TLS section names the whole trust of its client: without a CA no server certificate
// verifies, even one that the system's roots would accept; a client without a TLS section
// keeps the system's roots. The test CA stands in for the system's roots (SSL_CERT_FILE).
TEST_F(ClientTLSTest, ASectionWithoutCATrustsNoRootsAgainstALocalServer) {
  namespace http = platform::http;
  const auto ca = http::testing::MakeCert("Test Root", {});
  const auto leaf = http::testing::MakeCert("server.test", {"IP:127.0.0.1"}, &ca);
  const std::string ca_file = Write("system-roots.pem", ca.cert);
  const char* saved = std::getenv("SSL_CERT_FILE");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer only tells whether the variable was set.
  const std::string saved_value = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);

  auto pair = http::LoadKeyPair(leaf.cert, leaf.key);
  ASSERT_TRUE(pair) << pair.error().What();
  auto server_tls = http::ServerTLSContext::New({.certificates = {*pair}});
  ASSERT_TRUE(server_tls) << server_tls.error().What();
  http::testing::TestServer server(
      http::HandlerFunc(
          [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write("ok"); }),
      {}, *server_tls);

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed build
  // is recorded and yields a default configuration, so the table can still be filled.
  auto section = [](ClientTLS tls) {
    auto cfg = CreateTLSConfig({}, &tls);
    EXPECT_TRUE(cfg && cfg->has_value());
    return cfg && cfg->has_value() ? **cfg : http::ClientTLSConfig{};
  };
  struct Case {
    std::string name;
    http::ClientTLSConfig tls;
    bool verifies;
  };
  // The first case bypasses CreateTLSConfig, so nothing restricts it to its own roots and the CA
  // from SSL_CERT_FILE verifies the server. The second has an empty root set and must fail against
  // the same server.
  const Case cases[] = {
      {"no TLS section: the system's roots", {}, true},
      {"a section with a client certificate and no CA", section({.Cert = pem_.cert, .Key = pem_.key}), false},
      {"a section with the CA", section({.CA = ca.cert, .Cert = pem_.cert, .Key = pem_.key}), true},
      {"a section without CA that skips verification", section({.InsecureSkipVerify = true}), true},
  };
  asio::io_context io{1};
  // The guard keeps run() from returning while no request is pending, as before the first case and
  // between cases.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  for (const auto& c : cases) {
    // A new client for each case, so no connection opened under another case's trust can be
    // reused.
    auto client = std::make_shared<http::Client>(http::ClientOptions{.tls = c.tls});
    const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
    // The coroutine runs on the loop thread while get() blocks the test thread; waiting on the
    // loop thread itself would deadlock.
    auto status = asio::co_spawn(
                      io,
                      [client, url]() -> asio::awaitable<int> {
                        auto req = http::NewRequest({}, "GET", url);
                        auto res = co_await client->RoundTrip(*req);
                        // Any transport failure, a refused certificate included, becomes 0, which
                        // no HTTP response uses as its status.
                        if (!res) co_return 0;
                        (void)co_await http::ReadAll(*res->body);
                        co_return res->status_code;
                      },
                      asio::use_future)
                      .get();
    EXPECT_EQ(status, c.verifies ? 200 : 0) << c.name;
  }
  // The loop has to end before join, and join has to come before the thread object is destroyed,
  // or the program would terminate.
  work.reset();
  io.stop();
  loop.join();
  // A variable that was unset before is removed again, since an empty value is not the same as
  // none.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace engine::types
