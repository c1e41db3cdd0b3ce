/*
 * Watches Kubernetes services and related resources and keeps the mesh's configuration in the
 * shared store up to date. The constructor wires informers, caches, port tables and builders
 * together; Run then starts the informers, loads the port tables and starts one worker thread.
 * Informer events become keys in workQueue_, and the worker takes them one by one, syncs the
 * shadow service when the key names a service, and rebuilds the topology and configuration. stop_
 * ends the wait in Run, and shutting the queue down lets the worker finish.
 */
#include "mesh/pkg/controller/controller.h"

#include <boost/stacktrace.hpp>

#include "engine/pkg/provider/kubernetes/k8s/errors.h"
#include "engine/pkg/provider/kubernetes/k8s/selector.h"
#include "mesh/pkg/annotations/annotations.h"

namespace mesh::controller {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Status;
using platform::core::Wrapf;
using namespace std::chrono_literals;

namespace {

constexpr auto kResync = 5min;

// Queues the key of a changed service, and "refresh" for any other change. Shared with the
// informers, so it owns what it touches.
class enqueueWorkHandler final : public kube::ResourceEventHandler {
 public:
  enqueueWorkHandler(engine::log::Logger logger, std::shared_ptr<k8s::RateLimitingQueue> queue)
      : logger_(std::move(logger)), workQueue_(std::move(queue)) {}
  void OnAdd(const kube::ObjectPtr& obj) override { enqueueWork(obj); }
  void OnUpdate(const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) override {
    // A periodic resync delivers the same version again: nothing changed.
    if (old_obj && new_obj && old_obj->Meta().ResourceVersion == new_obj->Meta().ResourceVersion) return;
    enqueueWork(new_obj);
  }
  void OnDelete(const kube::ObjectPtr& obj) override { enqueueWork(obj); }

 private:
  void enqueueWork(const kube::ObjectPtr& obj) {
    // A service gets its own key, as its shadow service must be synced. Other kinds need only the
    // rebuild that follows either sort of key, so they share one fixed key.
    if (kube::As<k8s::Service>(obj)) {
      const auto& meta = obj->Meta();
      if (meta.Name.empty()) {
        logger_.Errorf("Unable to create a work key for resource {}{{Name:{} Namespace:{}}}", obj->KindName(),
                       meta.Name, meta.Namespace);
        return;
      }
      workQueue_->Add(kube::KeyOf(meta));
      return;
    }
    workQueue_->Add(std::string(kRefreshKey));
  }

  engine::log::Logger logger_;
  std::shared_ptr<k8s::RateLimitingQueue> workQueue_;
};

std::shared_ptr<kube::SharedIndexInformer> InformerOf(kube::InformerFactory& f, kube::ResourceClient client,
                                                      const std::string& type) {
  return f.InformerFor(type, [client = std::move(client), type](std::chrono::nanoseconds resync) {
    return std::make_shared<kube::SharedIndexInformer>(client, type, resync);
  });
}

}  // namespace

Controller::Controller(std::shared_ptr<k8s::Client> clients, Config cfg, std::shared_ptr<SharedStore> store,
                       engine::log::Logger logger)
    : cfg_(std::move(cfg)),
      workQueue_(std::make_shared<k8s::RateLimitingQueue>(k8s::RateLimitOptions{})),
      store_(std::move(store)),
      logger_(std::move(logger)),
      clients_(std::move(clients)) {
  // Created here rather than in Run, so Shutdown has something to cancel at any time after
  // construction.
  std::tie(stop_, cancel_) = platform::core::WithCancel({});
  resourceFilter_ =
      k8s::NewResourceFilter(k8s::WatchNamespaces(cfg_.WatchNamespaces), k8s::IgnoreNamespaces(cfg_.IgnoreNamespaces),
                             k8s::IgnoreNamespaces({"kube-system"}), k8s::IgnoreService("default", "kubernetes"),
                             k8s::IgnoreApps("lunet", "jaeger"));
  auto filter = resourceFilter_;  // the informers hold their own copy
  // The filter stands in front of the queue only: the caches still hold ignored objects, so
  // processNextWorkItem gives the same filter to the topology builder.
  auto handler = std::make_shared<kube::FilteringResourceEventHandler>(
      [filter](const kube::Object& obj) { return !filter.IsIgnored(obj); },
      std::make_shared<enqueueWorkHandler>(logger_, workQueue_));

  auto core = std::make_unique<kube::InformerFactory>("", kResync);
  auto split = std::make_unique<kube::InformerFactory>("", kResync);
  const auto& kc = clients_->KubernetesClient();
  // Pods get the handler only with ACL enabled, below. Without it a pod change alone queues
  // nothing, and the pod cache is just read at the next rebuild.
  auto pods = InformerOf(*core, kc->Pods(""), "*v1.Pod");
  auto endpoints = InformerOf(*core, kc->Endpoints(""), "*v1.Endpoints");
  auto services = InformerOf(*core, kc->Services(""), "*v1.Service");
  auto splits = InformerOf(*split, clients_->SplitClient()->TrafficSplits(""), "*v1alpha2.TrafficSplit");
  services->AddEventHandler(handler);
  endpoints->AddEventHandler(handler);
  splits->AddEventHandler(handler);
  services_ = services->GetIndexer();
  pods_ = pods->GetIndexer();

  kube::Lister<k8s::Service> service_lister(services->GetIndexer(), "", "services");
  topologyBuilder_ = std::make_unique<topology::Builder>(
      service_lister, kube::Lister<k8s::Endpoints>(endpoints->GetIndexer(), "", "endpoints"),
      kube::Lister<k8s::Pod>(pods->GetIndexer(), "", "pods"),
      kube::Lister<k8s::TrafficSplit>(splits->GetIndexer(), k8s::kTrafficSplits.Group, "trafficsplits"), logger_);

  factories_.push_back(std::move(core));
  factories_.push_back(std::move(split));
  // The builder must exist already, as these listers are added to it. Without ACL they stay unset
  // here and the two factories are not created.
  if (cfg_.ACLEnabled) {
    auto access = std::make_unique<kube::InformerFactory>("", kResync);
    auto specs = std::make_unique<kube::InformerFactory>("", kResync);
    auto targets = InformerOf(*access, clients_->AccessClient()->TrafficTargets(""), "*v1alpha1.TrafficTarget");
    auto groups = InformerOf(*specs, clients_->SpecsClient()->HTTPRouteGroups(""), "*v1alpha1.HTTPRouteGroup");
    auto routes = InformerOf(*specs, clients_->SpecsClient()->TCPRoutes(""), "*v1alpha1.TCPRoute");
    for (const auto& inf : {targets, pods, groups, routes}) inf->AddEventHandler(handler);
    topologyBuilder_->trafficTargetLister.emplace(targets->GetIndexer(), k8s::kTrafficTargets.Group, "traffictargets");
    topologyBuilder_->httpRouteGroupLister.emplace(groups->GetIndexer(), k8s::kHTTPRouteGroups.Group,
                                                   "httproutegroups");
    topologyBuilder_->tcpRoutesLister.emplace(routes->GetIndexer(), k8s::kTCPRoutes.Group, "tcproutes");
    factories_.push_back(std::move(access));
    factories_.push_back(std::move(specs));
  }

  // Both tables are shared: the shadow service manager and the provider get the same objects, so
  // they work on one mapping of ports.
  tcpStateTable_ = std::make_shared<PortMapping>(cfg_.Namespace, service_lister, cfg_.MinTCPPort, cfg_.MaxTCPPort);
  udpStateTable_ = std::make_shared<PortMapping>(cfg_.Namespace, service_lister, cfg_.MinUDPPort, cfg_.MaxUDPPort);
  tcpStateTable_->logger = logger_;
  udpStateTable_->logger = logger_;
  shadowServiceManager_ =
      std::make_unique<ShadowServiceManager>(logger_, service_lister, cfg_.Namespace, tcpStateTable_, udpStateTable_,
                                             cfg_.DefaultMode, cfg_.MinHTTPPort, cfg_.MaxHTTPPort, kc);
  provider_ =
      std::make_unique<provider::Provider>(provider::Config{.MinHTTPPort = cfg_.MinHTTPPort,
                                                            .MaxHTTPPort = cfg_.MaxHTTPPort,
                                                            .ACL = cfg_.ACLEnabled,
                                                            .DefaultTrafficType = cfg_.DefaultMode},
                                           tcpStateTable_, udpStateTable_, annotations::BuildMiddlewares, logger_);
}

Controller::~Controller() {
  Shutdown();
  workQueue_->ShutDown();
}

std::unique_ptr<Controller> NewMeshController(std::shared_ptr<k8s::Client> clients, Config cfg,
                                              std::shared_ptr<SharedStore> store, engine::log::Logger logger) {
  return std::make_unique<Controller>(std::move(clients), std::move(cfg), std::move(store), std::move(logger));
}

void Controller::Shutdown() {
  std::lock_guard l(mu_);
  cancel_();
}

Status ValidatePortRanges(const Config& cfg) {
  struct Range {
    std::string_view kind;
    int32_t min, max;
  };
  const Range ranges[] = {{"HTTP", cfg.MinHTTPPort, cfg.MaxHTTPPort},
                          {"TCP", cfg.MinTCPPort, cfg.MaxTCPPort},
                          {"UDP", cfg.MinUDPPort, cfg.MaxUDPPort}};
  // A limit of 0 or less gives an upper bound below the lower one: an empty range, where every
  // port of that kind fails to map, and which can clash with nothing.
  auto empty = [](const Range& r) { return r.max < r.min; };
  for (const auto& r : ranges) {
    if (!empty(r) && (r.min < 1 || r.max > 65535)) {
      return Failf("invalid mesh port ranges: {} ports {}-{} are not a range of ports", r.kind, r.min, r.max);
    }
  }
  struct Fixed {
    std::string_view name;
    int32_t port;
  };
  const Fixed fixed[] = {{"readiness", 1081}, {"liveness", 1082}, {"drovane", 8080}};
  // UDP is left out here and in the overlap check, since a UDP port may carry the same number as a
  // TCP one. HTTP ports 8000-8100, for example, fail because of 8080.
  for (const auto& r : {ranges[0], ranges[1]}) {
    if (empty(r)) continue;
    for (const auto& f : fixed) {
      if (f.port >= r.min && f.port <= r.max) {
        return Failf("invalid mesh port ranges: {} ports {}-{} take port {} of the entry point {:?}", r.kind, r.min,
                     r.max, f.port, f.name);
      }
    }
  }
  // Two inclusive ranges overlap when each starts no later than the other ends: 5000-5010 and
  // 5010-5020 share 5010, as 5000 <= 5020 and 5010 <= 5010.
  if (!empty(ranges[0]) && !empty(ranges[1]) && ranges[0].min <= ranges[1].max && ranges[1].min <= ranges[0].max) {
    return Failf("invalid mesh port ranges: HTTP ports {}-{} and TCP ports {}-{} overlap", ranges[0].min, ranges[0].max,
                 ranges[1].min, ranges[1].max);
  }
  return Ok();
}

Status Controller::Run() {
  logger_.Debug("Initializing mesh controller");
  if (auto st = ValidatePortRanges(cfg_); !st) return st;
  // Declared before finish, so finish is destroyed first and joins it; destroying a joinable
  // std::thread would end the process.
  std::thread worker;
  // On every way out the queue is shut down and the worker waited for.
  struct Finish {
    Controller& c;
    std::thread& worker;
    ~Finish() {
      c.logger_.Info("Shutting down workers");
      // Must come before the join: the worker leaves runWorker when Get gives nothing, so joining
      // first could wait forever.
      c.workQueue_->ShutDown();
      if (worker.joinable()) worker.join();
    }
  } finish{*this, worker};

  if (auto st = startInformers(); !st) {
    return Failure(Wrapf(st.error(), "could not start informers: {}", st.error().What()));
  }
  // After the sync, because the tables hold a lister over the service cache, and before the worker
  // starts, because its syncs use the tables.
  if (auto st = loadPortMappersState(); !st) {
    return Failure(Wrapf(st.error(), "could not load port mapper states: {}", st.error().What()));
  }
  store_->SetReadiness(true);
  worker = std::thread([this] {
    // An exception ends runWorker but not the thread: after WorkerRestartDelay the loop calls it
    // again. A normal return means the queue gave nothing, and the thread ends if the queue is
    // shutting down.
    while (!stop_.Done()) {
      try {
        runWorker();
      } catch (const std::exception& e) {
        logger_.Errorf("Mesh controller worker failed: {}", e.what());
        logger_.Errorf("Stack: {}", boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
      }
      if (workQueue_->ShuttingDown()) return;
      stop_.WaitFor(WorkerRestartDelay);
    }
  });
  stop_.Wait();
  return Ok();
}

Status Controller::startInformers() {
  logger_.Debug("Starting Informers");
  // One deadline covers the factories together, so time spent on the first is missing for the
  // later ones. The informers themselves are started with stop_, not with this deadline.
  auto [deadline, cancel] = platform::core::WithTimeout(stop_, SyncTimeout);
  for (auto& factory : factories_) {
    factory->Start(stop_);
    for (const auto& [type, synced] : factory->WaitForCacheSync(deadline)) {
      if (!synced) {
        cancel();
        return Failf("timed out waiting for controller caches to sync: {}", type);
      }
    }
  }
  cancel();
  return Ok();
}

Status Controller::loadPortMappersState() {
  if (auto st = tcpStateTable_->LoadState(); !st) {
    return Failure(Wrapf(st.error(), "unable to load TCP state table: {}", st.error().What()));
  }
  if (auto st = udpStateTable_->LoadState(); !st) {
    return Failure(Wrapf(st.error(), "unable to load UDP state table: {}", st.error().What()));
  }
  return Ok();
}

void Controller::runWorker() {
  while (processNextWorkItem()) {
  }
}

// Returns false only when the queue yields no item. A failed item still returns true, as handleErr
// has dealt with it and the worker should go on.
bool Controller::processNextWorkItem() {
  auto item = workQueue_->Get();
  if (!item) return false;
  // Calls Done on each way out, exceptions included. It holds a reference to *item, so item must
  // be declared before it.
  struct Done {
    k8s::RateLimitingQueue& q;
    const std::string& item;
    ~Done() { q.Done(item); }
  } done{*workQueue_, *item};

  // The refresh key names no service, so it goes straight to the rebuild. For a service key the
  // shadow service is synced first, and a failure there skips the rebuild.
  if (*item != kRefreshKey) {
    if (auto st = syncShadowService(*item); !st) {
      handleErr(*item, Wrapf(st.error(), "unable to sync shadow service: {}", st.error().What()));
      return true;
    }
  }
  auto topology = topologyBuilder_->Build(resourceFilter_);
  if (!topology) {
    handleErr(*item, Wrapf(topology.error(), "unable to build topology: {}", topology.error().What()));
    return true;
  }
  auto cfg = provider_->BuildConfig(*topology, meshProxyAddresses());
  store_->SetTopology(*topology);
  store_->SetConfig(cfg);
  // Clears the retry count, so earlier failures do not use up the tries of a later event for this
  // key.
  workQueue_->Forget(*item);
  return true;
}

std::vector<std::string> Controller::meshProxyAddresses() const {
  std::vector<std::string> out;
  auto selector = kube::ParseSelector("component=lunet-mesh");
  // A failed selector or listing gives an empty list instead of an error, so the rebuild goes on
  // without proxy addresses.
  if (!selector) return out;
  auto pods = kube::Lister<k8s::Pod>(pods_, "", "pods").Namespace(cfg_.Namespace).List(*selector);
  if (!pods) return out;
  for (const auto& pod : *pods) {
    if (!pod->PodIP.empty()) out.push_back(pod->PodIP);
  }
  return out;
}

Status Controller::syncShadowService(const std::string& key) {
  auto slash = key.find('/');
  // Exactly one slash is accepted: "default/web" gives the namespace "default" and the name "web".
  if (slash == std::string::npos || key.find('/', slash + 1) != std::string::npos) {
    return Failf("unexpected key format: {:?}", key);
  }
  const std::string ns = key.substr(0, slash), name = key.substr(slash + 1);
  auto svc = kube::Lister<k8s::Service>(services_, "", "services").Namespace(ns).Get(name);
  if (!svc) {
    // The key does not say what happened to the service, so its absence from the cache is what
    // marks a deletion.
    if (kube::IsNotFound(svc.error())) return shadowServiceManager_->Delete(ns, name);
    return Failure(svc.error());
  }
  auto written = shadowServiceManager_->CreateOrUpdate(**svc);
  if (!written) return Failure(written.error());
  return Ok();
}

void Controller::handleErr(const std::string& item, const Error& err) {
  // Counts 0 to 11 put the item back with a delay. At 12 it is logged and given up, and its count
  // is cleared so that a later event starts afresh.
  if (workQueue_->NumRequeues(item) < 12) {
    workQueue_->AddRateLimited(item);
    return;
  }
  logger_.Errorf("Unable to complete work {:?}: {}", item, err.What());
  workQueue_->Forget(item);
}

}  // namespace mesh::controller
