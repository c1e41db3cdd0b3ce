// Cases name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "pkg/drovane/middleware/hmac/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/core/encoding.h"

namespace ombrix::drovane::middleware::hmac {
namespace {

namespace http = platform::http;
namespace tu = engine::middlewares::testutil;

// Whole seconds since the Unix epoch, the unit in which "created" and "expires" are written into
// the credentials and the signing text.
std::int64_t hmacNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Computes HMAC-SHA256 over the text and encodes the raw MAC, not its hex form. HMAC sets len to
// the 32 bytes written, so only that part of the larger buffer is encoded, giving 44 Base64
// characters.
std::string hmacSign(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         mac, &len);
  return platform::core::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

// Checksum part of a Digest header only; the caller puts the algorithm name and "=" before it,
// which lets the cases vary the spelling of that name.
std::string hmacSha256B64(const std::string& body) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), sum, &len, EVP_sha256(), nullptr);
  return platform::core::Base64Encode(std::string_view(reinterpret_cast<char*>(sum), len));
}

// One signed request: what the client sends and what it signs.
struct hmacCase {
  const char* name;
  std::string scheme = "Hmac";
  std::string header = "Authorization";
  std::string key_id = "k1";
  std::string algorithm = "hmac-sha256";
  std::string headers = "(request-target) (created) (expires)";
  // When set, this is a prefix for the number and not a replacement: "+000" with 1700000000 is
  // sent as "+0001700000000".
  std::string created_text;  // empty: now
  // Both offsets are seconds relative to one reading of the clock, so -30 and -1 describe a window
  // that closed a second ago.
  std::int64_t created_offset = 0;
  std::int64_t expires_offset = 30;
  std::string body;
  // "SHA-256=auto" also computes the checksum but sends the name in capitals; other non-empty
  // values go out verbatim, and an empty one sends no header.
  std::string digest;  // Digest header; "auto" computes the right one
  std::vector<std::pair<std::string, std::string>> extra;
  // Signs the same text with a key the source doesn't hold, so the signature is well formed but
  // doesn't match.
  bool tamper = false;
  // Expected status; 401 also selects the checks on the challenge, anything else those on the
  // forwarded request.
  int want;
};

// Runs each case through the whole middleware: build the signing text independently, send it in
// the credentials, then check both the answer and what reached the next handler.
TEST(HMACAuth, Requests) {
  auth::HMACConfig source;
  source.Inline = {{.ID = "k1", .Key = "secret-1"}};
  const std::vector<hmacCase> cases = {
      {.name = "valid", .want = 200},
      {.name = "lower-case scheme", .scheme = "hmac", .want = 200},
      {.name = "capital scheme is malformed", .scheme = "HMAC", .want = 401},
      {.name = "via Proxy-Authorization", .header = "Proxy-Authorization", .want = 200},
      {.name = "created this second passes", .created_offset = 0, .expires_offset = 1, .want = 200},
      {.name = "created in the future", .created_offset = 2, .expires_offset = 30, .want = 401},
      {.name = "expired", .created_offset = -30, .expires_offset = -1, .want = 401},
      {.name = "window beyond the replay bound", .created_offset = -10, .expires_offset = 3600, .want = 401},
      {.name = "leading plus and zeros", .created_text = "+000", .want = 200},
      {.name = "enforced header missing", .headers = "(request-target) (created)", .want = 401},
      {.name = "enforced names are case-sensitive", .headers = "(Request-Target) (created) (expires)", .want = 401},
      {.name = "unknown algorithm", .algorithm = "hmac-md5", .want = 401},
      {.name = "unknown key", .key_id = "other", .want = 401},
      {.name = "bad signature", .tamper = true, .want = 401},
      {.name = "signed header present",
       .headers = "(request-target) (created) (expires) x-date host",
       .extra = {{"X-Date", "today"}},
       .want = 200},
      {.name = "signed header absent", .headers = "(request-target) (created) (expires) x-date", .want = 401},
      {.name = "body with its digest", .body = "payload", .digest = "auto", .want = 200},
      {.name = "body without digest", .body = "payload", .want = 401},
      {.name = "digest algorithm in capitals", .body = "payload", .digest = "SHA-256=auto", .want = 200},
      {.name = "bad checksum", .body = "payload", .digest = "SHA-256=AAAA", .want = 401},
      {.name = "unsupported digest", .body = "payload", .digest = "md5=x", .want = 401},
  };
  for (const auto& c : cases) {
    // A new recorder for each case starts the call count at zero, so the exact counts checked
    // below belong to this case alone.
    auto next = std::make_shared<tu::RecordingHandler>();
    auto handler = NewMiddlewareFromSource(platform::core::Context(), next, source, {}, "hmac@file");
    ASSERT_TRUE(handler);
    // The query is deliberately out of alphabetical order: the signature matches only if the
    // middleware signs it as received, without sorting the parameters.
    auto req = tu::NewServerRequest("POST", "/api/x?b=1&a=2");
    // Read once so that created and expires share a base. The "created in the future" case uses an
    // offset of 2, so one tick of the clock before the check still leaves it in the future.
    std::int64_t now = hmacNow();
    std::int64_t created = now + c.created_offset, expires = now + c.expires_offset;
    std::string created_text =
        c.created_text.empty() ? std::to_string(created) : c.created_text + std::to_string(created);
    // One "name: value" line per signed item in the order of the headers list, with the method in
    // lower case and no newline at the end. The plain number is signed even where created_text
    // adds a prefix, so "leading plus and zeros" passes only if the parsed value is signed.
    std::string signing = "(request-target): post /api/x?b=1&a=2\n(created): " + std::to_string(created) +
                          "\n(expires): " + std::to_string(expires);
    // Appended in the order of the case's list, x-date before host; swapping these two lines would
    // break the signature of "signed header present".
    if (c.headers.find("x-date") != std::string::npos) signing += "\nx-date: today";
    if (c.headers.find("host") != std::string::npos) signing += "\nhost: example.com";
    std::string sig = hmacSign("secret-1", signing);
    if (c.tamper) sig = hmacSign("secret-2", signing);
    req.header.Set(c.header, c.scheme + " keyId=\"" + c.key_id + "\", algorithm=\"" + c.algorithm + "\", headers=\"" +
                                 c.headers + "\", signature=\"" + sig + "\", created=\"" + created_text +
                                 "\", expires=\"" + std::to_string(expires) + "\"");
    // Unrelated credentials in Authorization must not keep the middleware from finding the Hmac
    // ones, and both headers must be gone afterwards.
    if (c.header == "Proxy-Authorization") req.header.Set("Authorization", "Basic abc");
    for (const auto& [k, v] : c.extra) req.header.Set(k, v);
    if (!c.body.empty()) {
      req.body = http::NewStringBody(c.body);
      req.content_length = int64_t(c.body.size());
    }
    if (c.digest == "auto") {
      req.header.Set("Digest", "sha-256=" + hmacSha256B64(c.body));
    } else if (c.digest == "SHA-256=auto") {
      req.header.Set("Digest", "SHA-256=" + hmacSha256B64(c.body));
    } else if (!c.digest.empty()) {
      req.header.Set("Digest", c.digest);
    }
    tu::Recorder w;
    tu::RunSync((*handler)->ServeHTTP(w, req));
    EXPECT_EQ(w.code, c.want) << c.name;
    // Rejections look alike whichever check failed: the same challenge, an empty body and no call
    // to the next handler.
    if (c.want == 401) {
      EXPECT_EQ(w.sent_header.Get("WWW-Authenticate"), R"x(Hmac headers="(request-target) (created) (expires)")x")
          << c.name;
      EXPECT_EQ(w.body, "") << c.name;
      EXPECT_EQ(next->calls, 0) << c.name;
    } else {
      // Stops the test here on a mismatch, because next->last describes this request only if the
      // handler was called.
      ASSERT_EQ(next->calls, 1) << c.name;
      EXPECT_FALSE(next->last.header.Has("Authorization")) << c.name;
      EXPECT_FALSE(next->last.header.Has("Proxy-Authorization")) << c.name;
      // Checking the digest consumes the body, so this proves that the next handler can still read
      // all of it.
      auto body = tu::RunSync(http::ReadAll(*next->last.body));
      EXPECT_EQ(*body, c.body) << c.name;
    }
  }
}

// Credentials that can't be parsed: absent, without parameters, cut off after a comma, lacking
// expires, with unquoted values, or with a number followed by a letter.
TEST(HMACAuth, MalformedCredentials) {
  auth::HMACConfig source;
  source.Inline = {{.ID = "k1", .Key = "s"}};
  auto next = std::make_shared<tu::RecordingHandler>();
  auto handler = NewMiddlewareFromSource(platform::core::Context(), next, source, {}, "hmac@file");
  ASSERT_TRUE(handler);
  for (
      std::string value :
      {std::string(""), std::string("Hmac "), std::string(R"(Hmac keyId="k1",)"),
       std::string(R"x(Hmac keyId="k1", algorithm="hmac-sha256", headers="(created)", signature="x", created="1")x"),
       std::string(
           R"x(Hmac keyId="k1", algorithm="hmac-sha256", headers="(created)", signature="x", created=1, expires="2")x"),
       std::string(R"(Hmac keyId=k1, algorithm="a", headers="h", signature="x", created="1", expires="2")"),
       std::string(R"(Hmac keyId="k1", algorithm="a", headers="h", signature="x", created="1x", expires="2")")}) {
    auto req = tu::NewServerRequest("GET", "/");
    // The empty string stands for a request without the header, not for an empty header.
    if (!value.empty()) req.header.Set("Authorization", value);
    tu::Recorder w;
    tu::RunSync((*handler)->ServeHTTP(w, req));
    EXPECT_EQ(w.code, 401) << value;
  }
  // The recorder is shared by the whole loop, so one check at the end covers every value.
  EXPECT_EQ(next->calls, 0);

  // A source without keys builds no middleware; enforced headers of the record make the challenge.
  auto none = NewMiddlewareFromSource(platform::core::Context(), next, auth::HMACConfig{}, {}, "hmac@file");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "unable to get the key store: no store is specified");
  engine::config::dynamic::HMACAuth record;
  // Configured names replace the default three and appear in the challenge in this order,
  // separated by spaces.
  record.EnforcedHeaders = {"(created)", "digest"};
  auto custom = NewMiddlewareFromSource(platform::core::Context(), next, source, record, "hmac@file");
  auto req = tu::NewServerRequest("GET", "/");
  tu::Recorder w;
  tu::RunSync((*custom)->ServeHTTP(w, req));
  EXPECT_EQ(w.sent_header.Get("WWW-Authenticate"), R"x(Hmac headers="(created) digest")x");
}

}  // namespace
}  // namespace ombrix::drovane::middleware::hmac
