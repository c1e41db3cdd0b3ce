/*
 * Builds help printers that render a text template over a command. The work happens when the
 * printer is called: it builds the data model, adds the resources if there are any, parses the
 * template and hands both to the writer.
 */
#include "pkg/cli/help/help.h"

#include "engine/pkg/cli/help_funcs.h"
#include "engine/pkg/cli/help_page.h"
#include "platform/template/template.h"

namespace ombrix::cli::help {

using engine::cli::Command;
using platform::core::Failure;
using platform::core::Status;
using platform::tmpl::Value;

// Empty defaults are left out.
const std::string kCommandHelpTemplate =
    engine::cli::CommandHelpTemplate("and (ne .Name \"global.sendanonymoususage\") .Default");

namespace {

Value ResourceValue(const cmd::Resource& r) {
  Value::List short_names;
  for (auto& n : r.ShortNames()) short_names.emplace_back(n);
  return Value::Map{{"Plural", r.Plural()}, {"Singular", r.Singular()}, {"ShortNames", std::move(short_names)}};
}

}  // namespace

Command::HelpFunc PrintHelp(std::vector<std::shared_ptr<Command>> sub_commands, std::optional<cmd::Resources> resources,
                            std::string_view template_text) {
  // The closure owns a copy of the text, because the view passed in may be gone by the time help
  // is printed.
  return [sub_commands = std::move(sub_commands), resources = std::move(resources), text = std::string(template_text)](
             std::ostream& out, const Command& command) -> Status {
    auto data = engine::cli::HelpModel(command, sub_commands);
    if (!data) return Failure(data.error());
    // With no resources the key is absent, while an empty list still sets it.
    if (resources) {
      Value::List list;
      for (const auto& r : *resources) list.push_back(ResourceValue(*r));
      (*data)["Resources"] = std::move(list);
    }
    // Parsing here means a malformed template is reported by the printer, not by PrintHelp.
    auto tpl = platform::tmpl::Template::Parse("flags", text, engine::cli::HelpTemplateFuncs());
    if (!tpl) return Failure(tpl.error());
    return engine::cli::WriteHelp(out, *tpl, Value(std::move(*data)));
  };
}

}  // namespace ombrix::cli::help
