/*
 * Checks three things: which objects a ResourceFilter ignores, how the client chooses its API
 * server, and how Service Mesh Interface kinds and Pods are decoded. The filter test runs a table
 * of filters against objects decoded from JSON text, so it covers the decoding as well. The
 * connection test changes process-wide environment variables through FilterTestEnv, whose
 * destructor puts the old values back at the end of each block.
 */
#include "mesh/pkg/k8s/resource_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mesh/pkg/k8s/client.h"
#include "mesh/pkg/k8s/objects.h"
#include "platform/json/json.h"

namespace mesh::k8s {
namespace {

// Decodes the text into an object as the filter receives it. A decoding failure is reported
// through EXPECT_TRUE, which does not stop the test, so an empty T stands in to give the function
// something to return.
template <typename T>
kube::TypedObject<T> FilterTestObject(const std::string& text) {
  auto obj = Decode<T>(json::parse(text));
  EXPECT_TRUE(obj) << text;
  return kube::TypedObject<T>(obj ? std::move(*obj) : T{});
}

TEST(MeshResourceFilter, IsIgnored) {
  // The extra text is placed inside metadata, directly after the namespace, so it has to begin
  // with a comma, as the labels of lunet below do.
  auto svc = [](const std::string& ns, const std::string& name, const std::string& extra = "") {
    return FilterTestObject<Service>(R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"(")" + extra +
                                     R"(},"spec":{}})");
  };
  auto eps = [](const std::string& ns, const std::string& name) {
    return FilterTestObject<Endpoints>(R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("}})");
  };
  auto external =
      FilterTestObject<Service>(R"({"metadata":{"name":"x","namespace":"a"},"spec":{"type":"ExternalName"}})");

  struct Case {
    std::string name;
    ResourceFilter filter;
    // Cases point at the objects and do not own them, which is why the objects are named locals
    // declared before the table.
    const kube::Object* obj;
    bool ignored;
  };
  auto web = svc("a", "web");
  auto other_ns = svc("b", "web");
  auto no_ns = svc("", "web");
  auto lunet = svc("a", "proxy", R"(,"labels":{"app":"lunet"})");
  auto kubernetes = svc("default", "kubernetes");
  // Namespace and name are exchanged compared with the object above, to catch a filter that
  // compares them the wrong way round.
  auto reversed = svc("kubernetes", "default");
  auto kubernetes_eps = eps("default", "kubernetes");
  // The two rows on an absent app label belong together: web has no labels, so it passes when
  // "lunet" is ignored but is ignored when the empty app name is on the list.
  const Case cases[] = {
      {"empty filter watches all", NewResourceFilter(), &web, false},
      {"watched namespace", NewResourceFilter(WatchNamespaces({"a"})), &web, false},
      {"other namespace", NewResourceFilter(WatchNamespaces({"a"})), &other_ns, true},
      {"empty namespace", NewResourceFilter(WatchNamespaces({"a"})), &no_ns, true},
      {"watched and ignored", NewResourceFilter(WatchNamespaces({"a"}), IgnoreNamespaces({"a"})), &web, true},
      {"ignored app", NewResourceFilter(IgnoreApps("lunet", "jaeger")), &lunet, true},
      {"absent app label", NewResourceFilter(IgnoreApps("lunet")), &web, false},
      {"absent app label, empty app ignored", NewResourceFilter(IgnoreApps("")), &web, true},
      {"ignored service", NewResourceFilter(IgnoreService("default", "kubernetes")), &kubernetes, true},
      {"namespace and name not swapped", NewResourceFilter(IgnoreService("default", "kubernetes")), &reversed, false},
      {"endpoints of an ignored service", NewResourceFilter(IgnoreService("default", "kubernetes")), &kubernetes_eps,
       false},
      {"external name", NewResourceFilter(), &external, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter.IsIgnored(*c.obj), c.ignored) << c.name;

  // The same namespace given twice is stored twice, since options append without looking for
  // duplicates.
  auto twice = NewResourceFilter(IgnoreNamespaces({"x"}), IgnoreNamespaces({"x"}));
  EXPECT_EQ(twice.ignoredNamespaces.size(), 2u);
}

// Sets or clears an environment variable for the test's length.
class FilterTestEnv {
 public:
  // A null value means the variable is to be unset. Only the pointer to the name is kept, so the
  // name must outlive this object; string literals do.
  FilterTestEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // A variable that was not set before is removed again, not set to an empty string.
  ~FilterTestEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs with the service host variable set in both blocks, first without and then with the port
// variable, and so shows that both are needed for the in-cluster choice.
TEST(MeshClient, ConnectionSelection) {
  auto logger = engine::log::Logger::New({.sink = std::make_shared<engine::log::MemorySink>()});
  // The process id in the directory name keeps test processes that run at the same time from
  // sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("mesh-client-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The file ends in a newline while the expected token further down has none, so the test also
  // covers the trimming.
  std::ofstream(dir / "token") << "secret-token\n";
  {
    FilterTestEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
    FilterTestEnv port("KUBERNETES_SERVICE_PORT", nullptr);
    // With no port variable, no master URL and no kubeconfig there is nothing to connect to, and
    // the call must fail.
    auto cfg = buildConfig(logger, "", "", dir.string());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().What(), "could not create client: missing masterURL or kubeConfig");
    auto external = buildConfig(logger, "https://10.0.0.1:6443", "", dir.string());
    ASSERT_TRUE(external);
    EXPECT_EQ(external->Host, "https://10.0.0.1:6443");
  }
  {
    FilterTestEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
    FilterTestEnv port("KUBERNETES_SERVICE_PORT", "6443");
    // In cluster wins over a kubeconfig path.
    auto cfg = buildConfig(logger, "", "/nonexistent/kubeconfig", dir.string());
    ASSERT_TRUE(cfg) << cfg.error().What();
    EXPECT_EQ(cfg->Host, "https://127.0.0.1:6443");
    EXPECT_EQ(cfg->BearerToken, "secret-token");
    // The client is built from the same in-cluster settings; the path check shows that the access
    // client addresses traffic targets by group, version and namespace.
    auto client = NewClient(logger, "", "", dir.string());
    ASSERT_TRUE(client) << client.error().What();
    EXPECT_NE((*client)->SplitClient(), nullptr);
    EXPECT_EQ((*client)->AccessClient()->TrafficTargets("a").Path("t"),
              "/apis/access.smi-spec.io/v1alpha1/namespaces/a/traffictargets/t");
  }
  std::filesystem::remove_all(dir);
}

// Covers the two layouts: TrafficTarget has its fields at the top level, TrafficSplit under spec.
TEST(MeshObjects, DecodeSMIKinds) {
  auto tt = Decode<TrafficTarget>(json::parse(R"({"metadata":{"name":"t","namespace":"a"},
      "destination":{"kind":"ServiceAccount","name":"web","namespace":"a","port":"8080"},
      "sources":[{"kind":"ServiceAccount","name":"front","namespace":"b"}],
      "specs":[{"kind":"HTTPRouteGroup","name":"routes","matches":["api"]}]})"));
  ASSERT_TRUE(tt);
  EXPECT_EQ(tt->Destination.Port, "8080");
  EXPECT_EQ(tt->Sources.at(0).Namespace, "b");
  EXPECT_EQ(tt->Specs.at(0).Matches, (std::vector<std::string>{"api"}));
  auto split = Decode<TrafficSplit>(json::parse(
      R"({"metadata":{"name":"s","namespace":"a"},"spec":{"service":"root","backends":[{"service":"v1","weight":80}]}})"));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->Service, "root");
  EXPECT_EQ(split->Backends.at(0).Weight, 80);
  auto pod = Decode<Pod>(json::parse(R"({"metadata":{"name":"p","namespace":"a",
      "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"rs","uid":"1","controller":true}]},
      "spec":{"serviceAccountName":"sa","initContainers":[{"ports":[{"containerPort":1}]}],
              "containers":[{"ports":[{"name":"a","containerPort":80}]},{"ports":[{"name":"b","containerPort":81,"protocol":"UDP"}]}]},
      "status":{"podIP":"10.0.0.1"}})"));
  ASSERT_TRUE(pod);
  // The text holds three ports, one of them in an init container; two remain, in the order of the
  // containers.
  EXPECT_EQ(pod->ContainerPorts.size(), 2u);
  EXPECT_EQ(pod->ContainerPorts[1].Protocol, "UDP");
  EXPECT_EQ(pod->OwnerReferences.at(0).Controller, std::optional<bool>(true));
  // A JSON array at the root must come back as a failed result and not as an exception.
  EXPECT_FALSE(Decode<TrafficSplit>(json::parse("[]")));
}

}  // namespace
}  // namespace mesh::k8s
