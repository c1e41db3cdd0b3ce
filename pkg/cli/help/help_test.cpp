/*
 * Tests the help printer and the resource filters. A small described configuration is rendered
 * through the standard command template and compared with the whole expected page, spacing
 * included. Short custom templates then check how resources and template errors come through, and
 * local stub resources check the filtering.
 */
#include "pkg/cli/help/help.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/types/nullable.h"

namespace ombrix::cli::help {
namespace {

using engine::cli::Command;

struct Entry {
  std::string Address;
};
OMBRIX_DESCRIBE(Entry, "help.Entry",
                .Field<&Entry::Address>("Address", {.key = "address", .description = "Where to listen"}))

struct Global {
  // Starts as true, yet the expected page shows no default: kCommandHelpTemplate leaves the
  // default out for this flag's full name, global.sendanonymoususage.
  bool SendAnonymousUsage = true;
};
OMBRIX_DESCRIBE(Global, "help.Global",
                .Field<&Global::SendAnonymousUsage>("SendAnonymousUsage",
                                                    {.key = "sendAnonymousUsage", .description = "Send usage"}))

struct Options {
  std::string Socket;
  // The one default that appears on the page, as (Default: "env"); the empty strings show none.
  std::string Format = "env";
  // Yields two flags: the list itself, and --entrypoints[n].address for the field of an element.
  engine::types::List<Entry> EntryPoints;
  // The type is qualified because the member has the same name and would otherwise clash with it
  // inside the struct.
  std::optional<help::Global> Global;
  // Its description tests the wrapping at 80 columns. The first line ends at "eightieth" with 77
  // characters; adding " column" would make 84. The indent of eight is not counted.
  std::string Long;
};
OMBRIX_DESCRIBE(Options, "help.Options",
                .Field<&Options::Socket>("Socket", {.key = "socket", .description = "Path to the socket"})
                    .Field<&Options::Format>("Format", {.key = "format", .description = "The output format"})
                    .Field<&Options::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                    .Field<&Options::Global>("Global", {.key = "global"})
                    .Field<&Options::Long>("Long", {.key = "long",
                                                    .description = "A description long enough to be wrapped: it "
                                                                   "goes on and on past the eightieth column of "
                                                                   "the page so that it needs a second line"}))

std::shared_ptr<Command> Named(std::string name, std::string description, bool hidden = false) {
  auto c = std::make_shared<Command>();
  c->Name = std::move(name);
  c->Description = std::move(description);
  c->Hidden = hidden;
  return c;
}

// Runs the command's own printer, so CustomHelpFunc has to be set. The error is read only on
// failure, and the check is non-fatal, so the caller still compares whatever text was written.
std::string Render(const Command& cmd) {
  std::ostringstream out;
  auto st = cmd.CustomHelpFunc(out, cmd);
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  return out.str();
}

TEST(PrintHelp, CommandTemplateListsVisibleSubCommandsAndEveryFlag) {
  Options options;
  Command cmd;
  cmd.Name = "tokens";
  cmd.Description = "Get tokens from the cluster";
  cmd.Configuration = engine::config::parser::Ref(options);
  // One visible and one hidden sub-command: only "list" may show up under Commands, while "secret"
  // leaves an empty line behind.
  std::vector<std::shared_ptr<Command>> subs{Named("list", "List them"), Named("secret", "Hidden one", true)};
  cmd.CustomHelpFunc = PrintHelp(subs, std::nullopt, kCommandHelpTemplate);

  EXPECT_EQ(Render(cmd),
            "tokens    Get tokens from the cluster\n"
            "\n"
            "Usage: tokens [command] [flags] [arguments]\n"
            "\n"
            "Use \"tokens [command] --help\" for help on any command.\n"
            "\n"
            "Commands:\n"
            "    list    List them\n"
            "\n"  // the hidden command's line
            "\n"
            "Flag's usage: tokens [--flag=flag_argument] [-f [flag_argument]]    # set "
            "flag_argument to flag(s)\n"
            "          or: tokens [--flag[=true|false| ]] [-f [true|false| ]]    # set true/false "
            "to boolean flag(s)\n"
            "\n"
            "Flags:\n"
            "\n"
            "    --entrypoints  \n"
            "\n"
            "    --entrypoints[n].address  \n"
            "        Where to listen\n"
            "\n"
            "    --format  (Default: \"env\")\n"
            "        The output format\n"
            "\n"
            "    --global.sendanonymoususage  \n"
            "        Send usage\n"
            "\n"
            "    --long  \n"
            "        A description long enough to be wrapped: it goes on and on past the eightieth\n"
            "        column of the page so that it needs a second line\n"
            "\n"
            "    --socket  \n"
            "        Path to the socket\n");
}

TEST(PrintHelp, ResourcesReachTheTemplateOnlyWhenGiven) {
  struct Thing : cmd::GettableResource {
    std::string Plural() const override { return "things"; }
    std::vector<std::string> ShortNames() const override { return {"t", "th"}; }
    std::string Singular() const override { return "thing"; }
    std::shared_ptr<Command> Get(const std::string& name, const cmd::Loaders&) const override {
      return Named(name, "Get a thing");
    }
  };
  // Prints singular/plural followed by the short names, or "none" when Resources is missing, so
  // the output tells directly whether the key was set.
  const std::string_view tpl =
      "{{if .Resources}}{{range .Resources}}{{.Singular}}/{{.Plural}}"
      "{{range .ShortNames}},{{.}}{{end}}{{end}}{{else}}none{{end}}";
  Command cmd;
  cmd.Name = "generate";

  // The local variable cmd does not get in the way of cmd::Resources, since a name before :: is
  // looked up only among namespaces and types.
  cmd.CustomHelpFunc = PrintHelp({}, cmd::Resources{std::make_shared<Thing>()}, tpl);
  EXPECT_EQ(Render(cmd), "thing/things,t,th");
  cmd.CustomHelpFunc = PrintHelp({}, std::nullopt, tpl);
  EXPECT_EQ(Render(cmd), "none");
}

// Calls the printers directly and expects a failed status from each: the first template never
// closes its action, the second uses a function the help table does not have.
TEST(PrintHelp, TemplateErrorsAreReturned) {
  Command cmd;
  cmd.Name = "x";
  std::ostringstream out;
  EXPECT_FALSE(PrintHelp({}, std::nullopt, "{{ .Cmd.Name ")(out, cmd));
  EXPECT_FALSE(PrintHelp({}, std::nullopt, "{{ nosuchfunc .Cmd.Name }}")(out, cmd));
}

TEST(Resources, FiltersKeepListOrderPerOperation) {
  // Both interfaces inherit Resource virtually, so there is a single Resource base and one set of
  // naming overrides serves both.
  struct Both : cmd::GettableResource, cmd::DeletableResource {
    std::string Plural() const override { return "both"; }
    std::vector<std::string> ShortNames() const override { return {}; }
    std::string Singular() const override { return "both"; }
    // The filters look only at the type and never call the operations, so null is enough here.
    std::shared_ptr<Command> Get(const std::string&, const cmd::Loaders&) const override { return nullptr; }
    std::shared_ptr<Command> Delete(const std::string&, const cmd::Loaders&) const override { return nullptr; }
  };
  struct Plain : cmd::Resource {
    std::string Plural() const override { return "plain"; }
    std::vector<std::string> ShortNames() const override { return {}; }
    std::string Singular() const override { return "plain"; }
  };
  auto first = std::make_shared<Both>();
  auto second = std::make_shared<Both>();
  // The plain resource sits between the other two, so the filters must drop it and still keep
  // first ahead of second.
  cmd::Resources list{first, std::make_shared<Plain>(), second};
  auto gettable = list.Gettable();
  ASSERT_EQ(gettable.size(), 2u);
  // The upcast gives the address of the same base part that the filter returned, so the comparison
  // proves identity and not just equal content.
  EXPECT_EQ(gettable[0].get(), static_cast<cmd::GettableResource*>(first.get()));
  EXPECT_EQ(gettable[1].get(), static_cast<cmd::GettableResource*>(second.get()));
  EXPECT_EQ(list.Deletable().size(), 2u);
  EXPECT_TRUE(list.Creatable().empty());
}

}  // namespace
}  // namespace ombrix::cli::help
