#include "pkg/support/support.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "pkg/archive/archive.h"
#include "pkg/omctl/api_testing.h"
#include "platform/gzip/gzip.h"

namespace ombrix::support {
namespace {

using omctl::testing::LocalAPI;
using platform::core::Failf;

std::vector<std::pair<std::string, std::string>> SupportEntries(const std::string& dump) {
  auto tar = platform::gzip::Decompress(dump);
  EXPECT_TRUE(tar) << tar.error().What();
  std::vector<std::pair<std::string, std::string>> out;
  auto r = archive::NewReader(*tar, "tar");
  EXPECT_TRUE(r);
  for (;;) {
    auto e = (*r)->ReadNext();
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

class SupportFixedPlatform final : public Collector {
 public:
  std::pair<support::Info, std::vector<platform::core::Error>> Info() override {
    support::Info i{.Version = "test 1", .Resources = {{"cpus", "2"}}};
    i.Instances.push_back({.Name = "../../etc", .Spec = "spec: 1\n", .Logs = "log line\n"});
    return {i, {platform::core::Error("pod list refused")}};
  }
};

class SupportFailingControl final : public cluster::ControlDelegate {
 public:
  Result<std::shared_ptr<cluster::api::Control::StubInterface>> Control(const Context&) override {
    return Failf("no control socket");
  }
};

class SupportFailingServices final : public ServiceManager {
 public:
  Result<std::vector<api::Service>> GetServices(const Context&) override { return Failf("services down"); }
  Result<std::vector<api::Task>> GetTasks(const Context&) override { return Failf("tasks down"); }
};

class SupportACME final : public omctl::ACMEManager {
 public:
  Result<std::vector<omctl::ACMECertificate>> GetCertificates(const Context&) override {
    return std::vector<omctl::ACMECertificate>{{.ConfigID = "c1",
                                                .ResolverName = "le",
                                                .Main = "a.example",
                                                .SANs = {"b.example"},
                                                .NotAfter = std::chrono::sys_seconds(std::chrono::seconds(1700000000)),
                                                .CAServer = "https://acme.test/dir"}};
  }
  Status RemoveCertificate(const Context&, const std::string&, bool, const std::string&) override { return {}; }
};

// A service whose payload holds a configuration with a secret.
void CreateSupportService(LocalAPI& api, const std::string& name, const std::string& payload) {
  auto control = api.control()->Control(Context::Background());
  ASSERT_TRUE(control);
  api::CreateServiceRequest req;
  auto* spec = req.mutable_spec();
  spec->mutable_annotations()->set_name(name);
  spec->mutable_task()->mutable_generic()->set_kind("record");
  spec->mutable_task()->mutable_generic()->mutable_payload()->set_value(payload);
  spec->mutable_replicated()->set_replicas(3);
  api::CreateServiceResponse resp;
  auto st = (*control)->CreateService(omctl::testing::Call().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
}

TEST(SupportDump, WritesItsEntriesInOrderWithoutSecrets) {
  LocalAPI api;
  ASSERT_TRUE(api.Start());
  CreateSupportService(api, "static-ingress",
                       R"({"authSources":{"corp":{"ldap":{"bindPassword":"hunter2"}}},"entryPoints":{}})");
  Manager m({.clusStore = api.sharedStore(),
             .svcMgr = std::make_shared<ControlServices>(api.control()),
             .clusSvc = api.service(),
             .acmeMgr = std::make_shared<SupportACME>(),
             .version = {.SemVer = "v1.2.3", .Name = "grisaille", .BuildDate = "2026-12-16_09:00:00AM"},
             .detect =
                 [] {
                   return std::pair<PlatformKind, std::unique_ptr<Collector>>("OnPremise",
                                                                              std::make_unique<SupportFixedPlatform>());
                 },
             .envNames =
                 [] {
                   return std::vector<std::string>{"HOME", "EMPTY"};
                 }});
  std::string dump;
  ASSERT_TRUE(m.Dump(Context::Background(), dump));
  auto entries = SupportEntries(dump);
  std::vector<std::string> names;
  std::string all;
  for (const auto& [n, c] : entries) {
    names.push_back(n);
    all += c;
  }
  ASSERT_GE(names.size(), 9u);
  EXPECT_EQ(names[0], "env.yaml");
  EXPECT_EQ(entries[0].second, "- HOME\n- EMPTY\n");
  EXPECT_EQ(names[1], "version.yaml");
  EXPECT_EQ(entries[1].second, "version: v1.2.3\nname: grisaille\ndate: 2026-12-16_09:00:00AM\n");
  EXPECT_EQ(names[2], "node-count.yaml");
  EXPECT_EQ(entries[2].second, "controllers: 1\n");
  EXPECT_EQ(names[3], "configs/static-ingress.json");
  EXPECT_TRUE(names[4].ends_with("/info.yaml")) << names[4];
  EXPECT_TRUE(names[5].ends_with("/tasks.yaml")) << names[5];
  EXPECT_EQ(names[6], "platform.yaml");
  EXPECT_EQ(entries[6].second, "kind: OnPremise\nversion: test 1\nresources:\n  cpus: 2\n");
  // An instance name cannot leave the archive's top directory.
  EXPECT_EQ(names[7], ".._.._etc/spec.yaml");
  EXPECT_EQ(names[8], ".._.._etc/logs.yaml");
  EXPECT_EQ(names[9], "certs.yaml");
  EXPECT_NE(entries[9].second.find("caserver: https://acme.test/dir"), std::string::npos);
  EXPECT_NE(entries[9].second.find("expirationdate: 2023-11-14 22:13:20 +0000 UTC"), std::string::npos)
      << entries[9].second;
  EXPECT_EQ(names.back(), "errors.yaml");
  EXPECT_EQ(entries.back().second, "- pod list refused\n");
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  for (const auto& n : names) {
    EXPECT_FALSE(n.starts_with("/")) << n;
    EXPECT_EQ(n.find("../"), std::string::npos) << n;
  }
}

// The dynamic configuration travels gzip-compressed: the dump holds its masked JSON. A payload
// that is neither JSON nor compressed JSON is left out, with the reason.
TEST(SupportDump, CompressedPayloadsAreWrittenAsMaskedJSON) {
  LocalAPI api;
  ASSERT_TRUE(api.Start());
  auto compressed =
      platform::gzip::Compress(R"({"http":{"middlewares":{"m":{"plugin":{"oidc":{"clientSecret":"hunter2"}}}}}})");
  ASSERT_TRUE(compressed);
  CreateSupportService(api, "dynamic-ingress", *compressed);
  CreateSupportService(api, "opaque", "\x01not json");
  Manager m({.clusStore = api.sharedStore(),
             .svcMgr = std::make_shared<ControlServices>(api.control()),
             .clusSvc = api.service(),
             .detect =
                 [] {
                   return std::pair<PlatformKind, std::unique_ptr<Collector>>("OnPremise",
                                                                              std::make_unique<SupportFixedPlatform>());
                 },
             .envNames = [] { return std::vector<std::string>{}; }});
  std::string dump;
  ASSERT_TRUE(m.Dump(Context::Background(), dump));
  std::map<std::string, std::string> entries;
  for (auto& [name, content] : SupportEntries(dump)) entries[name] = content;
  ASSERT_TRUE(entries.contains("configs/dynamic-ingress.json"));
  const std::string& dynamic = entries["configs/dynamic-ingress.json"];
  EXPECT_NE(dynamic.find("\"clientSecret\""), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("hunter2"), std::string::npos) << dynamic;
  EXPECT_FALSE(entries.contains("configs/opaque.json"));
  EXPECT_NE(entries["errors.yaml"].find(R"(payload of service \"opaque\" is not JSON)"), std::string::npos)
      << entries["errors.yaml"];
  EXPECT_EQ(entries["errors.yaml"].find("dynamic-ingress"), std::string::npos) << entries["errors.yaml"];
}

TEST(SupportDump, ACollectionWhereEveryCallFailsStillGivesAnArchive) {
  auto failing = std::make_shared<SupportFailingControl>();
  Manager m({.clusStore = std::make_shared<cluster::Store>(failing),
             .svcMgr = std::make_shared<SupportFailingServices>(),
             .clusSvc = std::make_shared<cluster::Service>(failing),
             .envNames = [] { return std::vector<std::string>{}; }});
  std::string dump;
  ASSERT_TRUE(m.Dump(Context::Background(), dump));
  auto entries = SupportEntries(dump);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"env.yaml", "version.yaml", "node-count.yaml", "platform.yaml", "errors.yaml"}));
  EXPECT_EQ(entries[2].second, "null\n");
  EXPECT_NE(entries[3].second.find("kind: "), std::string::npos);
  const std::string& errors = entries.back().second;
  for (const char* e : {"unable to get nodes: unable to get control client: no control socket",
                        "unable to get tasks: tasks down", "services down", "the ACME store is not available"}) {
    EXPECT_NE(errors.find(e), std::string::npos) << e << " in " << errors;
  }
}

TEST(SupportMaintenance, ServicesCountRunningTasksAndConfigsReadTheirAge) {
  LocalAPI api;
  ASSERT_TRUE(api.Start());
  CreateSupportService(api, "replicated", "{}");
  auto ctx = Context::Background();
  ASSERT_TRUE(api.store().CreateConfig(ctx, {.Name = "static-config"}, "{}"));
  auto later = std::chrono::system_clock::now() + std::chrono::seconds(90);
  Manager m({.clusStore = api.sharedStore(),
             .svcMgr = std::make_shared<ControlServices>(api.control()),
             .clusSvc = api.service(),
             .now = [later] { return later; }});
  auto services = m.GetServices(ctx);
  ASSERT_TRUE(services) << services.error().What();
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].Name, "replicated");
  EXPECT_TRUE((*services)[0].Instances.ends_with("/3")) << (*services)[0].Instances;
  auto configs = m.GetConfigs(ctx);
  ASSERT_TRUE(configs) << configs.error().What();
  ASSERT_EQ(configs->size(), 1u);
  EXPECT_EQ((*configs)[0].Name, "static-config");
  EXPECT_EQ((*configs)[0].Created, "1 minute ago");
  EXPECT_FALSE(m.RemoveConfig(ctx, "no-such-id"));
  EXPECT_TRUE(m.RemoveConfig(ctx, (*configs)[0].ID));
}

TEST(SupportRelativeTime, NamesTheLargestWholeUnit) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const hours day(24);
  const std::pair<system_clock::duration, std::string> cases[] = {
      {milliseconds(300), "now"},    {seconds(1), "1 second ago"},    {seconds(45), "45 seconds ago"},
      {seconds(90), "1 minute ago"}, {minutes(59), "59 minutes ago"}, {hours(5), "5 hours ago"},
      {day * 3, "3 days ago"},       {day * 10, "1 week ago"},        {day * 45, "1 month ago"},
      {day * 100, "3 months ago"},   {day * 600, "2 years ago"},      {day * 20000, "a long while ago"},
      {-day * 3, "3 days from now"},
  };
  for (const auto& [age, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(RelativeTime(now - age, now), want);
  }
}

TEST(SupportEntryNames, StayInsideTheArchive) {
  const std::pair<std::string, std::string> cases[] = {
      {"node-1.example", "node-1.example"},
      {"..", "__"},
      {".", "_"},
      {"../x", ".._x"},
      {"/etc", "_etc"},
      {"N/A", "N_A"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeEntryName(in), want) << in;
}

TEST(SupportPlatform, DetectsKubernetesByItsServiceVariables) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_EQ(Detect(env({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}})).first,
            "Kubernetes");
  auto [kind, collector] = Detect(env({}));
  EXPECT_EQ(kind, "OnPremise");
  auto [info, errors] = collector->Info();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(info.Resources.contains("architecture"));
  EXPECT_NE(info.Resources.at("cpus"), "0");
}

}  // namespace
}  // namespace ombrix::support
