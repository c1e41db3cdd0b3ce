/*
 * Runs the ingress provider against an in-memory cluster and compares the routers, services,
 * certificates, log lines and status writes that come out. Each test first stores objects as JSON
 * in the fake API server, then opens a client whose caches are filled by watching that server, and
 * last lets a provider read those caches. The provider reaches the server again only to write an
 * Ingress's status, so the tests count PUT requests and read the stored object back. Cached state
 * can lag behind a write, which is why some tests poll before they go on.
 */
#include "engine/pkg/provider/kubernetes/ingress/kubernetes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "platform/core/encoding.h"

namespace engine::provider::kubernetes::ingress {
namespace {

using k8s::testing::FakeAPIServer;

// A fake cluster serving the core kinds and Ingresses of one API version.
class IngressCluster {
 public:
  // Only the given Ingress version is served next to the core kinds, so a client of this cluster
  // has to settle on that version. The loop reads version_ because the parameter has already been
  // moved from.
  explicit IngressCluster(k8s::GroupVersionResource version = k8s::kIngressesV1) : version_(std::move(version)) {
    for (const auto& gvr : {k8s::kServicesResource, k8s::kEndpointsResource, k8s::kSecretsResource, version_})
      api.Serve(gvr);
    std::tie(stop_, cancel_) = platform::core::WithCancel({});
  }
  // Cancelling comes before the client is released, so the watches started in Client() are told to
  // end while the client still exists.
  ~IngressCluster() {
    cancel_();
    client_.reset();
  }
  // Returns void because ASSERT_FALSE needs a void function. Malformed JSON therefore fails the
  // test and skips this one object, but the calling setup keeps running.
  void Add(const k8s::GroupVersionResource& gvr, std::string_view text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    api.Apply(gvr, std::move(v));
  }
  void AddIngress(std::string_view text) { Add(version_, text); }
  // Stores a Service and the matching Endpoints, tied together by the shared name, namespace and
  // port name. The two port numbers are separate so that a test can tell them apart: with 80 and
  // 8080, the Service is addressed by 80 while its server listens on 8080. The annotations are
  // pasted in as raw JSON and have to be a complete object.
  void AddService(const std::string& ns, const std::string& name, int port, const std::string& port_name,
                  int endpoint_port, const std::string& annotations = "{}") {
    Add(k8s::kServicesResource,
        fmt::format(
            R"x({{"metadata":{{"name":"{}","namespace":"{}","annotations":{}}},"spec":{{"ports":[{{"name":"{}","port":{}}}]}}}})x",
            name, ns, annotations, port_name, port));
    Add(k8s::kEndpointsResource,
        fmt::format(
            R"x({{"metadata":{{"name":"{}","namespace":"{}"}},"subsets":[{{"addresses":[{{"ip":"10.0.0.1"}}],"ports":[{{"name":"{}","port":{}}}]}}]}})x",
            name, ns, port_name, endpoint_port));
  }
  // Builds a new client over what has been stored so far and starts its watches. The returned
  // reference is good until the next call to Client() or the end of the cluster, since client_ is
  // the owner kept here. The tests rely on an empty namespace list covering all the namespaces
  // they use.
  clientWrapper& Client(const std::vector<std::string>& namespaces = {}) {
    auto cs = k8s::Clientset::NewForConfig(api.Config());
    client_ = std::make_shared<clientWrapper>(*cs);
    auto events = client_->WatchAll(namespaces, stop_);
    // An EXPECT rather than an ASSERT, because a function that returns a reference cannot use the
    // early return inside ASSERT.
    EXPECT_TRUE(events) << (events ? "" : events.error().What());
    return *client_;
  }
  // Declared first and so destroyed last: the server is still there while the client and the
  // cancel function go away.
  FakeAPIServer api;

 private:
  k8s::GroupVersionResource version_;
  platform::core::Context stop_;
  platform::core::CancelFunc cancel_;
  std::shared_ptr<clientWrapper> client_;
};

// An Ingress in its networking.k8s.io/v1 form.
std::string IngressV1(const std::string& ns, const std::string& name, const std::string& spec,
                      const std::string& annotations = "{}") {
  // The spec and the annotations go in unquoted as JSON, while the names are put between quotes
  // without escaping. The doubled braces are how fmt writes a literal brace.
  return fmt::format(
      R"x({{"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{{"name":"{}","namespace":"{}","annotations":{}}},"spec":{}}})x",
      name, ns, annotations, spec);
}

// Gives one element for the "rules" array, with all paths pointing at the same backend. An empty
// host or path is written as an empty string and not left out, which is how the tests below ask
// for "no host" and "no path". Callers join several rules with their own commas.
std::string IngressRule(const std::string& host, const std::vector<std::string>& paths,
                        const std::string& service = "svc", int port = 80) {
  std::string p;
  for (const auto& path : paths) {
    // The comma goes before each element but the first, so two paths give "{..},{..}" with nothing
    // trailing.
    p += (p.empty() ? "" : ",") +
         fmt::format(
             R"x({{"path":"{}","pathType":"Prefix","backend":{{"service":{{"name":"{}","port":{{"number":{}}}}}}}}})x",
             path, service, port);
  }
  return fmt::format(R"x({{"host":"{}","http":{{"paths":[{}]}}}})x", host, p);
}

// Looks up a router or service without inserting one, and throws on a missing or null entry so
// that the failure names the key instead of dereferencing null. The reference points into the
// configuration, which has to outlive it.
template <typename M>
const auto& IngressAt(const M& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second) throw std::runtime_error("missing entry " + key);
  return *it->second;
}

// One row of the table: setup fills the cluster before any client exists, and check gets the
// finished configuration together with the captured log lines, joined with newlines.
struct IngressCase {
  std::string name;
  std::function<void(IngressCluster&)> setup;
  std::function<void(const dynamic::Configuration&, const std::string& logs)> check;
};

// Each row gets its own cluster, client, provider and log capture, so object names may repeat
// between rows without clashing.
TEST(IngressProviderTest, IngressesBecomeConfiguration) {
  const std::vector<IngressCase> cases = {
      {"host and path rule",
       [](IngressCluster& c) {
         c.AddService("default", "svc", 80, "http", 8080);
         c.AddIngress(IngressV1("default", "web", R"x({"rules":[)x" + IngressRule("example.org", {"/api"}) + "]}"));
       },
       [](const dynamic::Configuration& c, const std::string&) {
         // The router's key is made of the Ingress name, namespace, host and path, with dots and
         // slashes turned into dashes: web, default, example.org and /api give
         // web-default-example-org-api.
         const auto& r = IngressAt(c.HTTP->Routers, "web-default-example-org-api");
         EXPECT_EQ(r.Rule, "Host(`example.org`) && PathPrefix(`/api`)");
         EXPECT_EQ(r.Service, "default-svc-80");
         // The service's key carries the Service port, 80, while the server URL carries the port
         // from the Endpoints, 8080.
         EXPECT_EQ(IngressAt(c.HTTP->Services, "default-svc-80").LoadBalancer->Servers[0].URL, "http://10.0.0.1:8080");
         // TCP is present but empty, while UDP and TLS are not set at all.
         EXPECT_TRUE(c.TCP && c.TCP->Routers.empty());
         EXPECT_FALSE(c.UDP);
         EXPECT_FALSE(c.TLS);
       }},
      {"wildcard host, bare path, bare host",
       [](IngressCluster& c) {
         c.AddService("n", "svc", 80, "http", 80);
         c.AddIngress(IngressV1("n", "w",
                                R"x({"rules":[)x" + IngressRule("*.example.org", {"/"}) + "," + IngressRule("", {"/"}) +
                                    "," + IngressRule("a.org", {""}) + "]}"));
       },
       [](const dynamic::Configuration& c, const std::string&) {
         // The wildcard leaves no trace in the key, but turns the host matcher into a regular
         // expression. Its character class has no dot, so it stands for exactly one label:
         // a.example.org matches and a.b.example.org does not.
         EXPECT_EQ(IngressAt(c.HTTP->Routers, "w-n-example-org").Rule,
                   "HostRegexp(`{subdomain:[a-zA-Z0-9-]+}.example.org`) && PathPrefix(`/`)");
         // Without a host, the rule has no host matcher, and a path of "/" adds nothing to the
         // key.
         EXPECT_EQ(IngressAt(c.HTTP->Routers, "w-n").Rule, "PathPrefix(`/`)");
         // An empty path drops the path matcher entirely, unlike "/", which keeps PathPrefix.
         EXPECT_EQ(IngressAt(c.HTTP->Routers, "w-n-a-org").Rule, "Host(`a.org`)");
       }},
      {"router and service annotations",
       [](IngressCluster& c) {
         // This Service disagrees with the Ingress below on passhostheader, so the check can tell
         // which of the two annotations counts.
         c.AddService(
             "n", "svc", 80, "http", 80,
             R"x({"drovane.ingress.kubernetes.io/service.passhostheader":"false","drovane.ingress.kubernetes.io/service.serversscheme":"h2c"})x");
         // No scheme annotation here: the https in the expected URL has to come from the port
         // itself.
         c.AddService("n", "tls", 8443, "https-admin", 9443);
         c.AddIngress(IngressV1(
             "n", "w",
             R"x({"rules":[)x" + IngressRule("a.org", {"/x"}) + "," + IngressRule("b.org", {"/"}, "tls", 8443) + "]}",
             R"x({"drovane.ingress.kubernetes.io/router.pathmatcher":"Path","drovane.ingress.kubernetes.io/router.entrypoints":"web,websecure",)x"
             R"x("drovane.ingress.kubernetes.io/router.priority":"10","drovane.ingress.kubernetes.io/router.tls.domains.0.main":"a.org",)x"
             R"x("drovane.ingress.kubernetes.io/service.passhostheader":"true"})x"));
       },
       [](const dynamic::Configuration& c, const std::string&) {
         const auto& r = IngressAt(c.HTTP->Routers, "w-n-a-org-x");
         // The pathmatcher annotation replaces PathPrefix, the default that the other rows show.
         EXPECT_EQ(r.Rule, "Host(`a.org`) && Path(`/x`)");
         EXPECT_EQ(std::vector<std::string>(r.EntryPoints), (std::vector<std::string>{"web", "websecure"}));
         EXPECT_EQ(r.Priority, 10);
         ASSERT_TRUE(r.TLS);
         // Asserted before the index below, which would read past the end of an empty list.
         ASSERT_EQ(r.TLS->Domains.size(), 1u);
         EXPECT_EQ(r.TLS->Domains[0].Main, "a.org");
         const auto& s = IngressAt(c.HTTP->Services, "n-svc-80");
         EXPECT_EQ(s.LoadBalancer->PassHostHeader, false);  // the Service's annotation, not the Ingress's
         // The annotated scheme is used for the server URL, although the port is a plain 80 named
         // http.
         EXPECT_EQ(s.LoadBalancer->Servers[0].URL, "h2c://10.0.0.1:80");
         EXPECT_EQ(IngressAt(c.HTTP->Services, "n-tls-8443").LoadBalancer->Servers[0].URL, "https://10.0.0.1:9443");
       }},
      {"default backends",
       [](IngressCluster& c) {
         c.AddService("n", "svc", 80, "http", 80);
         // The backend port is given by name here and by number in the next two, so both forms
         // have to resolve to the same Service port. The priority annotation is there to show that
         // it does not reach the default router.
         c.AddIngress(IngressV1("n", "first",
                                R"x({"defaultBackend":{"service":{"name":"svc","port":{"name":"http"}}}})x",
                                R"x({"drovane.ingress.kubernetes.io/router.priority":"10"})x"));
         c.AddIngress(
             IngressV1("n", "second", R"x({"defaultBackend":{"service":{"name":"svc","port":{"number":80}}}})x"));
         c.AddIngress(IngressV1("n", "third",
                                R"x({"defaultBackend":{"service":{"name":"svc","port":{"number":80}}},"rules":[)x" +
                                    IngressRule("r.org", {"/"}) + "]}"));
       },
       [](const dynamic::Configuration& c, const std::string& logs) {
         const auto& r = IngressAt(c.HTTP->Routers, "default-router");
         // The smallest signed 32-bit value, so that the catch-all rule ranks below ordinary
         // routers. The 10 annotated on the first Ingress does not show up.
         EXPECT_EQ(r.Priority, -2147483648LL);
         EXPECT_EQ(r.Rule, "PathPrefix(`/`)");
         EXPECT_EQ(r.Service, "default-backend");
         EXPECT_TRUE(c.HTTP->Services.contains("default-backend"));
         // Three Ingresses ask for the one default backend. The extra ones are reported in the log
         // and do not replace it.
         EXPECT_NE(logs.find("The default backend already exists."), std::string::npos) << logs;
         EXPECT_TRUE(c.HTTP->Routers.contains("third-n-r-org"));
         // The default router and the router for r.org. An Ingress with a default backend still
         // has its own rules served.
         EXPECT_EQ(c.HTTP->Routers.size(), 2u);
       }},
      {"paths that normalise alike are both served",
       [](IngressCluster& c) {
         c.AddService("n", "svc", 80, "http", 80);
         // Both paths reduce to the key w-n-a-org-api, so a plain insert by key would lose one of
         // the two routers.
         c.AddIngress(IngressV1("n", "w", R"x({"rules":[)x" + IngressRule("a.org", {"/api", "/api/"}) + "]}"));
       },
       [](const dynamic::Configuration& c, const std::string&) {
         std::set<std::string> rules;
         // Collected by rule because the test leaves open which key the second router gets. It
         // only asks that one router keeps the plain key.
         for (const auto& [_, r] : c.HTTP->Routers) rules.insert(r->Rule);
         EXPECT_EQ(rules, (std::set<std::string>{"Host(`a.org`) && PathPrefix(`/api`)",
                                                 "Host(`a.org`) && PathPrefix(`/api/`)"}));
         EXPECT_TRUE(c.HTTP->Routers.contains("w-n-a-org-api"));
       }},
      {"certificates and backend errors",
       [](IngressCluster& c) {
         c.AddService("n", "svc", 80, "http", 80);
         // Stores a Secret whose certificate text starts with its namespace, so a-CERT and b-CERT
         // can be told apart in the result even though both Secrets are named cert.
         auto secret = [&](const std::string& ns, const std::string& name, bool with_key) {
           std::string data = R"x("tls.crt":")x" + platform::core::Base64Encode(ns + "-CERT") + "\"";
           if (with_key) data += R"x(,"tls.key":")x" + platform::core::Base64Encode("KEY") + "\"";
           c.Add(k8s::kSecretsResource,
                 fmt::format(R"x({{"metadata":{{"name":"{}","namespace":"{}"}},"data":{{{}}}}})x", name, ns, data));
         };
         // Namespace b goes in before a, while the check expects a first: the order of
         // certificates must not follow the order in which objects were added.
         secret("b", "cert", true);
         secret("a", "cert", true);
         secret("n", "nokey", false);
         c.AddIngress(IngressV1("b", "x", R"x({"tls":[{"secretName":"cert"}],"rules":[]})x"));
         // The second TLS entry names no secret and contributes no certificate, so the total stays
         // at two.
         c.AddIngress(IngressV1("a", "x", R"x({"tls":[{"secretName":"cert"},{"hosts":["h"]}],"rules":[]})x"));
         // Three separate problems in one Ingress: a Secret without a key, a Service that does not
         // exist, and port 81 on a Service that offers only 80.
         c.AddIngress(IngressV1("n", "bad",
                                R"x({"tls":[{"secretName":"nokey"}],"rules":[)x" + IngressRule("a.org", {"/"}) + "," +
                                    IngressRule("b.org", {"/"}, "missing") + "," +
                                    IngressRule("c.org", {"/"}, "svc", 81) + "]}"));
       },
       [](const dynamic::Configuration& c, const std::string& logs) {
         ASSERT_TRUE(c.TLS);
         ASSERT_EQ(c.TLS->Certificates.size(), 2u);
         EXPECT_EQ(c.TLS->Certificates[0]->Certificate.CertFile.String(), "a-CERT");
         EXPECT_EQ(c.TLS->Certificates[1]->Certificate.CertFile.String(), "b-CERT");
         EXPECT_NE(
             logs.find("Error configuring TLS: secret n/nokey is missing the following TLS data entries: tls.key"),
             std::string::npos)
             << logs;
         // The TLS problem of this Ingress does not take away its routers.
         EXPECT_TRUE(c.HTTP->Routers.contains("bad-n-a-org"));
         EXPECT_NE(logs.find("Cannot create service: service not found"), std::string::npos);
         EXPECT_NE(logs.find("Cannot create service: service port not found"), std::string::npos);
         EXPECT_NE(logs.find("servicePort=81"), std::string::npos) << logs;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created before the cluster, so that it also captures what the client logs while starting and
    // is destroyed after it.
    middlewares::testutil::LogCapture logs;
    IngressCluster cluster;
    tc.setup(cluster);
    auto& client = cluster.Client();
    Provider p;
    auto conf = p.loadConfigurationFromIngresses({}, client);
    // The checks dereference conf.HTTP without testing it. A failure here leaves the whole test,
    // so later rows are not run.
    ASSERT_TRUE(conf.HTTP);
    std::string all;
    for (const auto& l : logs.Lines()) all += l + "\n";
    tc.check(conf, all);
  }
}

// Three rules in one Ingress must still give a single PUT, and a second build over the same
// objects must give none.
TEST(IngressProviderTest, StatusIsWrittenOncePerIngressAndNotAgainWhenUnchanged) {
  IngressCluster cluster;
  cluster.AddService("n", "svc", 80, "http", 80);
  cluster.AddIngress(IngressV1("n", "web",
                               R"x({"rules":[)x" + IngressRule("a.org", {"/"}) + "," + IngressRule("b.org", {"/"}) +
                                   "," + IngressRule("c.org", {"/"}) + "]}"));
  auto& client = cluster.Client();
  Provider p;
  p.IngressEndpoint = EndpointIngress{.IP = "10.0.0.1"};
  // The result is dropped: this call matters for its side effect, the status write.
  p.loadConfigurationFromIngresses({}, client);
  EXPECT_EQ(cluster.api.Count("PUT", "/ingresses/web/status"), 1u);
  auto stored = cluster.api.Get(k8s::kIngressesV1, "n", "web");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::serialize((*stored)["status"]), R"x({"loadBalancer":{"ingress":[{"ip":"10.0.0.1"}]}})x");
  // Once the cache holds the written status, a rebuild writes nothing.
  for (int i = 0; i < 200; ++i) {
    // The write reaches the cache only through the watch, so this polls for at most 200 times 20
    // ms, about 4 seconds. Running out of time is not reported here, and the count below then
    // decides.
    auto ings = client.GetIngresses();
    if (!ings.empty() && !ings[0]->Status.LoadBalancer.Ingress.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p.loadConfigurationFromIngresses({}, client);
  EXPECT_EQ(cluster.api.Count("PUT", "/ingresses/web/status"), 1u);
}

// Runs each choice of published address against the same Ingress and cluster, in order. Of the
// seven cases only the last may write a status, so a single PUT at the end also shows that the
// earlier ones wrote nothing.
TEST(IngressProviderTest, PublishedAddressChoices) {
  IngressCluster cluster;
  // Two addresses are offered, and only the first is published, with both its IP and its hostname.
  cluster.Add(
      k8s::kServicesResource,
      R"x({"metadata":{"name":"lb","namespace":"kube-system"},"spec":{},"status":{"loadBalancer":{"ingress":[{"ip":"1.2.3.4","hostname":"lb.example"},{"ip":"5.6.7.8"}]}}})x");
  // A load balancer that has no address yet: updating succeeds without writing anything.
  cluster.Add(k8s::kServicesResource, R"x({"metadata":{"name":"pending","namespace":"kube-system"},"spec":{}})x");
  cluster.AddIngress(IngressV1("n", "web", R"x({"rules":[]})x"));
  auto& client = cluster.Client();
  // One snapshot is used for all cases. at(0) throws if the cache is empty, which fails the test
  // before any case runs.
  auto ing = client.GetIngresses().at(0);
  struct Case {
    // Unset means that no address is to be published, which is no error. A value with all its
    // fields empty is one.
    std::optional<EndpointIngress> endpoint;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {EndpointIngress{}, "publishedService or ip or hostname must be defined"},
      {EndpointIngress{.PublishedService = "lb"},
       "invalid publishedService format (expected 'namespace/service' format): lb"},
      {EndpointIngress{.PublishedService = "a/b/c"},
       "invalid publishedService format (expected 'namespace/service' format): a/b/c"},
      {EndpointIngress{.PublishedService = "kube-system/none"}, "missing service: kube-system/none"},
      {EndpointIngress{.PublishedService = "kube-system/pending"}, ""},
      {EndpointIngress{.PublishedService = "kube-system/lb"}, ""},
  };
  for (const auto& c : cases) {
    Provider p;
    p.IngressEndpoint = c.endpoint;
    auto st = p.updateIngressStatus(*ing, client);
    EXPECT_EQ(st ? "" : st.error().What(), c.error);
  }
  auto stored = cluster.api.Get(k8s::kIngressesV1, "n", "web");
  EXPECT_EQ(json::serialize((*stored)["status"]),
            R"x({"loadBalancer":{"ingress":[{"ip":"1.2.3.4","hostname":"lb.example"}]}})x");
  EXPECT_EQ(cluster.api.Count("PUT", "/ingresses/web/status"), 1u);
}

// Serves only extensions/v1beta1, so the client has to find that version by itself, and the older
// backend fields serviceName and servicePort have to end up as the same service key as the v1
// form.
TEST(IngressProviderTest, OlderIngressAPIIsTheFallback) {
  IngressCluster cluster(k8s::kIngressesExtensionsV1beta1);
  cluster.AddService("n", "svc", 80, "http", 80);
  cluster.AddIngress(
      R"x({"apiVersion":"extensions/v1beta1","kind":"Ingress","metadata":{"name":"old","namespace":"n"},)x"
      R"x("spec":{"rules":[{"host":"a.org","http":{"paths":[{"path":"/","backend":{"serviceName":"svc","servicePort":80}}]}}]}})x");
  auto& client = cluster.Client();
  EXPECT_EQ(client.IngressVersion(), k8s::kIngressesExtensionsV1beta1);
  Provider p;
  auto conf = p.loadConfigurationFromIngresses({}, client);
  EXPECT_EQ(IngressAt(conf.HTTP->Routers, "old-n-a-org").Service, "n-svc-80");
}

TEST(IngressProviderTest, AnnotationKeysBecomeLabelKeys) {
  // The annotation prefix becomes "drovane.", and a key from another domain is dropped. Only the
  // last number in a key turns into an index: domains.0.main becomes domains[0].main, while
  // domains.0.sans.1.x becomes domains.0.sans[1].x with the first 0 left alone.
  auto labels = convertAnnotations({{"drovane.ingress.kubernetes.io/router.tls.domains.0.main", "a"},
                                    {"drovane.ingress.kubernetes.io/router.tls.domains.0.sans.1.x", "b"},
                                    {"other.io/router.priority", "1"}});
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{"drovane.router.tls.domains[0].main", "a"},
                                                         {"drovane.router.tls.domains.0.sans[1].x", "b"}}));
  EXPECT_FALSE(convertAnnotations({}));
  // A bare "true" has to switch TLS on with no further settings. The result is tested in layers:
  // the parse succeeded, a configuration exists, and it has a router, whose matcher falls back to
  // PathPrefix.
  auto empty_tls = parseRouterConfig({{"drovane.ingress.kubernetes.io/router.tls", "true"}});
  ASSERT_TRUE(empty_tls && *empty_tls && (*empty_tls)->Router);
  EXPECT_TRUE((*empty_tls)->Router->TLS);
  EXPECT_EQ((*empty_tls)->Router->PathMatcher, "PathPrefix");
}

// The provider's watch task: the first configuration is sent, the status is written once, and
// the update event that the write itself causes rebuilds the same configuration, which is
// neither sent nor written again.
TEST(IngressProviderTest, WatchTaskWritesTheStatusOnceAndSendsEachConfigurationOnce) {
  middlewares::testutil::LogCapture logs;
  IngressCluster cluster;
  cluster.AddService("n", "svc", 80, "http", 80);
  cluster.AddIngress(IngressV1(
      "n", "web", R"x({"rules":[)x" + IngressRule("a.org", {"/"}) + "," + IngressRule("b.org", {"/"}) + "]}"));
  const std::string ca_path = ::testing::TempDir() + "/ingress-ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the provider reads it.
  std::ofstream(ca_path) << cluster.api.CAPEM();
  auto provider = std::make_shared<Provider>();
  provider->Endpoint = cluster.api.URL();
  provider->Token = cluster.api.Token();
  provider->CertAuthFilePath = ca_path;
  provider->IngressEndpoint = EndpointIngress{.Hostname = "lb.example.org"};
  server::MessageChan out(10);
  safe::Pool pool({});
  // The watch task runs in the pool after this returns, and the test follows it only through the
  // channel, the log and the server.
  ASSERT_TRUE(provider->Provide(out, pool));
  auto [ctx, cancel] = platform::core::WithTimeout({}, std::chrono::seconds(20));
  auto first = out.Receive(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "kubernetes");
  EXPECT_TRUE(first->Configuration->HTTP->Routers.contains("web-n-a-org"));
  // The write's own update event comes back and finds the status set.
  for (int i = 0; i < 200 && logs.Matching("Skipping status update on ingress n/web").empty(); ++i) {
    // Waits up to 200 times 25 ms, about 5 seconds, for the line that shows the update event was
    // handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(logs.Matching("Skipping status update on ingress n/web").empty());
  // Here the timeout is the success: 300 ms without a message means the rebuilt configuration was
  // recognised as unchanged.
  auto [quiet, quiet_cancel] = platform::core::WithTimeout({}, std::chrono::milliseconds(300));
  EXPECT_FALSE(out.Receive(quiet));
  pool.Stop();
  // A rebuild that ran before the cache saw the write may have tried again with the old
  // resource version and been refused; only one write went through.
  EXPECT_EQ(logs.Matching("Updated status on ingress n/web").size(), 1u);
  auto stored = cluster.api.Get(k8s::kIngressesV1, "n", "web");
  EXPECT_EQ(json::serialize((*stored)["status"]), R"x({"loadBalancer":{"ingress":[{"hostname":"lb.example.org"}]}})x");
  // The bearer token must not appear in any captured line.
  EXPECT_TRUE(logs.Matching(cluster.api.Token()).empty());
}

}  // namespace
}  // namespace engine::provider::kubernetes::ingress
