/*
 * Runs backup and restore through a local control API over a real store, and decodes hand-made
 * archives directly. The round trip fills one cluster, backs it up, restores into another and
 * compares the records as text that does not depend on their ids. The refusal tests compare the
 * records before and after, to show that nothing was removed. Decoding is covered by a table of
 * small archives, each with either an expected error or a check of the snapshot.
 */
#include "pkg/backup/backup.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "pkg/backup/records_testing.h"
#include "pkg/omctl/api_testing.h"
#include "platform/core/encoding.h"
#include "platform/http/certs_testing.h"

namespace ombrix::backup {
namespace {

using omctl::testing::Call;
using omctl::testing::LocalAPI;
namespace json = boost::json;

// Adds the files in the order given, which lets a case leave out "version" or place it freely. The
// writer is closed before the bytes are returned because a zip's directory is written at its end.
std::string BackupArchive(const std::vector<std::pair<std::string, std::string>>& files,
                          const archive::Type& type = "tar") {
  std::string out;
  auto w = archive::NewWriter(out, type);
  EXPECT_TRUE(w);
  for (const auto& [name, content] : files) EXPECT_TRUE((*w)->AddFile(name, content));
  EXPECT_TRUE((*w)->Close());
  return out;
}

// Lists the entries in archive order. The end of the archive arrives as an error, so the first
// error ends the list.
std::vector<std::pair<std::string, std::string>> BackupEntries(const std::string& data, const archive::Type& type) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = archive::NewReader(data, type);
  EXPECT_TRUE(r);
  for (;;) {
    auto e = (*r)->ReadNext();
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

// A control API whose backup and restore work over the store with record-writing managers.
struct BackupAPI {
  LocalAPI api;
  // Null until Start has run; the tests use it to add records and to see which services were
  // stopped.
  std::shared_ptr<testing::RecordManagers> managers;

  platform::core::Status Start() {
    // The callback captures `this`, so the object has to stay where it is while Start runs.
    return api.Start([this](omctl::Delegates& d) {
      // The API's store is made before the delegates are filled.
      auto store = api.sharedStore();
      // One object stands in for the service, ACME and TLS managers, so a test can read what all
      // three were asked to do from one place.
      managers = std::make_shared<testing::RecordManagers>(store);
      d.backuper = std::make_shared<Backuper>(store);
      d.restorer = std::make_shared<Restorer>(RestorerDeps{
          .svcMgr = managers,
          .store = store,
          .staticMgr = std::make_shared<testing::RecordStatic>(store),
          .dynamicMgr = std::make_shared<testing::RecordDynamic>(store),
          .acmeMgr = managers,
          .tlsMgr = managers,
      });
    });
  }

  platform::core::Result<std::string> Backup(const archive::Type& type) {
    return api.client().Backup(Context::Background(), {.ArchiveType = type});
  }

  // Every record as name-independent text: the kind, its labels and its data.
  std::multiset<std::string> Records() {
    auto all = api.store().GetConfigs(Context::Background(), {});
    EXPECT_TRUE(all);
    // A multiset, because a restore gives records new ids and thus a new order, and because two
    // equal records must still count as two.
    std::multiset<std::string> out;
    for (const auto& r : *all) {
      std::string name = r.spec().annotations().name();
      // Drops what follows the last hyphen, so "acme-account-config-1" and "acme-account-config-2"
      // both give "acme-account-config".
      std::string kind = name.substr(0, name.find_last_of('-'));
      std::string data = r.spec().data();
      if (kind == "ombrix-default-tls-certificate-config") {
        data = "default of " + Label(r, "store");  // the id changes with the restore
      } else if (name.starts_with("dynamic-config")) {
        // Compares the configuration itself and not its compressed bytes, which may differ for the
        // same content.
        data = platform::gzip::Decompress(data).value_or("undecodable");
        kind = "dynamic-config";
      } else if (name == "static-config") {
        // This name has no suffix to drop; the cut above would have left just "static".
        kind = name;
      }
      std::string labels;
      for (const auto& [k, v] : r.spec().annotations().labels()) labels += k + "=" + v + ";";
      out.insert(kind + "|" + labels + "|" + data);
    }
    return out;
  }

  static std::string Label(const cluster::api::Config& r, const std::string& key) {
    auto it = r.spec().annotations().labels().find(key);
    return it == r.spec().annotations().labels().end() ? "" : it->second;
  }
};

struct Populated {
  std::string certA = platform::http::testing::MakeCert("a.example", {"a.example"}).cert;
  std::string certB = platform::http::testing::MakeCert("b.example", {"b.example"}).cert;
};

// A cluster with a static and a dynamic configuration, two resolvers' accounts, three ACME
// certificates and two TLS stores, one of them with a default certificate.
void PopulateBackupCluster(BackupAPI& b) {
  auto ctx = Context::Background();
  auto& store = b.api.store();
  auto m = b.managers;
  // The values differ from the restore defaults on purpose: checkNewVersion is false where the
  // default is true, and gracePeriod is 60000000000 where it is 3600000000000. The
  // "serversTransport" section is left out, so a restore has to supply it.
  ASSERT_TRUE(testing::RecordStatic(b.api.sharedStore())
                  .Apply(ctx, json::parse(R"({"global":{"checkNewVersion":false},
                    "entryPoints":{"web":{"address":":8080"}},
                    "cluster":{"cleanup":{"gracePeriod":60000000000}}})")
                                  .as_object()));
  engine::config::dynamic::Configuration dyn;
  // The raw string needs the delimiter J because the rule's closing bracket is followed by a
  // quote, which would end a plain raw string early.
  ASSERT_TRUE(
      engine::config::parser::UnmarshalJSON(R"J({"http":{"routers":{"r":{"rule":"Host(`a`)","service":"s"}}}})J", dyn));
  ASSERT_TRUE(testing::RecordDynamic(b.api.sharedStore()).Apply(ctx, dyn));
  for (const char* resolver : {"le", "le-staging"}) {
    // The doubled braces are single braces once fmt has formatted the text.
    ASSERT_TRUE(m->AddAccount(
        ctx, resolver,
        json::parse(fmt::format(R"({{"Email":"ops@{}.example","KeyType":"4096"}})", resolver)).as_object()));
  }
  int n = 0;
  // "le" comes twice, so one resolver owns two certificates. The counter gives the domains d0, d1
  // and d2, which keeps the three records distinct.
  for (const char* resolver : {"le", "le", "le-staging"}) {
    ASSERT_TRUE(m->AddCertificate(
        ctx,
        {.ResolverName = resolver,
         .Data = json::parse(fmt::format(R"({{"Domain":{{"main":"d{}.example"}},"Key":"a2V5"}})", n++)).as_object()}));
  }
  ASSERT_TRUE(m->Add(
      ctx, {.Data = json::parse(R"({"cert":"Yw==","key":"aw==","store":"default"})").as_object(), .IsDefault = true}));
  // The "internal" store gets a certificate but no default, so the archive must hold exactly one
  // default entry, for the other store.
  ASSERT_TRUE(m->Add(ctx, {.Data = json::parse(R"({"cert":"Yg==","key":"bA==","store":"internal"})").as_object()}));
  // A record that is no part of a backup.
  ASSERT_TRUE(store.CreateConfig(ctx, {.Name = "static-config-disabled"}, "{}"));
}

TEST(BackupRestore, AnEmptyClustersBackupHoldsOnlyItsVersion) {
  BackupAPI b;
  ASSERT_TRUE(b.Start());
  for (const char* type : {"tar", "zip"}) {
    SCOPED_TRACE(type);
    auto data = b.Backup(type);
    ASSERT_TRUE(data) << data.error().What();
    auto entries = BackupEntries(*data, type);
    // Kinds with no records leave no entry behind, not even an empty one.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "version");
    EXPECT_EQ(entries[0].second, "3");
  }
}

TEST(BackupRestore, AForcedRestoreIntoAFreshClusterGivesBackTheSameRecords) {
  BackupAPI from;
  ASSERT_TRUE(from.Start());
  PopulateBackupCluster(from);
  for (const char* type : {"tar", "zip"}) {
    SCOPED_TRACE(type);
    auto data = from.Backup(type);
    ASSERT_TRUE(data) << data.error().What();
    std::vector<std::string> names;
    for (const auto& [name, content] : BackupEntries(*data, type)) names.push_back(name);
    // Guards the fixed indexes below; a shorter list would be read past its end.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "version");
    EXPECT_EQ(names[1], "static-config.json");
    EXPECT_EQ(names[2], "dynamic-config.json");
    EXPECT_TRUE(names[3].starts_with("acme/"));
    // Default certificates are written last, and only the "default" store has one.
    EXPECT_EQ(names.back(), "tls/default/default-cert");
    // One account entry for each of the two resolvers; their certificates end in an id and are not
    // counted.
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("/account.json"); }),
        2);

    // A new target for each archive type, so the second round does not build on what the first one
    // restored.
    BackupAPI to;
    ASSERT_TRUE(to.Start());
    auto file = to.api.localCluster().Root() / (std::string("backup.") + type);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the client reads it.
    std::ofstream(file, std::ios::binary) << *data;
    auto st = to.api.client().Restore(Context::Background(), file.string(), true);
    ASSERT_TRUE(st) << st.error().What();

    // The restore defaults fill what the stored static configuration left out, and a stored
    // value replaces its default.
    auto expected = from.Records();
    // Removes two source records: the static configuration, which gains defaults on restore and is
    // checked apart, and "static-config-disabled", whose kind is cut to "static-config" and which
    // the backup left out.
    std::erase_if(expected, [](const std::string& r) { return r.starts_with("static-config"); });
    auto got = to.Records();
    std::string static_cfg;
    for (auto it = got.begin(); it != got.end();) {
      if (it->starts_with("static-config|")) {
        // The data follows the last bar of the text, after the kind and the labels.
        static_cfg = it->substr(it->rfind('|') + 1);
        it = got.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(got, expected);
    auto doc = json::parse(static_cfg);
    // The first three values come from the archive, two of them over a default. The 200 after them
    // is a default that the archive did not mention.
    EXPECT_EQ(doc.at_pointer("/global/checkNewVersion"), false);
    EXPECT_EQ(doc.at_pointer("/entryPoints/web/address"), ":8080");
    EXPECT_EQ(doc.at_pointer("/cluster/cleanup/gracePeriod"), 60000000000);
    EXPECT_EQ(doc.at_pointer("/serversTransport/maxIdleConnsPerHost"), 200);
    // One entry: the restore asked for the provider to be stopped once.
    EXPECT_EQ(to.managers->unscheduled, std::vector<std::string>{"provider"});
  }
}

TEST(BackupRestore, ARestoreWithoutForceLeavesANonEmptyClusterAsItWas) {
  BackupAPI b;
  ASSERT_TRUE(b.Start());
  PopulateBackupCluster(b);
  auto before = b.Records();
  ::RestoreRequest req;
  req.set_archive_type("tar");
  // The archive is valid, so the records already in the cluster are the only reason left for the
  // refusal.
  req.set_archive(BackupArchive({{"version", "3"}}));
  omctl::Empty resp;
  auto st = b.api.api().Restore(Call().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "cluster is not empty");
  EXPECT_EQ(b.Records(), before);

  auto file = b.api.localCluster().Root() / "backup.tar";
  std::ofstream(file, std::ios::binary) << req.archive();
  // The same refusal seen through the client, which replaces the server's text with its own
  // message about force.
  auto client = b.api.client().Restore(Context::Background(), file.string(), false);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(), omctl::kRestoreNeedsForce);
}

TEST(BackupRestore, ABadArchiveOrAMissingManagerFailsBeforeAnythingIsRemoved) {
  BackupAPI b;
  ASSERT_TRUE(b.Start());
  PopulateBackupCluster(b);
  auto before = b.Records();
  struct Case {
    std::string name;
    std::string archive;
    archive::Type type;
    std::string message;
  };
  // The first two messages are compared as prefixes because the rest comes from the JSON parser or
  // the archive reader. The archive without a version counts as version 0 and is refused at its
  // first entry.
  const Case cases[] = {
      {"undecodable TLS entry", BackupArchive({{"version", "3"}, {"tls/default/x.json", "{"}}), "tar",
       "unable to restore archive: unable to read backup: unable to decode \"tls/default/x.json\": "},
      {"zip sent as tar", BackupArchive({{"version", "3"}}, "zip"), "tar",
       "unable to restore archive: unable to read backup: "},
      {"no version", BackupArchive({{"static-config.json", "{}"}}), "tar",
       "unable to restore archive: unable to read backup: unsupported backup version: expected 3 got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::RestoreRequest req;
    req.set_archive_type(c.type);
    req.set_archive(c.archive);
    // Force is on, so the protection against a non-empty cluster is out of play and the records
    // survive just because the archive is read first.
    req.set_force(true);
    omctl::Empty resp;
    auto st = b.api.api().Restore(Call().get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(st.error_message().starts_with(c.message)) << st.error_message();
    EXPECT_EQ(b.Records(), before);
  }

  // A restorer missing a manager, or holding one that only reads, would empty the cluster and
  // then fail: it refuses first.
  auto store = b.api.sharedStore();
  // Two ways to the same message. The first set has no static manager, and it is named before the
  // other missing ones because it comes earlier in the list of needs. The second has every
  // manager, but its static one cannot apply.
  const RestorerDeps partial[] = {
      {.svcMgr = b.managers, .store = store},
      {.svcMgr = b.managers,
       .store = store,
       .staticMgr = std::make_shared<omctl::StoredStaticConfig>(store),
       .dynamicMgr = std::make_shared<testing::RecordDynamic>(store),
       .acmeMgr = b.managers,
       .tlsMgr = b.managers},
  };
  for (const auto& deps : partial) {
    auto st = Restorer(deps).Restore(Context::Background(), "tar", BackupArchive({{"version", "3"}}), true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "unable to restore without the static configuration manager");
    EXPECT_EQ(b.Records(), before);
  }

  // Without a TLS certificate manager, only an archive that holds TLS certificates is refused,
  // and before anything is removed.
  RestorerDeps noTLS{.svcMgr = b.managers,
                     .store = store,
                     .staticMgr = std::make_shared<testing::RecordStatic>(store),
                     .dynamicMgr = std::make_shared<testing::RecordDynamic>(store),
                     .acmeMgr = b.managers};
  auto refused = Restorer(noTLS).Restore(
      Context::Background(), "tar",
      BackupArchive({{"version", "3"}, {"tls/default/x.json", R"({"cert":"c","key":"k","store":"default"})"}}), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "unable to restore without the TLS certificate manager");
  EXPECT_EQ(b.Records(), before);
  // An archive with just a version needs no TLS manager, so this restore goes through and empties
  // the cluster. It has to stay last, as the records in `before` are gone afterwards.
  EXPECT_TRUE(Restorer(noTLS).Restore(Context::Background(), "tar", BackupArchive({{"version", "3"}}), true));
}

TEST(BackupUnmarshal, ReadsVersionsTwoAndThreeEntryByEntry) {
  std::string pem = platform::http::testing::MakeCert("v2.example", {"v2.example"}).cert;
  // An old certificate with its PEM text in base64 and an empty "Store", which should come out as
  // "default".
  std::string v2cert = fmt::format(R"({{"domain":{{"main":"v2.example"}},"certificate":"{}","key":"a2V5","Store":""}})",
                                   platform::core::Base64Encode(pem));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;  // prefix; empty: decodes
    std::function<void(const Snapshot&)> check;
  };
  // The unusual inputs show where decoding is strict and where it is not. A line break after the
  // version number is refused, while an entry whose path fits no pattern is skipped unread: the
  // dotted resolver's "not json" does no harm.
  const Case cases[] = {
      {"no entries at all",
       {},
       "",
       [](const Snapshot& s) {
         // With no entry to read, the version is never compared with the supported ones, so 0 is
         // accepted.
         EXPECT_EQ(s.Version, 0);
         EXPECT_EQ(s.StaticCfg, RestoreDefaults());
         EXPECT_FALSE(s.DynamicCfg);
       }},
      {"version with a line break",
       {{"version", "3\n"}},
       "unable to get archive version: unable to parse version: ",
       {}},
      {"unknown version", {{"version", "4"}}, "unsupported backup version: expected 3 got 4", {}},
      {"version 2 certificate without store, dynamic ignored",
       {{"version", "2"}, {"acme/le/123.json", v2cert}, {"dynamic-config.json", "not gzip"}},
       "",
       [](const Snapshot& s) {
         ASSERT_EQ(s.ACMECerts.size(), 1u);
         EXPECT_EQ(s.ACMECerts[0].ResolverName, "le");
         EXPECT_EQ(s.ACMECerts[0].Data.at("Store"), "default");
         EXPECT_EQ(s.ACMECerts[0].Data.at("Key"), "a2V5");
         EXPECT_TRUE(s.ACMECerts[0].Data.at("NotAfter").as_string().ends_with("Z"));
         // The same "not gzip" content would fail under version 3; version 2 does not look at that
         // entry.
         EXPECT_FALSE(s.DynamicCfg);
       }},
      {"version 2 certificate that is not PEM",
       {{"version", "2"}, {"acme/le/1.json", R"({"certificate":"bm90IHBlbQ=="})"}},
       "unable to parse ACME certificate: ",
       {}},
      {"dotted resolver matches nothing",
       {{"version", "3"}, {"acme/my.resolver/account.json", "not json"}},
       "",
       [](const Snapshot& s) { EXPECT_TRUE(s.ACMEAccounts.empty()); }},
      {"version 3 entries",
       {{"version", "3"},
        {"acme/le/account.json", R"({"Email":"a@b"})"},
        {"acme/le/abc.json", R"({"Domain":{"main":"x"}})"},
        {"tls/default/id1.json", R"({"store":"default"})"},
        {"tls/default/default-cert", "id1"},
        {"static-config.json", R"({"global":{"checkNewVersion":false}})"}},
       "",
       [](const Snapshot& s) {
         EXPECT_EQ(s.ACMEAccounts.at("le").at("Email"), "a@b");
         ASSERT_EQ(s.ACMECerts.size(), 1u);
         EXPECT_EQ(s.ACMECerts[0].ResolverName, "le");
         EXPECT_TRUE(s.TLSCerts.contains("id1"));
         // The plain content of "default-cert" is the id that names the certificate entry beside
         // it.
         EXPECT_EQ(s.DefaultTLSCertIDs.at("default"), "id1");
         EXPECT_EQ(json::value(s.StaticCfg).at_pointer("/global/checkNewVersion"), false);
         // The archive gives only "global", so the default under "providers" is still there after
         // the merge.
         EXPECT_EQ(json::value(s.StaticCfg).at_pointer("/providers/providersThrottleDuration"), 2000000000);
       }},
      {"dynamic entry that is not gzip",
       {{"version", "3"}, {"dynamic-config.json", "{}"}},
       "unable to decompress payload: ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new snapshot per case, since decoding adds to what the snapshot already holds.
    Snapshot snap = NewSnapshot();
    auto st = Unmarshal("tar", BackupArchive(c.files), snap);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().What().starts_with(c.error)) << st.error().What();
      // Skips the check, which is empty in the failing cases; calling an empty std::function
      // throws.
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    c.check(snap);
  }
}

}  // namespace
}  // namespace ombrix::backup
