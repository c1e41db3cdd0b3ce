// Store: one interface over the key-value stores that configuration is read from (etcd v3,
// Redis, ZooKeeper, Consul KV). Keys are "/"-separated paths written without a leading slash;
// a prefix names a directory, so List and WatchTree cover the keys below "prefix/" (a key
// "drovane2/x" is not under "drovane"). Each backend package has a New that makes a store
// over a list of "host:port" endpoints; making one never waits for the server, so a store
// that is down is seen on the first call, not at creation.
//
//   auto store = etcdv3::New({"127.0.0.1:2379"}, {.ConnectionTimeout = 3s});
//   auto pairs = (*store)->List(ctx, "drovane");
//   auto watch = (*store)->WatchTree(ctx, "drovane");
//   while ((*watch)->Next(ctx) == WatchEvent::kChanged) rebuild();
//
// A store may be called from several threads at once. A watch runs by itself (on a thread or
// a loop of its backend) until its context ends or the watch is destroyed; destroy every
// watch before its store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/tls_config.h"

namespace platform::kvstore {

struct KVPair {
  std::string Key;
  std::string Value;
  bool operator==(const KVPair&) const = default;
};

struct Config {
  // The longest wait for a connection to the store (and, over HTTP, for its answer's header).
  std::chrono::nanoseconds ConnectionTimeout = std::chrono::seconds(3);
  // Kept for stores that group keys into buckets; the four backends here have none.
  std::string Bucket{};
  // Credentials, when the store asks for them (etcd users, Redis ACL users or the plain
  // password, ZooKeeper digest, Consul basic authentication).
  std::string Username{};
  std::string Password{};
  // Set: the store is spoken to over TLS.
  std::optional<http::ClientTLSConfig> TLS{};
};

enum class WatchEvent {
  kChanged,  // something under the watched prefix changed (or the watch has just started)
  kClosed,   // the backend ended the watch (the connection broke); start a new one
  kStopped,  // the caller's context ended
};

// The notifications of one watched prefix. Every watch gives one kChanged as soon as it is in
// place, so a caller that lists after that notification misses no change made before it.
class Watch {
 public:
  virtual ~Watch() = default;
  // Waits for the next notification, the end of the watch, or the end of `ctx`.
  virtual WatchEvent Next(const core::Context& ctx) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Whether the key exists; an error when the store cannot be asked.
  virtual core::Result<bool> Exists(const core::Context& ctx, const std::string& key) = 0;
  // The pairs below `prefix`, ordered by key; empty (not an error) when there are none.
  virtual core::Result<std::vector<KVPair>> List(const core::Context& ctx, const std::string& prefix) = 0;
  virtual core::Status Put(const core::Context& ctx, const std::string& key, const std::string& value) = 0;
  // Deleting a key that does not exist succeeds.
  virtual core::Status Delete(const core::Context& ctx, const std::string& key) = 0;
  // Starts watching everything below `prefix`; the watch ends with `ctx`.
  virtual core::Result<std::unique_ptr<Watch>> WatchTree(const core::Context& ctx, const std::string& prefix) = 0;
};

// How a backend makes its store: endpoints and settings in, the store or the reason out.
using Backend =
    std::function<core::Result<std::unique_ptr<Store>>(const std::vector<std::string>& endpoints, const Config&)>;

// The key without leading and trailing slashes and with repeated ones collapsed: the form in
// which stores hand keys back.
std::string NormalizeKey(std::string_view key);

}  // namespace platform::kvstore
