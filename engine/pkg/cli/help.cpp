/*
 * Builds the help page of a command. PrintHelp turns the command into a plain model with
 * HelpModel, takes the template that HelpTemplate parses once, and hands both to WriteHelp, which
 * renders to a string and lets TabWriter align it before any text reaches the stream. The template
 * calls back into WrapWith and SliceIndexN through the function map, so the map's names must match
 * those in the template text. Building the model fills the command's option record in place, so
 * that record holds example values afterwards.
 */
#include <sstream>

#include "engine/pkg/cli/cli.h"
#include "engine/pkg/cli/generator/generator.h"
#include "engine/pkg/cli/help_funcs.h"
#include "engine/pkg/cli/help_page.h"
#include "engine/pkg/cli/tabwriter.h"
#include "engine/pkg/config/flag/flag.h"
#include "platform/template/template.h"

namespace engine::cli {

using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;
using platform::tmpl::Value;

namespace {

// The template is parsed on the first call and its result, failure included, is kept for later
// calls. The condition tests the flag's name and not its default, so an empty default prints as
// (Default: "") while global.sendanonymoususage prints none.
const Result<platform::tmpl::Template>& HelpTemplate() {
  // Every default is shown, empty ones too.
  static const Result<platform::tmpl::Template> tpl = platform::tmpl::Template::Parse(
      "help", CommandHelpTemplate("ne .Name \"global.sendanonymoususage\"") + "\n", HelpTemplateFuncs());
  return tpl;
}

Value CommandValue(const Command& cmd) {
  return Value::Map{{"Name", cmd.Name}, {"Description", cmd.Description}, {"Hidden", cmd.Hidden}};
}

}  // namespace

// `default_shown` is spliced in after "{{if ", so it must be a bare template condition without
// braces. The tabs in the text and in the wrap separator make cells for the aligner: every wrapped
// line of a description starts with two empty cells, so the lines stay under each other.
std::string CommandHelpTemplate(std::string_view default_shown) {
  // Cells are separated by tabs; the column aligner pads them (see TabWriter).
  return std::string(
             "{{.Cmd.Name}}\t{{.Cmd.Description}}\n"
             "\n"
             "Usage: {{.Cmd.Name}} [command] [flags] [arguments]\n"
             "\n"
             "Use \"{{.Cmd.Name}} [command] --help\" for help on any command.\n"
             "{{- if .SubCommands}}\n"
             "\n"
             "Commands:\n"
             "{{- range .SubCommands}}\n"
             "{{if not .Hidden}}\t{{.Name}}\t{{.Description}}{{end}}\n"
             "{{- end}}\n"
             "{{- end}}\n"
             "{{- if .Flags}}\n"
             "\n"
             "Flag's usage: {{.Cmd.Name}} [--flag=flag_argument] [-f [flag_argument]]\t"
             "# set flag_argument to flag(s)\n"
             "          or: {{.Cmd.Name}} [--flag[=true|false| ]] [-f [true|false| ]]\t"
             "# set true/false to boolean flag(s)\n"
             "\n"
             "Flags:\n"
             "{{- range .Flags}}\n"
             "\n"
             "\t--{{SliceIndexN .Name}}  "
             "{{if ") +
         std::string(default_shown) +
         "}}(Default: \"{{.Default}}\"){{end}}\n"
         "{{- if .Description}}\n"
         "{{wrapWith 80 \"\\n\\t\\t\" .Description | printf \"\\t\\t%s\"}}\n"
         "{{- end}}\n"
         "{{- end}}\n"
         "{{- end}}\n";
}

// Words are gathered greedily. With width 5, "ab cd efghijk" gives "ab cd" (2 + 1 + 2 = 5 still
// fits), then "efghi" cut from the long word, then its rest "jk".
std::string WrapWith(size_t width, std::string_view sep, std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  size_t start = 0;
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    std::string word(text.substr(start, blank == std::string_view::npos ? blank : blank - start));
    // text.size() + 1 ends the loop. After a trailing blank, start equals text.size(), where
    // substr is still valid and gives an empty word that is skipped.
    start = blank == std::string_view::npos ? text.size() + 1 : blank + 1;
    if (word.empty()) continue;
    while (word.size() > width) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
      pieces.push_back(word.substr(0, width));
      word.erase(0, width);
    }
    if (current.empty()) {
      current = word;
    } else if (current.size() + 1 + word.size() <= width) {
      current += " " + word;
    } else {
      pieces.push_back(std::move(current));
      current = word;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

std::string SliceIndexN(std::string_view text) {
  std::string s(text);
  // The search resumes behind the replaced text. "a[0].b[0]" becomes "a[n].b[n]", while "[10]"
  // does not match and stays.
  for (size_t at = s.find("[0]"); at != std::string::npos; at = s.find("[0]", at + 3)) {
    s.replace(at, 3, "[n]");
  }
  return s;
}

platform::tmpl::FuncMap HelpTemplateFuncs() {
  platform::tmpl::FuncMap funcs;
  auto slice = [](std::span<const Value> args) -> Result<Value> {
    return Value(SliceIndexN(args.empty() ? "" : args[0].AsString()));
  };
  funcs["sliceIndexN"] = slice;
  funcs["SliceIndexN"] = slice;
  funcs["wrapWith"] = [](std::span<const Value> args) -> Result<Value> {
    if (args.size() != 3) {
      return platform::core::Failf("wrapWith needs a width, a separator and a text");
    }
    return Value(WrapWith(static_cast<size_t>(args[0].AsInt()), args[1].AsString(), args[2].AsString()));
  };
  return funcs;
}

Result<Value::Map> HelpModel(const Command& cmd, const std::vector<std::shared_ptr<Command>>& sub_commands) {
  Value::List flags;
  if (cmd.Configuration) {
    // This must come before Encode: it creates the absent sections and example entries, which
    // would otherwise have no flags to list.
    generator::Generate(cmd.Configuration);
    auto flats = config::flag::Encode(cmd.Configuration);
    if (!flats) return Failure(flats.error());
    for (const auto& f : *flats) {
      flags.push_back(Value::Map{{"Name", f.Name}, {"Description", f.Description}, {"Default", f.Default}});
    }
  }
  Value::List children;
  for (const auto& child : sub_commands) children.push_back(CommandValue(*child));
  return Value::Map{{"Cmd", CommandValue(cmd)}, {"Flags", std::move(flags)}, {"SubCommands", std::move(children)}};
}

Status WriteHelp(std::ostream& out, const platform::tmpl::Template& tpl, const Value& model) {
  auto text = tpl.Execute(model);
  if (!text) return Failure(text.error());
  TabWriter tw(out, 4, 4);
  tw.Write(*text);
  return tw.Flush();
}

Status PrintHelp(std::ostream& out, const Command& cmd) {
  auto model = HelpModel(cmd, cmd.SubCommands());
  if (!model) return Failure(model.error());
  const auto& tpl = HelpTemplate();
  if (!tpl) return Failure(tpl.error());
  return WriteHelp(out, *tpl, Value(std::move(*model)));
}

}  // namespace engine::cli
