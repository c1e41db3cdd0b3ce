#include "pkg/distributed/ratelimit/manager.h"

#include <fmt/format.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/types/duration.h"

namespace ombrix::distributed::ratelimit {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
namespace orch = platform::orchestration::api;

struct Manager::stream {
  std::string nodeID;
  api::RateLimiterClient client;
  std::thread thread;
  std::atomic<bool> ended{false};
};

Manager::Manager(const DynamicConfiguration* dynCfg, NodeLister* nodes, engine::log::Logger logger, Options options)
    : dynCfg_(dynCfg), nodes_(nodes), logger_(std::move(logger)), options_(std::move(options)) {
  if (!options_.nodeAddress) options_.nodeAddress = [](const orch::Node& n) { return NodeIP(n); };
}

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<stream>> streams;
  {
    std::lock_guard lock(clientsMu_);
    streams.swap(streams_);
  }
  for (auto& [_, s] : streams) s->client.Context->TryCancel();
  for (auto& [_, s] : streams) {
    if (s->thread.joinable()) s->thread.join();
  }
}

Nanos Manager::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch());
}

std::set<std::string> Manager::ConnectedClients() const {
  std::lock_guard lock(clientsMu_);
  return connectedClients_;
}

void Manager::Run(const Context& ctx) {
  while (!ctx.WaitFor(options_.tick)) connect(ctx);
  // The streams end with the run.
  std::map<std::string, std::shared_ptr<stream>> streams;
  {
    std::lock_guard lock(clientsMu_);
    streams.swap(streams_);
  }
  for (auto& [_, s] : streams) s->client.Context->TryCancel();
  for (auto& [_, s] : streams) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void Manager::connect(const Context& ctx) {
  // Streams that ended are joined before their nodes get new ones.
  std::vector<std::shared_ptr<stream>> ended;
  {
    std::lock_guard lock(clientsMu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->second->ended) {
        ended.push_back(it->second);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) s->thread.join();

  if (!dynCfg_->RateLimits()) return;
  auto nodes = nodes_->GetNodes(ctx, {"ingress"});
  if (!nodes) {
    logger_.WithError(nodes.error()).Debug("unable to list proxies");
    return;
  }
  for (const auto& node : *nodes) {
    if (ctx.Done()) return;
    if (node.status().state() != orch::NodeStatus::READY) continue;
    {
      std::lock_guard lock(clientsMu_);
      if (connectedClients_.contains(node.id())) continue;
    }
    std::string address = options_.nodeAddress(node);
    if (address.empty()) continue;
    logger_.WithField("nodeID", node.id())
        .WithField("hostname", node.description().hostname())
        .WithField("address", address)
        .Debug("Connecting to distributed client");
    auto client = api::NewRateLimiterClient(address, options_.creds);
    if (!client) {
      logger_.WithError(client.error()).Error("unable to create rateLimit client");
      continue;
    }
    auto s = std::make_shared<stream>();
    s->nodeID = node.id();
    s->client = std::move(*client);
    {
      std::lock_guard lock(clientsMu_);
      connectedClients_.insert(node.id());
      streams_[node.id()] = s;
    }
    s->thread = std::thread([this, s] { receive(s); });
  }
}

void Manager::receive(std::shared_ptr<stream> s) {
  auto log = logger_.WithField("nodeID", s->nodeID);
  log.Debug("Handling connection");
  ::RateLimitRequest req;
  while (s->client.Stream->Read(&req)) {
    ::RateLimitResponse resp;
    resp.set_error(Decide(req.subject(), req.source()));
    if (!s->client.Stream->Write(resp)) {
      log.WithError(Error("stream closed")).Error("unable to send response to rate limit middleware");
    }
  }
  auto st = s->client.Stream->Finish();
  if (st.ok()) {
    log.Debug("Connection ended");
  } else if (st.error_code() == grpc::StatusCode::CANCELLED ||
             st.error_message().find("transport is closing") != std::string::npos) {
    log.Debug("Connection closed");
  } else {
    log.WithError(Error(st.error_message()))
        .Error("Error while receiving request from distributed feature middlewares");
  }
  {
    std::lock_guard lock(clientsMu_);
    connectedClients_.erase(s->nodeID);
  }
  s->ended = true;
}

Result<Nanos> Manager::consume(const std::string& subject, const std::string& source) {
  auto limits = dynCfg_->RateLimits();
  if (!limits || limits->empty()) return Failf("no configuration found for distributed rate limit");
  auto it = limits->find(subject);
  if (it == limits->end()) return Failf("service is no longer rate limited");
  const auto& record = it->second;

  auto& ttl = ttlmaps_[subject];
  if (!ttl) {
    ttl = std::make_unique<platform::ttlmap::TtlMap<std::shared_ptr<BucketSet>>>(
        kTTLMapCapacity, [this] { return std::chrono::duration_cast<std::chrono::seconds>(now()).count(); });
  }

  Rate rate{.period = record.Period.Std() == Nanos(0) ? Nanos(std::chrono::seconds(1)) : record.Period.Std(),
            .average = record.Average,
            .burst = record.Burst < 1 ? 1 : record.Burst};
  Nanos t = now();
  std::shared_ptr<BucketSet> set;
  if (auto found = ttl->Get(source)) {
    set = found->value;
    if (auto st = set->Update(rate, t); !st) return Failure(st.error());
  } else {
    engine::log::Debugf("Creating new rate limiting bucket for subject {:?} and source {:?}:", subject, source);
    auto made = BucketSet::New(rate, t);
    if (!made) return Failure(made.error());
    set = std::make_shared<BucketSet>(std::move(*made));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(set->Period()).count();
    ttl->Set(source, set, seconds * 10 + 1);
  }
  return set->Consume(t);
}

std::string Manager::Decide(const std::string& subject, const std::string& source) {
  std::lock_guard lock(bucketMu_);
  auto wait = consume(subject, source);
  if (!wait) return fmt::format("unable to get bucket set: {}", wait.error().What());
  if (*wait <= Nanos(0)) return "";
  return fmt::format("Request blocked by rate limiting. Please wait for {} before sending new requests",
                     engine::types::Duration(*wait).String());
}

}  // namespace ombrix::distributed::ratelimit
