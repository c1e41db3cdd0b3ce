// StateEstimator: an ingress proxy's view of the cluster-wide in-flight counts. It holds the
// totals the controller last pushed plus this proxy's own changes since then, and the requests
// this proxy itself has in flight. The distributed in-flight middlewares Acquire and Release
// against it; the features server Syncs (or Resets) it on each push.
//
//   StateEstimator est;
//   if (auto err = est.Acquire("limit@file", "10.0.0.1"); !err) { serve(); est.Release(...); }
//   auto changes = est.Sync(pushed, version);    // reported to the controller
//
// Counts never go below zero. A reset reports this proxy's own in-flight counts in full, so
// the controller keeps the requests still being served instead of forgetting them.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "pkg/distributed/api/api.pb.h"
#include "platform/core/error.h"

namespace ombrix::distributed::api {

using StateMap = std::map<std::string, ::State>;
using ChangesMap = std::map<std::string, ::Changes>;

// The estimator's two outcomes other than success, told apart by the middleware.
enum class AcquireOutcome { kOK, kNoSubject, kLimitReached };
inline constexpr std::string_view kNoSubjectText = "no subject";
inline constexpr std::string_view kLimitReachedText = "in-flight request limit reached";

// What the in-flight middleware counts against.
class IFRTracker {
 public:
  virtual ~IFRTracker() = default;
  virtual AcquireOutcome Acquire(const std::string& name, const std::string& source) = 0;
  virtual void Release(const std::string& name, const std::string& source) = 0;
};

class StateEstimator final : public IFRTracker {
 public:
  AcquireOutcome Acquire(const std::string& name, const std::string& source) override;
  void Release(const std::string& name, const std::string& source) override;

  // Takes the pushed totals as the estimate, with this proxy's unreported changes folded in,
  // and returns those changes (emptied here).
  ChangesMap Sync(StateMap state, std::int64_t version);
  // As Sync, but the changes are not reported: the answer carries LocalCounts instead.
  void Reset(StateMap state, std::int64_t version);
  // A push more than one version ahead of the held one.
  bool IsOutOfSync(std::int64_t version) const;
  // This proxy's own requests in flight, per middleware and source.
  ChangesMap LocalCounts() const;

  // For tests and diagnostics.
  StateMap Estimation() const;
  ChangesMap Diffs() const;
  std::int64_t Version() const;

 private:
  void syncLocked(StateMap state, std::int64_t version);

  mutable std::shared_mutex mu_;
  StateMap estimation_;
  ChangesMap diffs_;
  std::map<std::string, std::map<std::string, std::int64_t>> local_;
  std::int64_t version_ = 0;
};

}  // namespace ombrix::distributed::api
