// Test helper: a manager of a local test cluster as the ControlDelegate the cluster code takes.
// Its control client is made on the first call, so the delegate may come before the manager
// starts.
//
//   platform::orchestration::testing::LocalCluster managers(1);
//   auto control = std::make_shared<cluster::testing::LocalControl>(managers);
//   cluster::Store store(control);
#pragma once

#include <memory>
#include <mutex>

#include "pkg/cluster/control.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::cluster::testing {

class LocalControl final : public ControlDelegate {
 public:
  explicit LocalControl(platform::orchestration::testing::LocalCluster& cluster, int manager = 0)
      : cluster_(cluster), manager_(manager) {}

  platform::core::Result<std::shared_ptr<api::Control::StubInterface>> Control(
      const platform::core::Context&) override {
    std::lock_guard lock(mu_);
    if (!stub_) stub_ = cluster_.Control(manager_);
    return stub_;
  }

 private:
  platform::orchestration::testing::LocalCluster& cluster_;
  const int manager_;
  std::mutex mu_;
  std::shared_ptr<api::Control::StubInterface> stub_;
};

}  // namespace ombrix::cluster::testing
