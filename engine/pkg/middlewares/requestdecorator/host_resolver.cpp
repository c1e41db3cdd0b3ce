/*
 * Finds the end of a host's CNAME chain and caches it. CNAMEFlatten answers from the cache or
 * follows the chain, calling cnameResolve for each step; that asks the configured servers one
 * after another through getRecord and keeps the answer with the largest TTL. The cache guards its
 * map with a shared mutex that is not held during lookups, so several requests may resolve the
 * same host at once.
 */
#include "engine/pkg/middlewares/requestdecorator/host_resolver.h"

#include <algorithm>
#include <mutex>

#include "engine/pkg/log/log.h"
#include "platform/dns/resolver.h"

namespace engine::middlewares::requestdecorator {

using platform::core::Context;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

ExpiringCache::ExpiringCache(Clock::duration default_lifetime, Clock::duration sweep_interval, std::size_t max_entries)
    : default_lifetime_(default_lifetime),
      sweep_interval_(sweep_interval),
      max_entries_(max_entries),
      last_sweep_(Clock::now()) {}

std::optional<std::string> ExpiringCache::Get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  // An expired entry counts as absent but stays in the map, since a shared lock does not allow
  // erasing.
  if (it == entries_.end() || it->second.expiry <= Clock::now()) return std::nullopt;
  return it->second.value;
}

// The caller must hold the mutex exclusively.
void ExpiringCache::SweepLocked(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expiry <= now; });
  last_sweep_ = now;
}

Status ExpiringCache::Add(const std::string& key, std::string value, Clock::duration lifetime) {
  auto now = Clock::now();
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.expiry > now) {
    return Failf("Item {} already exists", key);
  }
  if (now - last_sweep_ >= sweep_interval_) SweepLocked(now);
  if (it == entries_.end() && entries_.size() >= max_entries_) {
    SweepLocked(now);
    if (entries_.size() >= max_entries_) {
      // Nothing had expired, so one live entry gives way; finding it scans the whole map.
      auto soonest = std::min_element(entries_.begin(), entries_.end(),
                                      [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
      entries_.erase(soonest);
    }
  }
  if (lifetime <= Clock::duration::zero()) lifetime = default_lifetime_;
  entries_[key] = Entry{std::move(value), now + lifetime};
  return platform::core::Ok();
}

// Includes expired entries that no sweep has removed yet.
std::size_t ExpiringCache::Size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

Resolver::Resolver(ResolverSettings settings, uint16_t dns_port)
    : settings_(std::move(settings)),
      dns_port_(dns_port),
      cache_(std::chrono::minutes(30), std::chrono::minutes(5), kMaxCacheEntries) {}

namespace {

// The CNAME answer of one server: a reply whose first answer record is a CNAME.
asio::awaitable<Result<cnameResolv>> getRecord(std::string name, std::string server, uint16_t port) {
  constexpr auto kTimeout = std::chrono::seconds(30);
  // A colon marks an IPv6 address, which needs brackets before the port: "::1" becomes "[::1]:53".
  std::string address = server.find(':') == std::string::npos ? server : "[" + server + "]";
  platform::dns::Resolver resolver(
      {.servers = {address + ":" + std::to_string(port)}, .timeout = kTimeout, .tries = 1});
  auto record = co_await resolver.QueryCNAME(name, platform::dns::Clock::now() + kTimeout);
  if (!record) {
    co_return Failure(
        platform::core::Wrapf(record.error(), "exchange error for server {}: {}", server, record.error().What()));
  }
  if (!record->has_value()) co_return Failf("empty answer for server {}", server);
  const platform::dns::Record& answer = **record;
  if (answer.type != platform::dns::kTypeCNAME) co_return Failf("invalid response type for server {}", server);
  co_return cnameResolv{.TTL = answer.ttl, .Record = answer.target};
}

}  // namespace

asio::awaitable<Result<std::optional<cnameResolv>>> Resolver::cnameResolve(Context ctx, std::string name,
                                                                           std::string config_path) {
  auto servers = platform::dns::NameServers(config_path);
  if (!servers) co_return Failf("invalid resolver configuration file: {}", config_path);

  std::vector<cnameResolv> answers;
  // The servers are asked in sequence, so the waits for unresponsive ones add up within a step.
  for (const std::string& server : *servers) {
    auto answer = co_await getRecord(name, server, dns_port_);
    if (!answer) {
      log::FromContext(ctx).Errorf("Failed to resolve host {}: {}", name, answer.error().What());
      // One failing server does not spoil the step; the answers of the others still count.
      continue;
    }
    answers.push_back(std::move(*answer));
  }
  // No usable answer is not an error: it tells CNAMEFlatten that the chain ends here.
  if (answers.empty()) co_return std::optional<cnameResolv>();
  // Largest TTL first; among equal TTLs the server listed first.
  std::stable_sort(answers.begin(), answers.end(),
                   [](const cnameResolv& a, const cnameResolv& b) { return a.TTL > b.TTL; });
  co_return std::optional<cnameResolv>(std::move(answers.front()));
}

asio::awaitable<std::string> Resolver::CNAMEFlatten(Context ctx, std::string host) {
  if (auto hit = cache_.Get(host)) co_return *hit;

  std::string name = host;
  std::chrono::seconds lifetime{0};
  // The depth also bounds circular chains: with a pointing to b, b to a and a depth of 5, a lookup
  // of a stops at b.
  for (int step = 0; step < settings_.ResolvDepth; ++step) {
    auto answer = co_await cnameResolve(ctx, name, settings_.ResolvConfig);
    if (!answer) {
      log::FromContext(ctx).Error(answer.error().What());
      break;
    }
    if (!answer->has_value()) break;
    name = (*answer)->Record;
    // The TTL of the first link, the record of the requested host itself, sets the cache lifetime.
    // If there is no first link it stays 0, so a host without a CNAME is cached as itself for the
    // default 30 minutes.
    if (step == 0) lifetime = (*answer)->TTL;
  }

  // Add is refused when another request cached the host in the meantime; that is logged, and the
  // name found here is still returned.
  if (auto added = cache_.Add(host, name, lifetime); !added) {
    log::FromContext(ctx).Error(added.error().What());
  }
  co_return name;
}

}  // namespace engine::middlewares::requestdecorator
