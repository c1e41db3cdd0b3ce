/*
 * Builds real signed certificates in memory and checks the headers that reach the next handler.
 * MakeCert turns a short description into a certificate with both DER bytes and a parsed form,
 * MutualTLS places a chain on a request, and a recording handler keeps what it receives. The tests
 * cover requests without client certificates, the encoded chain and the text of chosen fields.
 */
#include "engine/pkg/middlewares/passtlsclientcert/passtlsclientcert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::passtlsclientcert {
namespace {

using namespace testutil;

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject{};  // ("DC", "example"), ("CN", "client")...
  // When empty, the subject is used as issuer too.
  std::vector<std::pair<std::string, std::string>> issuer{};
  long serial = 1;
  std::string sans{};  // "DNS:a.example,IP:10.0.0.1"
};

http::Certificate MakeCert(const CertSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The stored version counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  ASN1_TIME_set(X509_getm_notBefore(x), 1700000000);
  ASN1_TIME_set(X509_getm_notAfter(x), 1800000000);
  auto fill = [](X509_NAME* name, const auto& entries) {
    for (const auto& [k, v] : entries) {
      // The first -1 lets OpenSSL measure the text, the second appends at the end, and 0 starts a
      // new component. Order and repeated types such as two "O" entries therefore stay as listed.
      X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                                 -1, 0);
    }
  };
  fill(X509_get_subject_name(x), spec.subject);
  fill(X509_get_issuer_name(x), spec.issuer.empty() ? spec.subject : spec.issuer);
  X509_set_pubkey(x, key);
  if (!spec.sans.empty()) {
    X509V3_CTX ctx;
    // No configuration database is needed, since the names come straight from the text. The
    // certificate then stands in as both issuer and subject of the context.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, spec.sans.c_str());
    // The certificate takes a copy of the extension, so the original is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above. The key is the
  // certificate's own, even when the issuer name differs.
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  unsigned char* der = nullptr;
  // A null output pointer makes OpenSSL allocate the DER buffer, which is freed once copied.
  int n = i2d_X509(x, &der);
  // The shared pointer takes over the parsed certificate and frees it with the last copy of the
  // struct.
  http::Certificate cert{.der = std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)),
                         .x509 = std::shared_ptr<x509_st>(x, X509_free)};
  OPENSSL_free(der);
  return cert;
}

http::Request MutualTLS(std::vector<http::Certificate> chain) {
  auto r = NewServerRequest("GET", "/");
  r.tls.emplace().peer_certificates = std::move(chain);
  return r;
}

const dynamic::TLSCLientCertificateDNInfo kAllDN{.Country = true,
                                                 .Province = true,
                                                 .Locality = true,
                                                 .Organization = true,
                                                 .CommonName = true,
                                                 .SerialNumber = true,
                                                 .DomainComponent = true};

TEST(PassTLSClientCert, WithoutMutualTLSWarnsAndPasses) {
  // The first round has no TLS at all, the second has TLS but no client certificate; both must
  // behave alike.
  for (bool tls : {false, true}) {
    LogCapture logs;
    auto next = std::make_shared<RecordingHandler>();
    auto h = New({}, next, {.PEM = true, .Info = dynamic::TLSClientCertificateInfo{}}, "c");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = NewServerRequest("GET", "/");
    if (tls) r.tls = http::TLSConnectionState{};
    RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(next->calls, 1);
    EXPECT_FALSE(next->last.header.Has(xForwardedTLSClientCert));
    EXPECT_FALSE(next->last.header.Has(xForwardedTLSClientCertInfo));
    // One warning comes from the PEM option and one from the info option, which counts as on
    // although none of its flags is set.
    EXPECT_EQ(logs.Matching("Tried to extract a certificate on a request without mutual TLS").size(), 2u);
  }
}

TEST(PassTLSClientCert, PemOfAChainReplacesClientValue) {
  auto a = MakeCert({.subject = {{"CN", "a"}}});
  auto b = MakeCert({.subject = {{"CN", "b"}}});
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, {.PEM = true}, "c");
  Recorder w;
  auto r = MutualTLS({a, b});
  // A value sent by the client must be replaced, not joined by a second one.
  r.header.Set(xForwardedTLSClientCert, "forged");
  RunSync((*h)->ServeHTTP(w, r));
  auto values = next->last.header.Values(xForwardedTLSClientCert);
  ASSERT_EQ(values.size(), 1u);
  std::string v(values[0]);
  // Two certificates give exactly one plain comma, and no raw base64 symbol may remain around it.
  auto comma = v.find(',');
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(v.find(',', comma + 1), std::string::npos);
  EXPECT_EQ(v.find_first_of("+/="), std::string::npos) << v;
  // The unescaped text is the base64 of the DER bytes.
  auto first = http::QueryUnescape(v.substr(0, comma));
  ASSERT_TRUE(first);
  std::string expect(4 * ((a.der.size() + 2) / 3) + 1, '\0');
  // The returned length leaves out the closing NUL, so the resize trims the spare byte.
  expect.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expect.data()),
                                reinterpret_cast<const unsigned char*>(a.der.data()), static_cast<int>(a.der.size())));
  EXPECT_EQ(*first, expect);
  EXPECT_FALSE(next->last.header.Has(xForwardedTLSClientCertInfo));
}

TEST(PassTLSClientCert, Info) {
  // The alternative names are listed IP first, yet the expected text has DNS, e-mail, then IP,
  // which shows the grouping by kind. Both organizations must appear, in order.
  auto cert = MakeCert(
      {.subject = {{"DC", "example"}, {"DC", "com"}, {"C", "FR"}, {"O", "Org1"}, {"O", "Org2"}, {"CN", "client"}},
       .issuer = {{"C", "US"}, {"CN", "ca"}},
       .serial = 1234567,
       .sans = "IP:10.0.0.1,DNS:a.example,email:u@example.com"});
  struct Case {
    const char* name;
    dynamic::TLSClientCertificateInfo info;
    std::vector<http::Certificate> chain;
    std::string want;  // before escaping
  };
  const std::vector<Case> cases = {
      {"everything",
       {.NotAfter = true, .NotBefore = true, .Sans = true, .Subject = kAllDN, .Issuer = kAllDN, .SerialNumber = true},
       {cert},
       R"(Subject="DC=example,DC=com,C=FR,O=Org1,O=Org2,CN=client";Issuer="C=US,CN=ca";SerialNumber="1234567";)"
       R"(NB="1700000000";NA="1800000000";SAN="a.example,u@example.com,10.0.0.1")"},
      {"common name only",
       {.Subject = dynamic::TLSCLientCertificateDNInfo{.CommonName = true}},
       {cert},
       R"(Subject="CN=client")"},
      {"nothing, one certificate", {}, {cert}, ""},
      {"nothing, two certificates", {}, {cert, cert}, ","},
  };
  // Each row is checked twice: as plain text from getCertInfo and, escaped, as the header the next
  // handler sees.
  for (const auto& c : cases) {
    // The dereference holds because a given section, even an empty one, always converts to a
    // value.
    EXPECT_EQ(getCertInfo(*newTLSClientCertificateInfo(c.info), c.chain), c.want) << c.name;
    auto next = std::make_shared<RecordingHandler>();
    auto h = New({}, next, {.Info = c.info}, "c");
    Recorder w;
    auto r = MutualTLS(c.chain);
    RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(next->last.header.Get(xForwardedTLSClientCertInfo), http::QueryEscape(c.want)) << c.name;
  }
  // Spells out what the last row's header looks like: the lone separator arrives escaped.
  EXPECT_EQ(http::QueryEscape(","), "%2C");
}

}  // namespace
}  // namespace engine::middlewares::passtlsclientcert
