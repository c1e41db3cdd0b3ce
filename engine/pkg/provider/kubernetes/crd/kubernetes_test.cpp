/*
 * Checks how the provider turns custom resources, Services, Endpoints and Secrets into dynamic
 * configuration. The bulk is a table: each case names the JSON objects to put in a fake cluster
 * and a check that gets the built configuration and the captured log, so an object that is dropped
 * can be told by its message as well as by its absence. One loop fills the cluster, syncs a
 * client, builds once and runs the check. The other tests cover key and protocol derivation,
 * settings output, the wait for caches, and the live watch task, which must run against an
 * initialised provider.
 */
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/provider/kubernetes/crd/crd_testing.h"

namespace engine::provider::kubernetes::crd {
namespace {

using testing::Cluster;
using testing::EndpointsJSON;
using testing::SecretJSON;
using testing::ServiceJSON;

// The json text goes to the fake cluster as it stands, so it must carry its own metadata with name
// and namespace.
struct CRDObject {
  k8s::GroupVersionResource gvr;
  std::string json;
};

// The two trailing fields have defaults so that a case can leave them out. Initialisation is
// positional, so a case that sets only ingress_class still has to write an empty namespaces list
// before it.
struct CRDCase {
  std::string name;
  std::vector<CRDObject> objects;
  std::function<void(const dynamic::Configuration&, const std::string& logs)> check;
  std::vector<std::string> namespaces = {};
  std::string ingress_class = {};
};

// Builds an IngressRoute on entry point "web". The pieces are spliced in as text: routes goes
// between the array brackets, so several routes are comma-separated objects without brackets;
// extra_spec must start with its own comma, as in ,"tls":{...}; annotations is a bare JSON object,
// whose comma and key are added here.
std::string CRDRoute(const std::string& ns, const std::string& name, const std::string& routes,
                     const std::string& extra_spec = "", const std::string& annotations = "") {
  // Doubled braces are literal braces to fmt, and single pairs are the places for the arguments. A
  // brace left single would be taken as a placeholder.
  return fmt::format(
      R"x({{"metadata":{{"name":"{}","namespace":"{}"{}}},"spec":{{"entryPoints":["web"],"routes":[{}]{}}}}})x", name,
      ns, annotations.empty() ? "" : R"x(,"annotations":)x" + annotations, routes, extra_spec);
}

// Joins the captured lines into one string so that a check can search for a message without
// knowing which line holds it.
std::string CRDLogs(middlewares::testutil::LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.Lines()) out += l + "\n";
  return out;
}

// Treats a null entry like a missing one and throws with the key, so a check never dereferences
// null. The exception leaves the whole table test, so the cases after the failing one do not run.
// The reference points into the configuration and is valid only as long as that lives.
template <typename M>
const auto& CRDAt(const M& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second) throw std::runtime_error("missing entry " + key);
  return *it->second;
}

// The service must have a LoadBalancer; a weighted or mirroring one has no servers to list here.
// Server order is kept, so comparisons against the result depend on it.
std::vector<std::string> CRDServerURLs(const dynamic::Service& svc) {
  std::vector<std::string> out;
  for (const auto& s : svc.LoadBalancer->Servers) out.push_back(s.URL);
  return out;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<CRDCase>& CRDCases() {
  static const std::vector<CRDCase> cases = {
      {"one route to one service",
       {{v1alpha1::kIngressRoutes,
         CRDRoute(
             "default", "web",
             R"x({"match":"PathPrefix(`/api`)","kind":"Rule","priority":12,"services":[{"name":"whoami","port":80}]})x")},
        {k8s::kServicesResource, ServiceJSON("default", "whoami", 80)},
        {k8s::kEndpointsResource, EndpointsJSON("default", "whoami", 8080, {"10.0.0.1", "10.0.0.2"})}},
       [](const dynamic::Configuration& c, const std::string&) {
         // The name is the namespace, a dash and what makeServiceKey gives for the match and the
         // route object's name. The same key is pinned in RouteKeyOfTheDocumentedExample, so a
         // change to the hash breaks both places.
         const auto& r = CRDAt(c.HTTP->Routers, "default-web-29f28a463fb5d5ba16d2");
         EXPECT_EQ(r.Rule, "PathPrefix(`/api`)");
         // With a single service there is no wrapper: the load balancer is stored under the
         // router's own key.
         EXPECT_EQ(r.Service, "default-web-29f28a463fb5d5ba16d2");
         EXPECT_EQ(r.Priority, 12);
         EXPECT_EQ(std::vector<std::string>(r.EntryPoints), std::vector<std::string>{"web"});
         const auto& s = CRDAt(c.HTTP->Services, "default-web-29f28a463fb5d5ba16d2");
         // The route asks for Service port 80, but the servers carry 8080, the port in the
         // Endpoints. Each of the two addresses becomes one server.
         EXPECT_EQ(CRDServerURLs(s), (std::vector<std::string>{"http://10.0.0.1:8080", "http://10.0.0.2:8080"}));
         // The route does not mention this setting, so true is the default being checked.
         EXPECT_EQ(s.LoadBalancer->PassHostHeader, true);
       }},
      {"two services make a weighted service",
       {{v1alpha1::kIngressRoutes,
         CRDRoute(
             "default", "web",
             R"x({"match":"Host(`a`)","kind":"Rule","services":[{"name":"a","port":80,"weight":3},{"name":"b","port":8080}]})x")},
        {k8s::kServicesResource, ServiceJSON("default", "a", 80)},
        {k8s::kEndpointsResource, EndpointsJSON("default", "a", 80, {"10.0.0.1"})},
        {k8s::kServicesResource, ServiceJSON("default", "b", 8080, "https-b")},
        {k8s::kEndpointsResource, EndpointsJSON("default", "b", 8443, {"10.0.0.2"}, "https-b")}},
       [](const dynamic::Configuration& c, const std::string&) {
         // With two services the route key names the weighted service, and each child gets its own
         // entry named from namespace, service and port, such as default-a-80.
         auto key = *makeServiceKey("Host(`a`)", "web");
         const auto& w = CRDAt(c.HTTP->Services, "default-" + key);
         ASSERT_TRUE(w.Weighted);
         ASSERT_EQ(w.Weighted->Services.size(), 2u);
         EXPECT_EQ(w.Weighted->Services[0].Name, "default-a-80");
         EXPECT_EQ(w.Weighted->Services[0].Weight, 3);
         EXPECT_EQ(w.Weighted->Services[1].Name, "default-b-8080");
         // Service b gives no weight in the route and counts as 1.
         EXPECT_EQ(w.Weighted->Services[1].Weight, 1);
         // The scheme comes from the port name https-b, since the route sets none. The child's
         // name keeps port 8080 from the route while the server address uses 8443 from the
         // Endpoints.
         EXPECT_EQ(CRDServerURLs(CRDAt(c.HTTP->Services, "default-b-8080")),
                   std::vector<std::string>{"https://10.0.0.2:8443"});
       }},
      {"middleware references resolve to the stored names",
       {{v1alpha1::kIngressRoutes,
         CRDRoute(
             "ns", "web",
             R"x({"match":"Path(`/`)","kind":"Rule","middlewares":[{"name":"my.auth"},{"name":"auth@file","namespace":"x"},{"name":"strip","namespace":"other"}]})x")},
        {v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"my.auth","namespace":"ns"},"spec":{"addPrefix":{"prefix":"/p"}}})x"},
        {v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"chain","namespace":"ns"},"spec":{"chain":{"middlewares":[{"name":"a"},{"name":"b@file"},{"name":"my.auth"}]}}})x"}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         // This route lists no services, and its router is built all the same.
         const auto& r = CRDAt(c.HTTP->Routers, "ns-" + *makeServiceKey("Path(`/`)", "web"));
         // Three rules in one list: a plain name gets the route's namespace and its dot becomes a
         // dash, a name with @ passes unchanged, and an explicit namespace replaces the route's
         // own. No middleware named strip is in the cluster, so references are formed without
         // looking the target up.
         EXPECT_EQ(std::vector<std::string>(r.Middlewares),
                   (std::vector<std::string>{"ns-my-auth", "auth@file", "other-strip"}));
         // The stored name must go through the same dot-to-dash change as the reference, or the
         // router would point at nothing.
         EXPECT_TRUE(c.HTTP->Middlewares.contains("ns-my-auth"));
         // Members of a chain follow the same naming rules, with the chain's own namespace as the
         // prefix.
         EXPECT_EQ(std::vector<std::string>(CRDAt(c.HTTP->Middlewares, "ns-chain").Chain->Middlewares),
                   (std::vector<std::string>{"ns-a", "b@file", "ns-my-auth"}));
         // The needle contains backslashes because the captured log line holds the message with
         // its quotes escaped.
         EXPECT_NE(logs.find(R"x(namespace \"x\" is ignored in cross-provider context)x"), std::string::npos) << logs;
       }},
      {"keys match exactly, case included",
       {{v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"exact","namespace":"ns"},"spec":{"addPrefix":{"prefix":"/p"}}})x"},
        {v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"capital","namespace":"ns"},"spec":{"addPrefix":{"Prefix":"/p"}}})x"},
        {v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"kind","namespace":"ns"},"spec":{"AddPrefix":{"prefix":"/p"}}})x"}},
       [](const dynamic::Configuration& c, const std::string&) {
         EXPECT_EQ(CRDAt(c.HTTP->Middlewares, "ns-exact").AddPrefix->Prefix, "/p");
         // The key "Prefix" is not "prefix", so the middleware is still built but its value stays
         // empty instead of being filled or rejected.
         ASSERT_TRUE(CRDAt(c.HTTP->Middlewares, "ns-capital").AddPrefix);
         EXPECT_EQ(CRDAt(c.HTTP->Middlewares, "ns-capital").AddPrefix->Prefix, "");
         // A misspelt middleware kind may lead to no entry or to an entry without AddPrefix; the
         // check accepts either and rules out only that the prefix was read.
         if (auto it = c.HTTP->Middlewares.find("ns-kind"); it != c.HTTP->Middlewares.end() && it->second) {
           EXPECT_FALSE(it->second->AddPrefix);
         }
       }},
      {"basic auth users from a secret",
       {{v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"auth","namespace":"ns"},"spec":{"basicAuth":{"secret":"users","realm":"r"}}})x"},
        {k8s::kSecretsResource, SecretJSON("ns", "users", {{"users", "alice:hash1\r\n\nbob:hash2\n"}})},
        {v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"two","namespace":"ns"},"spec":{"basicAuth":{"secret":"pair"}}})x"},
        {k8s::kSecretsResource, SecretJSON("ns", "pair", {{"a", "x"}, {"b", "y"}})},
        {v1alpha1::kMiddlewares,
         R"x({"metadata":{"name":"nosecret","namespace":"ns"},"spec":{"basicAuth":{},"addPrefix":{"prefix":"/x"}}})x"},
        {v1alpha1::kMiddlewares, R"x({"metadata":{"name":"fwd","namespace":"ns"},"spec":{"forwardAuth":{}}})x"}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         const auto& auth = CRDAt(c.HTTP->Middlewares, "ns-auth");
         // The secret text is split into lines: the carriage return after alice's hash is removed
         // and the blank line between the two users yields no entry.
         EXPECT_EQ(std::vector<std::string>(auth.BasicAuth->Users),
                   (std::vector<std::string>{"alice:hash1", "bob:hash2"}));
         EXPECT_EQ(auth.BasicAuth->Realm, "r");
         // The secret named pair holds two keys, so it is unclear which one has the users; the
         // middleware is dropped and the message gives the count.
         EXPECT_FALSE(c.HTTP->Middlewares.contains("ns-two"));
         EXPECT_NE(logs.find("Error while reading basic auth middleware: failed to load auth credentials: found 2 "
                             "elements for secret 'ns/pair', must be single element exactly"),
                   std::string::npos)
             << logs;
         // The same object has a valid addPrefix, yet an error in one part drops the whole
         // middleware, so traffic is not served with authentication silently left out.
         EXPECT_FALSE(c.HTTP->Middlewares.contains("ns-nosecret"));
         EXPECT_NE(logs.find("auth secret must be set"), std::string::npos);
         // An empty forwardAuth has no address to ask and is refused in the same way.
         EXPECT_FALSE(c.HTTP->Middlewares.contains("ns-fwd"));
         EXPECT_NE(logs.find("forward authentication requires an address"), std::string::npos);
       }},
      {"route errors skip only their route",
       {{v1alpha1::kIngressRoutes,
         CRDRoute("ns", "web",
                  R"x({"match":"Path(`/ftp`)","kind":"Rule","services":[{"name":"s","port":80,"scheme":"ftp"}]},)x"
                  R"x({"match":"Path(`/rr`)","kind":"Rule","services":[{"name":"s","port":80,"strategy":"Random"}]},)x"
                  R"x({"match":"","kind":"Rule"},{"match":"Path(`/k`)","kind":"Other"},)x"
                  R"x({"match":"Path(`/missing`)","kind":"Rule","services":[{"name":"nope","port":80}]},)x"
                  R"x({"match":"Path(`/none`)","kind":"Rule"})x")},
        {k8s::kServicesResource, ServiceJSON("ns", "s", 80)},
        {k8s::kEndpointsResource, EndpointsJSON("ns", "s", 80, {"10.0.0.1"})}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         // One message for each of the five broken routes, in the order in which the routes are
         // written. Finding all of them shows that an error does not end the processing of the
         // routes behind it.
         for (std::string needle :
              {R"x(invalid scheme \"ftp\" specified)x", "load balancing strategy Random is not supported",
               "Empty match rule", R"x(Unsupported match kind: Other. Only \"Rule\" is supported for now.)x",
               "kubernetes service not found: ns/nope"}) {
           EXPECT_NE(logs.find(needle), std::string::npos) << needle << "\n" << logs;
         }
         // Six routes go in, five fail, and only the last one, which has a match and no services,
         // leaves a router.
         ASSERT_EQ(c.HTTP->Routers.size(), 1u);
         const std::string none = "ns-" + *makeServiceKey("Path(`/none`)", "web");
         // The router names a service after its own key even though the route lists none and no
         // such service is stored.
         EXPECT_EQ(CRDAt(c.HTTP->Routers, none).Service, none);
         // The routes with the ftp scheme and the Random strategy do name an existing Service, so
         // this also shows that a failed route leaves no partly built service behind.
         EXPECT_TRUE(c.HTTP->Services.empty());
       }},
      {"tls options and route certificates",
       {{v1alpha1::kIngressRoutes, CRDRoute("b", "web", R"x({"match":"Host(`b`)","kind":"Rule"})x",
                                            R"x(,"tls":{"secretName":"cert","options":{"name":"default"}})x")},
        {v1alpha1::kIngressRoutes,
         CRDRoute("a", "web", R"x({"match":"Host(`a`)","kind":"Rule"})x",
                  R"x(,"tls":{"secretName":"cert","options":{"name":"strict@file","namespace":"z"}})x")},
        {v1alpha1::kIngressRoutes,
         CRDRoute("a", "bad", R"x({"match":"Host(`c`)","kind":"Rule"})x", R"x(,"tls":{"secretName":"nokey"})x")},
        {k8s::kSecretsResource, SecretJSON("b", "cert", {{"tls.crt", "B-CERT"}, {"tls.key", "B-KEY"}})},
        {k8s::kSecretsResource, SecretJSON("a", "cert", {{"tls.crt", "A-CERT"}, {"tls.key", "A-KEY"}})},
        {k8s::kSecretsResource, SecretJSON("a", "nokey", {{"tls.crt", "C"}})},
        {k8s::kSecretsResource, SecretJSON("a", "ca2", {{"tls.ca", "CA-TWO"}})},
        {v1alpha1::kTLSOptions,
         R"x({"metadata":{"name":"default","namespace":"a"},"spec":{"minVersion":"VersionTLS12"}})x"},
        {v1alpha1::kTLSOptions, R"x({"metadata":{"name":"default","namespace":"b"},"spec":{}})x"},
        {v1alpha1::kTLSOptions,
         R"x({"metadata":{"name":"strict","namespace":"a"},"spec":{"sniStrict":true,"clientAuth":{"secretNames":["missing","ca2"],"clientAuthType":"RequireAndVerifyClientCert"}}})x"}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         // Three routes name a secret, but nokey lacks its key entry and gives no certificate.
         ASSERT_EQ(c.TLS->Certificates.size(), 2u);
         // The certificate from namespace a comes first although the route in b was added first,
         // so the result does not follow the order in which objects were added.
         EXPECT_EQ(c.TLS->Certificates[0]->Certificate.CertFile.String(), "A-CERT");
         EXPECT_EQ(c.TLS->Certificates[1]->Certificate.CertFile.String(), "B-CERT");
         // An options name is prefixed with the route's namespace, even the name default.
         EXPECT_EQ(CRDAt(c.HTTP->Routers, "b-" + *makeServiceKey("Host(`b`)", "web")).TLS->Options, "b-default");
         // A name with @ belongs to another provider: it is kept as written and the namespace z
         // beside it has no effect.
         EXPECT_EQ(CRDAt(c.HTTP->Routers, "a-" + *makeServiceKey("Host(`a`)", "web")).TLS->Options, "strict@file");
         // A certificate that cannot be loaded costs the route only its certificate; the router
         // remains.
         EXPECT_TRUE(c.HTTP->Routers.contains("a-" + *makeServiceKey("Host(`c`)", "bad")));
         EXPECT_NE(
             logs.find("Error configuring TLS: secret a/nokey is missing the following TLS data entries: tls.key"),
             std::string::npos)
             << logs;
         // Namespaces a and b both define options called default. Neither is picked as the global
         // one, since the choice would be arbitrary, and the message lists both namespaces.
         EXPECT_FALSE(c.TLS->Options.contains("default"));
         EXPECT_NE(logs.find("Default TLS Options defined in multiple namespaces: [a b]"), std::string::npos) << logs;
         auto strict = c.TLS->Options.find("a-strict");
         ASSERT_NE(strict, c.TLS->Options.end());
         EXPECT_TRUE(strict->second.SniStrict);
         // Of the two client CA secrets one does not exist. It is logged and skipped, and the
         // options keep the CA from ca2.
         ASSERT_EQ(strict->second.ClientAuth.CAFiles.size(), 1u);
         EXPECT_EQ(strict->second.ClientAuth.CAFiles[0].String(), "CA-TWO");
         EXPECT_NE(logs.find("Secret a/missing does not exist"), std::string::npos);
       }},
      {"drovane services",
       {{v1alpha1::kDrovaneServices, R"x({"metadata":{"name":"empty","namespace":"ns"},"spec":{}})x"},
        {v1alpha1::kDrovaneServices,
         R"x({"metadata":{"name":"mirror","namespace":"ns"},"spec":{"mirroring":{"name":"s","port":80,"maxBodySize":5,"mirrors":[{"name":"other","kind":"DrovaneService","percent":10}]}}})x"},
        {v1alpha1::kDrovaneServices,
         R"x({"metadata":{"name":"mirror2","namespace":"ns"},"spec":{"mirroring":{"name":"s","port":80,"MaxBodySize":7}}})x"},
        {v1alpha1::kDrovaneServices,
         R"x({"metadata":{"name":"wrr","namespace":"ns"},"spec":{"weighted":{"services":[{"name":"s","port":80},{"name":"gone","port":80}]}}})x"},
        {k8s::kServicesResource, ServiceJSON("ns", "s", 80)},
        {k8s::kEndpointsResource, EndpointsJSON("ns", "s", 80, {"10.0.0.9"})}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         EXPECT_NE(logs.find("Error while building DrovaneService: unspecified service type"), std::string::npos)
             << logs;
         EXPECT_FALSE(c.HTTP->Services.contains("ns-empty"));
         const auto& m = CRDAt(c.HTTP->Services, "ns-mirror");
         // The main target is a Kubernetes Service, so its name ends in the port. The mirror below
         // has kind DrovaneService and is named by namespace and name alone; ns-other is accepted
         // without being in the cluster.
         EXPECT_EQ(m.Mirroring->Service, "ns-s-80");
         EXPECT_FALSE(m.Mirroring->MaxBodySize);  // written "maxBodySize": not the key
         EXPECT_EQ(m.Mirroring->Mirrors[0].Name, "ns-other");
         EXPECT_EQ(m.Mirroring->Mirrors[0].Percent, 10);
         // Key matching is exact here too: the capitalised MaxBodySize in mirror2 is the spelling
         // that is read, which gives 7.
         EXPECT_EQ(CRDAt(c.HTTP->Services, "ns-mirror2").Mirroring->MaxBodySize, 7);
         // One missing child, gone, drops the whole weighted service rather than shifting its
         // share to the other child.
         EXPECT_FALSE(c.HTTP->Services.contains("ns-wrr"));
         // Both mirroring services also use this load balancer, so its presence does not depend on
         // the failed weighted one.
         EXPECT_TRUE(c.HTTP->Services.contains("ns-s-80"));
         EXPECT_NE(logs.find("kubernetes service not found: ns/gone"), std::string::npos);
       }},
      {"tcp and udp routes",
       {{v1alpha1::kIngressRouteTCPs,
         R"x({"metadata":{"name":"db","namespace":"prod"},"spec":{"entryPoints":["pg"],"routes":[{"match":"HostSNI(`*`)","services":[{"name":"pg","port":5432}]},)x"
         R"x({"match":"HostSNI(`w`)","services":[{"name":"pg","port":5432,"weight":3},{"name":"nope","port":1}]}],"tls":{"passthrough":true,"options":{"name":"strict"}}}})x"},
        {v1alpha1::kIngressRouteUDPs,
         R"x({"metadata":{"name":"dns","namespace":"infra"},"spec":{"entryPoints":["dns"],"routes":[{"services":[{"name":"dns","port":53}]},{"services":[{"name":"dns","port":54}]}]}})x"},
        {k8s::kServicesResource, ServiceJSON("prod", "pg", 5432, "")},
        {k8s::kEndpointsResource, EndpointsJSON("prod", "pg", 15432, {"10.1.0.1"}, "")},
        {k8s::kServicesResource, ServiceJSON("infra", "dns", 53, "dns")},
        {k8s::kEndpointsResource, EndpointsJSON("infra", "dns", 1053, {"10.2.0.1"}, "dns")}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         // TCP routes use the same key scheme as HTTP routes, and a single service again shares
         // its router's key.
         const std::string one = "prod-" + *makeServiceKey("HostSNI(`*`)", "db");
         const auto& r = CRDAt(c.TCP->Routers, one);
         EXPECT_EQ(r.Service, one);
         EXPECT_TRUE(r.TLS->Passthrough);
         EXPECT_EQ(r.TLS->Options, "prod-strict");
         // A TCP server is a bare host and port without a scheme, and the port is the 15432 of the
         // Endpoints.
         EXPECT_EQ(CRDAt(c.TCP->Services, one).LoadBalancer->Servers[0].Address, "10.1.0.1:15432");
         const std::string two = "prod-" + *makeServiceKey("HostSNI(`w`)", "db");
         const auto& w = CRDAt(c.TCP->Services, two);
         // Here a missing child is only left out: nope disappears and pg stays with its weight of
         // 3. This differs from the weighted DrovaneService case, where one missing child drops
         // the whole service.
         ASSERT_EQ(w.Weighted->Services.size(), 1u);
         // TCP children are named from the route key, then service and port, whereas HTTP children
         // start from the namespace.
         EXPECT_EQ(w.Weighted->Services[0].Name, two + "-pg-5432");
         EXPECT_EQ(w.Weighted->Services[0].Weight, 3);
         EXPECT_NE(logs.find("Cannot create service: service not found"), std::string::npos) << logs;
         // UDP routes have no match to hash, so the position in the list, starting at 0, tells
         // them apart. Reordering the routes therefore changes their names.
         EXPECT_TRUE(c.UDP->Routers.contains("infra-dns-0"));
         EXPECT_TRUE(c.UDP->Routers.contains("infra-dns-1"));
         EXPECT_EQ(CRDAt(c.UDP->Services, "infra-dns-0").LoadBalancer->Servers[0].Address, "10.2.0.1:1053");
         // The Service offers only port 53, so the second route, asking for 54, gets no service,
         // although its router was stored above.
         EXPECT_FALSE(c.UDP->Services.contains("infra-dns-1"));
         EXPECT_NE(logs.find("Cannot create service: service port not found"), std::string::npos);
       }},
      {"namespaces outside the watched ones",
       {{v1alpha1::kIngressRoutes,
         CRDRoute("a", "web",
                  R"x({"match":"Path(`/`)","kind":"Rule","services":[{"name":"s","namespace":"b","port":80}]})x")},
        {v1alpha1::kIngressRoutes, CRDRoute("b", "hidden", R"x({"match":"Path(`/`)","kind":"Rule"})x")},
        {k8s::kServicesResource, ServiceJSON("b", "s", 80)}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         // Only namespace a is watched. The route in b is not seen at all, and the route in a
         // fails because its service lives in b, even though that Service exists.
         EXPECT_TRUE(c.HTTP->Routers.empty());
         EXPECT_NE(logs.find("failed to get service b/s: namespace is not within watched namespaces"),
                   std::string::npos)
             << logs;
       },
       {"a"}},
      {"ingress class",
       {{v1alpha1::kIngressRoutes, CRDRoute("n", "plain", R"x({"match":"Path(`/1`)","kind":"Rule"})x")},
        {v1alpha1::kIngressRoutes, CRDRoute("n", "ours", R"x({"match":"Path(`/2`)","kind":"Rule"})x", "",
                                            R"x({"kubernetes.io/ingress.class":"drovane"})x")},
        {v1alpha1::kIngressRoutes, CRDRoute("n", "internal", R"x({"match":"Path(`/3`)","kind":"Rule"})x", "",
                                            R"x({"kubernetes.io/ingress.class":"internal"})x")}},
       [](const dynamic::Configuration& c, const std::string&) {
         // With the class set to internal, a route with another class and a route with no
         // annotation are both left out.
         EXPECT_EQ(c.HTTP->Routers.size(), 1u);
         EXPECT_TRUE(c.HTTP->Routers.contains("n-" + *makeServiceKey("Path(`/3`)", "internal")));
       },
       {},
       "internal"},
      {"external name services",
       {{v1alpha1::kIngressRoutes,
         CRDRoute("n", "web", R"x({"match":"Path(`/`)","kind":"Rule","services":[{"name":"ext","port":8080}]})x")},
        {k8s::kServicesResource, ServiceJSON("n", "ext", 80, "http", "ExternalName", "example.org")}},
       [](const dynamic::Configuration& c, const std::string& logs) {
         // An ExternalName service needs no Endpoints: the server is the external host with the
         // port from the route. The Service declares 80 and the route 8080, which is logged but
         // does not stop the route.
         const auto& s = CRDAt(c.HTTP->Services, "n-" + *makeServiceKey("Path(`/`)", "web"));
         EXPECT_EQ(CRDServerURLs(s), std::vector<std::string>{"http://example.org:8080"});
         EXPECT_NE(
             logs.find(
                 "The port 8080 from IngressRoute doesn't match with ports defined in the ExternalName service n/ext."),
             std::string::npos);
       }},
  };
  return cases;
}

TEST(CRDProviderTest, ResourcesBecomeConfiguration) {
  // All cases share one test body, so the trace is what names the failing case.
  for (const auto& tc : CRDCases()) {
    SCOPED_TRACE(tc.name);
    // Capture and cluster are new in each round, so messages or objects from one case cannot
    // satisfy the next one's check.
    middlewares::testutil::LogCapture logs;
    Cluster cluster;
    // Objects have to be in place before the client is synced, because the build reads what the
    // sync brought in.
    for (const auto& o : tc.objects) cluster.Add(o.gvr, o.json);
    auto client = cluster.SyncedClient(tc.namespaces);
    Provider p;
    p.IngressClass = tc.ingress_class;
    auto conf = p.loadConfigurationFromCRD({}, *client);
    // A fatal failure here returns from the test and skips the remaining cases. The checks
    // dereference all four sections without testing them again.
    ASSERT_TRUE(conf.HTTP && conf.TCP && conf.UDP && conf.TLS);
    tc.check(conf, CRDLogs(logs));
  }
}

TEST(CRDProviderTest, RouteKeyOfTheDocumentedExample) {
  EXPECT_EQ(*makeServiceKey("PathPrefix(`/api`)", "web"), "web-29f28a463fb5d5ba16d2");
  struct Case {
    std::string scheme, port_name;
    int32_t port;
    std::string want;
  };
  // An explicit scheme wins, as h2c shows. Without one, port 443 or a port name like https-web
  // gives https; port 8443 with the name web stays http, so the number alone counts only for 443.
  for (const auto& c : std::vector<Case>{
           {"", "", 443, "https"}, {"", "https-web", 80, "https"}, {"", "web", 8443, "http"}, {"h2c", "", 80, "h2c"}}) {
    EXPECT_EQ(*parseServiceProtocol(c.scheme, c.port_name, c.port), c.want) << c.port_name << c.port;
  }
}

TEST(CRDProviderTest, SettingsKeepTheTokenOutOfTheLog) {
  Provider p;
  p.Token = "very-secret";
  p.Endpoint = "https://10.0.0.1";
  auto json = p.SettingsJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("very-secret"), std::string::npos) << *json;
  // Finding the endpoint shows that the settings really were written, so the missing token above
  // is not due to empty output.
  EXPECT_NE(json->find("https://10.0.0.1"), std::string::npos);
}

// The cache wait has no time limit of its own: a kind that the server refuses keeps it waiting
// until the server serves it, or until the stop signal fires, which fails the watch with the
// kind, the namespace and the server's last answer.
TEST(CRDProviderTest, CacheWaitEndsWhenTheCachesFillOrTheStopSignalFires) {
  Cluster cluster;
  // Makes the server refuse this one kind with status 403; setting 0 further down lifts the
  // refusal.
  cluster.api.FailWith(v1alpha1::kIngressRoutes, 403);
  auto client = cluster.NewClient();
  // The refusal has to be lifted from a second thread, because WatchAll blocks this one until the
  // caches are full.
  std::thread allow([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cluster.api.FailWith(v1alpha1::kIngressRoutes, 0);
  });
  const auto started = std::chrono::steady_clock::now();
  auto served = client->WatchAll({"a"}, cluster.Stop());
  // The thread must be joined before it is destroyed, or the program terminates. It also uses
  // cluster by reference.
  allow.join();
  EXPECT_TRUE(served) << served.error().What();
  // Returning earlier than 1.5 seconds would mean that WatchAll reported success while the kind
  // was still refused.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));

  cluster.api.FailWith(v1alpha1::kIngressRoutes, 403);
  // The stop signal now fires by itself after 500 milliseconds, and the refusal is not lifted this
  // time, so the signal is the only way out.
  auto [stop, cancel] = platform::core::WithTimeout(cluster.Stop(), std::chrono::milliseconds(500));
  auto events = cluster.NewClient()->WatchAll({"b"}, stop);
  cancel();
  ASSERT_FALSE(events);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the prefix is the server's answer, checked separately below.
  EXPECT_EQ(events.error().What().rfind(
                R"x(timed out waiting for controller caches to sync *v1alpha1.IngressRoute in namespace "b": )x", 0),
            0u)
      << events.error().What();
  EXPECT_NE(events.error().What().find("(Forbidden)"), std::string::npos) << events.error().What();
}

// The provider's watch task against the fake cluster: every change of what it builds is sent
// once, an unchanged rebuild sends nothing.
TEST(CRDProviderTest, WatchTaskSendsEachChangedConfigurationOnce) {
  middlewares::testutil::LogCapture logs;
  Cluster cluster;
  cluster.Add(k8s::kServicesResource, ServiceJSON("default", "whoami", 80));
  cluster.Add(k8s::kEndpointsResource, EndpointsJSON("default", "whoami", 8080, {"10.0.0.1"}));
  // The provider takes its CA as a file path. The temporary stream closes at the end of its
  // statement, so the certificate is fully written before the provider is initialised.
  const std::string ca_path = ::testing::TempDir() + "/crd-ca.pem";
  { std::ofstream(ca_path) << cluster.api.CAPEM(); }
  auto provider = std::make_shared<Provider>();
  provider->Endpoint = cluster.api.URL();
  provider->Token = cluster.api.Token();
  provider->CertAuthFilePath = ca_path;
  ASSERT_TRUE(provider->Init());
  server::MessageChan out(10);
  safe::Pool pool({});
  ASSERT_TRUE(provider->Provide(out, pool));

  // One deadline of 20 seconds covers all the receives below; a message that does not come fails
  // the test instead of hanging it.
  auto [ctx, cancel] = platform::core::WithTimeout({}, std::chrono::seconds(20));
  // Nothing is sent before the first object shows up; the Service and Endpoints wake the loop
  // at once, with an empty configuration.
  auto first = out.Receive(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "kubernetescrd");
  EXPECT_TRUE(first->Configuration->HTTP->Routers.empty());

  cluster.Add(v1alpha1::kIngressRoutes,
              CRDRoute("default", "web",
                       R"x({"match":"PathPrefix(`/api`)","kind":"Rule","services":[{"name":"whoami","port":80}]})x"));
  auto added = out.Receive(ctx);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->Configuration->HTTP->Routers.contains("default-web-29f28a463fb5d5ba16d2"));

  // A secret nobody names changes nothing that is built: no message.
  cluster.Add(k8s::kSecretsResource, SecretJSON("default", "unrelated", {{"k", "v"}}));
  // Waits up to 5 seconds, 200 times 25 milliseconds, for the log line that shows the Secret event
  // was handled. Deleting the route before that could merge both changes into one rebuild and
  // prove nothing about the secret.
  for (int i = 0; i < 200 && logs.Matching("Skipping Kubernetes event kind Secret").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(logs.Matching("Skipping Kubernetes event kind Secret").empty());
  cluster.api.Delete(v1alpha1::kIngressRoutes, "default", "web");
  // This is also the check that the secret sent nothing: a message caused by it would be received
  // here first, still holding the router, and the emptiness check would fail.
  auto removed = out.Receive(ctx);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Configuration->HTTP->Routers.empty());
  // The watch task is stopped before the log is read, so the token search covers what it wrote up
  // to its end.
  pool.Stop();
  std::string all = CRDLogs(logs);
  EXPECT_EQ(all.find(cluster.api.Token()), std::string::npos);
}

}  // namespace
}  // namespace engine::provider::kubernetes::crd
