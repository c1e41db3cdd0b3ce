/*
 * Drives the store through its public interface alone: builder functions make commands, Apply
 * takes them, and the getters, filters, version count and watcher events are then compared with
 * what was sent. Tests that need a Store make their own, so nothing carries over between them.
 * Refusals are compared by exact message text and in places by code, so rewording an error in the
 * store breaks these tests.
 */
#include "platform/orchestration/store/store.h"

#include <gtest/gtest.h>

namespace platform::orchestration::store {
namespace {

// The ID and creation time are filled in here because both belong to the proposed record; the
// fixed time keeps results independent of the clock.
api::Config MakeConfig(std::string id, std::string name, std::string data,
                       std::map<std::string, std::string> labels = {}) {
  api::Config c;
  c.set_id(std::move(id));
  c.mutable_spec()->mutable_annotations()->set_name(std::move(name));
  c.mutable_spec()->set_data(std::move(data));
  for (auto& [k, v] : labels) (*c.mutable_spec()->mutable_annotations()->mutable_labels())[k] = v;
  c.mutable_meta()->mutable_created_at()->set_seconds(1700000000);
  return c;
}

// Starts at one replica so that the update test has a count to change.
api::Service MakeService(std::string id, std::string name) {
  api::Service s;
  s.set_id(std::move(id));
  s.mutable_spec()->mutable_annotations()->set_name(std::move(name));
  s.mutable_spec()->mutable_replicated()->set_replicas(1);
  return s;
}

TEST(StoreNames, Alphabet) {
  // The 64 and 65 character names pin both sides of the length limit. Dots, dashes and underscores
  // pass inside a name but fail at either end.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"static-config", true},
      {"a", true},
      {"ombrix-tls-certificate-config-1700000000000000000", true},
      {"a.b_c-d", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"-leading", false},
      {"trailing.", false},
      {"_x", false},
      {"has space", false},
      {"slash/name", false},
      {"colon:name", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateName(c.name).has_value(), c.ok) << c.name;
  }
}

TEST(StoreConfigs, DataSizeLimits) {
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {kMaxConfigSize - 1, true}, {kMaxConfigSize, false}};
  int i = 0;
  for (const auto& c : cases) {
    // Each size gets an empty store, so a refusal can come only from the data and not from a
    // record left by an earlier case.
    Store s;
    auto st =
        s.Apply(CreateCommand(MakeConfig("id" + std::to_string(i), "n" + std::to_string(i), std::string(c.size, 'x'))));
    ++i;
    EXPECT_EQ(st.has_value(), c.ok) << c.size;
    if (!c.ok) {
      // The limit is spelled out in this text, so changing kMaxConfigSize means changing the
      // message here too.
      EXPECT_EQ(st.error().What(), "config data must be larger than 0 and less than 512000 bytes");
      EXPECT_EQ(st.error().Code(), code::kInvalidArgument);
    }
  }
}

// The two records differ in ID and data and share only the name, so the clash is on the name
// index.
TEST(StoreConfigs, DuplicateNameRefusedAndStoreUnchanged) {
  Store s;
  ASSERT_TRUE(s.Apply(CreateCommand(MakeConfig("a", "static-config", "one"))));
  auto version = s.Version();
  auto st = s.Apply(CreateCommand(MakeConfig("b", "static-config", "two")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "config static-config already exists");
  EXPECT_EQ(st.error().Code(), code::kAlreadyExists);
  // A refused command does not count towards the version.
  EXPECT_EQ(s.Version(), version);
  EXPECT_FALSE(s.GetConfig("b"));
  // The name is free again once the record is removed.
  ASSERT_TRUE(s.Apply(RemoveConfigCommand("a")));
  // Succeeds only if removal cleared the name index as well as the record.
  EXPECT_TRUE(s.Apply(CreateCommand(MakeConfig("b", "static-config", "two"))));
}

TEST(StoreConfigs, FilterByNamePrefixAndLabels) {
  Store s;
  ASSERT_TRUE(s.Apply(CreateCommand(MakeConfig("1", "static-config", "x"))));
  ASSERT_TRUE(s.Apply(CreateCommand(MakeConfig("2", "chunk-100", "x"))));
  ASSERT_TRUE(s.Apply(CreateCommand(MakeConfig("3", "chunk-200", "x"))));
  ASSERT_TRUE(s.Apply(CreateCommand(
      MakeConfig("4", "ombrix-tls-certificate-config-1", "x", {{"store", "default"}, {"domains", "a.com"}}))));
  ASSERT_TRUE(s.Apply(CreateCommand(MakeConfig("5", "ombrix-tls-certificate-config-2", "x", {{"store", "other"}}))));
  ASSERT_TRUE(s.Apply(
      CreateCommand(MakeConfig("6", "acme-account-config-le", "x", {{"ombrix/acme-account-resolver-name", "le"}}))));

  // Criteria left out of an initializer stay empty and so do not restrict the result. In "name or
  // prefix", record 1 matches by name and 3 by prefix, while chunk-100 matches neither. In "every
  // label", record 4 has the right store but its domains value is a.com, not b.com, so nothing is
  // left.
  struct Case {
    std::string what;
    ConfigFilter filter;
    std::vector<std::string> ids;
  } cases[] = {
      {"all", {}, {"1", "2", "3", "4", "5", "6"}},
      {"exact name", {.names = {"static-config"}}, {"1"}},
      {"unknown name", {.names = {"nope"}}, {}},
      {"prefix", {.name_prefixes = {"chunk-"}}, {"2", "3"}},
      {"name or prefix", {.names = {"static-config"}, .name_prefixes = {"chunk-2"}}, {"1", "3"}},
      {"label key only", {.labels = {{"store", ""}}}, {"4", "5"}},
      {"label value", {.labels = {{"store", "default"}}}, {"4"}},
      {"every label", {.labels = {{"store", "default"}, {"domains", "b.com"}}}, {}},
      {"label with slash", {.labels = {{"ombrix/acme-account-resolver-name", "le"}}}, {"6"}},
      {"prefix and label", {.name_prefixes = {"ombrix-tls-"}, .labels = {{"store", "other"}}}, {"5"}},
      {"id prefix", {.id_prefixes = {"3"}}, {"3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& cfg : s.FindConfigs(c.filter)) {
      got.push_back(cfg.id());
      EXPECT_EQ(cfg.spec().data(), "x") << "listing carries the data";
    }
    // Sorted so that the comparison does not depend on the order in which the store lists records.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids) << c.what;
  }
}

TEST(StoreCommands, AllOrNothing) {
  Store s;
  api::StoreCommand cmd = CreateCommand(MakeConfig("a", "first", "x"));
  // Merging protobuf messages appends repeated fields, giving one command with two actions. The
  // first is valid alone; the second clashes with a name that exists only because of the first, so
  // checks must see earlier actions of the same command.
  cmd.MergeFrom(CreateCommand(MakeConfig("b", "first", "x")));  // same name: refused
  auto st = s.Apply(cmd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "config first already exists");
  EXPECT_FALSE(s.GetConfig("a"));
  // The name index has to be rolled back along with the record itself.
  EXPECT_TRUE(s.FindConfigs({.names = {"first"}}).empty());
  EXPECT_EQ(s.Version(), 0u);
}

TEST(StoreServices, UpdateAtVersion) {
  Store s;
  ASSERT_TRUE(s.Apply(CreateCommand(MakeService("s1", "provider"))));
  // A copy, so later edits to it reach the store only through Apply.
  auto svc = *s.GetService("s1");
  auto v1 = svc.meta().version().index();

  // Same content: nothing is written, the version stays.
  ASSERT_TRUE(s.Apply(UpdateCommand(svc, v1)));
  EXPECT_EQ(s.GetService("s1")->meta().version().index(), v1);

  svc.mutable_spec()->mutable_replicated()->set_replicas(2);
  ASSERT_TRUE(s.Apply(UpdateCommand(svc, v1)));
  auto v2 = s.GetService("s1")->meta().version().index();
  // Only growth is checked, not a step of one, because versions come from a count shared by the
  // whole store.
  EXPECT_GT(v2, v1);

  // A writer that read v1 is refused now.
  svc.mutable_spec()->mutable_replicated()->set_replicas(3);
  auto st = s.Apply(UpdateCommand(svc, v1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "update out of sequence");
  // Still the 2 from the accepted update; the refused 3 left no trace.
  EXPECT_EQ(s.GetService("s1")->spec().replicated().replicas(), 2u);

  ASSERT_TRUE(s.Apply(CreateCommand(MakeService("s2", "cleanup"))));
  auto renamed = *s.GetService("s2");
  renamed.mutable_spec()->mutable_annotations()->set_name("provider");
  // Expected version 0 skips the sequence check, so the error that surfaces is the name clash with
  // s1.
  EXPECT_EQ(s.Apply(UpdateCommand(renamed, 0)).error().What(), "service provider already exists");

  EXPECT_EQ(s.FindServices({"cleanup"}).size(), 1u);
  EXPECT_EQ(s.FindServices().size(), 2u);
}

TEST(StoreNodes, UpdatedAtKeptOnRepeatedReports) {
  Store s;
  api::Node n;
  n.set_id("n1");
  n.mutable_meta()->mutable_created_at()->set_seconds(10);
  n.mutable_status()->set_state(api::NodeStatus::READY);
  ASSERT_TRUE(s.Apply(CreateCommand(n)));
  // The record was created without an update time, so the store filled it from the creation time.
  EXPECT_EQ(s.GetNode("n1")->meta().updated_at().seconds(), 10);

  // A heartbeat-like write with a later time but the same content changes nothing.
  n.mutable_meta()->mutable_updated_at()->set_seconds(20);
  ASSERT_TRUE(s.Apply(UpdateCommand(n, 0)));
  EXPECT_EQ(s.GetNode("n1")->meta().updated_at().seconds(), 10);

  n.mutable_status()->set_state(api::NodeStatus::DOWN);
  n.mutable_meta()->mutable_created_at()->set_seconds(99);  // ignored: creation is fixed
  ASSERT_TRUE(s.Apply(UpdateCommand(n, 0)));
  // The 20 set for the ignored write is still in n; it is stored now because the state changed
  // with it.
  EXPECT_EQ(s.GetNode("n1")->meta().updated_at().seconds(), 20);
  EXPECT_EQ(s.GetNode("n1")->meta().created_at().seconds(), 10);

  EXPECT_EQ(s.Apply(RemoveNodeCommand("nope")).error().Code(), code::kNotFound);
}

TEST(StoreSnapshots, RestoreKeepsRecordsAndIndexes) {
  Store a;
  ASSERT_TRUE(a.Apply(CreateCommand(MakeConfig("1", "chunk-1", "payload", {{"k", "v"}}))));
  ASSERT_TRUE(a.Apply(CreateCommand(MakeService("s", "collector"))));
  api::Task t;
  t.set_id("t");
  t.set_service_id("s");
  t.set_node_id("n");
  ASSERT_TRUE(a.Apply(CreateCommand(t)));
  api::Cluster c;
  c.set_id("c");
  c.mutable_spec()->mutable_annotations()->set_name("default");
  ASSERT_TRUE(a.Apply(CreateCommand(c)));

  Store b;
  // Gives the target a record of its own, to show that Restore replaces the contents and does not
  // merge into them.
  ASSERT_TRUE(b.Apply(CreateCommand(MakeConfig("old", "gone", "x"))));
  ASSERT_TRUE(b.Restore(a.Snapshot()));
  // Four commands were applied to a and one to b; b takes over a's count.
  EXPECT_EQ(b.Version(), a.Version());
  EXPECT_FALSE(b.GetConfig("old"));
  // These lookups go by prefix, label, service and node instead of by ID, so they fail if Restore
  // brings back records without their indexes.
  EXPECT_EQ(b.FindConfigs({.name_prefixes = {"chunk-"}}).size(), 1u);
  EXPECT_EQ(b.FindConfigs({.labels = {{"k", ""}}}).size(), 1u);
  EXPECT_EQ(b.TasksByService("s").size(), 1u);
  EXPECT_EQ(b.TasksByNode("n").size(), 1u);
  EXPECT_EQ(b.ListClusters().size(), 1u);
  // A new ID with a restored name, so the refusal shows that uniqueness is still enforced after a
  // restore.
  EXPECT_EQ(b.Apply(CreateCommand(MakeConfig("2", "chunk-1", "x"))).error().What(), "config chunk-1 already exists");
  EXPECT_FALSE(b.Restore("\xff\xff garbage"));
}

TEST(StoreEvents, WatchersSeeAppliedActions) {
  Store s;
  std::vector<std::string> seen;
  {
    // The watcher lives as long as sub, so the inner block sets where it ends. It writes to seen
    // by reference, which is why seen is declared outside. Events arrive on the applying thread,
    // so no waiting is needed.
    auto sub = s.Watch(
        [&](const Event& e) { seen.push_back(fmt::format("{}:{}", static_cast<int>(e.kind()), e.config().id())); });
    ASSERT_TRUE(s.Apply(CreateCommand(MakeConfig("a", "n", "x"))));
    ASSERT_FALSE(s.Apply(CreateCommand(MakeConfig("b", "n", "x"))));
    ASSERT_TRUE(s.Apply(RemoveConfigCommand("a")));
  }
  ASSERT_TRUE(s.Apply(CreateCommand(MakeConfig("c", "m", "x"))));
  // Creation has kind 1 and removal kind 3. The refused b and the c written after the subscription
  // ended are both absent.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:a", "3:a"}));
}

}  // namespace
}  // namespace platform::orchestration::store
