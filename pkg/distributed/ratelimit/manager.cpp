/*
 * Answers the rate-limit questions that proxies send over streams opened from this side. streams_
 * gets a client for a node through the connect function, and receive then reads one question at a
 * time, has Decide answer it and writes the answer back before reading the next. Streams run in
 * their own threads but meet at the lock in Decide, behind which consume finds or makes the
 * bucket. Limits are read anew for each question, so a changed configuration applies from the next
 * one.
 */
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

Manager::Manager(const DynamicConfiguration* dynCfg, NodeLister* nodes, engine::log::Logger logger, Options options)
    : dynCfg_(dynCfg),
      nodes_(nodes),
      logger_(std::move(logger)),
      options_(std::move(options)),
      streams_(nodes_, logger_,
               [this](const std::string& address, const std::string& nodeID) -> Result<streams::ProxyStreams::Stream> {
                 auto client = api::NewRateLimiterClient(address, options_.creds);
                 if (!client) return Failure(client.error());
                 // Both functions share ownership, so the client lives as long as either of them.
                 // Cancelling makes a Read that is blocked in serve return false, which ends
                 // receive.
                 auto held = std::make_shared<api::RateLimiterClient>(std::move(*client));
                 return streams::ProxyStreams::Stream{.serve = [this, held, nodeID] { receive(nodeID, *held); },
                                                      .cancel = [held] { held->Context->TryCancel(); }};
               },
               {.what = "rateLimit", .tick = options_.tick, .nodeAddress = options_.nodeAddress, .enabled = [this] {
                  return dynCfg_->RateLimits().has_value();
                }}) {}

Manager::~Manager() = default;

// Buckets and the expiry of their map entries both use this clock, so one set in the options moves
// them together.
Nanos Manager::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch());
}

std::set<std::string> Manager::ConnectedClients() const { return streams_.ConnectedClients(); }

void Manager::Run(const Context& ctx) { streams_.Run(ctx); }

void Manager::receive(const std::string& nodeID, api::RateLimiterClient& client) {
  auto log = logger_.WithField("nodeID", nodeID);
  log.Debug("Handling connection");
  ::RateLimitRequest req;
  while (client.Stream->Read(&req)) {
    ::RateLimitResponse resp;
    resp.set_error(Decide(req.subject(), req.source()));
    // A failed write is only logged; the stream is broken by then, so the next Read fails and ends
    // the loop.
    if (!client.Stream->Write(resp)) {
      log.WithError(Error("stream closed")).Error("unable to send response to rate limit middleware");
    }
  }
  auto st = client.Stream->Finish();
  if (st.ok()) {
    log.Debug("Connection ended");
  } else if (st.error_code() == grpc::StatusCode::CANCELLED ||
             st.error_message().find("transport is closing") != std::string::npos) {
    log.Debug("Connection closed");
  } else {
    log.WithError(Error(st.error_message()))
        .Error("Error while receiving request from distributed feature middlewares");
  }
}

Result<Nanos> Manager::consume(const std::string& subject, const std::string& source) {
  auto limits = dynCfg_->RateLimits();
  // Decide turns this failure and the next into text, so a subject without a limit is not answered
  // like a request that may pass.
  if (!limits || limits->empty()) return Failf("no configuration found for distributed rate limit");
  auto it = limits->find(subject);
  if (it == limits->end()) return Failf("service is no longer rate limited");
  const auto& record = it->second;

  // Reached only for a configured subject, so made-up names cannot grow the map. The subscript
  // leaves a null pointer for a new subject, which is filled just below.
  auto& ttl = ttlmaps_[subject];
  if (!ttl) {
    ttl = std::make_unique<platform::ttlmap::TtlMap<std::shared_ptr<BucketSet>>>(
        kTTLMapCapacity, [this] { return std::chrono::duration_cast<std::chrono::seconds>(now()).count(); });
  }

  // A period of 0 becomes 1 s and a burst below 1 becomes 1. The average is passed on as it is, so
  // 0 is refused by the rate check.
  Rate rate{.period = record.Period.Std() == Nanos(0) ? Nanos(std::chrono::seconds(1)) : record.Period.Std(),
            .average = record.Average,
            .burst = record.Burst < 1 ? 1 : record.Burst};
  Nanos t = now();
  std::shared_ptr<BucketSet> set;
  if (auto found = ttl->Get(source)) {
    set = found->value;
    // Done on each question, so that an existing bucket follows a changed limit.
    if (auto st = set->Update(rate, t); !st) return Failure(st.error());
  } else {
    engine::log::Debugf("Creating new rate limiting bucket for subject {:?} and source {:?}:", subject, source);
    auto made = BucketSet::New(rate, t);
    if (!made) return Failure(made.error());
    set = std::make_shared<BucketSet>(std::move(*made));
    // A period of one minute gives 60 * 10 + 1 = 601 s. A period under a second counts as 0 here,
    // and the + 1 still keeps its entry for a second.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(set->Period()).count();
    ttl->Set(source, set, seconds * 10 + 1);
  }
  return set->Consume(t);
}

std::string Manager::Decide(const std::string& subject, const std::string& source) {
  // Covers both the lookup and the taking of the token, so two streams cannot spend the same one.
  std::lock_guard lock(bucketMu_);
  auto wait = consume(subject, source);
  if (!wait) return fmt::format("unable to get bucket set: {}", wait.error().What());
  if (*wait <= Nanos(0)) return "";
  return fmt::format("Request blocked by rate limiting. Please wait for {} before sending new requests",
                     engine::types::Duration(*wait).String());
}

}  // namespace ombrix::distributed::ratelimit
