// CNAME flattening: follows a host's CNAME chain through the name servers of a resolv.conf file
// and remembers the end of the chain in an expiring cache shared by all requests.
//
//   Resolver r({.CnameFlattening = true, .ResolvConfig = "/etc/resolv.conf", .ResolvDepth = 5});
//   std::string flat = co_await r.CNAMEFlatten(ctx, "www.example.com");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace engine::middlewares::requestdecorator {

// An in-memory map with a lifetime per entry. Expired entries are never returned and are swept
// at most every `sweep_interval`, during an add. The map holds at most `max_entries`; an add to a
// full map first sweeps, then drops the entry closest to its expiry. Safe for concurrent use.
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;

  ExpiringCache(Clock::duration default_lifetime, Clock::duration sweep_interval, std::size_t max_entries);

  std::optional<std::string> Get(const std::string& key) const;

  // Adds key with the lifetime (0: the default lifetime). Refused with "Item <key> already
  // exists" while a live entry holds the key.
  platform::core::Status Add(const std::string& key, std::string value, Clock::duration lifetime);

  std::size_t Size() const;

 private:
  struct Entry {
    std::string value;
    Clock::time_point expiry;
  };
  void SweepLocked(Clock::time_point now);

  const Clock::duration default_lifetime_;
  const Clock::duration sweep_interval_;
  const std::size_t max_entries_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point last_sweep_;
};

// One CNAME answer.
struct cnameResolv {
  std::chrono::seconds TTL{0};
  std::string Record;  // target without its trailing dot
};

struct ResolverSettings {
  bool CnameFlattening = false;
  std::string ResolvConfig = "/etc/resolv.conf";
  int ResolvDepth = 5;
};

class Resolver {
 public:
  // Entries live 30 minutes by default and are swept every 5 minutes; the cache holds at most
  // this many hosts, so that clients sending random Host values cannot grow it without bound.
  static constexpr std::size_t kMaxCacheEntries = 100000;

  explicit Resolver(ResolverSettings settings, uint16_t dns_port = 53);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  bool CnameFlattening() const { return settings_.CnameFlattening; }
  const ResolverSettings& Settings() const { return settings_; }

  // The host's CNAME chain end, at most ResolvDepth steps away; never fails (problems are
  // logged at error level through the context's logger and the last name reached is returned).
  asio::awaitable<std::string> CNAMEFlatten(platform::core::Context ctx, std::string host);

  // The best CNAME answer of the servers of `config_path` for `name`, or none.
  asio::awaitable<platform::core::Result<std::optional<cnameResolv>>> cnameResolve(platform::core::Context ctx,
                                                                                   std::string name,
                                                                                   std::string config_path);

  const ExpiringCache& Cache() const { return cache_; }

 private:
  ResolverSettings settings_;
  uint16_t dns_port_;
  ExpiringCache cache_;
};

}  // namespace engine::middlewares::requestdecorator
