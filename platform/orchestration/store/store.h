// The replicated state of the orchestration layer: versioned tables of configuration records,
// nodes, services, tasks and the cluster object, with their name, prefix and label indexes.
// Every manager holds one; Raft feeds every node the same commands in the same order.
//
//   Store s;
//   auto st = s.Apply(CreateConfigCommand(config));   // the FSM's only write path
//   auto found = s.FindConfigs({.name_prefixes = {"chunk-"}});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/orchestration/api/store.pb.h"
#include "platform/orchestration/api/types.pb.h"

namespace platform::orchestration::store {

using core::Result;
using core::Status;

// A configuration record's data must be shorter than this many bytes (and not empty).
inline constexpr std::size_t kMaxConfigSize = 512000;

// gRPC status codes carried by the store's errors, so the control API can report them.
namespace code {
inline constexpr int kInvalidArgument = 3;
inline constexpr int kNotFound = 5;
inline constexpr int kAlreadyExists = 6;
inline constexpr int kFailedPrecondition = 9;
}  // namespace code

// Selects configuration records: the name is one of `names` OR starts with one of
// `name_prefixes` (neither given selects every name), AND every label matches (an empty value
// only needs the key), AND the ID starts with one of `id_prefixes` when given.
struct ConfigFilter {
  std::vector<std::string> names = {};
  std::vector<std::string> name_prefixes = {};
  std::vector<std::string> id_prefixes = {};
  std::map<std::string, std::string> labels = {};
};

// A name is 1-64 characters of [A-Za-z0-9_.-], starting and ending with a letter or digit.
Status ValidateName(std::string_view name);
// The rules a configuration record's spec must keep before it is proposed.
Status ValidateConfigSpec(const api::ConfigSpec& spec);

// A record's bytes in a stable form (map entries in key order), and equality by them. Payloads
// are opaque Any values, which a field-by-field comparison would try to unpack.
std::string Canonical(const google::protobuf::Message& m);
bool SameContent(const google::protobuf::Message& a, const google::protobuf::Message& b);

// A new record ID: 25 characters of [a-z0-9]. The leader picks IDs before proposing.
std::string NewId();
// The wall clock as a record timestamp, and back.
google::protobuf::Timestamp Now();
google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& t);

// An applied write, as watchers see it: the action with the record as stored.
using Event = api::StoreAction;

class Store;

// Unregisters its watcher on destruction.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { Reset(); }
  void Reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

// Thread-safe: reads take a shared lock, Apply and Restore an exclusive one. Watchers run on
// the applying thread after the lock is released and must not block.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The number of commands applied since the store was created; every record written by a
  // command carries the store version after it in its meta.
  std::uint64_t Version() const;

  std::optional<api::Config> GetConfig(std::string_view id) const;
  std::vector<api::Config> FindConfigs(const ConfigFilter& filter) const;
  std::optional<api::Node> GetNode(std::string_view id) const;
  std::vector<api::Node> ListNodes() const;
  std::optional<api::Service> GetService(std::string_view id) const;
  // By exact name, or every service when `names` is empty.
  std::vector<api::Service> FindServices(const std::vector<std::string>& names = {}) const;
  std::optional<api::Task> GetTask(std::string_view id) const;
  std::vector<api::Task> ListTasks() const;
  std::vector<api::Task> TasksByService(std::string_view service_id) const;
  std::vector<api::Task> TasksByNode(std::string_view node_id) const;
  std::optional<api::Cluster> GetCluster(std::string_view id) const;
  std::vector<api::Cluster> ListClusters() const;

  // Applies every action of the command or none of them. The first refused action's error is
  // returned, with the store left as it was.
  Status Apply(const api::StoreCommand& command);

  // The whole store, and its exact replacement.
  std::string Snapshot() const;
  Status Restore(std::string_view snapshot);

  // Calls `fn` after every applied action (not on Restore).
  [[nodiscard]] Subscription Watch(std::function<void(const Event&)> fn) const;

 private:
  struct Tables;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Tables> tables_;
  struct Watchers;
  std::shared_ptr<Watchers> watchers_;
};

// Builders for the single-action commands the control API proposes.
api::StoreCommand CreateCommand(const api::Config& config);
api::StoreCommand CreateCommand(const api::Node& node);
api::StoreCommand CreateCommand(const api::Service& service);
api::StoreCommand CreateCommand(const api::Task& task);
api::StoreCommand CreateCommand(const api::Cluster& cluster);
api::StoreCommand UpdateCommand(const api::Node& node, std::uint64_t expected_version);
api::StoreCommand UpdateCommand(const api::Service& service, std::uint64_t expected_version);
api::StoreCommand UpdateCommand(const api::Task& task, std::uint64_t expected_version);
api::StoreCommand UpdateCommand(const api::Cluster& cluster, std::uint64_t expected_version);
api::StoreCommand RemoveConfigCommand(std::string_view id);
api::StoreCommand RemoveNodeCommand(std::string_view id);
api::StoreCommand RemoveServiceCommand(std::string_view id);
api::StoreCommand RemoveTaskCommand(std::string_view id);

}  // namespace platform::orchestration::store
