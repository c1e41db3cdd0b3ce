/*
 * Tests command dispatch, option loading, child registration and the help pages. Tree builds a
 * small command tree whose run functions and loaders write a line each into a shared Journal
 * instead of doing work. A test calls Execute or PrintHelp, then compares the journal, the error
 * text and the printed output. The journal's order shows which loaders ran, and that they ran
 * before the command.
 */
#include "engine/pkg/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/pkg/config/parser/records_testing.h"

namespace engine::cli {
namespace {

using platform::core::Failf;
using platform::core::Result;
using platform::core::Status;

// Records what ran with which arguments.
struct Journal {
  std::vector<std::string> entries;
  // The returned function writes its name and arguments, such as "a: --x=1", or just "a:" without
  // arguments, and the entry is made even when it then fails. It captures `this`, so the Journal
  // must neither move nor die while a command can still run.
  Command::RunFunc Runner(const std::string& name, bool fail = false) {
    return [this, name, fail](const std::vector<std::string>& args) -> Status {
      std::string line = name + ":";
      for (const auto& a : args) line += " " + a;
      entries.push_back(line);
      if (fail) return Failf("boom");
      return {};
    };
  }
};

// Ignores the arguments and the command: it notes "load <name>" and returns the result it was
// given, so a test can script "continue" (false), "complete" (true) or an error. It keeps a
// reference to the journal, which must outlive it.
class FakeLoader : public ResourceLoader {
 public:
  FakeLoader(Journal& j, std::string name, Result<bool> result)
      : journal_(j), name_(std::move(name)), result_(std::move(result)) {}
  Result<bool> Load(const std::vector<std::string>&, Command&) override {
    journal_.entries.push_back("load " + name_);
    return result_;
  }

 private:
  Journal& journal_;
  std::string name_;
  Result<bool> result_;
};

// Root R has the children a, b, h and g, and g has the child leaf. The run functions and loaders
// point at `journal` in this same object, so a Tree must not be copied or moved once built.
// `journal` is declared ahead of the commands so that it is destroyed after them.
struct Tree {
  Journal journal;
  config::testrec::Options options;
  Command root;
  std::shared_ptr<Command> a = std::make_shared<Command>();
  std::shared_ptr<Command> b = std::make_shared<Command>();
  std::shared_ptr<Command> hidden = std::make_shared<Command>();
  std::shared_ptr<Command> group = std::make_shared<Command>();
  std::shared_ptr<Command> leaf = std::make_shared<Command>();

  Tree() {
    root.Name = "R";
    root.Description = "root";
    root.Run = journal.Runner("R");
    a->Name = "a";
    a->Run = journal.Runner("a");
    a->Configuration = config::parser::Ref(options);
    // The first loader asks for more, the second says the options are complete, and the third must
    // therefore stay out of the journal.
    a->Resources = {std::make_shared<FakeLoader>(journal, "first", false),
                    std::make_shared<FakeLoader>(journal, "second", true),
                    std::make_shared<FakeLoader>(journal, "third", true)};
    b->Name = "b";
    b->Run = journal.Runner("b", true);
    hidden->Name = "h";
    hidden->Hidden = true;
    hidden->Run = journal.Runner("h");
    // g gets no run function, so naming it alone has to end in "is not runnable" with its help
    // page printed.
    group->Name = "g";
    leaf->Name = "leaf";
    leaf->Run = journal.Runner("leaf");
    // Without this, "R g leaf arg" would be refused as an unknown command named arg.
    leaf->AllowArg = true;
    EXPECT_TRUE(group->AddCommand(leaf));
    // The order here is the order in which the help page lists the children.
    for (auto c : {a, b, hidden, group}) EXPECT_TRUE(root.AddCommand(c));
  }
};

TEST(CliExecuteTest, Dispatch) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> journal;
    std::string error;  // empty: success
    bool help_printed = false;
  };
  // "a -h" expects an empty journal because help is answered before any loader runs. "c" is no
  // child of R, so it reaches R as a plain argument and is refused; the error names R, the last
  // part of "/usr/bin/R". "g x" is refused one level down, so there the error names g.
  const std::vector<Case> cases = {
      {{"/usr/bin/R"}, {"R:"}, ""},
      {{"/usr/bin/R", "--x=1"}, {"R: --x=1"}, ""},
      {{"/usr/bin/R", "a"}, {"load first", "load second", "a:"}, ""},
      {{"/usr/bin/R", "a", "--x=1"}, {"load first", "load second", "a: --x=1"}, ""},
      {{"/usr/bin/R", "a", "-h"}, {}, "", true},
      {{"/usr/bin/R", "b"}, {"b:"}, "command b error: boom"},
      {{"/usr/bin/R", "c"}, {}, "command R error: command not found: c", true},
      {{"/usr/bin/R", "h"}, {"h:"}, ""},
      {{"/usr/bin/R", "g"}, {}, "command g error: command g is not runnable", true},
      {{"/usr/bin/R", "g", "leaf", "arg"}, {"leaf: arg"}, ""},
      {{"/usr/bin/R", "g", "x"}, {}, "command g error: command not found: x", true},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case keeps one case's journal entries out of the next.
    Tree t;
    std::ostringstream out;
    Status st = Execute(t.root, c.args, out);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << label << ": " << st.error().What();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which a successful
      // Status does not hold. It also ends the whole test, leaving later cases unrun.
      ASSERT_FALSE(st.has_value()) << label;
      EXPECT_EQ(st.error().What(), c.error) << label;
    }
    EXPECT_EQ(t.journal.entries, c.journal) << label;
    // Checks just whether something was printed; the page's text is compared in the help tests.
    EXPECT_EQ(!out.str().empty(), c.help_printed) << label << "\n" << out.str();
  }
}

TEST(CliExecuteTest, LoaderErrorStopsTheCommand) {
  Tree t;
  // Replaces the tree's three loaders with a single failing one.
  t.a->Resources = {std::make_shared<FakeLoader>(t.journal, "bad", Failf("no config"))};
  std::ostringstream out;
  Status st = Execute(t.root, {"R", "a"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "command a error: no config");
  // The added "command a error:" text must not swallow the loader's own error, which stays
  // reachable as the cause. The null check guards the dereference that follows.
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->What(), "no config");
  // No "a:" entry follows the load, which shows that the run function was not called.
  EXPECT_EQ(t.journal.entries, std::vector<std::string>{"load bad"});
}

TEST(CliExecuteTest, AddCommand) {
  Command parent;
  parent.Name = "x";
  // A null child is accepted as a success but adds nothing; the final check on SubCommands covers
  // this call as well as the refused one.
  EXPECT_TRUE(parent.AddCommand(nullptr));
  auto same = std::make_shared<Command>();
  same->Name = "x";
  Status st = parent.AddCommand(same);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "child command cannot have the same name as their parent: x");
  EXPECT_TRUE(parent.SubCommands().empty());
}

TEST(CliHelpTest, CommandTreePage) {
  Tree t;
  std::ostringstream out;
  ASSERT_TRUE(t.root.PrintHelp(out));
  // The hidden h must not be named: a blank line stands at its place between b and g. Trailing
  // spaces after "a", "b" and "g" belong to the expected text. The root has no option record, so
  // no flags section appears.
  EXPECT_EQ(out.str(),
            "R    root\n"
            "\n"
            "Usage: R [command] [flags] [arguments]\n"
            "\n"
            "Use \"R [command] --help\" for help on any command.\n"
            "\n"
            "Commands:\n"
            "    a    \n"
            "    b    \n"
            "\n"
            "    g    \n"
            "\n");
}

// A command whose option record has an embedded record, optional sections with and without
// "allowEmpty", a map of records, a list of records, durations, floats, a hidden field and a
// description longer than a line.
TEST(CliHelpTest, OptionsPageGolden) {
  config::testrec::Options options;
  Command cmd;
  cmd.Name = "ombrix";
  cmd.Description = "Ombrix node.";
  cmd.Configuration = config::parser::Ref(options);
  cmd.Run = [](const std::vector<std::string>&) -> Status { return {}; };
  std::ostringstream out;
  auto st = cmd.PrintHelp(out);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  // The page is compared character by character, so trailing spaces count, as after
  // "--global.sendanonymoususage". The limits.weight text pins the wrapping at 80 characters, not
  // counting the indent: its first line ends at "zero", exactly 80 long, and the glued word, too
  // long for one line, is cut after "beyon".
  EXPECT_EQ(out.str(), R"ZZ(ombrix    Ombrix node.

Usage: ombrix [command] [flags] [arguments]

Use "ombrix [command] --help" for help on any command.

Flag's usage: ombrix [--flag=flag_argument] [-f [flag_argument]]    # set flag_argument to flag(s)
          or: ombrix [--flag[=true|false| ]] [-f [true|false| ]]    # set true/false to boolean flag(s)

Flags:

    --api  (Default: "false")
        Enable api/dashboard.

    --api.dashboard  (Default: "true")
        Activate dashboard.

    --api.insecure  (Default: "false")
        Activate API directly on the entryPoint named drovane.

    --entrypoints.<name>  (Default: "false")
        Entry points definition.

    --entrypoints.<name>.address  (Default: "")
        Entry point address.

    --entrypoints.<name>.gracetimeout  (Default: "10")
        Duration to give active requests a chance to finish before Drovane stops.

    --entrypoints.<name>.http  (Default: "")
        HTTP configuration.

    --entrypoints.<name>.http.middlewares  (Default: "")
        Default middlewares for the routers linked to the entry point.

    --global.checknewversion  (Default: "false")
        Periodically check if a new version has been released.

    --global.sendanonymoususage  
        Periodically send anonymous usage statistics.

    --limits.big  (Default: "0")

    --limits.codes  (Default: "")

    --limits.flag  (Default: "false")

    --limits.medium  (Default: "0")

    --limits.port  (Default: "0")

    --limits.ratio  (Default: "0.000000")

    --limits.small  (Default: "0")

    --limits.weight  (Default: "0.000000")
        The weight of this node among its peers when the cluster spreads work, from zero
        (never chosen) upwards;
        Supercalifragilisticexpialidocious-and-then-some-more-words-glued-together-beyon
        d-eighty-characters ends it.

    --log.format  (Default: "common")
        Drovane log format: json | common

    --log.level  (Default: "ERROR")
        Log level set to drovane logs.

    --metrics.prometheus  (Default: "false")
        Prometheus metrics exporter type.

    --metrics.prometheus.buckets  (Default: "0.100000, 0.300000, 1.200000, 5.000000")
        Buckets for latency metrics.

    --metrics.prometheus.entrypoint  (Default: "drovane")
        EntryPoint

    --tls.certresolver  (Default: "")

    --tls.domains  (Default: "")

    --tls.domains[n].main  (Default: "")
        Default subject name.

    --tls.domains[n].sans  (Default: "")
        Subject alternative names.

)ZZ");
}

}  // namespace
}  // namespace engine::cli
