// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/ldapauth/ldapauth.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "pkg/auth/ldap/slapd_testing.h"
#include "platform/core/encoding.h"

namespace ombrix::drovane::middleware::ldapauth {
namespace {

namespace tu = engine::middlewares::testutil;
using auth::ldap::testing::SlapdServer;

// Tests the LDAP middleware against a test directory server and the credential parser on its own.
// This helper builds the Authorization value that both tests feed in. The first test sends
// requests through handlers made by New, with one client and one loop shared by the whole table,
// then stops the directory and repeats a good request to see the outage answer. A recording
// handler stands behind the middleware and shows whether a request got through and with which
// headers.
std::string ldapBasic(const std::string& user, const std::string& password) {
  return "Basic " + platform::core::Base64Encode(user + ":" + password);
}

// The table runs while the directory is up; the outage check must come last, because it stops the
// server that the shared client talks to.
TEST(LDAPAuth, RequestsAgainstSlapd) {
  SlapdServer dir;
  dir.AddUser("alice", "wonder:land");
  auth::ldap::PoolOptions options;
  options.retryPause = std::chrono::milliseconds(50);
  auth::LDAPConfig cfg;
  cfg.URL = dir.URL();
  // Before the client: the client's workers finish their hand-back to the loop when the client
  // goes, so the loop must outlive it.
  tu::Loop loop;
  auto client = auth::ldap::NewClient(cfg, options);
  ASSERT_TRUE(client);

  engine::config::dynamic::LDAPAuth direct;
  direct.SetDefaults();
  direct.Attribute = "uid";
  direct.BaseDN = "ou=people,dc=example,dc=org";
  direct.ForwardUsername = true;
  direct.WWWAuthenticateHeader = true;
  // The second record differs in its filter, realm and forwarding flags, so the two together cover
  // both bind modes and both settings of each flag.
  auto search = direct;
  search.SearchFilter = "(uid=%s)";
  search.ForwardUsername = false;
  search.ForwardAuthorization = true;
  // The quotes in the realm check that the challenge escapes them.
  search.WWWAuthenticateHeaderRealm = "corp \"intranet\"";

  struct Case {
    const char* name;
    const engine::config::dynamic::LDAPAuth* record;
    std::string authorization;
    int want;
    std::string challenge;
  };
  // An expected challenge of "" means that no WWW-Authenticate header may be sent. "wonder" is
  // what a split at the last colon would leave next to the name, and the unknown user "mallory"
  // must look the same as a wrong password: 401, not 500.
  const std::vector<Case> cases = {
      {"direct bind with a colon in the password", &direct, ldapBasic("alice", "wonder:land"), 200, ""},
      {"wrong password", &direct, ldapBasic("alice", "wonder"), 401, "Basic"},
      {"empty password", &direct, ldapBasic("alice", ""), 401, "Basic"},
      {"no colon", &direct, "Basic " + platform::core::Base64Encode("alice"), 401, "Basic"},
      {"lower-case scheme", &direct, "basic " + platform::core::Base64Encode("alice:wonder:land"), 401, "Basic"},
      {"no header", &direct, "", 401, "Basic"},
      {"search then bind", &search, ldapBasic("alice", "wonder:land"), 200, ""},
      {"search finds nobody", &search, ldapBasic("mallory", "x"), 401, R"(Basic realm="corp \"intranet\"")"},
  };
  tu::LogCapture logs;
  for (const auto& c : cases) {
    auto next = std::make_shared<tu::RecordingHandler>();
    auto h = New(platform::core::Context(), next, *client, *c.record, "ldap@file");
    auto req = tu::NewServerRequest("GET", "/");
    if (!c.authorization.empty()) req.header.Set("Authorization", c.authorization);
    // Sent with each request, so that the check below proves replacement: appending would leave
    // two values, "forged" and "alice".
    req.header.Set("Username", "forged");
    tu::Recorder w;
    loop.Run(h->ServeHTTP(w, req));
    // A call to the next handler counts as 200; otherwise the status the middleware wrote to the
    // recorder is compared.
    int code = next->calls ? 200 : w.code;
    EXPECT_EQ(code, c.want) << c.name;
    EXPECT_EQ(w.sent_header.Get("WWW-Authenticate"), c.challenge) << c.name;
    if (next->calls) {
      EXPECT_EQ(next->last.header.Has("Authorization"), c.record->ForwardAuthorization) << c.name;
      if (c.record->ForwardUsername) {
        EXPECT_EQ(next->last.header.Values("Username"), std::vector<std::string_view>{"alice"}) << c.name;
      }
    }
  }
  // Comes from the "empty password" case, whose decoded text is "alice:", and shows that the
  // parser refused it and not the directory.
  EXPECT_FALSE(logs.Matching("empty username or password").empty());
  // Credentials never appear in the log.
  EXPECT_TRUE(logs.Matching("wonder").empty()) << logs.All();

  // A directory that cannot be reached answers 500, without a challenge.
  dir.Stop();
  // The credentials are the ones that passed in the first case, so only the stopped directory can
  // explain the 500. The record has its challenge switched on, which makes the empty header below
  // a real check.
  auto next = std::make_shared<tu::RecordingHandler>();
  auto h = New(platform::core::Context(), next, *client, direct, "ldap@file");
  auto req = tu::NewServerRequest("GET", "/");
  req.header.Set("Authorization", ldapBasic("alice", "wonder:land"));
  tu::Recorder w;
  loop.Run(h->ServeHTTP(w, req));
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.sent_header.Get("WWW-Authenticate"), "");
  EXPECT_FALSE(logs.Matching("Unable to issue request to the LDAP server").empty());
}

// Calls the parser without a directory and compares the exact error texts, which the middleware
// writes to its debug log.
TEST(LDAPAuth, ExtractCredentials) {
  struct Case {
    std::string header;
    std::string user, password, error;
  };
  // The second entry has no scheme and is still accepted. The byte offset in the last message
  // counts from after "Basic ", since the prefix is removed before decoding.
  for (const auto& c : std::vector<Case>{
           {ldapBasic("a", "b:c:d"), "a", "b:c:d", ""},
           {platform::core::Base64Encode("a:b"), "a", "b", ""},
           {ldapBasic("", "x"), "", "", "empty username or password"},
           {"Basic !!!", "", "", "error parsing Authorization header: illegal base64 data at input byte 0"},
       }) {
    platform::http::Header h;
    h.Set("Authorization", c.header);
    auto got = ExtractCredentials(h);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.header;
      EXPECT_EQ(got->first, c.user);
      EXPECT_EQ(got->second, c.password);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace ombrix::drovane::middleware::ldapauth
