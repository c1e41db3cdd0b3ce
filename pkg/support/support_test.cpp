/*
 * Checks the support dump, the maintenance listings and the platform collectors. The dump tests
 * run a Manager against a local control API or against delegates that fail, then unpack the result
 * with SupportEntries and look at names, order and content. The collector tests point the real
 * Kubernetes and Swarm collectors at a fake API server and a fake container engine, and compare
 * what was gathered with the errors returned beside it. Those fakes and the detection test work
 * through environment variables, which belong to the whole process, so tests that change them
 * unset them afterwards.
 */
#include "pkg/support/support.h"

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "pkg/archive/archive.h"
#include "pkg/cluster/control.h"
#include "pkg/omctl/api_testing.h"
#include "platform/docker/fake_engine_testing.h"
#include "platform/gzip/gzip.h"

namespace ombrix::support {
namespace {

using omctl::testing::LocalAPI;
using platform::core::Failf;

// Undoes Dump's two layers, gzip outside and tar inside, and keeps the archive's order, which the
// tests compare. Reading stops at the first entry that cannot be read, the end of the archive
// included.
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

// Returns data and an error together, so a test can see that both reach the dump. The instance
// name climbs out of its directory on purpose, to exercise the sanitising of entry names.
class SupportFixedPlatform final : public Collector {
 public:
  std::pair<support::Info, std::vector<platform::core::Error>> Info() override {
    support::Info i{.Version = "test 1", .Resources = {{"cpus", "2"}}};
    i.Instances.push_back({.Name = "../../etc", .Spec = "spec: 1\n", .Logs = "log line\n"});
    return {i, {platform::core::Error("pod list refused")}};
  }
};

// Both the store and the cluster service are built over a control delegate, so this one makes the
// calls of either fail.
class SupportFailingControl final : public cluster::ControlDelegate {
 public:
  Result<std::shared_ptr<cluster::api::Control::StubInterface>> Control(const Context&) override {
    return Failf("no control socket");
  }
};

// The two messages differ so that a test can tell which call an error came from.
class SupportFailingServices final : public ServiceManager {
 public:
  Result<std::vector<api::Service>> GetServices(const Context&) override { return Failf("services down"); }
  Result<std::vector<api::Task>> GetTasks(const Context&) override { return Failf("tasks down"); }
};

class SupportACME final : public omctl::ACMEManager {
 public:
  Result<std::vector<omctl::ACMECertificate>> GetCertificates(const Context&) override {
    // The offset is not given, and the expiry of 1700000000 seconds after the epoch is 2023-11-14
    // 22:13:20 UTC, the text looked for in certs.yaml.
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
  // gtest's ASSERT macros need a void function and leave only this helper, not the test that
  // called it.
  auto control = api.control()->Control(Context::Background());
  ASSERT_TRUE(control);
  api::CreateServiceRequest req;
  auto* spec = req.mutable_spec();
  spec->mutable_annotations()->set_name(name);
  // Dump reads payloads from generic task specs alone; another kind of runtime would just be
  // recorded as an error.
  spec->mutable_task()->mutable_generic()->set_kind("record");
  spec->mutable_task()->mutable_generic()->mutable_payload()->set_value(payload);
  // The wanted number that the maintenance test expects after the slash.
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
  // Platform, variable names and version are fixed here, so the entries made from them can be
  // compared as whole texts.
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
  // Gathers the content of the entries, errors.yaml included, so that one search for the secret
  // covers the dump.
  std::string all;
  for (const auto& [n, c] : entries) {
    names.push_back(n);
    all += c;
  }
  ASSERT_GE(names.size(), 9u);
  EXPECT_EQ(names[0], "env.yaml");
  // The names keep the order they were given in; they are not sorted.
  EXPECT_EQ(entries[0].second, "- HOME\n- EMPTY\n");
  EXPECT_EQ(names[1], "version.yaml");
  EXPECT_EQ(entries[1].second, "version: v1.2.3\nname: grisaille\ndate: 2026-12-16_09:00:00AM\n");
  EXPECT_EQ(names[2], "node-count.yaml");
  // The local cluster has one manager and no worker, and a zero count is left out of the map.
  EXPECT_EQ(entries[2].second, "controllers: 1\n");
  EXPECT_EQ(names[3], "configs/static-ingress.json");
  // The directory is the hostname of the node, which the test does not know, so just the ending is
  // compared. A single node takes up these two places, which puts platform.yaml at index 6.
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
  // The collector's error is the only line, which shows that the other steps recorded none.
  EXPECT_EQ(entries.back().second, "- pod list refused\n");
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  for (const auto& n : names) {
    // Unpacking must stay below the target directory, so a name may neither be absolute nor climb
    // upwards.
    EXPECT_FALSE(n.starts_with("/")) << n;
    EXPECT_EQ(n.find("../"), std::string::npos) << n;
  }
}

// A compressed configuration is written as its masked JSON; a marker payload without
// configuration (the dynamic services' update time, the collector's placeholder) as it is; a
// payload that looks like JSON but cannot be read, or compressed bytes that are not JSON, is
// left out with the reason, since its secrets could not be masked.
TEST(SupportDump, CompressedPayloadsAreWrittenAsMaskedJSON) {
  LocalAPI api;
  ASSERT_TRUE(api.Start());
  auto compressed =
      platform::gzip::Compress(R"({"http":{"middlewares":{"m":{"plugin":{"oidc":{"clientSecret":"hunter2"}}}}}})");
  ASSERT_TRUE(compressed);
  // Becomes readable only after decompression, so it takes Dump's second masking attempt.
  CreateSupportService(api, "dynamic-ingress", *compressed);
  CreateSupportService(api, "collector", "fake payload");
  // The closing brace is missing, so parsing fails; the leading space shows that the search for
  // "{" skips whitespace.
  CreateSupportService(api, "broken", R"( {"clientSecret":"hunter2")");
  // Valid gzip around text that is not JSON: decompression succeeds, masking fails, and the gzip
  // signature keeps the payload out.
  auto compressedText = platform::gzip::Compress("clientSecret=hunter2");
  ASSERT_TRUE(compressedText);
  CreateSupportService(api, "compressed-text", *compressedText);
  // No ACME manager is given, so errors.yaml also holds that error; the checks below search it
  // instead of comparing it whole.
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
  // The key has to survive while its value is gone, which proves masking rather than removal of
  // the whole setting.
  EXPECT_NE(dynamic.find("\"clientSecret\""), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("hunter2"), std::string::npos) << dynamic;
  EXPECT_EQ(entries["configs/collector.json"], "fake payload");
  for (const char* name : {"broken", "compressed-text"}) {
    EXPECT_FALSE(entries.contains(fmt::format("configs/{}.json", name))) << name;
    // The message contains a colon followed by a space, so YAML writes it in double quotes and the
    // quotes around the name appear escaped. That is why the raw string has backslashes.
    EXPECT_NE(entries["errors.yaml"].find(fmt::format(R"(payload of service \"{}\" is not JSON)", name)),
              std::string::npos)
        << entries["errors.yaml"];
  }
  // The first masking attempt fails for compressed bytes, but this must not be reported once the
  // second succeeds.
  EXPECT_EQ(entries["errors.yaml"].find("dynamic-ingress"), std::string::npos) << entries["errors.yaml"];
}

TEST(SupportDump, ACollectionWhereEveryCallFailsStillGivesAnArchive) {
  auto failing = std::make_shared<SupportFailingControl>();
  // The platform probe and the ACME manager are left out: the probe falls back to Detect on the
  // machine at hand, and the missing manager adds its own error.
  Manager m({.clusStore = std::make_shared<cluster::Store>(failing),
             .svcMgr = std::make_shared<SupportFailingServices>(),
             .clusSvc = std::make_shared<cluster::Service>(failing),
             .envNames = [] { return std::vector<std::string>{}; }});
  std::string dump;
  ASSERT_TRUE(m.Dump(Context::Background(), dump));
  auto entries = SupportEntries(dump);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // Without services, nodes and certificates their entries are absent, while the fixed ones
  // remain.
  EXPECT_EQ(names,
            (std::vector<std::string>{"env.yaml", "version.yaml", "node-count.yaml", "platform.yaml", "errors.yaml"}));
  EXPECT_EQ(entries[2].second, "null\n");
  // The kind depends on where the test runs, so only the key is looked for.
  EXPECT_NE(entries[3].second.find("kind: "), std::string::npos);
  const std::string& errors = entries.back().second;
  // "services down" has no context before it because Dump records that error as it came, whereas
  // the node and task errors are given a prefix.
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
  // Taken after the config was created, so its age is slightly over 90 seconds. "1 minute" covers
  // 60 up to 120 seconds, which leaves about half a minute for a slow run.
  auto later = std::chrono::system_clock::now() + std::chrono::seconds(90);
  Manager m({.clusStore = api.sharedStore(),
             .svcMgr = std::make_shared<ControlServices>(api.control()),
             .clusSvc = api.service(),
             .now = [later] { return later; }});
  auto services = m.GetServices(ctx);
  ASSERT_TRUE(services) << services.error().What();
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].Name, "replicated");
  // How many tasks run is not settled by this test, so only the wanted number is compared.
  EXPECT_TRUE((*services)[0].Instances.ends_with("/3")) << (*services)[0].Instances;
  auto configs = m.GetConfigs(ctx);
  ASSERT_TRUE(configs) << configs.error().What();
  ASSERT_EQ(configs->size(), 1u);
  EXPECT_EQ((*configs)[0].Name, "static-config");
  EXPECT_EQ((*configs)[0].Created, "1 minute ago");
  // An unknown id must be an error, not a silent success.
  EXPECT_FALSE(m.RemoveConfig(ctx, "no-such-id"));
  EXPECT_TRUE(m.RemoveConfig(ctx, (*configs)[0].ID));
}

TEST(SupportRelativeTime, NamesTheLargestWholeUnit) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const hours day(24);
  // The values sit inside the ranges of RelativeTime's table: 45 days fall under the 60-day bound
  // and read "1 month", 100 days give 100 / 30 = 3 months, 600 days lie between 540 and 720 and
  // read "2 years", and 20000 days pass the last bound of 13320. The negative age puts the time in
  // the future.
  const std::pair<system_clock::duration, std::string> cases[] = {
      {milliseconds(300), "now"},    {seconds(1), "1 second ago"},    {seconds(45), "45 seconds ago"},
      {seconds(90), "1 minute ago"}, {minutes(59), "59 minutes ago"}, {hours(5), "5 hours ago"},
      {day * 3, "3 days ago"},       {day * 10, "1 week ago"},        {day * 45, "1 month ago"},
      {day * 100, "3 months ago"},   {day * 600, "2 years ago"},      {day * 20000, "a long while ago"},
      {-day * 3, "3 days from now"},
  };
  for (const auto& [age, want] : cases) {
    SCOPED_TRACE(want);
    // The same `now` goes into both arguments, so the distance is exact however long the test
    // takes.
    EXPECT_EQ(RelativeTime(now - age, now), want);
  }
}

TEST(SupportEntryNames, StayInsideTheArchive) {
  // Replacement is one character for one, so lengths are kept. "N/A" is the placeholder Dump uses
  // for a node without a description, and the empty name has to stay empty because EntryPath
  // relies on it.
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

TEST(SupportPlatform, DetectsThePlatformOfTheClusterInformation) {
  // The two variables Kubernetes sets in its pods. Only the kind is read here; the collector is
  // dropped without being asked for anything.
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  EXPECT_EQ(Detect().first, "Kubernetes");
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  // Points at a socket that does not exist, so an engine running on the test machine cannot turn
  // the answer into "Swarm".
  setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  auto [kind, collector] = Detect();
  // Done before the checks, so that a failing one does not leave the variable set for later tests.
  unsetenv("DOCKER_HOST");
  EXPECT_EQ(kind, "OnPremise");
  auto [info, errors] = collector->Info();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(info.Resources.contains("architecture"));
  EXPECT_NE(info.Resources.at("cpus"), "0");
}

namespace k8s = ::engine::provider::kubernetes::k8s;

// The empty group is the Kubernetes core group, whose resources are served under "/api/v1".
const k8s::GroupVersionResource kSupportPods{"", "v1", "pods"};
const k8s::GroupVersionResource kSupportNodes{"", "v1", "nodes"};

// The fake API server as the pod's own API.
struct SupportInCluster {
  k8s::testing::FakeAPIServer api;
  // Built from `api`, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  k8s::testing::InClusterAccount account{api};

  SupportInCluster() {
    api.Serve(kSupportPods);
    api.Serve(kSupportNodes);
    // The collector joins these as "1.21-linux/amd64".
    api.SetVersion("1", "21", "linux/amd64");
  }
  // The label decides whether the collector's selector picks the pod. The spec holds one field, so
  // that its YAML can be compared whole.
  void AddPod(const std::string& ns, const std::string& name, const std::string& app) {
    api.Apply(kSupportPods, json::parse(R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns +
                                        R"(","labels":{"app":")" + app + R"("}},"spec":{"nodeName":"n1"}})"));
  }
};

std::vector<std::string> SupportErrorTexts(const std::vector<platform::core::Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.What());
  return out;
}

TEST(SupportPlatform, KubernetesRecordsVersionPodsAndNodes) {
  struct Case {
    std::string name;
    int podsFailure, nodesFailure;  // a status the API answers with; 0: none
    std::vector<std::string> instances;
    std::map<std::string, std::string> resources;
    std::vector<std::string> errorPrefixes;
  };
  // Pod "b" has no log, which costs an error but not the instance. When the pods cannot be listed,
  // no node count is expected either, though the node list would answer. When only the nodes fail,
  // the instances remain, and the error comes after that of the log.
  for (const auto& c : std::vector<Case>{
           {"everything", 0, 0, {"a", "b"}, {{"nodeCount", "2"}}, {"failed to fetch logs for pod b: "}},
           {"pods cannot be listed", 403, 0, {}, {}, {"failed to fetch kubernetes pod list: "}},
           {"nodes cannot be listed",
            0,
            403,
            {"a", "b"},
            {},
            {"failed to fetch logs for pod b: ", "failed to get kubernetes node list: "}},
       }) {
    SCOPED_TRACE(c.name);
    // New for each case, so that failures set for one do not reach the next.
    SupportInCluster cluster;
    cluster.AddPod("prod", "a", "ombrix");
    cluster.AddPod("prod", "b", "ombrix");
    // Carries another label and must not show up among the instances.
    cluster.AddPod("prod", "web", "shop");
    cluster.api.SetPodLog("prod", "a", "started\n");
    for (const auto* node : {R"({"metadata":{"name":"n1"}})", R"({"metadata":{"name":"n2"}})"}) {
      cluster.api.Apply(kSupportNodes, json::parse(node));
    }
    if (c.podsFailure) cluster.api.FailWith(kSupportPods, c.podsFailure);
    if (c.nodesFailure) cluster.api.FailWith(kSupportNodes, c.nodesFailure);
    auto [info, errors] = Kubernetes(cluster.account.Dir().string()).Info();
    EXPECT_EQ(info.Version, "1.21-linux/amd64");
    std::vector<std::string> names;
    for (const auto& i : info.Instances) names.push_back(i.Name);
    EXPECT_EQ(names, c.instances);
    EXPECT_EQ(info.Resources, c.resources);
    const auto texts = SupportErrorTexts(errors);
    ASSERT_EQ(texts.size(), c.errorPrefixes.size()) << ::testing::PrintToString(texts);
    // Only the beginning is fixed by the collector's context; the rest is the text of the
    // underlying failure.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(texts[i].starts_with(c.errorPrefixes[i])) << texts[i];
    if (!info.Instances.empty()) {
      EXPECT_EQ(info.Instances[0].Logs, "started\n");
      // The definition's keys are written in lower case, so "nodeName" appears as "nodename".
      EXPECT_EQ(info.Instances[0].Spec, "nodename: n1\n");
      EXPECT_EQ(info.Instances[1].Logs, "") << "the instance stays without its log";
    }
  }
  // The labelled pods of every namespace, and nothing else of the API's, were asked for.
  SupportInCluster cluster;
  (void)Kubernetes(cluster.account.Dir().string()).Info();
  bool listed = false;
  // A path without a namespace part covers the pods of the whole cluster, and "%3D" is the encoded
  // "=" of the selector "app=ombrix".
  for (const auto& r : cluster.api.Requests())
    listed |= r.Path == "/api/v1/pods" && r.Query == "labelSelector=app%3Dombrix";
  EXPECT_TRUE(listed);
}

TEST(SupportPlatform, KubernetesOutsideAClusterSaysSo) {
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  // Without the host variable there is no API server to ask, so one error is expected and nothing
  // gathered.
  auto [info, errors] = Kubernetes("/nonexistent").Info();
  EXPECT_TRUE(info.Version.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].What().starts_with("unable to connect using in-cluster authentication: ")) << errors[0].What();
}

// A Swarm of two nodes whose "ombrix" service runs three tasks and "idle" none.
struct SupportSwarm {
  platform::docker::testing::FakeEngine engine;
  SupportSwarm() {
    // Name and server version are expected joined as "manager-1-24.0.7", and the two security
    // options as one text with a comma between them.
    engine.SetInfo(R"({"Name":"manager-1","ServerVersion":"24.0.7","KernelVersion":"6.1.0-13-amd64",
                      "SecurityOptions":["name=apparmor","name=seccomp,profile=builtin"]})");
    engine.AddNode(R"({"ID":"n1"})");
    engine.AddNode(R"({"ID":"n2"})");
    engine.AddService(R"({"ID":"s1","Version":{"Index":1},"Spec":{"Name":"ombrix",
        "Labels":{"com.quorish.ombrix.name":"ombrix"},"Mode":{"Replicated":{"Replicas":3}}}})");
    engine.AddService(R"({"ID":"s2","Version":{"Index":1},"Spec":{"Name":"idle",
        "Labels":{"com.quorish.ombrix.name":"idle"}}})");
    // Has no product label, so neither this service nor its task t5 may appear.
    engine.AddService(R"({"ID":"s3","Version":{"Index":1},"Spec":{"Name":"shop","Labels":{}}})");
    for (const auto* id : {"t1", "t2", "t3"}) {
      // Task and container ids differ on purpose: instances are named by container ("c-t1"), while
      // logs are fetched by task ("t1").
      engine.AddTask(std::string(R"({"ID":")") + id + R"(","ServiceID":"s1","DesiredState":"running",
          "Status":{"State":"running","ContainerStatus":{"ContainerID":"c-)" +
                     id + R"("}}})");
    }
    // Belongs to the right service but is meant to be shut down, so it must be left out.
    engine.AddTask(R"({"ID":"t4","ServiceID":"s1","DesiredState":"shutdown","Status":{"State":"complete"}})");
    engine.AddTask(R"({"ID":"t5","ServiceID":"s3","DesiredState":"running","Status":{"State":"running"}})");
    // t3 gets no log, which provokes the one error expected in the otherwise successful case.
    engine.SetTaskLogs("t1", "one");
    engine.SetTaskLogs("t2", "two");
    ::setenv("DOCKER_HOST", engine.Host().c_str(), 1);
  }
  // DOCKER_HOST is process-wide, so two of these must not be alive at once: the second would
  // redirect the first, and whichever ends first would unset it for both.
  ~SupportSwarm() { ::unsetenv("DOCKER_HOST"); }
};

TEST(SupportPlatform, SwarmRecordsTheEngineAndTheRunningTasks) {
  struct Case {
    std::string name;
    std::string failing;  // requests to this path fail once
    std::string version;
    std::map<std::string, std::string> resources;
    std::vector<std::string> instances;
    std::vector<std::string> errors;
  };
  const std::map<std::string, std::string> resources{{"securityOptions", "name=apparmor,name=seccomp,profile=builtin"},
                                                     {"kernelVersion", "6.1.0-13-amd64"},
                                                     {"nodeCount", "2"}};
  const std::string injected = "Error response from daemon: injected failure";
  // The context appears twice in the expected text, and the comparison below is exact.
  const std::string t3 =
      "failed to fetch logs for container t3 with: failed to fetch logs for container t3 with: "
      "Error response from daemon: No such task: t3";
  // How much is lost depends on the step that fails. Without the system information nothing is
  // gathered; a failed node list only turns the count into "0"; a failed service or task list
  // keeps version and resources but gives no instances.
  for (const auto& c : std::vector<Case>{
           {"everything", "", "manager-1-24.0.7", resources, {"c-t1", "c-t2", "c-t3"}, {t3}},
           {"no node list",
            "/nodes",
            "manager-1-24.0.7",
            {{"securityOptions", "name=apparmor,name=seccomp,profile=builtin"},
             {"kernelVersion", "6.1.0-13-amd64"},
             {"nodeCount", "0"}},
            {"c-t1", "c-t2", "c-t3"},
            {"failed to fetch docker information: " + injected, t3}},
           {"no system information", "/info", "", {}, {}, {"failed to fetch docker information: " + injected}},
           {"no service list",
            "/services",
            "manager-1-24.0.7",
            resources,
            {},
            {"failed to fetch service list: " + injected}},
           {"no task list", "/tasks", "manager-1-24.0.7", resources, {}, {"failed to fetch service task: " + injected}},
       }) {
    SCOPED_TRACE(c.name);
    SupportSwarm swarm;
    // Injected before the collector runs, as it applies to the next request to that path.
    if (!c.failing.empty()) swarm.engine.FailNext(c.failing, 500);
    auto [info, errors] = Swarm().Info();
    EXPECT_EQ(info.Version, c.version);
    EXPECT_EQ(info.Resources, c.resources);
    std::vector<std::string> names;
    for (const auto& i : info.Instances) names.push_back(i.Name);
    EXPECT_EQ(names, c.instances);
    EXPECT_EQ(SupportErrorTexts(errors), c.errors);
    // Guards the indexing below, since some cases expect no instances.
    if (info.Instances.size() == 3) {
      EXPECT_EQ(info.Instances[0].Logs, "one");
      EXPECT_EQ(info.Instances[2].Logs, "");
      for (const auto& i : info.Instances) EXPECT_EQ(i.Spec, info.Instances[0].Spec) << "one definition per service";
      // The engine's JSON has "Name" and "Replicas"; the YAML is searched for their lower-case
      // forms.
      EXPECT_NE(info.Instances[0].Spec.find("name: ombrix"), std::string::npos) << info.Instances[0].Spec;
      EXPECT_NE(info.Instances[0].Spec.find("replicas: 3"), std::string::npos) << "keys in lower case";
    }
  }
  SupportSwarm swarm;
  (void)Swarm().Info();
  // One request for the log of t1 is expected, asking for both output streams.
  auto logs = swarm.engine.RequestsTo("/v1.24/tasks/t1/logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Query, "stdout=1&stderr=1");
}

TEST(SupportPlatform, SwarmWithoutAnEngineSaysSo) {
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  // The address is well formed but nothing listens there, so the failure shows at the first
  // request, the one for the system information.
  auto [info, errors] = Swarm().Info();
  ::unsetenv("DOCKER_HOST");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].What().starts_with("failed to fetch docker information: ")) << errors[0].What();
  ::setenv("DOCKER_HOST", "npipe:////./pipe/docker_engine", 1);
  // A Windows named pipe is refused when the client is set up, before a request is made, hence the
  // different message.
  auto [none, refused] = Swarm().Info();
  ::unsetenv("DOCKER_HOST");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].What().starts_with("failed to connect to the docker daemon: ")) << refused[0].What();
}

}  // namespace
}  // namespace ombrix::support
