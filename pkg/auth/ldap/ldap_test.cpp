// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Settings name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "pkg/auth/ldap/ldap.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "pkg/auth/ldap/slapd_testing.h"

namespace ombrix::auth::ldap {
namespace {

namespace tu = engine::middlewares::testutil;
using testing::SlapdServer;

// Parent of each entry the tests bind as; it matches the place where SlapdServer::AddUser puts its
// people, so both kinds of lookup can find them.
constexpr const char* kPeople = "ou=people,dc=example,dc=org";

// Runs a table of binds and searches against one live directory, with a new client for each case
// so no pooled connection carries over from the case before. The users are chosen for the table:
// bob and bob2 share a common name to give a search two hits, and "a*b" and "c,d" hold characters
// that mean something in a filter or a DN.
TEST(LDAPClient, BindAndSearchAgainstSlapd) {
  SlapdServer dir;
  dir.AddUser("alice", "wonder:land");
  dir.AddUser("bob", "builder", "Bob Twin");
  dir.AddUser("bob2", "builder", "Bob Twin");
  dir.AddUser("a*b", "star");
  // Added as raw LDIF because AddUser copies the uid into the DN unescaped, where "c,d" would end
  // the value at the comma. The doubled backslash reaches the file as a single one, giving
  // uid=c\,d, while the uid attribute keeps the plain text.
  dir.Add(
      "dn: uid=c\\,d,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: c,d\ncn: c\nsn: c\nuserPassword: "
      "comma\n");

  // With no BindDN the search runs anonymously; the plain bind cases use this configuration too,
  // as they need no service account.
  LDAPConfig anonymous{.URL = dir.URL()};
  LDAPConfig service{.URL = dir.URL(), .BindDN = SlapdServer::kAdmin, .BindPassword = SlapdServer::kAdminPassword};
  LDAPConfig bad_service{.URL = dir.URL(), .BindDN = SlapdServer::kAdmin, .BindPassword = "wrong"};
  struct Case {
    const char* name;
    const LDAPConfig* config;
    bool search;
    std::string arg;  // attribute or filter
    std::string user;
    std::string password;
    std::string error;  // empty: accepted; "invalid": refused user
  };
  // Several rows pass only if one particular step works. User "a*" must become (uid=a\2a), which
  // matches nothing; left as it is, the star would match both alice and "a*b". The twins share the
  // password "builder", so only the number of hits can refuse them. The empty password must fail
  // in the client, since LDAP treats a simple bind with a name and no password as unauthenticated
  // and a server may answer it with success.
  const std::vector<Case> cases = {
      {"bind", &anonymous, false, "uid", "alice", "wonder:land", ""},
      {"bind wrong password", &anonymous, false, "uid", "alice", "nope", "invalid"},
      {"bind unknown user", &anonymous, false, "uid", "nobody", "x", "invalid"},
      {"bind escapes the DN", &anonymous, false, "uid", "c,d", "comma", ""},
      {"empty password never reaches the server", &anonymous, false, "uid", "alice", "",
       "ldap: empty password not allowed by the client"},
      {"search anonymously", &anonymous, true, "(uid=%s)", "alice", "wonder:land", ""},
      {"search as the service", &service, true, "(&(objectClass=inetOrgPerson)(uid=%s))", "alice", "wonder:land", ""},
      {"search wrong password", &service, true, "(uid=%s)", "alice", "x", "invalid"},
      {"search no such user", &service, true, "(uid=%s)", "carol", "x", "invalid"},
      {"search escapes the filter", &service, true, "(uid=%s)", "a*", "star", "invalid"},
      {"search for an escaped star", &service, true, "(uid=%s)", "a*b", "star", ""},
      {"filter with two placeholders", &service, true, "(|(uid=%s)(cn=%s))", "bob", "builder", ""},
      {"two entries", &service, true, "(cn=%s)", "Bob Twin", "builder", "search query returned more than one result"},
      {"refused service account", &bad_service, true, "(uid=%s)", "alice", "wonder:land",
       "unable to send bind request to perform search queries"},
  };
  tu::Loop loop;
  for (const auto& c : cases) {
    auto client = NewClient(*c.config);
    ASSERT_TRUE(client) << client.error().What();
    platform::core::Status st = platform::core::Ok();
    if (c.search) {
      st = loop.Run((*client)->SearchAndBind(platform::core::Context(), kPeople, c.arg, c.user, c.password));
    } else {
      st = loop.Run((*client)->Bind(platform::core::Context(), kPeople, c.arg, c.user, c.password));
    }
    // A refused user is told apart by IsInvalidCredentials and not by text. Any other failure must
    // not count as one, or a broken service account would look like a wrong password; its message
    // is searched for a fragment because wrapping may add text around it.
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().What();
    } else if (c.error == "invalid") {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(IsInvalidCredentials(st.error())) << c.name << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_FALSE(IsInvalidCredentials(st.error())) << c.name;
      EXPECT_NE(st.error().What().find(c.error), std::string::npos) << c.name << ": " << st.error().What();
    }
  }
}

// Uses one client throughout, so the pool filled by the first bind is the one that meets the
// stopped and then the restarted server.
TEST(LDAPClient, ServerThatGoesAwayAndComesBack) {
  SlapdServer dir;
  dir.AddUser("alice", "pw");
  PoolOptions options;
  // Shortens the pause so that the retries take about 0.2 s here and not the default 2 s.
  options.retryPause = std::chrono::milliseconds(100);
  // The loop outlives the client: the client's last work may still be handed to it.
  tu::Loop loop;
  auto client = NewClient(LDAPConfig{.URL = dir.URL()}, options);
  ASSERT_TRUE(client);
  auto bind = [&] { return loop.Run((*client)->Bind(platform::core::Context(), kPeople, "uid", "alice", "pw")); };
  ASSERT_TRUE(bind());  // the pool now holds an open connection

  dir.Stop();
  // Read after Stop has returned, so the time the server takes to exit does not count towards the
  // 200 ms lower bound.
  auto start = std::chrono::steady_clock::now();
  auto down = bind();
  ASSERT_FALSE(down);
  EXPECT_FALSE(IsInvalidCredentials(down.error()));
  // Three attempts, two pauses.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // Alice need not be added again: the restart uses the same port and the same database directory.
  dir.Start();
  EXPECT_TRUE(bind()) << "the stale connection is replaced once the directory is back";
}

// Needs no directory, since the faulty settings must be refused when the client is built, before
// any bind. Messages are compared whole, so a change of wording fails here.
TEST(LDAPClient, Settings) {
  struct Case {
    LDAPConfig config;
    std::string error;
  };
  // The last two rows expect the same message: PEM markers around a body that is no certificate
  // are worth no more than text without markers.
  for (const auto& c : std::vector<Case>{
           {{.URL = "http://127.0.0.1:389"}, R"(invalid LDAP host scheme: expected "ldap" or "ldaps"; got "http")"},
           {{.URL = "ldaps://127.0.0.1", .StartTLS = true}, R"("startTLS" command incompatible with scheme "ldaps")"},
           {{.URL = "ldap://127.0.0.1", .CertificateAuthority = "not a certificate"},
            "unable to append provided certificate"},
           {{.URL = "ldap://127.0.0.1",
           .CertificateAuthority =
                 "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"},
            "unable to append provided certificate"},
       }) {
    auto client = NewClient(c.config);
    ASSERT_FALSE(client) << c.error;
    EXPECT_EQ(client.error().What(), c.error);
  }
  // Sources is an ordered map, so the messages come out by name, "bad" before "ca", whatever the
  // order of insertion. One failing source must not cost the others their client: "ok" is the
  // single entry left, while "jwt" has no LDAP section and adds neither a client nor a message.
  Sources sources;
  sources["ok"].LDAP.emplace().URL = "ldap://127.0.0.1";
  sources["bad"].LDAP.emplace().URL = "ftp://x";
  auto& ca = sources["ca"].LDAP.emplace();
  ca.URL = "ldap://127.0.0.1";
  ca.CertificateAuthority = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  sources["jwt"].JWT.emplace();
  auto clients = CreateClients(sources);
  EXPECT_EQ(clients.clients.size(), 1u);
  ASSERT_TRUE(clients.error);
  EXPECT_EQ(
      clients.error->What(),
      R"(unable to create new LDAP connection pool for authentication source "bad": invalid LDAP host scheme: expected "ldap" or "ldaps"; got "ftp", )"
      R"(unable to build pool options for authentication source "ca": unable to append provided certificate)");

  // Spaces are escaped at both ends of the value. The "#" stays bare because it needs escaping
  // only as the first character, and here a space precedes it.
  EXPECT_EQ(EscapeDN(" #a,b+c\"d\\e;<f>g "), R"(\ #a\,b\+c\"d\\e\;\<f\>g\ )");
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  EXPECT_EQ(EscapeDN(std::string("a\0b", 3)), R"(a\00b)");
  // Bytes outside ASCII are escaped one by one, so the two UTF-8 bytes of a single letter become
  // \c3\a9.
  EXPECT_EQ(EscapeFilter("a*(b)\\c\xc3\xa9"), R"(a\2a\28b\29\5cc\c3\a9)");
}

}  // namespace
}  // namespace ombrix::auth::ldap
