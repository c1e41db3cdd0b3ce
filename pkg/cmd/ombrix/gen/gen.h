// The resources the generate command can make: today the cluster credentials of the
// command-line client ("generate credentials", also "c", "cred" and "creds").
//
//   for (const auto& r : gen::NewResources().Gettable()) gen->AddCommand(r->Get(r->Plural(),
//   loaders));
#pragma once

#include "pkg/cli/cmd/cmd.h"

namespace ombrix::cmd::ombrix::gen {

class Credentials : public cli::cmd::GettableResource {
 public:
  std::string Plural() const override { return "credentials"; }
  std::vector<std::string> ShortNames() const override { return {"c", "cred", "creds"}; }
  std::string Singular() const override { return "credentials"; }

  // The "Create cluster credentials" command under `name`.
  std::shared_ptr<engine::cli::Command> Get(const std::string& name,
                                            const cli::cmd::Loaders& loaders) const override;
};

// Every generatable resource, in the order the help lists them.
cli::cmd::Resources NewResources();

}  // namespace ombrix::cmd::ombrix::gen
