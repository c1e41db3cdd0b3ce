#include "pkg/tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/pkg/config/parser/field_json.h"
#include "platform/http/certs_testing.h"

namespace ombrix::tlsutil {
namespace {

using platform::http::testing::MakeCert;
using platform::http::testing::PemPair;

// Runs one TLS handshake in memory between a server context and a client context; true when
// both sides finished it.
bool Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const std::string& server_name = "server") {
  SSL* s = SSL_new(server_ctx);
  SSL* c = SSL_new(client_ctx);
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  SSL_set_tlsext_host_name(c, server_name.c_str());
  SSL_set1_host(c, server_name.c_str());
  bool s_done = false, c_done = false, failed = false;
  for (int i = 0; i < 50 && !(s_done && c_done) && !failed; ++i) {
    if (!c_done) {
      int r = SSL_do_handshake(c);
      if (r == 1)
        c_done = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
    if (!s_done) {
      int r = SSL_do_handshake(s);
      if (r == 1)
        s_done = true;
      else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
  }
  // TLS 1.3 clients finish before the server has checked their certificate: read once so a
  // refusal reaches the client.
  if (!failed && c_done) {
    char buf[1];
    SSL_write(c, "x", 1);
    failed = SSL_read(s, buf, 1) != 1;
  }
  SSL_free(s);
  SSL_free(c);
  ERR_clear_error();
  return s_done && c_done && !failed;
}

// A client context presenting `pair` (none when null) and trusting `ca`.
std::shared_ptr<SSL_CTX> Client(const PemPair* pair, const PemPair& ca) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  BIO* b = BIO_new_mem_buf(ca.cert.data(), int(ca.cert.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), x);
  X509_free(x);
  if (pair) {
    auto key = ParsePrivateKey(pair->key);
    auto cert = ParseCert(pair->cert);
    SSL_CTX_use_certificate(ctx.get(), cert->x509.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key->get());
  }
  return ctx;
}

struct Pki {
  PemPair ca = MakeCert("ca", {});
  PemPair server = MakeCert("server", {"DNS:server"}, &ca);
  PemPair client = MakeCert("client", {"DNS:client"}, &ca, true);
};

TEST(ConfiguratorTest, ValidatesConfig) {
  Pki p;
  struct Case {
    std::string name;
    Config cfg;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", {p.server.cert, p.server.key, {p.ca.cert}}, ""},
      {"no CA", {p.server.cert, p.server.key, {}}, "no valid ca certificates found"},
      {"CA not PEM",
       {p.server.cert, p.server.key, {p.ca.cert, "junk"}},
       "could not append ca certificate [" + p.ca.cert + " junk]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewConfigurator(c.cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().What();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
  // A key that does not belong to the certificate is the TLS facility's error.
  EXPECT_FALSE(NewConfigurator({p.server.cert, p.client.key, {p.ca.cert}}));
}

TEST(ConfiguratorTest, ServerRequiresClientCertificateFromPool) {
  Pki p;
  PemPair other_ca = MakeCert("other", {});
  PemPair stranger = MakeCert("stranger", {}, &other_ca, true);
  auto tls = NewConfigurator({p.server.cert, p.server.key, {p.ca.cert}});
  ASSERT_TRUE(tls);
  auto server = (*tls)->HandshakeContext();
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    const PemPair* client;
    bool accepted;
  };
  const Case cases[] = {
      {"cluster client", &p.client, true},
      {"no certificate", nullptr, false},
      {"certificate of another CA", &stranger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Handshake((*server)->Native(), Client(c.client, p.ca).get()), c.accepted);
  }
}

TEST(ConfiguratorTest, UpdateSwapsCAAndCertificateForNewHandshakes) {
  Pki p;
  Pki next;
  auto tls = NewConfigurator({p.server.cert, p.server.key, {p.ca.cert}});
  ASSERT_TRUE(tls);
  auto before = (*tls)->ServerConfig();
  ASSERT_TRUE((*tls)->Update({next.server.cert, next.server.key, {next.ca.cert}}));
  auto after = (*tls)->HandshakeContext();
  ASSERT_TRUE(after);
  EXPECT_TRUE(Handshake((*after)->Native(), Client(&next.client, next.ca).get()));
  EXPECT_FALSE(Handshake((*after)->Native(), Client(&p.client, p.ca).get()));
  // Settings handed out before keep their pool but present the newest certificate.
  auto old = platform::http::ServerTLSContext::New(before);
  ASSERT_TRUE(old);
  EXPECT_FALSE(Handshake((*old)->Native(), Client(&p.client, p.ca).get()));
  EXPECT_EQ((*tls)->Current().Cert, next.server.cert);

  // A failed update keeps everything.
  EXPECT_FALSE((*tls)->Update({p.server.cert, p.server.key, {}}));
  EXPECT_EQ((*tls)->Current().Cert, next.server.cert);
}

TEST(ConfiguratorTest, ClientConfigPresentsCertificateAndTrustsPool) {
  Pki p;
  auto server = NewConfigurator({p.server.cert, p.server.key, {p.ca.cert}});
  auto client = NewConfigurator({p.client.cert, p.client.key, {p.ca.cert}});
  ASSERT_TRUE(server && client);
  auto cfg = (*client)->ClientConfig("server");
  EXPECT_EQ(cfg.server_name, "server");
  auto ctx = platform::http::ClientTLSContext::New(cfg);
  ASSERT_TRUE(ctx) << ctx.error().What();
  SSL_CTX_use_certificate((*ctx)->Native(), cfg.certificates[0]->Leaf().x509.get());
  SSL_CTX_use_PrivateKey((*ctx)->Native(), cfg.certificates[0]->PrivateKey());
  EXPECT_TRUE(Handshake((*(*server)->HandshakeContext())->Native(), (*ctx)->Native()));
}

TEST(KeyTest, GeneratePrivateKeyOfType) {
  struct Case {
    std::string type;
    int bits;
    std::string pem_type;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"ECDSA", 224, "EC PRIVATE KEY", true},
      {"ECDSA", 256, "EC PRIVATE KEY", true},
      {"ECDSA", 384, "EC PRIVATE KEY", true},
      {"ECDSA", 521, "EC PRIVATE KEY", true},
      {"RSA", 2048, "RSA PRIVATE KEY", true},
      {"ECDSA", 512, "error generating EC private key: invalid key bits 512", false},
      {"DSA", 2048, "unsupported private key type \"DSA\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::to_string(c.bits));
    auto got = GeneratePrivateKeyOfType(c.type, c.bits);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.pem_type);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_TRUE(got->PEM.starts_with("-----BEGIN " + c.pem_type + "-----")) << got->PEM;
    EXPECT_EQ(EVP_PKEY_get_bits(got->Key.get()), c.bits);
    auto back = ParsePrivateKey(got->PEM);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(EVP_PKEY_eq(back->get(), got->Key.get()), 1);
  }
}

TEST(KeyTest, ParsePrivateKeyBlockTypes) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, ed, nullptr, nullptr, 0, nullptr, nullptr);
  std::string pkcs8 = platform::http::testing::detail::BioText(b);
  EVP_PKEY_free(ed);
  struct Case {
    std::string name;
    std::string pem;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {"PKCS #8 Ed25519", pkcs8, ""},
      {"PKCS #8 ECDSA", MakeCert("x", {}).key, ""},
      {"not PEM", "hello", "not a valid private key"},
      {"encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "unexpected PEM block type: \"ENCRYPTED PRIVATE KEY\""},
      {"certificate", MakeCert("x", {}).cert, "unexpected PEM block type: \"CERTIFICATE\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePrivateKey(c.pem);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().What();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
  EXPECT_FALSE(ParsePrivateKey("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"));
}

TEST(CertTest, ParseCert) {
  auto ca = MakeCert("ca", {});
  EXPECT_TRUE(ParseCert(ca.cert + ca.key));
  const std::pair<std::string, std::string> bad[] = {
      {"plain text", "unable to decode certificate"},
      {ca.key, "invalid certificate"},
  };
  for (const auto& [pem, error] : bad) {
    auto got = ParseCert(pem);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), error);
  }
  EXPECT_FALSE(ParseCert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

std::vector<std::string> DnsNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back(fmt::format("IP:{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CertGeneratorTest, NeedsCAThenSignsClientCertificates) {
  CertGenerator gen;
  auto none = gen.Generate("ops");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "CA must be defined");

  auto ca = MakeCert("ca", {});
  auto bad = gen.SetCA(ca.cert, "junk");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unable to parse private key: not a valid private key");
  EXPECT_FALSE(gen.Generate("ops"));

  ASSERT_TRUE(gen.SetCA(ca.cert, ca.key));
  auto creds = gen.Generate("ops");
  ASSERT_TRUE(creds) << creds.error().What();
  EXPECT_EQ(creds->CACert, ca.cert);
  auto cert = ParseCert(creds->Cert);
  ASSERT_TRUE(cert);
  X509* x = cert->x509.get();
  auto domains = ExtractDomains(&*cert);
  ASSERT_TRUE(domains);
  EXPECT_EQ(domains->Main, "client.ops");
  EXPECT_EQ(DnsNames(x), (std::vector<std::string>{"client.ops", "localhost", "IP:127.0.0.1"}));
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_check_ca(x), 0);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_EQ(days, 36500);
  EXPECT_EQ(secs, 0);
  // The subject key ID is the whole SHA-256 of the public key.
  EXPECT_EQ(ASN1_STRING_length(X509_get0_subject_key_id(x)), 32);
  // It verifies against the CA and its key is the one handed out.
  auto ca_cert = ParseCert(ca.cert);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca_cert->x509.get());
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, x, nullptr);
  EXPECT_EQ(X509_verify_cert(vctx), 1);
  X509_STORE_CTX_free(vctx);
  X509_STORE_free(store);
  auto key = ParsePrivateKey(creds->Key);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(x, key->get()), 1);

  // Two certificates never share a serial number.
  auto again = gen.Generate("ops");
  ASSERT_TRUE(again);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(ParseCert(again->Cert)->x509.get())), 0);
}

TEST(CertTest, GenerateCertFailures) {
  auto key = GeneratePrivateKeyOfType("ECDSA", 256);
  ASSERT_TRUE(key);
  auto got = GenerateCert(key->Key, "nope", std::chrono::hours(1), "x", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "unable to parse CA certificate: unable to decode certificate");
}

TEST(DomainTest, ExtractAndString) {
  auto ca = MakeCert("ca", {});
  auto leaf = MakeCert("a.example", {"DNS:a.example", "IP:10.0.0.1", "DNS:b.example"}, &ca);
  auto cert = ParseCert(leaf.cert);
  ASSERT_TRUE(cert);
  auto d = ExtractDomains(&*cert);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Domain{"a.example", {"b.example"}}));
  auto none = ExtractDomains(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "cannot get domains for nil certificate");

  const std::pair<Domain, std::string> cases[] = {
      {{"a.example", {"b.example"}}, "a.example,b.example"},
      {{"", {"x", "y"}}, "x,y"},
      {{"m", {}}, "m"},
      {{"", {}}, ""},
  };
  for (const auto& [domain, text] : cases) EXPECT_EQ(domain.String(), text);

  // As kept in certificate records.
  std::string json = engine::config::parser::MarshalJSON(Domain{"a.example", {"b.example"}});
  EXPECT_EQ(json, R"({"main":"a.example","sans":["b.example"]})");
  Domain back;
  ASSERT_TRUE(engine::config::parser::UnmarshalJSON(json, back));
  EXPECT_EQ(back, (Domain{"a.example", {"b.example"}}));
}

}  // namespace
}  // namespace ombrix::tlsutil
