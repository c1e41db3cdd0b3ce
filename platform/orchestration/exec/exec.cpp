/*
 * Looks up and runs the factory for a task's generic kind, and keeps configuration records by ID
 * for the controllers built that way; each class guards its map with its own mutex.
 */
#include "platform/orchestration/exec/exec.h"

namespace platform::orchestration::exec {

void Factories::Register(std::string kind, Factory factory) {
  std::lock_guard lock(mu_);
  factories_[std::move(kind)] = std::move(factory);
}

Result<std::unique_ptr<TaskController>> Factories::Build(const api::Task& task, const ConfigGetter& configs) const {
  // The factory is copied under the lock and called after it is released, so a slow one does not
  // block other callers and one may itself call Register.
  Factory f;
  {
    std::lock_guard lock(mu_);
    auto it = factories_.find(task.spec().generic().kind());
    if (it == factories_.end()) return core::Failure(core::Error(std::string(kUnknownTaskKind)));
    f = it->second;
  }
  return f(task, configs);
}

void ConfigSet::Put(api::Config config) {
  std::lock_guard lock(mu_);
  // The ID is copied out first because the record is moved in the same statement.
  std::string id = config.id();
  configs_[std::move(id)] = std::move(config);
}

void ConfigSet::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = configs_.find(id); it != configs_.end()) configs_.erase(it);
}

void ConfigSet::Retain(const std::set<std::string, std::less<>>& ids) {
  std::lock_guard lock(mu_);
  std::erase_if(configs_, [&](const auto& kv) { return !ids.contains(kv.first); });
}

Result<api::Config> ConfigSet::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = configs_.find(id);
  if (it == configs_.end()) return core::Failf("config {} not found", id);
  return it->second;
}

}  // namespace platform::orchestration::exec
