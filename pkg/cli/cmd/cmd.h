// Command-line resources: things a command can get, create or delete ("generate credentials"
// gets the credentials resource). A resource names itself; the operations it offers are the
// sub-interfaces it implements, and Resources filters a list by operation.
//
//   cmd::Resources resources{std::make_shared<gen::Credentials>()};
//   for (const auto& r : resources.Gettable()) root.AddCommand(r->Get(r->Plural(), loaders));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/cli/cli.h"

namespace ombrix::cli::cmd {

using Loaders = std::vector<std::shared_ptr<engine::cli::ResourceLoader>>;

class Resource {
 public:
  virtual ~Resource() = default;
  virtual std::string Plural() const = 0;
  virtual std::vector<std::string> ShortNames() const = 0;
  virtual std::string Singular() const = 0;
};

// A resource with a command that reads it, named `name` and filled by `loaders`.
class GettableResource : public virtual Resource {
 public:
  virtual std::shared_ptr<engine::cli::Command> Get(const std::string& name, const Loaders& loaders) const = 0;
};

// A resource with a command that creates it.
class CreatableResource : public virtual Resource {
 public:
  virtual std::shared_ptr<engine::cli::Command> Create(const std::string& name, const Loaders& loaders) const = 0;
};

// A resource with a command that deletes it.
class DeletableResource : public virtual Resource {
 public:
  virtual std::shared_ptr<engine::cli::Command> Delete(const std::string& name, const Loaders& loaders) const = 0;
};

class Resources : public std::vector<std::shared_ptr<Resource>> {
 public:
  using std::vector<std::shared_ptr<Resource>>::vector;

  // The members offering each operation, in list order.
  std::vector<std::shared_ptr<GettableResource>> Gettable() const;
  std::vector<std::shared_ptr<CreatableResource>> Creatable() const;
  std::vector<std::shared_ptr<DeletableResource>> Deletable() const;
};

}  // namespace ombrix::cli::cmd
