/*
 * Checks how the ACME provider picks the names it asks certificates for: removing duplicate and
 * covered domain records, validating and normalising one record, skipping names that are already
 * held or being obtained, and reading names from router rules. The first three tests walk tables
 * of cases. The last two build up provider state step by step, so the order of their calls
 * matters. Providers come from one helper that uses in-memory stores, and several results are read
 * from captured log lines, which makes the exact wording of those messages part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/provider/acme/provider.h"
#include "platform/http/certs_testing.h"

namespace engine::provider::acme {
namespace {

using platform::core::Context;
using types::Domain;

// Keeps the names exactly as written, with no trimming or lower-casing, so that a case can feed
// raw input to the provider.
Domain DomainsTestD(std::string main, std::vector<std::string> sans = {}) {
  Domain d{.Main = std::move(main), .SANs = {}};
  for (auto& s : sans) d.SANs.push_back(std::move(s));
  return d;
}

// The resolver name is "le", which the router test relies on when it sets CertResolver. With dns
// set, the DNS challenge section exists but names no provider, which is enough for wildcard
// validation.
std::shared_ptr<Provider> DomainsTestProvider(bool dns = false) {
  Configuration c;
  c.SetDefaults();
  c.CAServer = "https://127.0.0.1:1/directory";  // nothing listens: no obtain leaves the machine
  if (dns) c.DNSChallenge.emplace();
  return std::make_shared<Provider>(c, "le", std::make_shared<MemoryStore>(), std::make_shared<LocalChallengeStore>());
}

// Matches a substring in any one line; a text spread over two log lines is not found.
bool DomainsTestLogged(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(AcmeDomainSelection, DeleteUnnecessaryDomains) {
  struct Case {
    std::string name;
    std::vector<Domain> in, want;
    // Left empty, the log is not looked at; it does not mean that the log must be silent.
    std::string warning;  // a text the log must hold
  };
  // The outcome must not depend on which record comes first: *.example.com removes a.example.com
  // from either side, though with a different message. A record can also survive in part: {b}
  // followed by {a [b]} leaves {b} and {a}. The last case keeps all three records because the star
  // stands for exactly one label, neither none (example.com) nor two (a.b.example.com).
  const Case cases[] = {
      {"wildcard first drops the covered record",
       {DomainsTestD("*.example.com"), DomainsTestD("a.example.com")},
       {DomainsTestD("*.example.com")},
       "is duplicated in the configuration or validated by the domain"},
      {"wildcard second drops the covered record",
       {DomainsTestD("a.example.com"), DomainsTestD("*.example.com")},
       {DomainsTestD("*.example.com")},
       "because it is validated by the wildcard"},
      {"a SAN of an earlier record drops a later record",
       {DomainsTestD("a.example.com", {"b.example.com"}), DomainsTestD("b.example.com")},
       {DomainsTestD("a.example.com", {"b.example.com"})},
       "is duplicated in the configuration or validated by the domain {a.example.com [b.example.com]}"},
      {"a later main name shrinks the earlier record",
       {DomainsTestD("b.example.com"), DomainsTestD("a.example.com", {"b.example.com"})},
       {DomainsTestD("b.example.com"), DomainsTestD("a.example.com")},
       ""},
      {"equal records are processed once",
       {DomainsTestD("a.example.com", {"c.example.com"}), DomainsTestD("a.example.com", {"c.example.com"})},
       {DomainsTestD("a.example.com", {"c.example.com"})},
       "will be process by ACME provider only once"},
      {"unrelated records stay",
       {DomainsTestD("a.example.com"), DomainsTestD("a.example.org")},
       {DomainsTestD("a.example.com"), DomainsTestD("a.example.org")},
       ""},
      {"a wildcard covers one label only",
       {DomainsTestD("*.example.com"), DomainsTestD("example.com"), DomainsTestD("a.b.example.com")},
       {DomainsTestD("*.example.com"), DomainsTestD("example.com"), DomainsTestD("a.b.example.com")},
       ""},
  };
  auto p = DomainsTestProvider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a warning from an earlier case cannot satisfy a later
    // one.
    middlewares::testutil::LogCapture logs;
    auto got = p->deleteUnnecessaryDomains(Context(), c.in);
    // Stops the test on a different size, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    // Compares the main name and the SANs in order, and the records in order too, so a reordered
    // result fails.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ToStrArray(), c.want[i].ToStrArray()) << i;
    if (!c.warning.empty()) {
      EXPECT_TRUE(DomainsTestLogged(logs.Lines(), c.warning)) << ::testing::PrintToString(logs.Lines());
    }
  }
}

TEST(AcmeDomainSelection, IsDomainAlreadyChecked) {
  struct Case {
    std::string domain;
    std::vector<std::string> existing;
    bool want;
  };
  // Each star matches one label, so a.b.example.com needs *.*.example.com. An existing entry may
  // hold several names joined by commas: "x.example.org,b.example.com" covers b.example.com.
  const Case cases[] = {
      {"a.example.com", {"*.example.com"}, true},
      {"example.com", {"*.example.com"}, false},
      {"a.b.example.com", {"*.example.com"}, false},
      {"a.b.example.com", {"*.*.example.com"}, true},
      {"b.example.com", {"x.example.org,b.example.com"}, true},
      {"b.example.com", {"x.example.org", "c.example.com"}, false},
      {"a.example.com", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDomainAlreadyChecked(c.domain, c.existing), c.want)
        << c.domain << " against " << ::testing::PrintToString(c.existing);
  }
}

TEST(AcmeDomainSelection, GetValidDomains) {
  struct Case {
    std::string name;
    bool dns;
    Domain in;
    std::vector<std::string> want;
    // Decides which branch a case takes: a text means the call must fail with exactly that
    // message, an empty one means it must succeed and return want.
    std::string err;
  };
  // The double wildcard case turns DNS on so that the missing challenge cannot be the reason for
  // its failure. In the last case " Example.COM. " loses its spaces, capitals and final dot and
  // becomes example.com, and the main name stays ahead of the SAN.
  const Case cases[] = {
      {"no name", false, Domain{}, {}, "unable to generate a certificate in ACME provider when no domain is given"},
      {"wildcard without DNS challenge",
       false,
       DomainsTestD("*.example.com", {"example.com"}),
       {},
       "unable to generate a wildcard certificate in ACME provider for domain \"*.example.com,example.com\" : ACME "
       "needs a DNSChallenge"},
      {"wildcard with an empty DNS section", true, DomainsTestD("*.example.com"), {"*.example.com"}, ""},
      {"double wildcard",
       true,
       DomainsTestD("*.*.example.com"),
       {},
       "unable to generate a wildcard certificate in ACME provider for domain \"*.*.example.com\" : ACME does not "
       "allow '*.*' wildcard domain"},
      {"canonical form without the trailing dot",
       false,
       DomainsTestD(" Example.COM. ", {"B.example.com"}),
       {"example.com", "b.example.com"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The challenge section is fixed when a provider is built, so each case needs its own.
    auto got = DomainsTestProvider(c.dns)->getValidDomains(Context(), c.in);
    if (!c.err.empty()) {
      // Ends the test if the call succeeded, since there would be no error to read in the next
      // line.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AcmeDomainSelection, UncheckedDomainsSkipCoveredAndReservedNames) {
  auto p = DomainsTestProvider();
  auto manager = std::make_shared<tls::Manager>();
  // The TLS store holds a certificate for *.store.test.
  auto pair = platform::http::testing::MakeCert("store", {"DNS:*.store.test"}, nullptr);
  types::List<std::optional<tls::CertAndStores>> certs;
  // The empty store list still makes the certificate visible under "default", the store that the
  // calls below ask about.
  certs.push_back(tls::CertAndStores{tls::Certificate{pair.cert, pair.key}, {}});
  manager->UpdateConfigs(Context(), {}, {}, certs);
  p->SetTLSManager(manager);

  // The call also reserves the names it returns. a.store.test drops out because the wildcard in
  // the TLS store covers it; new.test and other.test are now reserved until they are released.
  auto first = p->getUncheckedDomains(Context(), {"a.store.test", "new.test", "other.test"}, "default");
  EXPECT_EQ(first, (std::vector<std::string>{"new.test", "other.test"}));
  // While the first obtain runs, its names are reserved.
  EXPECT_EQ(p->getUncheckedDomains(Context(), {"new.test", "third.test"}, "default"),
            std::vector<std::string>{"third.test"});
  // Both reasons for skipping a name meet here: a.store.test is covered by the held certificate
  // and other.test is still reserved by the first call.
  EXPECT_TRUE(p->getUncheckedDomains(Context(), {"a.store.test", "other.test"}, "default").empty());
  // Releases only new.test and other.test, as a finished obtain would. third.test, reserved by the
  // second call, is not part of this list.
  p->removeResolvingDomains(first);
  EXPECT_EQ(p->getUncheckedDomains(Context(), {"new.test"}, "default"), std::vector<std::string>{"new.test"});
}

TEST(AcmeDomainSelection, RoutersOfOtherResolversAreIgnored) {
  auto p = DomainsTestProvider();
  // A manager without certificates, so that neither name of the wanted router counts as already
  // held.
  p->SetTLSManager(std::make_shared<tls::Manager>());
  config::dynamic::Configuration conf;
  auto& http = conf.HTTP.emplace();
  auto& tcp = conf.TCP.emplace();
  // Two hosts in one rule must end up in one request, as a.example.com,b.example.com, and not in
  // two.
  http.Routers.Items()["mine"] = config::dynamic::Router{.Rule = "Host(`a.example.com`) || Host(`b.example.com`)",
                                                         .TLS = config::dynamic::RouterTLSConfig{.CertResolver = "le"}};
  // Uses the right resolver but its rule names no host, which must lead to the "No domain parsed"
  // message rather than to a request.
  http.Routers.Items()["empty"] =
      config::dynamic::Router{.Rule = "PathPrefix(`/`)", .TLS = config::dynamic::RouterTLSConfig{.CertResolver = "le"}};
  http.Routers.Items()["other"] = config::dynamic::Router{
      .Rule = "Host(`c.example.com`)", .TLS = config::dynamic::RouterTLSConfig{.CertResolver = "other"}};
  // Has no TLS section at all, so it names no resolver.
  http.Routers.Items()["plain"] = config::dynamic::Router{.Rule = "Host(`d.example.com`)"};
  tcp.Routers.Items()["tcpother"] = config::dynamic::TCPRouter{
      .Rule = "HostSNI(`e.example.com`)", .TLS = config::dynamic::RouterTCPTLSConfig{.CertResolver = "x"}};
  // Must exist before handleConfiguration runs, because the log is the only thing this test
  // observes.
  middlewares::testutil::LogCapture logs;
  // Without a pool the obtain runs here and fails at the missing challenge section, which
  // shows which names were asked for.
  p->handleConfiguration(Context(), conf);
  const auto lines = logs.Lines();
  // The log line holds the message in escaped form, so the text to find contains a backslash
  // before each quote.
  EXPECT_TRUE(
      DomainsTestLogged(lines, "Unable to obtain ACME certificate for domains \\\"a.example.com,b.example.com\\\""))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(DomainsTestLogged(lines, "No domain parsed in provider ACME"));
  // Searches every captured line, so even a debug message that mentions one of these hosts fails
  // the test.
  for (const char* absent : {"c.example.com", "d.example.com", "e.example.com"}) {
    EXPECT_FALSE(DomainsTestLogged(lines, absent)) << absent;
  }
}

}  // namespace
}  // namespace engine::provider::acme
