// The controller's distributed rate-limit Manager: it opens a RateLimiter stream to every
// ready ingress proxy (every 5 s, for the proxies without one) and answers each question from
// one token-bucket set per source within one expiring map per subject, so that a limit holds
// for the cluster as a whole.
//
//   Manager manager(&dynamicConfiguration, &nodes, logger, {.creds = nodeCredentials});
//   manager.Run(ctx);              // until ctx ends; the streams end with it
//   manager.Decide("limit@file", "10.0.0.1");   // "" or the refusal text
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/pkg/log/logger.h"
#include "pkg/distributed/api/server.h"
#include "pkg/distributed/distributed.h"
#include "pkg/distributed/ratelimit/bucket.h"
#include "pkg/distributed/streams/streams.h"
#include "platform/ttlmap/ttlmap.h"

namespace ombrix::distributed::ratelimit {

inline constexpr std::size_t kTTLMapCapacity = 65536;

struct Options {
  api::TransportCredentials creds = {};
  std::chrono::milliseconds tick{5000};
  NodeAddressFunc nodeAddress = {};   // NodeIP when empty
  std::function<Nanos()> clock = {};  // wall clock (since the Unix epoch) when empty
};

class Manager {
 public:
  Manager(const DynamicConfiguration* dynCfg, NodeLister* nodes, engine::log::Logger logger, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The connection loop; returns when ctx ends, after every stream it opened has ended.
  void Run(const platform::core::Context& ctx);

  // The answer to one question: empty when the request may pass.
  std::string Decide(const std::string& subject, const std::string& source);

  // The nodes with an open stream.
  std::set<std::string> ConnectedClients() const;

 private:
  // Answers the questions of one stream until it ends.
  void receive(const std::string& nodeID, api::RateLimiterClient& client);
  platform::core::Result<Nanos> consume(const std::string& subject, const std::string& source);
  Nanos now() const;

  const DynamicConfiguration* dynCfg_;
  NodeLister* nodes_;
  engine::log::Logger logger_;
  Options options_;

  std::mutex bucketMu_;  // held for every decision
  std::map<std::string, std::unique_ptr<platform::ttlmap::TtlMap<std::shared_ptr<BucketSet>>>> ttlmaps_;

  // Last: its streams' threads use everything above, so they end first.
  streams::ProxyStreams streams_;
};

}  // namespace ombrix::distributed::ratelimit
