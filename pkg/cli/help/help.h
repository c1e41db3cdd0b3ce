// Help printers for the program's commands: a text template rendered over the command, its
// options flattened to flags (with their defaults and descriptions), a list of sub-commands
// and a list of resources, through the column-aligning writer.
//
//   cmd->CustomHelpFunc = help::PrintHelp({}, std::nullopt, help::kCommandHelpTemplate);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/cli/cli.h"
#include "pkg/cli/cmd/cmd.h"

namespace ombrix::cli::help {

// The help page of a runnable command: name and description, usage, the sub-commands that are
// not hidden, and every flag with its default and its description wrapped at 80 columns.
extern const std::string kCommandHelpTemplate;

// A help printer over `template_text`. The template sees "Cmd" (Name, Description, Hidden),
// "Flags" (Name, Description, Default), "SubCommands" (each like Cmd) and, when resources are
// given, "Resources" (Plural, Singular, ShortNames).
engine::cli::Command::HelpFunc PrintHelp(std::vector<std::shared_ptr<engine::cli::Command>> sub_commands,
                                         std::optional<cmd::Resources> resources, std::string_view template_text);

}  // namespace ombrix::cli::help
