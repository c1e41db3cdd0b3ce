/*
 * Checks how Merge joins the configurations of several items and what it logs on conflict. Small
 * builders make the services, routers and middlewares; mergeCases combines them into inputs with
 * an expected result and expected error lines, and one test runs that table under a log capture.
 * Two further tests look at the item name field of a conflict line and at the Add operations
 * called directly.
 */
#include "engine/pkg/provider/merge.h"

#include <gtest/gtest.h>

#include "engine/pkg/provider/log_testing.h"

namespace engine::provider {
namespace {

namespace dynamic = config::dynamic;

// An item configuration as the label decoder makes it: HTTP, TCP and UDP present.
dynamic::Configuration mergeItem() {
  dynamic::Configuration c;
  c.HTTP.emplace();
  c.TCP.emplace();
  c.UDP.emplace();
  return c;
}

// A merge result has all three sections even without items, and its maps are set through Empty(),
// unlike the default-constructed ones of mergeItem. Cases add the entries that should survive to
// this base, so a dropped item is checked by its absence.
dynamic::Configuration mergeEmptyResult() {
  dynamic::Configuration c;
  auto& h = c.HTTP.emplace();
  h.Routers = decltype(h.Routers)::Empty();
  h.Services = decltype(h.Services)::Empty();
  h.Middlewares = decltype(h.Middlewares)::Empty();
  auto& t = c.TCP.emplace();
  t.Routers = decltype(t.Routers)::Empty();
  t.Services = decltype(t.Services)::Empty();
  auto& u = c.UDP.emplace();
  u.Routers = decltype(u.Routers)::Empty();
  u.Services = decltype(u.Services)::Empty();
  return c;
}

// pass_host is the setting that cases vary to make two services differ in more than their servers;
// with equal values the server lists are pooled.
dynamic::Service mergeHTTPService(std::vector<std::string> urls, bool pass_host = true) {
  dynamic::ServersLoadBalancer lb;
  lb.PassHostHeader = pass_host;
  for (auto& u : urls) lb.Servers.push_back(dynamic::Server{.URL = u});
  return dynamic::Service{.LoadBalancer = lb};
}

dynamic::TCPService mergeTCPService(std::string address, std::optional<std::int64_t> delay) {
  dynamic::TCPServersLoadBalancer lb;
  lb.TerminationDelay = delay;
  lb.Servers.push_back(dynamic::TCPServer{.Address = address});
  return dynamic::TCPService{.LoadBalancer = lb};
}

dynamic::UDPService mergeUDPService(std::vector<std::string> addresses) {
  dynamic::UDPServersLoadBalancer lb;
  for (auto& a : addresses) lb.Servers.push_back(dynamic::UDPServer{.Address = a});
  return dynamic::UDPService{.LoadBalancer = lb};
}

dynamic::Router mergeRouter(std::string rule, std::string service = "S") {
  return dynamic::Router{.EntryPoints = {"web"}, .Service = std::move(service), .Rule = std::move(rule)};
}

dynamic::Middleware mergeStripPrefix(std::string prefix) {
  dynamic::Middleware m;
  m.StripPrefix.emplace().Prefixes = {std::move(prefix)};
  return m;
}

struct MergeCase {
  std::string name;
  std::map<std::string, dynamic::Configuration> items;
  dynamic::Configuration want;
  std::vector<std::string> wantErrors;  // each appears on exactly one error line, in this order
};

std::vector<MergeCase> mergeCases() {
  std::vector<MergeCase> cases;
  cases.push_back({"no items", {}, mergeEmptyResult(), {}});
  {
    // The braces list b first, but items is a std::map and iterates a first, so the pooled list
    // must read s1, s2.
    MergeCase c{"equal services pool their servers in key order", {}, {}, {}};
    auto a = mergeItem(), b = mergeItem();
    a.HTTP->Services["S"] = mergeHTTPService({"http://s1"});
    b.HTTP->Services["S"] = mergeHTTPService({"http://s2"});
    c.items = {{"b", b}, {"a", a}};
    c.want = mergeEmptyResult();
    c.want.HTTP->Services["S"] = mergeHTTPService({"http://s1", "http://s2"});
    cases.push_back(c);
  }
  {
    MergeCase c{"router defined differently is dropped and names every definer", {}, {}, {}};
    // a and c agree on Host(`a`) and b differs. The agreeing pair does not win: R is absent from
    // the result, and the message lists all three keys in map order.
    auto a = mergeItem(), b = mergeItem(), cc = mergeItem();
    a.HTTP->Routers["R"] = mergeRouter("Host(`a`)");
    b.HTTP->Routers["R"] = mergeRouter("Host(`b`)");
    cc.HTTP->Routers["R"] = mergeRouter("Host(`a`)");
    c.items = {{"c", cc}, {"a", a}, {"b", b}};
    c.want = mergeEmptyResult();
    c.wantErrors = {"Router defined multiple times with different configurations in [a b c]"};
    cases.push_back(c);
  }
  {
    MergeCase c{"UDP services always pool", {}, {}, {}};
    auto a = mergeItem(), b = mergeItem();
    a.UDP->Services["U"] = mergeUDPService({"10.0.0.1:53"});
    b.UDP->Services["U"] = mergeUDPService({"10.0.0.2:53"});
    c.items = {{"a", a}, {"b", b}};
    c.want = mergeEmptyResult();
    c.want.UDP->Services["U"] = mergeUDPService({"10.0.0.1:53", "10.0.0.2:53"});
    cases.push_back(c);
  }
  {
    MergeCase c{"TCP termination delay against none conflicts", {}, {}, {}};
    auto a = mergeItem(), b = mergeItem();
    // A delay of 100 against no value counts as a different setting, so the servers are not pooled
    // and T is missing from the result.
    a.TCP->Services["T"] = mergeTCPService("10.0.0.1:80", 100);
    b.TCP->Services["T"] = mergeTCPService("10.0.0.2:80", std::nullopt);
    c.items = {{"a", a}, {"b", b}};
    c.want = mergeEmptyResult();
    c.wantErrors = {"Service TCP defined multiple times with different configurations in [a b]"};
    cases.push_back(c);
  }
  {
    MergeCase c{"identical router and middleware stay once without a message", {}, {}, {}};
    auto a = mergeItem(), b = mergeItem();
    a.HTTP->Routers["R"] = b.HTTP->Routers["R"] = mergeRouter("Host(`x`)");
    a.HTTP->Middlewares["M"] = b.HTTP->Middlewares["M"] = mergeStripPrefix("/p");
    c.items = {{"a", a}, {"b", b}};
    c.want = mergeEmptyResult();
    c.want.HTTP->Routers["R"] = mergeRouter("Host(`x`)");
    c.want.HTTP->Middlewares["M"] = mergeStripPrefix("/p");
    cases.push_back(c);
  }
  {
    MergeCase c{"a service dropped for its settings keeps the routers that name it", {}, {}, {}};
    auto a = mergeItem(), b = mergeItem();
    // Different URLs alone would pool; pass_host true against false is what makes S conflict. R
    // still points at S afterwards, because dropping a service does not remove the routers that
    // refer to it.
    a.HTTP->Services["S"] = mergeHTTPService({"http://s1"}, true);
    b.HTTP->Services["S"] = mergeHTTPService({"http://s2"}, false);
    a.HTTP->Routers["R"] = mergeRouter("Host(`x`)", "S");
    c.items = {{"a", a}, {"b", b}};
    c.want = mergeEmptyResult();
    c.want.HTTP->Routers["R"] = mergeRouter("Host(`x`)", "S");
    c.wantErrors = {"Service defined multiple times with different configurations in [a b]"};
    cases.push_back(c);
  }
  {
    MergeCase c{"each kind reports its own conflict, in kind order", {}, {}, {}};
    auto a = mergeItem(), b = mergeItem();
    // Three kinds clash at once while "keep" has a single definer and survives. The error lines
    // are expected as TCP router, UDP router, HTTP middleware, which is not the order of the
    // assignments here.
    a.HTTP->Middlewares["M"] = mergeStripPrefix("/a");
    b.HTTP->Middlewares["M"] = mergeStripPrefix("/b");
    a.TCP->Routers["TR"] = dynamic::TCPRouter{.Service = "T", .Rule = "HostSNI(`a`)"};
    b.TCP->Routers["TR"] = dynamic::TCPRouter{.Service = "T", .Rule = "HostSNI(`b`)"};
    a.UDP->Routers["UR"] = dynamic::UDPRouter{.Service = "U1"};
    b.UDP->Routers["UR"] = dynamic::UDPRouter{.Service = "U2"};
    a.HTTP->Routers["keep"] = mergeRouter("Host(`k`)");
    c.items = {{"a", a}, {"b", b}};
    c.want = mergeEmptyResult();
    c.want.HTTP->Routers["keep"] = mergeRouter("Host(`k`)");
    c.wantErrors = {"Router TCP defined multiple times with different configurations in [a b]",
                    "UDP router defined multiple times with different configurations in [a b]",
                    "Middleware defined multiple times with different configurations in [a b]"};
    cases.push_back(c);
  }
  return cases;
}

TEST(ProviderMergeTest, JoinsItemConfigurations) {
  for (auto& c : mergeCases()) {
    SCOPED_TRACE(c.name);
    testing::ProviderLogCapture logs;
    const auto got = Merge({}, c.items);
    EXPECT_EQ(got, c.want);
    auto errors = logs.Matching("level=error");
    // The size check must come before the loop and be an ASSERT, since the loop indexes wantErrors
    // by the position of the logged line. A mismatch ends the test and leaves later cases unrun.
    ASSERT_EQ(errors.size(), c.wantErrors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_NE(errors[i].find(c.wantErrors[i]), std::string::npos) << errors[i];
    }
  }
}

TEST(ProviderMergeTest, ConflictLineCarriesTheItemNameField) {
  // Each entry pairs the field expected on the error line with a function that defines the same
  // key differently for item 0 and item 1. For UDP the second service has no load balancer,
  // because two UDP services that both have one are pooled.
  const std::vector<std::pair<std::string, std::function<void(dynamic::Configuration&, int)>>> kinds = {
      {"serviceName=S", [](auto& c, int i) { c.HTTP->Services["S"] = mergeHTTPService({"u"}, i == 0); }},
      {"routerName=R", [](auto& c, int i) { c.HTTP->Routers["R"] = mergeRouter(i == 0 ? "A" : "B"); }},
      {"middlewareName=M", [](auto& c, int i) { c.HTTP->Middlewares["M"] = mergeStripPrefix(i == 0 ? "/a" : "/b"); }},
      {"serviceName=U",
       [](auto& c, int i) { c.UDP->Services["U"] = i == 0 ? mergeUDPService({"x"}) : dynamic::UDPService{}; }},
  };
  for (const auto& [field, define] : kinds) {
    SCOPED_TRACE(field);
    auto a = mergeItem(), b = mergeItem();
    define(a, 0);
    define(b, 1);
    testing::ProviderLogCapture logs;
    Merge({}, {{"a", a}, {"b", b}});
    auto errors = logs.Matching("level=error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(field), std::string::npos) << errors[0];
  }
}

// A refused Add returns false and keeps the first definition, whereas Merge leaves a conflicting
// item out of its result. Success covers a new key as well as a pooled one: adding T twice with
// delay 5 returns true both times and ends with two servers.
TEST(ProviderMergeTest, AddOperationsLeaveTheSectionUnchangedOnConflict) {
  dynamic::HTTPConfiguration http;
  EXPECT_TRUE(AddService(http, "S", mergeHTTPService({"a"})));
  EXPECT_FALSE(AddService(http, "S", mergeHTTPService({"b"}, false)));
  EXPECT_EQ(http.Services.at("S"), mergeHTTPService({"a"}));
  EXPECT_TRUE(AddRouter(http, "R", mergeRouter("X")));
  EXPECT_FALSE(AddRouter(http, "R", mergeRouter("Y")));
  EXPECT_EQ(http.Routers.at("R"), mergeRouter("X"));
  dynamic::TCPConfiguration tcp;
  EXPECT_TRUE(AddServiceTCP(tcp, "T", mergeTCPService("a:1", 5)));
  EXPECT_TRUE(AddServiceTCP(tcp, "T", mergeTCPService("b:1", 5)));
  EXPECT_EQ(tcp.Services.at("T")->LoadBalancer->Servers.size(), 2u);
}

}  // namespace
}  // namespace engine::provider
