// What every help page of the program is made of: the model a help template sees (the command,
// its options flattened to flags, its sub-commands) and a template rendered over it through the
// column-aligning writer.
//
//   auto model = cli::HelpModel(cmd, cmd.SubCommands());
//   if (!model) return Failure(model.error());
//   return cli::WriteHelp(out, *tpl, std::move(*model));
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/cli/cli.h"
#include "platform/core/result.h"
#include "platform/template/template.h"

namespace engine::cli {

// "Cmd" (Name, Description, Hidden), "Flags" (Name, Description, Default: the command's option
// record filled for help and flattened to flags) and "SubCommands" (each like Cmd). Fails when
// the options cannot be flattened.
platform::core::Result<platform::tmpl::Value::Map> HelpModel(const Command& cmd,
                                                             const std::vector<std::shared_ptr<Command>>& sub_commands);

// The help page of a runnable command: name and description, usage, the sub-commands that are
// not hidden, and every flag with its description wrapped at 80 columns; its default is shown
// where the template condition `default_shown` holds (the flag's own fields are its dot).
std::string CommandHelpTemplate(std::string_view default_shown);

// `tpl` rendered over `model`, its tab-separated cells aligned in columns, written to `out`.
platform::core::Status WriteHelp(std::ostream& out, const platform::tmpl::Template& tpl,
                                 const platform::tmpl::Value& model);

}  // namespace engine::cli
