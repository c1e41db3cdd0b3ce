/*
 * Drives the informer, selector and REST client code against an in-process fake API server. Most
 * informer tests go through InformerFixture: objects are applied to the server, Start lists and
 * watches them, and InformerRecorder turns handler calls into text lines that the test thread
 * waits for. Since events arrive on another thread, a test first waits for a line and only then
 * reads the lister. The filtering and selector tests need no server and run synchronously. The
 * ResourceClient tests compare the requests the server logged, or the error texts, with the
 * expected ones.
 */
#include "engine/pkg/provider/kubernetes/k8s/informer.h"

#include <gtest/gtest.h>

#include "engine/pkg/provider/kubernetes/k8s/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "platform/ratelimit/token_bucket.h"

namespace engine::provider::kubernetes::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPIServer;

// Builds a Service with a single port. Tests change the port to make a new version that can be
// told apart in the recorded lines. No resourceVersion is set, so a test that wants a version
// conflict has to add one itself.
json::value InformerTestService(const std::string& ns, const std::string& name, int port,
                                std::map<std::string, std::string> labels = {}) {
  json::object meta{{"name", name}, {"namespace", ns}};
  json::object l;
  for (const auto& [k, v] : labels) l[k] = v;
  // An object without labels has no "labels" member at all, rather than an empty one.
  if (!l.empty()) meta["labels"] = l;
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Service"},
                      {"metadata", meta},
                      {"spec", json::object{{"ports", json::array{json::object{{"name", "http"}, {"port", port}}}}}}};
}

// Records what an informer tells its handlers, as "ADD ns/name", "UPDATE ns/name port" lines.
class InformerRecorder : public ResourceEventHandler {
 public:
  // KeyOf gives "namespace/name", so a Service "web" in "a" is recorded as "ADD a/web".
  void OnAdd(const ObjectPtr& obj) override { Push("ADD " + KeyOf(obj->Meta())); }
  void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) override {
    // Equal versions mean the object was only repeated, not changed. Recording it would add lines
    // whose number depends on timing.
    if (old_obj->Meta().ResourceVersion == new_obj->Meta().ResourceVersion) return;  // resync
    Push("UPDATE " + KeyOf(new_obj->Meta()) + " " + std::to_string(As<Service>(new_obj)->Spec.Ports.at(0).Port));
  }
  void OnDelete(const ObjectPtr& obj) override { Push("DELETE " + KeyOf(obj->Meta())); }

  // Waits until `line` was recorded.
  bool WaitFor(const std::string& line) {
    // The predicate searches what was recorded so far, so an event that came before the call
    // counts too. Lines are never removed: a test that waits for the same text twice would match
    // the first one again. After 10 s without the line the result is false.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // Returns a copy taken under the lock, so the caller can loop over it while the informer thread
  // goes on recording.
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void Push(std::string line) {
    // Handlers run on the client's loop while the test thread reads lines_, so both sides take
    // mu_.
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Bundles server, clientset, factory and recorder for one test. Members are destroyed in reverse
// order, so api, declared first, outlives the clients that talk to it.
struct InformerFixture {
  FakeAPIServer api;
  std::shared_ptr<Clientset> cs;
  std::unique_ptr<CoreInformerFactory> factory;
  std::shared_ptr<InformerRecorder> rec = std::make_shared<InformerRecorder>();
  platform::core::Context stop;
  platform::core::CancelFunc cancel;

  explicit InformerFixture(const std::string& ns = "") {
    // The resource has to be served before a test applies objects to it or an informer lists it.
    api.Serve(kServicesResource);
    cs = *Clientset::NewForConfig(api.Config());
    // A resync period of 0s is passed as the factory default, so the tests depend on lists and
    // watches and not on periodic repeats.
    factory = std::make_unique<CoreInformerFactory>(cs, ns, 0s);
    std::tie(stop, cancel) = platform::core::WithCancel({});
  }
  ~InformerFixture() {
    // Ends the informer loops' context before the factory and then the server go away, so that
    // they are told to stop while what they use still exists.
    cancel();
    factory.reset();
  }
  // Starts the Services informer and returns once its first list is in the cache. Objects applied
  // before this call arrive through that list, later ones through the watch.
  void Start() {
    auto inf = factory->Services();
    // RetryDelay is a plain field without a lock, so it is set before the loop runs. The short
    // delay keeps tests that break the watch from waiting the default second.
    inf->RetryDelay = 50ms;
    inf->AddEventHandler(rec);
    factory->Start(stop);
    auto synced = factory->WaitForCacheSync(stop);
    // Only Services was requested from this factory, hence exactly one flag.
    ASSERT_EQ(synced.size(), 1u);
    ASSERT_TRUE(synced[0].second);
  }
};

TEST(InformerTest, ListerFollowsAddUpdateAndDeleteEvents) {
  InformerFixture f;
  f.api.Apply(kServicesResource, InformerTestService("a", "web", 80));
  f.Start();
  ASSERT_TRUE(f.rec->WaitFor("ADD a/web"));

  f.api.Apply(kServicesResource, InformerTestService("b", "db", 5432));
  ASSERT_TRUE(f.rec->WaitFor("ADD b/db"));
  f.api.Apply(kServicesResource, InformerTestService("a", "web", 8080));
  ASSERT_TRUE(f.rec->WaitFor("UPDATE a/web 8080"));
  // The lister reads the informer's cache directly. Looking right after the UPDATE line therefore
  // also checks that the cache was changed before the handlers were told.
  auto lister = f.factory->ServiceLister();
  auto web = lister.Namespace("a").Get("web");
  ASSERT_TRUE(web);
  EXPECT_EQ((*web)->Spec.Ports.at(0).Port, 8080);

  f.api.Delete(kServicesResource, "a", "web");
  ASSERT_TRUE(f.rec->WaitFor("DELETE a/web"));
  auto gone = lister.Namespace("a").Get("web");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(ReasonOf(gone.error()), "NotFound");
  EXPECT_EQ(gone.error().What(), R"(services "web" not found)");
  // A name that exists only in another namespace is missing too; the empty namespace lister
  // lists every namespace.
  EXPECT_FALSE(lister.Namespace("a").Get("db"));
  // a/web is gone and b/db is left, so the list over all namespaces and the one for "b" both hold
  // one object.
  EXPECT_EQ(lister.List(Selector())->size(), 1u);
  EXPECT_EQ(lister.Namespace("b").List(Selector())->size(), 1u);
}

TEST(InformerTest, RelistAfterGoneLosesNothing) {
  InformerFixture f;
  f.api.Apply(kServicesResource, InformerTestService("a", "keep", 80));
  f.api.Apply(kServicesResource, InformerTestService("a", "old", 80));
  f.Start();
  ASSERT_TRUE(f.rec->WaitFor("ADD a/old"));

  // Changes made while the stream is down, with their history compacted: the next watch from
  // the informer's version gets 410, and only a new list can bring them.
  f.api.Compact();
  f.api.Delete(kServicesResource, "a", "old");
  f.api.Apply(kServicesResource, InformerTestService("a", "keep", 9090));
  f.api.Apply(kServicesResource, InformerTestService("a", "new", 80));
  f.api.Compact();
  // Dropping the streams comes last: the informer reconnects with a version older than the
  // compacted history and is forced to list again.
  f.api.DropWatches();

  // No watch event can report this deletion any more. It has to come from comparing the new list
  // with the cache, where a/old is still present.
  ASSERT_TRUE(f.rec->WaitFor("DELETE a/old"));
  ASSERT_TRUE(f.rec->WaitFor("UPDATE a/keep 9090"));
  ASSERT_TRUE(f.rec->WaitFor("ADD a/new"));
  // a/keep and a/new remain.
  EXPECT_EQ(f.factory->ServiceLister().List(Selector())->size(), 2u);
  EXPECT_GE(f.api.Count("GET", "/api/v1/services"), 2u);
}

TEST(InformerTest, NamespacedFactoryWatchesOnlyItsNamespace) {
  InformerFixture f("a");
  f.api.Apply(kServicesResource, InformerTestService("a", "web", 80));
  f.api.Apply(kServicesResource, InformerTestService("b", "other", 80));
  f.Start();
  ASSERT_TRUE(f.rec->WaitFor("ADD a/web"));
  // The foreign object goes in first. A watch that also covered "b" would have reported b/late
  // before a/late, so waiting for a/late is enough to make the check below meaningful.
  f.api.Apply(kServicesResource, InformerTestService("b", "late", 80));
  f.api.Apply(kServicesResource, InformerTestService("a", "late", 80));
  ASSERT_TRUE(f.rec->WaitFor("ADD a/late"));
  // The leading space ties the match to the start of the key, as in "ADD b/late".
  for (const auto& line : f.rec->Lines()) EXPECT_EQ(line.find(" b/"), std::string::npos) << line;
  EXPECT_GE(f.api.Count("GET", "/api/v1/namespaces/a/services"), 1u);
}

TEST(InformerTest, CacheSyncWaitEndsWithTheStopSignalAndKeepsTheServerError) {
  InformerFixture f;
  // With each list refused the informer never syncs, which is the state this test needs.
  f.api.FailWith(kServicesResource, 403);
  auto inf = f.factory->Services();
  inf->RetryDelay = 20ms;
  f.factory->Start(f.stop);
  // The wait gets its own deadline derived from f.stop, because waiting on f.stop alone would not
  // end. 300 ms leaves room for several attempts 20 ms apart, while the informer itself keeps
  // running afterwards.
  auto [wait_ctx, wait_cancel] = platform::core::WithTimeout(f.stop, 300ms);
  auto synced = f.factory->WaitForCacheSync(wait_ctx);
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].first, "*v1.Service");
  EXPECT_FALSE(synced[0].second);
  ASSERT_TRUE(inf->LastListError());
  EXPECT_EQ(StatusCodeOf(*inf->LastListError()), 403);
  EXPECT_EQ(ReasonOf(*inf->LastListError()), "Forbidden");
}

// Calls the filter directly, without an informer, so the recorded lines can be compared at once.
TEST(InformerTest, FilteringHandlerTurnsSelectionChangesIntoAddsAndDeletes) {
  auto rec = std::make_shared<InformerRecorder>();
  auto sel = *ParseSelector("app=web");
  FilteringResourceEventHandler h([&](const Object& o) { return sel.Matches(o.Meta().Labels); }, rec);
  // Each object gets its own resource version, since the recorder drops updates whose versions are
  // equal. Name, namespace and port stay the same.
  auto make = [](std::string rv, std::map<std::string, std::string> labels) {
    Service s;
    s.Metadata = {.Name = "s", .Namespace = "n", .ResourceVersion = std::move(rv), .Labels = std::move(labels)};
    s.Spec.Ports.push_back({.Port = 1});
    return std::make_shared<const TypedObject<Service>>(std::move(s));
  };
  auto in1 = make("1", {{"app", "web"}});
  auto in2 = make("2", {{"app", "web"}});
  auto out3 = make("3", {{"app", "db"}});
  auto out4 = make("4", {});
  h.OnUpdate(out4, in1);   // enters: add
  h.OnUpdate(in1, in2);    // stays: update
  h.OnUpdate(in2, out3);   // leaves: delete
  h.OnUpdate(out3, out4);  // neither: dropped
  h.OnAdd(out4);
  // The final 1 in "UPDATE n/s 1" is the port, not the version. Three lines for five calls: the
  // update between two refused objects and the add of a refused one leave nothing.
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"ADD n/s", "UPDATE n/s 1", "DELETE n/s"}));
}

TEST(SelectorTest, ParsesAndMatches) {
  struct Case {
    std::string selector;
    std::map<std::string, std::string> labels;
    bool matches;
  };
  // Commas join requirements that must hold together. The negative forms (!=, notin, !key) also
  // match when the label is missing, and a bare key asks only for presence, so an empty value is
  // enough.
  const std::vector<Case> cases = {
      {"", {}, true},
      {"app=web", {{"app", "web"}}, true},
      {"app==web", {{"app", "web"}}, true},
      {"app=web", {{"app", "db"}}, false},
      {"app=web", {}, false},
      {"app!=web", {}, true},
      {"app!=web", {{"app", "web"}}, false},
      {"env in (a, b)", {{"env", "b"}}, true},
      {"env in (a,b)", {{"env", "c"}}, false},
      {"env notin (a,b)", {{"env", "c"}}, true},
      {"env notin (a,b)", {}, true},
      {"canary", {{"canary", ""}}, true},
      {"canary", {}, false},
      {"!canary", {}, true},
      {"app=web,tier=front", {{"app", "web"}, {"tier", "back"}}, false},
      {"app=web,tier=front", {{"app", "web"}, {"tier", "front"}}, true},
  };
  for (const auto& c : cases) {
    auto sel = ParseSelector(c.selector);
    ASSERT_TRUE(sel) << c.selector << ": " << sel.error().What();
    EXPECT_EQ(sel->Matches(c.labels), c.matches) << c.selector;
  }
  // In turn: an unclosed parenthesis, words without an operator between them, a missing key, and a
  // set without parentheses.
  for (std::string bad : {"app=(web", "a b c=d", "=web", "env in a,b"}) {
    EXPECT_FALSE(ParseSelector(bad)) << bad;
  }
  // The text form is ordered by key and drops the space, so it does not depend on how the selector
  // was written.
  EXPECT_EQ(ParseSelector("tier=front, app=web")->String(), "app=web,tier=front");
}

// The verbs of a kind client as the API server sees them.
TEST(ResourceClientTest, VerbsReachTheServerOnTheirPaths) {
  FakeAPIServer api;
  api.Serve(kServicesResource);
  RESTConfig cfg = api.Config();
  auto cs = *Clientset::NewForConfig(cfg);
  api.Apply(kServicesResource, InformerTestService("a", "web", 80));

  auto in_a = cs->Services("a");
  // Update addresses the object by its own name under the client's namespace.
  auto obj = InformerTestService("other", "web", 8080);
  auto updated = in_a.Update(obj);
  ASSERT_TRUE(updated) << updated.error().What();
  EXPECT_EQ(As<Service>(*updated)->Spec.Ports.at(0).Port, 8080);
  EXPECT_EQ(api.Count("PUT", "/api/v1/namespaces/a/services/web"), 1u);

  auto missing = in_a.Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().What(), R"(services "nope" not found)");

  // A stale resource version is refused with Conflict.
  auto stale = InformerTestService("a", "web", 9090);
  // The earlier Update carried no version and was accepted; naming an outdated one is what makes
  // the server compare.
  stale.as_object()["metadata"].as_object()["resourceVersion"] = "1";
  auto conflict = in_a.Update(stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error())) << conflict.error().What();

  ASSERT_TRUE(in_a.List({}));
  ASSERT_TRUE(in_a.List({.TimeoutSeconds = 30}));
  // The call is expected to fail, but the request still goes out. Its path, with both subresources
  // appended in order, is checked below.
  ASSERT_FALSE(in_a.Patch("web", "application/merge-patch+json", "{}", {"status", "scale"}));
  ASSERT_TRUE(in_a.Delete("web"));
  auto all = cs->Services("");
  ASSERT_TRUE(all.List({.LabelSelector = "app=web"}));

  std::vector<std::string> seen;
  // Rebuilds each request as "VERB path?query", leaving out the question mark when there is no
  // query.
  for (const auto& r : api.Requests()) seen.push_back(r.Method + " " + r.Path + (r.Query.empty() ? "" : "?" + r.Query));
  for (std::string want :
       {"GET /api/v1/namespaces/a/services", "GET /api/v1/namespaces/a/services?timeoutSeconds=30&timeout=30s",
        "PATCH /api/v1/namespaces/a/services/web/status/scale", "DELETE /api/v1/namespaces/a/services/web",
        "GET /api/v1/services?labelSelector=app%3Dweb"}) {
    // Looks for each line anywhere in the log, so neither order nor additional requests matter.
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
  }

  // All-namespace clients cannot address one object; nothing is sent for them.
  const auto before = api.Requests().size();
  EXPECT_EQ(all.Create(obj).error().What(), "an empty namespace may not be set during creation");
  EXPECT_EQ(all.Get("web").error().What(), "an empty namespace may not be set when a resource name is provided");
  EXPECT_EQ(api.Requests().size(), before);
}

TEST(ResourceClientTest, ConnectionSettingsAreChecked) {
  FakeAPIServer api;
  api.Serve(kServicesResource);
  struct Case {
    std::string name;
    std::function<void(RESTConfig&)> change;
    std::string error_part;  // empty: the request succeeds
  };
  const std::vector<Case> cases = {
      {"valid", [](RESTConfig&) {}, ""},
      {"wrong token", [](RESTConfig& c) { c.BearerToken = "other"; }, "Unauthorized"},
      {"untrusted server", [](RESTConfig& c) { c.TLS.CAData.clear(); }, "GET /api/v1/namespaces/a/services"},
      {"bad authority", [](RESTConfig& c) { c.TLS.CAData = "not pem"; }, "unable to load root certificates"},
      {"burst without limiter", [](RESTConfig& c) { c.QPS = 5; }, "Burst is required to be greater than 0"},
  };
  for (const auto& c : cases) {
    // A fresh configuration per case keeps one case's change from reaching the next.
    RESTConfig cfg = api.Config();
    c.change(cfg);
    auto cs = Clientset::NewForConfig(cfg);
    // A bad setting may show up when the clientset is built or only at the first request. Both
    // failures end in st, so a case need not say which stage refuses it.
    platform::core::Status st = platform::core::Ok();
    if (!cs) {
      st = platform::core::Failure(cs.error());
    } else if (auto l = (*cs)->Services("a").List({}); !l) {
      st = platform::core::Failure(l.error());
    }
    if (c.error_part.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().What().find(c.error_part), std::string::npos) << c.name << ": " << st.error().What();
    }
  }
  // A limiter the configuration brings is kept.
  RESTConfig cfg = api.Config();
  // QPS without Burst was refused in the table above. Here it passes because a limiter is already
  // present, and the pointer comparison shows that it was not replaced.
  cfg.QPS = 5;
  cfg.RateLimiter = std::make_shared<platform::ratelimit::TokenBucket>(1000, 1000);
  auto limiter = cfg.RateLimiter;
  ASSERT_TRUE(ApplyRateLimiter(cfg));
  EXPECT_EQ(cfg.RateLimiter, limiter);
}

}  // namespace
}  // namespace engine::provider::kubernetes::k8s
