/*
 * Filters a resource list by the operations its members implement. The three public filters share
 * one helper that differs only in the interface it casts to.
 */
#include "pkg/cli/cmd/cmd.h"

namespace ombrix::cli::cmd {

namespace {

// The cast yields null for a resource without the interface, which is then skipped.
template <typename T>
std::vector<std::shared_ptr<T>> Offering(const Resources& resources) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& r : resources) {
    if (auto typed = std::dynamic_pointer_cast<T>(r)) out.push_back(std::move(typed));
  }
  return out;
}

}  // namespace

std::vector<std::shared_ptr<GettableResource>> Resources::Gettable() const { return Offering<GettableResource>(*this); }

std::vector<std::shared_ptr<CreatableResource>> Resources::Creatable() const {
  return Offering<CreatableResource>(*this);
}

std::vector<std::shared_ptr<DeletableResource>> Resources::Deletable() const {
  return Offering<DeletableResource>(*this);
}

}  // namespace ombrix::cli::cmd
