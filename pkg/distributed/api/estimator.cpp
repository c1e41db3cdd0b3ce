/*
 * Keeps three tallies under one mutex: the estimated totals, the changes not yet reported, and the
 * requests this proxy has in flight. Acquire raises all three; Release lowers the local one first
 * and the others only if the subject still has counts. A push replaces the estimate after folding
 * in the unreported changes, but leaves the local tally alone, which lets a request that outlives
 * a push still be released. The read methods take a shared lock and return copies.
 */
#include "pkg/distributed/api/estimator.h"

#include <algorithm>
#include <mutex>

#include "engine/pkg/log/log.h"

namespace ombrix::distributed::api {

AcquireOutcome StateEstimator::Acquire(const std::string& name, const std::string& source) {
  std::unique_lock lock(mu_);
  auto it = estimation_.find(name);
  // Both refusals return before anything is written, so only a kOK may be followed by Release. An
  // extra Release would take the count of another request from the same source.
  if (it == estimation_.end()) return AcquireOutcome::kNoSubject;
  auto& counts = *it->second.mutable_in_flight_requests();
  std::int64_t count = 0;
  // Looked up with find, as operator[] would leave a zero entry behind when the request is
  // refused.
  if (auto c = counts.find(source); c != counts.end()) count = c->second;
  // A limit of 0 refuses everything. The check and the increments share one exclusive lock, so two
  // callers cannot both take the last place.
  if (count >= it->second.max_in_flight_requests()) return AcquireOutcome::kLimitReached;
  (*diffs_[name].mutable_by_sources())[source] += 1;
  counts[source] = count + 1;
  local_[name][source] += 1;
  return AcquireOutcome::kOK;
}

void StateEstimator::Release(const std::string& name, const std::string& source) {
  std::unique_lock lock(mu_);
  // Only what this proxy acquired is released: a count never goes below zero, also when the
  // estimate was replaced in between.
  auto l = local_.find(name);
  if (l == local_.end()) return;
  auto s = l->second.find(source);
  if (s == l->second.end() || s->second <= 0) return;
  // Done before the estimate is consulted: the request has ended even if its subject is no longer
  // pushed. Erasing at zero keeps LocalCounts to sources with requests in flight.
  if (--s->second == 0) l->second.erase(s);
  if (l->second.empty()) local_.erase(l);

  auto it = estimation_.find(name);
  if (it == estimation_.end()) return;
  auto& counts = *it->second.mutable_in_flight_requests();
  // Only a push that left the subject without counts gets here with none: an Acquire since
  // that push would have added one.
  if (counts.empty()) {
    engine::log::Warnf(
        "Received a in-flight request release for subject {:?} without active in-flight request on it, "
        "ignoring...",
        name);
    return;
  }
  (*diffs_[name].mutable_by_sources())[source] -= 1;
  // The source may be missing while others have counts; the change of -1 is still recorded, but
  // the estimate is not lowered.
  auto c = counts.find(source);
  if (c != counts.end() && c->second > 0) c->second -= 1;
}

void StateEstimator::syncLocked(StateMap state, std::int64_t version) {
  for (auto& [name, st] : state) {
    auto d = diffs_.find(name);
    if (d == diffs_.end()) continue;
    auto& counts = *st.mutable_in_flight_requests();
    // With 2 pushed and a change of +1 the estimate is 3; with 1 pushed and -1 it is 0 and the
    // entry goes. A source without a change keeps its pushed value, even a negative one.
    for (const auto& [source, change] : d->second.by_sources()) {
      std::int64_t current = 0;
      if (auto c = counts.find(source); c != counts.end()) current = c->second;
      std::int64_t next = std::max<std::int64_t>(0, current + change);
      if (next == 0) {
        counts.erase(source);
      } else {
        counts[source] = next;
      }
    }
  }
  // Replaces the whole map, so a subject absent from the push becomes unknown to Acquire.
  estimation_ = std::move(state);
  version_ = version;
}

ChangesMap StateEstimator::Sync(StateMap state, std::int64_t version) {
  std::unique_lock lock(mu_);
  // Must come before the swap, since the fold reads diffs_.
  syncLocked(std::move(state), version);
  ChangesMap out;
  out.swap(diffs_);
  return out;
}

void StateEstimator::Reset(StateMap state, std::int64_t version) {
  engine::log::Warnf("resetting in-flight request limit state (with version {})", version);
  std::unique_lock lock(mu_);
  syncLocked(std::move(state), version);
  // Cleared only after the fold, so the new estimate still includes the changes that are dropped
  // here.
  diffs_.clear();
}

bool StateEstimator::IsOutOfSync(std::int64_t version) const {
  std::shared_lock lock(mu_);
  // With version 5 held, 6 is the expected next push and 7 is out of sync. Older or equal versions
  // are not.
  if (version <= version_ + 1) return false;
  engine::log::Warnf("in-flight request limit state estimation is out of sync (expected version {}; got {})",
                     version_ + 1, version);
  return true;
}

ChangesMap StateEstimator::LocalCounts() const {
  std::shared_lock lock(mu_);
  ChangesMap out;
  for (const auto& [name, sources] : local_) {
    auto& by = *out[name].mutable_by_sources();
    for (const auto& [source, n] : sources) by[source] = n;
  }
  return out;
}

StateMap StateEstimator::Estimation() const {
  std::shared_lock lock(mu_);
  return estimation_;
}

ChangesMap StateEstimator::Diffs() const {
  std::shared_lock lock(mu_);
  return diffs_;
}

std::int64_t StateEstimator::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

}  // namespace ombrix::distributed::api
