/*
 * Checks the ACME client at two levels: the AcmeCrypto tests examine keys, signatures, encodings
 * and challenge certificates in-process, and the AcmePebbleTest tests run whole protocol exchanges
 * against a local pebble CA. In the latter, a solver's Present writes a proof into AcmeTestProofs,
 * the CA's validator connects to a test server, and that server answers from the same maps until
 * CleanUp erases the entry. Solvers run in the test's thread, which is blocked inside the client
 * call, while the servers answer from other threads, so the maps are reached under one mutex. The
 * DNS test goes another way: its solver publishes records through the management API of a test
 * name server.
 */
#include "platform/acmeclient/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "platform/acmeclient/dns.h"
#include "platform/acmeclient/pebble_testing.h"
#include "platform/http/support_testing.h"

namespace platform::acmeclient {
namespace {

// Challenge answers shared between the solvers and the servers the CA's validator reaches.
struct AcmeTestProofs {
  std::mutex mu;
  std::map<std::string, std::string> tokens;  // token -> key authorisation
  // Keyed by domain rather than token, because a TLS server learns just the requested server name
  // from the handshake.
  std::map<std::string, PEMPair> alpnCerts;   // domain -> challenge certificate
  // Written by solvers in the thread that calls Obtain or Renew, so a test may read or reset them
  // without the lock between those calls. A Present that fails is not counted.
  int presented = 0, cleaned = 0;
};

// Leaves the domain unused: an HTTP-01 request carries the token in its path, so the token alone
// finds the answer.
class AcmeTestHTTPSolver : public ChallengeProvider {
 public:
  explicit AcmeTestHTTPSolver(AcmeTestProofs& p) : p_(p) {}
  core::Status Present(const std::string&, const std::string& token, const std::string& ka) override {
    std::lock_guard l(p_.mu);
    p_.tokens[token] = ka;
    ++p_.presented;
    return core::Ok();
  }
  core::Status CleanUp(const std::string&, const std::string& token, const std::string&) override {
    std::lock_guard l(p_.mu);
    p_.tokens.erase(token);
    ++p_.cleaned;
    return core::Ok();
  }

 private:
  AcmeTestProofs& p_;
};

class AcmeTestALPNSolver : public ChallengeProvider {
 public:
  explicit AcmeTestALPNSolver(AcmeTestProofs& p) : p_(p) {}
  core::Status Present(const std::string& domain, const std::string&, const std::string& ka) override {
    // Built before the lock is taken, so generating a key does not hold up handshakes. A failure
    // returns here with neither the map nor the counter changed.
    auto cert = TLSALPN01ChallengeCert(domain, ka);
    if (!cert) return core::Failure(cert.error());
    std::lock_guard l(p_.mu);
    p_.alpnCerts[domain] = *cert;
    ++p_.presented;
    return core::Ok();
  }
  core::Status CleanUp(const std::string& domain, const std::string&, const std::string&) override {
    std::lock_guard l(p_.mu);
    // Erasing by domain presumes a single outstanding challenge per name; a second Present for the
    // same domain would have replaced the first certificate.
    p_.alpnCerts.erase(domain);
    ++p_.cleaned;
    return core::Ok();
  }

 private:
  AcmeTestProofs& p_;
};

class AcmeTestFailingSolver : public ChallengeProvider {
 public:
  core::Status Present(const std::string& d, const std::string&, const std::string&) override {
    // The domain goes into the message so that a test can tell that the provider's own error text
    // reaches the caller of Obtain.
    return core::Failf("store for {} is down", d);
  }
  core::Status CleanUp(const std::string&, const std::string&, const std::string&) override { return core::Ok(); }
};

// Serves key authorisations as an HTTP-01 validator expects them: for the path
// "/.well-known/acme-challenge/abc" it looks up the token "abc". An unknown token, an empty value
// and a path outside the prefix all give 404. The handler keeps a reference to `p`, which has to
// outlive the server.
http::HandlerPtr AcmeTestTokenHandler(AcmeTestProofs& p) {
  return http::HandlerFunc([&p](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    constexpr std::string_view prefix = "/.well-known/acme-challenge/";
    std::string value;
    if (r.url.path.starts_with(prefix)) {
      // The value is copied out and the lock released at the end of this block, before co_await: a
      // coroutine must not suspend while holding a std::mutex, since it may resume on another
      // thread.
      std::lock_guard l(p.mu);
      auto it = p.tokens.find(r.url.path.substr(prefix.size()));
      if (it != p.tokens.end()) value = it->second;
    }
    if (value.empty()) {
      w.WriteHeader(404);
      co_return;
    }
    w.WriteHeader(200);
    co_await w.Write(value);
  });
}

// The certificate is picked during the handshake, not when the context is built, so a certificate
// presented after the server has started is found. A name without a pending challenge gets no
// certificate. Like the token handler, the callback refers to `p` for as long as the server runs.
http::ServerTLSContextPtr AcmeTestALPNContext(AcmeTestProofs& p) {
  http::ServerTLSConfig cfg;
  cfg.next_protos = {std::string(kACMETLS1Protocol)};
  cfg.get_certificate = [&p](const http::ClientHelloInfo& hello) -> http::KeyPairPtr {
    std::lock_guard l(p.mu);
    auto it = p.alpnCerts.find(hello.server_name);
    if (it == p.alpnCerts.end()) return nullptr;
    auto pair = http::LoadKeyPair(it->second.certificate, it->second.key);
    return pair ? *pair : nullptr;
  };
  auto ctx = http::ServerTLSContext::New(cfg);
  return ctx ? *ctx : nullptr;
}

TEST(AcmeCrypto, KeyTypesRoundTripAndSignaturesVerify) {
  struct Case {
    KeyType type;
    std::string text, alg;
    std::size_t sigSize;  // 0: the modulus size
  };
  // ECDSA signatures in a JWS are r and s joined at fixed width: 2 x 32 = 64 bytes for P-256 and 2
  // x 48 = 96 for P-384. An RSA signature is as long as the modulus, 2048 / 8 = 256 bytes.
  const Case cases[] = {{KeyType::kEC256, "P256", "ES256", 64},
                        {KeyType::kEC384, "P384", "ES384", 96},
                        {KeyType::kRSA2048, "2048", "RS256", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeyTypeText(c.type), c.text);
    EXPECT_EQ(ParseKeyType(c.text), c.type);
    auto key = PrivateKey::Generate(c.type);
    ASSERT_TRUE(key);
    // The signer below uses the key read back from PEM, so the signature and JWK checks also cover
    // the PEM round trip.
    auto again = PrivateKey::FromPEM(key->PEM());
    ASSERT_TRUE(again) << again.error().What();
    Signer signer(*again);
    EXPECT_EQ(signer.Algorithm(), c.alg);
    auto sig = signer.RawSign("header.payload");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), c.sigSize);
    // The JWK has its members in the order the thumbprint needs.
    const std::string jwk = signer.JWK();
    EXPECT_EQ(jwk.find(key->IsRSA() ? "{\"e\":" : "{\"crv\":"), 0u) << jwk;
    // A SHA-256 digest has 32 bytes, which is 43 base64url characters once the padding is left
    // out.
    EXPECT_EQ(signer.Thumbprint().size(), 43u);
  }
  // The text has to match exactly: the RSA form is the bare "4096" and the curve form is "P256",
  // so neither of these spellings is accepted.
  EXPECT_FALSE(ParseKeyType("rsa4096"));
  EXPECT_FALSE(ParseKeyType("EC256"));
}

TEST(AcmeCrypto, PKCS1RoundTripKeepsTheKey) {
  auto key = PrivateKey::Generate(KeyType::kRSA2048);
  ASSERT_TRUE(key);
  auto der = key->PKCS1DER();
  ASSERT_TRUE(der);
  auto back = PrivateKey::FromPKCS1DER(*der);
  ASSERT_TRUE(back);
  // Equal JWKs mean an equal modulus and exponent, which is enough to identify the key pair.
  EXPECT_EQ(Signer(*back).JWK(), Signer(*key).JWK());
  auto ec = PrivateKey::Generate(KeyType::kEC256);
  EXPECT_FALSE(ec->PKCS1DER());
  EXPECT_FALSE(PrivateKey::FromPKCS1DER("garbage"));
}

TEST(AcmeCrypto, ChallengeCertificateCarriesTheDigestInACriticalExtension) {
  auto pair = TLSALPN01ChallengeCert("a.example.com", "token.thumb");
  ASSERT_TRUE(pair);
  BIO* b = BIO_new_mem_buf(pair->certificate.data(), int(pair->certificate.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(x);
  ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kACMEIdentifierOID).c_str(), 1);
  // -1 starts the search at the first extension; a negative result means the extension is absent.
  int idx = X509_get_ext_by_OBJ(x, oid, -1);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(x, idx);
  EXPECT_TRUE(X509_EXTENSION_get_critical(ext));
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  // Built with an explicit length because a digest may contain zero bytes, at which a C string
  // would end.
  const std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  // 0x04 is the DER tag of an OCTET STRING and 0x20 its length of 32, so the whole value has 34
  // bytes.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + SHA256("token.thumb"));
  auto parsed = ParsePEMBundle(pair->certificate);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->front().dns_names, std::vector<std::string>{"a.example.com"});
  ASN1_OBJECT_free(oid);
  X509_free(x);
}

TEST(AcmeCrypto, Base64URLAndDNSRecords) {
  // The bits of fb ff split into the sextets 62, 63 and 60, which are "-", "_" and "8" in the URL
  // alphabet. The standard form of the same bytes is "+/8=", which the decoder must refuse.
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(*DecodeBase64URL("-_8"), "\xfb\xff");
  EXPECT_FALSE(DecodeBase64URL("+/8="));
  struct Case {
    std::string domain, fqdn;
  };
  // A wildcard shares the record name of its base domain, and a name that already ends in a dot
  // must not get a second one.
  for (const auto& c :
       {Case{"example.com", "_acme-challenge.example.com."}, Case{"*.example.com", "_acme-challenge.example.com."},
        Case{"a.example.com.", "_acme-challenge.a.example.com."}}) {
    auto [fqdn, value] = DNS01Record(c.domain, "ka");
    EXPECT_EQ(fqdn, c.fqdn);
    EXPECT_EQ(value, Base64URL(SHA256("ka")));
  }
}

// Against pebble: every step of the protocol with a real CA.
class AcmePebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers come first because pebble is configured with their ports, which are known once
    // the servers exist.
    httpServer_ = std::make_unique<http::testing::TestServer>(AcmeTestTokenHandler(proofs_));
    tlsServer_ = std::make_unique<http::testing::TestServer>(
        http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
          // Plain requests to the TLS server have no meaning here: tls-alpn-01 is decided by the
          // certificate shown in the handshake.
          w.WriteHeader(404);
          co_return;
        }),
        http::ServerOptions{}, AcmeTestALPNContext(proofs_));
    pebble_ = std::make_unique<testing::PebbleServer>(
        testing::PebbleOptions{.http_port = httpServer_->Port(), .tls_port = tlsServer_->Port()});
    ASSERT_TRUE(pebble_->Start()) << pebble_->Log();
  }

  Options ClientOptions() {
    Options o{
        .directory_url = pebble_->DirectoryURL(), .user_agent = "acme-test/1", .certificate_key_type = KeyType::kEC256};
    // Pebble's HTTPS certificate comes from a private root, so reading the directory would fail
    // verification without this.
    o.http.tls.root_cas.AppendPEM(pebble_->RootPEM());
    return o;
  }

  // Returns a client whose account is registered, or null when the client could not be created.
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that has one. A failed registration is recorded, yet the client is still returned.
  std::unique_ptr<Client> NewRegistered() {
    auto key = PrivateKey::Generate(KeyType::kEC256);
    auto client = Client::New(ClientOptions(), *key, "");
    EXPECT_TRUE(client) << client.error().What();
    if (!client) return nullptr;
    auto reg = (*client)->Register("admin@example.com", true);
    EXPECT_TRUE(reg) << reg.error().What();
    return std::move(*client);
  }

  // Declared before the servers that refer to it: members are destroyed in reverse order, so the
  // servers are gone before the maps are.
  AcmeTestProofs proofs_;
  AcmeTestProofs unserved_;  // proofs no server hands out
  std::unique_ptr<http::testing::TestServer> httpServer_, tlsServer_;
  std::unique_ptr<testing::PebbleServer> pebble_;
};

TEST_F(AcmePebbleTest, RegistersAndFindsTheAccountAgain) {
  auto key = PrivateKey::Generate(KeyType::kRSA2048);
  auto client = Client::New(ClientOptions(), *key, "");
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_FALSE((*client)->GetDirectory().RevokeCert.empty());
  auto reg = (*client)->Register("admin@example.com", true);
  ASSERT_TRUE(reg) << reg.error().What();
  EXPECT_EQ(reg->Body.Status, "valid");
  EXPECT_EQ(reg->Body.Contact, std::vector<std::string>{"mailto:admin@example.com"});
  EXPECT_FALSE(reg->URI.empty());

  // A second client with the same key and no account URL: the account can be found through the
  // public key alone.
  auto other = Client::New(ClientOptions(), *key, "");
  ASSERT_TRUE(other);
  auto found = (*other)->ResolveAccountByKey();
  ASSERT_TRUE(found) << found.error().What();
  EXPECT_EQ(found->URI, reg->URI);

  auto stranger = Client::New(ClientOptions(), *PrivateKey::Generate(KeyType::kEC256), "");
  auto missing = (*stranger)->ResolveAccountByKey();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().What().find("accountDoesNotExist"), std::string::npos) << missing.error().What();
}

TEST_F(AcmePebbleTest, ObtainsByEachChallengeRenewsAndRevokes) {
  struct Case {
    std::string name;
    bool http;
    std::vector<std::string> domains;
  };
  for (const auto& c :
       {Case{"http-01", true, {"a.acme.test", "b.acme.test"}}, Case{"tls-alpn-01", false, {"c.acme.test"}}}) {
    SCOPED_TRACE(c.name);
    auto client = NewRegistered();
    ASSERT_TRUE(client);
    if (c.http) {
      client->SetHTTP01Provider(std::make_shared<AcmeTestHTTPSolver>(proofs_));
    } else {
      client->SetTLSALPN01Provider(std::make_shared<AcmeTestALPNSolver>(proofs_));
    }
    // The counters are shared by both cases, so the first case's two proofs would otherwise be
    // counted in the second.
    proofs_.presented = proofs_.cleaned = 0;
    auto res = client->Obtain({.domains = c.domains, .bundle = true});
    ASSERT_TRUE(res) << res.error().What() << pebble_->Log();
    EXPECT_EQ(proofs_.presented, int(c.domains.size()));
    EXPECT_EQ(proofs_.cleaned, proofs_.presented);
    auto chain = ParsePEMBundle(res->Certificate);
    ASSERT_TRUE(chain);
    ASSERT_GE(chain->size(), 2u) << "the issuer chain follows the leaf";
    EXPECT_FALSE(chain->front().is_ca);
    auto names = chain->front().dns_names;
    // The order of names in the certificate is up to the CA, so they are sorted; this works
    // because each case lists its domains in sorted order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.domains);
    auto key = PrivateKey::FromPEM(res->PrivateKey);
    ASSERT_TRUE(key);
    // 256 comes from the certificate key type set in ClientOptions, as the request brings no key
    // of its own.
    EXPECT_EQ(key->CurveBits(), 256);
    EXPECT_TRUE(http::LoadKeyPair(res->Certificate, res->PrivateKey)) << "key and leaf belong together";

    auto renewed = client->Renew(res->Certificate, res->PrivateKey, c.domains.front(), false, false);
    ASSERT_TRUE(renewed) << renewed.error().What();
    auto leafOnly = ParsePEMBundle(renewed->Certificate);
    EXPECT_EQ(leafOnly->size(), 1u);
    // Different DER shows that a new certificate was issued rather than the old leaf returned
    // without its chain.
    EXPECT_NE(leafOnly->front().der, chain->front().der);
    EXPECT_EQ(renewed->PrivateKey, res->PrivateKey) << "renewal keeps the key";

    // This revokes the original certificate, not the renewed one; the repeat must then bring the
    // server's own problem type to the caller.
    ASSERT_TRUE(client->Revoke(res->Certificate));
    auto twice = client->Revoke(res->Certificate);
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().What().find("alreadyRevoked"), std::string::npos) << twice.error().What();
  }
}

TEST_F(AcmePebbleTest, RevokesWithTheCertificateKeyAndRefusesCACertificates) {
  auto client = NewRegistered();
  client->SetHTTP01Provider(std::make_shared<AcmeTestHTTPSolver>(proofs_));
  auto rsa = PrivateKey::Generate(KeyType::kRSA2048);
  auto res = client->Obtain({.domains = {"rev.acme.test"}, .private_key = *rsa});
  ASSERT_TRUE(res) << res.error().What();
  // The certificate's key plays the part of the account key here and was never registered, so the
  // request can be authorised by that key alone.
  auto byKey = Client::New(ClientOptions(), *rsa, "");
  ASSERT_TRUE(byKey);
  EXPECT_TRUE((*byKey)->Revoke(res->Certificate)) << "signed with the embedded JWK of the certificate key";

  auto chain = ParsePEMBundle(res->Certificate);
  // Element 1 is the issuer, present because `bundle` defaults to true. Revoke looks at the first
  // certificate of its input, so the issuer is turned into a PEM of its own.
  auto ca = (*byKey)->Revoke(CertificatePEM((*chain)[1].der));
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().What(), "trying to revoke a CA certificate");
}

TEST_F(AcmePebbleTest, FailuresNameWhatFailed) {
  auto client = NewRegistered();
  struct Case {
    std::string name;
    std::function<void(Client&)> setup;
    std::vector<std::string> domains;
    std::string want;
  };
  // The cases share one client and a provider stays set, so "no solver" has to come first. In
  // "validation fails" the TLS-ALPN solver stands in as HTTP-01 provider: its Present succeeds, so
  // the failure comes from the CA and not from the provider. The wildcard error names "acme.test"
  // because a wildcard's authorisation carries the base domain.
  const Case cases[] = {
      {"no solver", [](Client&) {}, {"x.acme.test"}, "no solver for the challenges offered for x.acme.test"},
      {"present fails",
       [](Client& c) { c.SetHTTP01Provider(std::make_shared<AcmeTestFailingSolver>()); },
       {"y.acme.test"},
       "store for y.acme.test is down"},
      // The token is presented to nobody: the validator gets 404 and the authorisation fails.
      {"validation fails",
       [this](Client& c) { c.SetHTTP01Provider(std::make_shared<AcmeTestALPNSolver>(unserved_)); },
       {"z.acme.test"},
       "authorization of z.acme.test by http-01 is invalid"},
      // A wildcard is only offered dns-01.
      {"wildcard without dns-01",
       [this](Client& c) { c.SetHTTP01Provider(std::make_shared<AcmeTestHTTPSolver>(proofs_)); },
       {"*.acme.test"},
       "no solver for the challenges offered for acme.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*client);
    auto res = client->Obtain({.domains = c.domains});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().What().find(c.want), std::string::npos) << res.error().What();
  }
}

TEST_F(AcmePebbleTest, DNS01WithTheTestDNSServer) {
  auto client = NewRegistered();
  // A DNS provider that writes records through the test DNS server's management API.
  class AcmeTestDNSSolver : public ChallengeProvider {
   public:
    explicit AcmeTestDNSSolver(std::string url) : url_(std::move(url)) {}
    core::Status Present(const std::string& domain, const std::string&, const std::string& ka) override {
      auto [fqdn, value] = DNS01Record(domain, ka);
      return Call("/set-txt", "{\"host\":\"" + fqdn + "\",\"value\":\"" + value + "\"}");
    }
    core::Status CleanUp(const std::string& domain, const std::string&, const std::string& ka) override {
      // The request names the host without a value, so it does not tell apart several values
      // stored under one record name.
      return Call("/clear-txt", "{\"host\":\"" + DNS01Record(domain, ka).first + "\"}");
    }
    std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Timeout() const override {
      // Shorter than the default of 60 s and 2 s: the test name server is local, so 200 ms steps
      // notice a record quickly and a missing one fails after 10 s.
      return {std::chrono::seconds(10), std::chrono::milliseconds(200)};
    }

   private:
    core::Status Call(const std::string& path, const std::string& body) {
      // -f turns an HTTP error status into a non-zero exit code, which is what the next line
      // tests. Single quotes around the body let its JSON double quotes reach curl unchanged.
      const std::string cmd = "curl -sf -o /dev/null -X POST -d '" + body + "' " + url_ + path;
      return std::system(cmd.c_str()) == 0 ? core::Ok() : core::Status(core::Failf("curl {} failed", path));
    }
    std::string url_;
  };
  // With `precheck` empty the propagation check really queries a name server, and it has to be the
  // test one, since the system's resolvers do not know these records.
  client->SetDNS01Provider(std::make_shared<AcmeTestDNSSolver>(pebble_->DNSManagementURL()),
                           DNS01Options{.nameservers = {pebble_->DNSServer()}, .precheck = {}});
  // Both names lead to the record "_acme-challenge.wild.acme.test.", each with the digest of its
  // own key authorisation, so this also covers two challenges under one record name.
  auto res = client->Obtain({.domains = {"*.wild.acme.test", "wild.acme.test"}});
  ASSERT_TRUE(res) << res.error().What() << pebble_->Log();
  auto chain = ParsePEMBundle(res->Certificate);
  auto names = chain->front().dns_names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"*.wild.acme.test", "wild.acme.test"}));
  // The records were removed again: the name server no longer has them.
  auto left = LookupTXT("_acme-challenge.wild.acme.test.", pebble_->DNSServer());
  ASSERT_TRUE(left) << left.error().What();
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace platform::acmeclient
