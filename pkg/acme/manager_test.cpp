/*
 * Checks the manager against an in-memory record store and a counting revoker, and the real
 * revoker against a Pebble ACME server. The fixture tests flip failure switches on the fakes
 * between calls, then look at the records left behind as well as the returned error text. The
 * Pebble test obtains real certificates through an HTTP-01 challenge answered by a local server,
 * stores them through the manager and removes them again. Several tests loop over case tables, and
 * in some of them state carries over from one case to the next.
 */
#include "pkg/acme/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/acmeclient/pebble_testing.h"
#include "platform/http/certs_testing.h"
#include "platform/http/support_testing.h"

namespace ombrix::acme {
namespace {

// Records in memory with the cluster store's naming and filtering, and switchable failures.
class ManagerTestRecords : public Store {
 public:
  // IDs come from a counter that is not reset, so a replaced certificate shows up as a changed ID.
  // With an empty Name the record is called prefix, dash, number, for example
  // "acme-certificate-config-3".
  Result<std::string> CreateConfig(const Context&, const cluster::Annotation& a, std::string data) override {
    if (failCreate) return platform::core::Failf("create refused");
    cluster::api::Config c;
    c.set_id(std::to_string(++next_));
    c.mutable_spec()->mutable_annotations()->set_name(a.Name.empty() ? a.Prefix + "-" + std::to_string(next_) : a.Name);
    for (const auto& [k, v] : a.Labels) (*c.mutable_spec()->mutable_annotations()->mutable_labels())[k] = v;
    c.mutable_spec()->set_data(std::move(data));
    records.push_back(c);
    return c.id();
  }
  Result<cluster::api::Config> GetConfigByID(const Context&, const std::string& id) override {
    for (const auto& r : records) {
      if (r.id() == id) return r;
    }
    return platform::core::Failf("config {} not found", id);
  }
  // A record passes if its name starts with one of the prefixes and it carries all the labels
  // asked for. A filter with neither prefixes nor names accepts any name, and an empty label value
  // asks just for the label to be present.
  Result<std::vector<cluster::api::Config>> GetConfigs(const Context&, const cluster::ConfigFilter& f) override {
    std::vector<cluster::api::Config> out;
    for (const auto& r : records) {
      const auto& name = r.spec().annotations().name();
      bool named = f.Prefixes.empty() && f.Names.empty();
      for (const auto& p : f.Prefixes) named = named || name.starts_with(p);
      bool labelled = true;
      for (const auto& [k, v] : f.Labels) {
        auto it = r.spec().annotations().labels().find(k);
        labelled = labelled && it != r.spec().annotations().labels().end() && (v.empty() || it->second == v);
      }
      if (named && labelled) out.push_back(r);
    }
    return out;
  }
  // Removing an unknown ID succeeds and changes nothing.
  Status RemoveConfigByID(const Context&, const std::string& id) override {
    if (failRemove) return platform::core::Failf("remove refused");
    std::erase_if(records, [&](const cluster::api::Config& r) { return r.id() == id; });
    return platform::core::Ok();
  }
  Result<std::string> UpsertConfig(const Context& ctx, const cluster::Annotation& a, std::string data) override {
    // The old record is looked up before the new one is created, as both carry the same name and
    // the search would otherwise find the new one.
    std::string old;
    for (const auto& r : records) {
      if (r.spec().annotations().name() == a.Name) old = r.id();
    }
    auto id = CreateConfig(ctx, a, std::move(data));
    // The old record goes after a successful create, so a refused create leaves it in place.
    if (id && !old.empty()) (void)RemoveConfigByID(ctx, old);
    return id;
  }

  std::vector<cluster::api::Config> records;
  bool failCreate = false, failRemove = false;

 private:
  int next_ = 0;
};

// Notes the CA server and counts the call before it decides the result, so failed revocations can
// be checked too.
class ManagerTestRevoker : public certificateRevoker {
 public:
  Status Revoke(const Certificate& c) override {
    lastCAServer = c.CAServer;
    ++calls;
    return fail ? Status(platform::core::Failf("CA down")) : platform::core::Ok();
  }
  int calls = 0;
  bool fail = false;
  std::string lastCAServer;
};

// Makes a certificate with its key for `main`. The SANs go into Domain alone and not into the PEM,
// which is enough because the manager matches on Domain. Tests rely on two calls with equal names
// giving different content, which stands for a renewal.
Certificate ManagerTestCert(std::string resolver, std::string main, std::vector<std::string> sans,
                            std::string cn = "") {
  auto pem = platform::http::testing::MakeCert(cn.empty() ? main : cn, {"DNS:" + main});
  Certificate c;
  c.ResolverName = std::move(resolver);
  c.Domain.Main = std::move(main);
  for (auto& s : sans) c.Domain.SANs.push_back(std::move(s));
  c.Content = pem.cert;
  c.Key = pem.key;
  c.Store = "default";
  c.CAServer = "https://ca.test/dir";
  return c;
}

// The test keeps its own pointers to the fakes the manager uses, so switches set later take effect
// in the manager. The manager is declared after them because members are initialized in order of
// declaration and it copies both pointers.
class AcmeManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManagerTestRecords> records_ = std::make_shared<ManagerTestRecords>();
  std::shared_ptr<ManagerTestRevoker> revoker_ = std::make_shared<ManagerTestRevoker>();
  Manager manager_{engine::log::WithoutContext(), records_, revoker_};
  Context ctx_;
};

TEST_F(AcmeManagerTest, AccountsAreOnePerResolver) {
  // The star opens the Result; what is tested is the optional inside, empty while no account is
  // stored.
  EXPECT_FALSE(*manager_.GetAccount(ctx_, {.ResolverName = "le"}));
  engine::provider::acme::Account a{
      .Email = "a@example.com", .Registration = std::nullopt, .PrivateKey = "k1", .KeyType = "4096"};
  ASSERT_TRUE(manager_.AddAccount(ctx_, "le", a));
  a.PrivateKey = "k2";
  ASSERT_TRUE(manager_.AddAccount(ctx_, "le", a));
  // Two adds leave one record, since the second upsert replaced the first, and the key read back
  // below is "k2".
  ASSERT_EQ(records_->records.size(), 1u);
  EXPECT_EQ(records_->records[0].spec().annotations().name(), "acme-account-config-le");
  EXPECT_EQ(records_->records[0].spec().annotations().labels().at("ombrix/acme-account-resolver-name"), "le");
  EXPECT_EQ((*manager_.GetAccount(ctx_, {.ResolverName = "le"}))->PrivateKey, "k2");
  // A second record of the same resolver is an error, not a guess.
  ASSERT_TRUE(records_->CreateConfig(
      ctx_, {.Prefix = "acme-account-config", .Name = "", .Labels = {{"ombrix/acme-account-resolver-name", "le"}}},
      "{}"));
  auto dup = manager_.GetAccount(ctx_, {.ResolverName = "le"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "account is not unique for resolver \"le\"");
}

// Stores one certificate for each of two resolvers, then runs updates against the first and tells
// from the record ID whether it was rewritten.
TEST_F(AcmeManagerTest, UpdateCertificatesReplacesChangedAndKeepsTheRest) {
  auto a = ManagerTestCert("le", "a.example.com", {"z.example.com", "b.example.com"});
  auto other = ManagerTestCert("le2", "o.example.com", {});
  ASSERT_TRUE(manager_.UpdateCertificates(ctx_, "le", {a}));
  ASSERT_TRUE(manager_.UpdateCertificates(ctx_, "le2", {other}));
  auto stored = *manager_.GetCertificates(ctx_, {.ResolverName = "le"});
  ASSERT_EQ(stored.size(), 1u);
  // The SANs went in as z, b and come back as b, z because the update sorts them before writing.
  EXPECT_EQ(stored[0].Domain.SANs, (engine::types::List<std::string>{"b.example.com", "z.example.com"}));
  EXPECT_EQ(stored[0].ResolverName, "le");
  auto leaf = platform::acmeclient::ParsePEMBundle(a.Content);
  EXPECT_EQ(stored[0].NotAfter, leaf->front().not_after) << "from the leaf, whatever the caller gave";
  // An empty resolver name sets no label filter, so the one record of "le" and the one of "le2"
  // are both listed.
  EXPECT_EQ(manager_.GetCertificates(ctx_, {.ResolverName = ""})->size(), 2u);

  struct Case {
    std::string name;
    std::vector<Certificate> update;
    std::string err;
    bool sameID;  // the stored record of a.example.com kept its ID
  };
  auto reordered = a;
  // The stored record holds b, z, so this order differs from it while content and key are the
  // same.
  reordered.Domain.SANs = {"z.example.com", "b.example.com"};
  // Same main domain and SAN set but a new certificate and key, which takes the replace path.
  auto renewed = ManagerTestCert("le", "a.example.com", {"b.example.com", "z.example.com"});
  auto foreign = ManagerTestCert("x", "f.example.com", {});
  // The cases share one store and run in order. The renewal comes last because it changes the
  // stored content; the reordered case would then differ from the record and be written.
  const Case cases[] = {
      {"same certificate, SANs in another order", {reordered}, "", true},
      {"another resolver's record",
       {foreign},
       "resolver name missmatch for ACME certificate for domain [\"f.example.com\"]; expected \"le\" got \"x\"",
       true},
      {"renewed certificate", {renewed}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh for each case, so the comparison is with the state the previous case left.
    const std::string before = (*manager_.GetCertificates(ctx_, {.ResolverName = "le"}))[0].ConfigID;
    auto st = manager_.UpdateCertificates(ctx_, "le", c.update);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.err);
    }
    auto now = *manager_.GetCertificates(ctx_, {.ResolverName = "le"});
    // One record in each case shows that a replacement removed the old one and that the foreign
    // certificate was not added.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].ConfigID == before, c.sameID);
  }
  EXPECT_EQ((*manager_.GetCertificates(ctx_, {.ResolverName = "le"}))[0].Content, renewed.Content);
}

TEST_F(AcmeManagerTest, FailedReplacementKeepsTheOldRecord) {
  auto a = ManagerTestCert("le", "a.example.com", {});
  ASSERT_TRUE(manager_.UpdateCertificates(ctx_, "le", {a}));
  // Switched on after the first certificate is stored, so the refusal hits the write of the
  // replacement.
  records_->failCreate = true;
  auto st = manager_.UpdateCertificates(ctx_, "le", {ManagerTestCert("le", "a.example.com", {})});
  ASSERT_FALSE(st);
  // The words "to store" come from the replace branch; the branch for new domains says "unable to
  // add certificate", so the text also shows which path ran.
  EXPECT_EQ(st.error().What(),
            "unable to add certificate to store: unable to persist ACME certificate: create refused");
  auto stored = *manager_.GetCertificates(ctx_, {.ResolverName = "le"});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Content, a.Content);
}

// Runs removal with each mix of failing revocation, force and failing delete, and checks the
// error, the number of revocations and whether the record is still there.
TEST_F(AcmeManagerTest, RemoveCertificateRevokesAtItsOwnOrTheGivenCA) {
  struct Case {
    std::string name;
    bool revokeFails, force, removeFails;
    std::string caServer;
    std::string err;  // empty: removed
    int revocations;
    std::string revokedAt = "https://ca.test/dir";
  };
  const Case cases[] = {
      {"revoked and removed", false, false, false, "", "", 1},
      {"the record's own CA given", false, false, false, "https://ca.test/dir", "", 1},
      {"another CA given replaces the record's for the revocation", false, false, false, "https://other.test/dir", "",
       1, "https://other.test/dir"},
      {"revocation fails", true, false, false, "", "unable to revoke ACME certificate: CA down", 1},
      {"revocation fails, forced", true, true, false, "", "", 1},
      {"forced removal that fails is reported", true, true, true, "",
       "unable to remove ACME certificate: remove refused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resets are needed because the fixture lives through the whole loop: a record left by a
    // failed case would be matched by the update below, and a remove switch still on would break
    // its replacement.
    records_->records.clear();
    records_->failRemove = false;
    ASSERT_TRUE(manager_.UpdateCertificates(ctx_, "le", {ManagerTestCert("le", "a.example.com", {})}));
    const std::string id = records_->records.front().id();
    revoker_->fail = c.revokeFails;
    revoker_->calls = 0;
    // Set after the certificate is stored, so it affects the removal under test and not the setup.
    records_->failRemove = c.removeFails;
    engine::middlewares::testutil::LogCapture logs;
    auto st = manager_.RemoveCertificate(ctx_, id, c.force, c.caServer);
    EXPECT_EQ(revoker_->calls, c.revocations);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().What();
      EXPECT_TRUE(records_->records.empty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.err);
      EXPECT_EQ(records_->records.size(), 1u) << "the record stays";
    }
    if (c.revocations) {
      EXPECT_EQ(revoker_->lastCAServer, c.revokedAt);
    }
  }
  // Force does not help when the record cannot be read, as there is nothing to revoke. The prefix
  // appears twice because GetCertificate adds it and RemoveCertificate adds it again.
  auto missing = manager_.RemoveCertificate(ctx_, "nope", true, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "unable to get ACME certificate: unable to get ACME certificate: config nope not found");
}

// Runs the real revoker end to end. The account key and the certificate keys are different, so the
// successful case shows that the certificate's key alone is enough to revoke.
TEST(ManagerRevokerTest, RevokesAtPebbleWithTheCertificateKey) {
  namespace ac = platform::acmeclient;
  // Guards the token map, which the solver fills while the HTTP handler reads it.
  std::mutex mu;
  std::map<std::string, std::string> tokens;
  platform::http::testing::TestServer answers(platform::http::HandlerFunc(
      [&](platform::http::ResponseWriter& w, platform::http::Request& r) -> asio::awaitable<void> {
        // The value is copied out so that the lock is released before the coroutine suspends in
        // Write.
        std::string value;
        {
          std::lock_guard l(mu);
          // The token is the last path segment: "/.well-known/acme-challenge/abc" gives "abc".
          auto it = tokens.find(r.url.path.substr(r.url.path.rfind('/') + 1));
          if (it != tokens.end()) value = it->second;
        }
        w.WriteHeader(value.empty() ? 404 : 200);
        co_await w.Write(value);
      }));
  // Pebble is pointed at the answering server's port, so its HTTP-01 checks reach the handler
  // above.
  ac::testing::PebbleServer pebble({.http_port = answers.Port(), .tls_port = 0});
  ASSERT_TRUE(pebble.Start()) << pebble.Log();
  ac::Options o;
  o.directory_url = pebble.DirectoryURL();
  // Makes the client accept Pebble's own root. The same HTTP options go to the revoker below,
  // which talks to the same server.
  o.http.tls.root_cas.AppendPEM(pebble.RootPEM());
  auto client = ac::Client::New(o, *ac::PrivateKey::Generate(ac::KeyType::kEC256), "");
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Register("a@acme.test", true));
  class Solver : public ac::ChallengeProvider {
   public:
    // Holds references to the test's mutex and map, so both must outlive the solver.
    Solver(std::mutex& m, std::map<std::string, std::string>& t) : m_(m), t_(t) {}
    Status Present(const std::string&, const std::string& token, const std::string& ka) override {
      std::lock_guard l(m_);
      // Stores the key authorization under its token, which is what the handler returns to the CA.
      t_[token] = ka;
      return platform::core::Ok();
    }
    Status CleanUp(const std::string&, const std::string&, const std::string&) override { return platform::core::Ok(); }

   private:
    std::mutex& m_;
    std::map<std::string, std::string>& t_;
  };
  (*client)->SetHTTP01Provider(std::make_shared<Solver>(mu, tokens));

  auto records = std::make_shared<ManagerTestRecords>();
  Manager manager(engine::log::WithoutContext(), records, newACMECertificateRevoker(o.http));
  struct Case {
    std::string name;
    ac::KeyType key;
    bool caFirst;
    std::string err;
  };
  // The second and third cases are refused by the revoker's own checks on key type and on the
  // first certificate of the chain, before it sends a revocation.
  const Case cases[] = {
      {"RSA certificate", ac::KeyType::kRSA2048, false, ""},
      {"ECDSA certificate", ac::KeyType::kEC256, false,
       "unable to revoke ACME certificate: unable to parse ACME certificate private key: not an RSA key"},
      {"chain that starts with a CA certificate", ac::KeyType::kRSA2048, true,
       "unable to revoke ACME certificate: trying to revoke a CA certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ac::PrivateKey::Generate(c.key);
    auto res =
        (*client)->Obtain({.domains = {"rev.acme.test"}, .bundle = true, .private_key = *key, .must_staple = false});
    ASSERT_TRUE(res) << res.error().What();
    Certificate cert;
    cert.ResolverName = "le";
    cert.Domain.Main = c.name;  // one record per case
    cert.Content = res->Certificate;
    // Putting the issuer first makes the first parsed certificate a CA certificate.
    if (c.caFirst) cert.Content = res->IssuerCertificate + res->Certificate;
    cert.Key = res->PrivateKey;
    cert.CAServer = pebble.DirectoryURL();
    ASSERT_TRUE(manager.UpdateCertificates(Context(), "le", {cert}));
    // The store appends new records, so the last one is the certificate just added, whatever is
    // left from earlier cases.
    const std::string id = records->records.back().id();
    auto st = manager.RemoveCertificate(Context(), id, false, "");
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().What();
      // Revoked for real: the CA refuses a second revocation.
      auto again = (*client)->Revoke(res->Certificate);
      ASSERT_FALSE(again);
      EXPECT_NE(again.error().What().find("alreadyRevoked"), std::string::npos) << again.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.err);
      // The refused removal left the record in place. With force the revocation fails again for
      // the same reason, but the record is deleted.
      EXPECT_TRUE(manager.RemoveCertificate(Context(), id, true, "")) << "forced removal goes on";
    }
  }
}

}  // namespace
}  // namespace ombrix::acme
