/*
 * Runs the command tree in process and checks what a user can observe: help pages, error texts,
 * exit status and log lines, besides the task kinds a controller registers. Tests of the whole
 * tree go through the Execute helper or Main. The loader tests pass a small command with its own
 * option record straight to the engine, so that the environment can be given as a list. The
 * process-wide logger is shared between tests, so those that replace it save it first and put it
 * back.
 */
#include "pkg/cmd/ombrix/ombrix.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "pkg/cli/help/help.h"
#include "pkg/cmd/ombrix/run_testing.h"
#include "pkg/cmd/ombrix/tasks.h"
#include "pkg/cmd/ombrix/version/version.h"

namespace ombrix::cmd::ombrix {
namespace {

using engine::cli::Command;

using testing::Execute;

// A Kubernetes token store brings the mesh controller service, in the store's namespace even
// when that is empty; without one the mesh is never run.
TEST(ControllerTasks, TheMeshKindFollowsAKubernetesTokenStore) {
  struct Case {
    std::string name;
    std::optional<std::string> meshNamespace;
    bool mesh;
  };
  // The middle case tells a check for a present value from a check for a non-empty string.
  for (const auto& c : std::vector<Case>{
           {"no Kubernetes token store", std::nullopt, false},
           {"a Kubernetes token store without namespace", "", true},
           {"a Kubernetes token store", "lunet", true},
       }) {
    SCOPED_TRACE(c.name);
    TaskFactories factories;
    // Null control and ACME pieces are enough because the factories are counted here and never
    // run.
    ControllerPieces pieces{.control = nullptr,
                            .credentials = {},
                            .meshNamespace = c.meshNamespace,
                            .acme = nullptr,
                            .logger = engine::log::Logger::New({.sink = nullptr})};
    RegisterControllerTaskFactories(factories, pieces);
    EXPECT_EQ(factories.contains("mesh"), c.mesh);
    // Three kinds are there in each case and the mesh makes the fourth, so the count also catches
    // another kind being added or lost.
    EXPECT_EQ(factories.size(), c.mesh ? 4u : 3u);
  }
}

TEST(RootHelp, ListsTheVisibleCommandsInOrder) {
  // The template's tabs come out as padding: "controller" has ten letters and four spaces after
  // it, so "proxy" gets nine. The api-proxy command is built between version and generate but is
  // absent because it is hidden.
  const std::string want =
      "ombrix    Ombrix is a clustered HTTP, TCP and UDP reverse proxy and load balancer.\n"
      "Its proxy engine, Drovane, routes and balances the traffic of every proxy node.\n"
      "Complete documentation is available at https://ombrix.dev/docs\n"
      "\n"
      "Usage: ombrix [command] [resource] [flags]\n"
      "\n"
      "Use \"ombrix [command] --help\" for help on any command.\n"
      "\n"
      "Commands:    controller    Start a new controller\n"
      "             proxy         Start a new proxy\n"
      "             tokens        Get tokens from the cluster\n"
      "             version       Print version\n"
      "             generate      Generate assets\n"
      "             recover       Recovers a cluster that has lost quorum\n";
  // Without arguments the root prints its help and fails, since it does nothing itself.
  auto bare = Execute({"ombrix"});
  // The page is written to the stream even though the run fails, so output and error are both
  // checked.
  EXPECT_EQ(bare.out, want);
  EXPECT_EQ(bare.error, "command ombrix error: command ombrix is not runnable");
  auto help = Execute({"ombrix", "--help"});
  EXPECT_EQ(help.out, want);
  EXPECT_EQ(help.error, "");
}

TEST(CommandHelp, TokensListsItsOptionsWithDefaults) {
  auto run = Execute({"ombrix", "tokens", "-h"});
  EXPECT_EQ(run.error, "");
  // The usage lines name the command alone, without the root before it. An option with a default
  // shows it beside its name; socket has none, and its line still ends in the two separating
  // spaces.
  EXPECT_EQ(run.out,
            "tokens    Get tokens from the cluster\n"
            "\n"
            "Usage: tokens [command] [flags] [arguments]\n"
            "\n"
            "Use \"tokens [command] --help\" for help on any command.\n"
            "\n"
            "Flag's usage: tokens [--flag=flag_argument] [-f [flag_argument]]    # set "
            "flag_argument to flag(s)\n"
            "          or: tokens [--flag[=true|false| ]] [-f [true|false| ]]    # set true/false "
            "to boolean flag(s)\n"
            "\n"
            "Flags:\n"
            "\n"
            "    --format  (Default: \"env\")\n"
            "        The output format (json | yaml | toml | env)\n"
            "\n"
            "    --socket  \n"
            "        Path to the Ombrix socket\n");
}

TEST(CommandHelp, GenerateListsItsResourceWithShortNames) {
  // The resource takes one line for all its names, the long one first, although each name is a
  // separate command.
  const std::string want =
      "generate    Generate assets\n"
      "\n"
      "Usage: generate [resource] [flags]\n"
      "\n"
      "Use \"generate [resource] --help\" for help on any command.\n"
      "\n"
      "Resources:\n"
      "    credentials, c, cred, creds\n";
  auto bare = Execute({"ombrix", "generate"});
  EXPECT_EQ(bare.out, want);
  EXPECT_EQ(bare.error, "command generate error: command generate is not runnable");

  // Every name of the resource reaches the same command.
  for (std::string name : {"credentials", "c", "cred", "creds"}) {
    auto help = Execute({"ombrix", "generate", name, "--help"});
    // Cutting at the first newline leaves the title, which for "c" is "c    Create cluster
    // credentials".
    EXPECT_EQ(help.out.substr(0, help.out.find('\n')), name + "    Create cluster credentials") << name;
    // The bare run gets as far as the configuration check, so the name leads to a runnable
    // command, unlike generate itself.
    auto run = Execute({"ombrix", "generate", name});
    EXPECT_EQ(run.error, "command " + name +
                             " error: unable to validate configuration: at least one platform "
                             "must be configured");
  }
}

TEST(Version, PrintsFiveAlignedLines) {
  std::ostringstream out;
  // A fixed record makes the whole text predictable, which the values of the running build are
  // not.
  version::Release r{.Version = "v2.2.4",
                     .Codename = "grisaille",
                     .Toolchain = "GNU 12.2.0",
                     .BuildDate = "2020-12-18_03:35:27PM",
                     .OS = "linux",
                     .Arch = "amd64"};
  ASSERT_TRUE(version::GetPrint(out, r));
  // Labels are padded to 14 characters so that the values line up. The block ends without a
  // newline, which the version command adds itself.
  EXPECT_EQ(out.str(),
            "Version:      v2.2.4\n"
            "Codename:     grisaille\n"
            "Compiler:     GNU 12.2.0\n"
            "Built:        2020-12-18_03:35:27PM\n"
            "OS/Arch:      linux/amd64");

  // The command prints the build's own record and one newline; options are not read.
  std::ostringstream want;
  // Without a record the call prints the current build's, which gives the expected text without
  // knowing its values.
  ASSERT_TRUE(version::GetPrint(want));
  auto run = Execute({"ombrix", "version"});
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, want.str() + "\n");
  const auto& current = version::Current();
  EXPECT_FALSE(current.Version.empty());
  // The date differs between builds, but its layout fixes the length at 21 characters.
  EXPECT_EQ(current.BuildDate.size(), std::string("2020-12-18_03:35:27PM").size()) << current.BuildDate;
}

TEST(Commands, NodeCommandsCheckTheirOptionsBeforeDoingAnything) {
  // The node commands install their own process-wide logger; the test's comes back after.
  auto saved = engine::log::WithoutContext();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case gives just enough flags to reach one particular check. Role names are
  // case-sensitive, so "Ingress" is refused, and the node name ".." is refused before the listed
  // peer is contacted.
  const Case cases[] = {
      {{"ombrix", "controller", "--name=c1"},
       "command controller error: invalid configuration: missing advertise address"},
      {{"ombrix", "proxy", "--name=p1", "--role=Ingress"},
       "command proxy error: invalid configuration: unsupported role, expected mesh or ingress, got "
       "Ingress"},
      {{"ombrix", "proxy", "--name=..", "--discovery.static.peers=127.0.0.1:1"},
       "command proxy error: invalid configuration: invalid node name \"..\": it must be one "
       "directory name (no path separator, not \".\" or \"..\")"},
      {{"ombrix", "api-proxy", "--bind=127.0.0.1:0"},
       "command api-proxy error: invalid configuration: expected at least one service to address"},
  };
  ::testing::internal::CaptureStdout();
  // The proxy logs its starting line before it validates, so standard output is captured around
  // the loop to keep the test's output quiet.
  for (const auto& c : cases) EXPECT_EQ(Execute(c.args).error, c.error) << c.args[1];
  (void)::testing::internal::GetCapturedStdout();
  engine::log::SetLogger(saved);
  // The root reports an unknown name, so the message carries "ombrix" as the command and the
  // unknown word only at the end.
  EXPECT_EQ(Execute({"ombrix", "nosuch"}).error, "command ombrix error: command not found: nosuch");
}

TEST(Main, ExitStatusAndTheErrorAsOnePlainInfoLine) {
  auto saved = engine::log::WithoutContext();
  auto sink = std::make_shared<engine::log::MemorySink>();
  // Timestamps are off so that the lines can be compared as whole strings.
  engine::log::SetLogger(engine::log::Logger::New({.sink = sink, .timestamps = false}));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The first and the last case fail, one because the root has nothing to run and one because the
  // name is unknown. They account for the two lines expected below, in that order.
  const Case cases[] = {
      {{"ombrix"}, 1},
      {{"ombrix", "--help"}, 0},
      {{"ombrix", "version"}, 0},
      {{"ombrix", "generate", "--help"}, 0},
      {{"ombrix", "nosuch"}, 1},
  };
  ::testing::internal::CaptureStdout();
  // Main takes no stream and its tree prints to std::cout, so the output has to be captured at
  // process level.
  for (const auto& c : cases) EXPECT_EQ(Main(c.args), c.status) << c.args.back();
  (void)::testing::internal::GetCapturedStdout();
  engine::log::SetLogger(saved);
  // Comparing the full list also shows that the three successful runs logged nothing.
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"level=info msg=\"command ombrix error: command ombrix is not runnable\"\n",
                                      "level=info msg=\"command ombrix error: command not found: nosuch\"\n"}));
}

// An option record in the shape of a node command's: a name and a nested log section.
struct Log {
  std::string Level;
};
// The keys form the option names: "level" inside "log" is set by OMBRIX_LOG_LEVEL.
OMBRIX_DESCRIBE(Log, "test.Log", .Field<&Log::Level>("Level", {.key = "level"}))
struct Options {
  // The defaults differ from the values the cases set, so an untouched option can be told from a
  // loaded one.
  std::string Name = "host";
  int64_t Port = 4242;
  // The section stays empty until something below it is set. Its type is written with the
  // namespace because the member has the same name.
  std::optional<ombrix::Log> Log;
};
OMBRIX_DESCRIBE(Options, "test.Options",
                .Field<&Options::Name>("Name", {.key = "name"})
                    .Field<&Options::Port>("Port", {.key = "port"})
                    .Field<&Options::Log>("Log", {.key = "log"}))

TEST(Loaders, FlagsOrEnvironmentNeverBoth) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;  // empty: the command ran
    std::string want_name;
    int64_t want_port;
    std::string want_level;  // "-": no log section
  };
  // PATH lacks the prefix and has to be passed over.
  const std::vector<std::string> good_env{"OMBRIX_NAME=fromenv", "OMBRIX_LOG_LEVEL=debug", "PATH=/bin"};
  // With --port=1 and OMBRIX_PORT=abc the port becomes 1 without an error, because the flags were
  // decoded and the environment is not consulted. OMBRIX_OTHER=1 names no option, so the
  // environment loader finds nothing, the defaults stay and the command still runs.
  const Case cases[] = {
      {"flags only, environment ignored", {"--name=fromflag"}, good_env, "", "fromflag", 4242, "-"},
      {"environment only", {}, good_env, "", "fromenv", 4242, "debug"},
      {"nothing given keeps the defaults", {}, {"PATH=/bin"}, "", "host", 4242, "-"},
      {"a prefixed variable naming no option", {}, {"OMBRIX_OTHER=1"}, "", "host", 4242, "-"},
      {"a bad variable is ignored once a flag is given", {"--port=1"}, {"OMBRIX_PORT=abc"}, "", "host", 1, "-"},
      {"bad flag value", {"--port=abc"}, {}, "failed to decode configuration from flags: ", "", 0, ""},
      {"bad variable value",
       {},
       {"OMBRIX_PORT=abc"},
       "failed to decode configuration from environment variables: ",
       "",
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    int runs = 0;
    auto env = c.env;
    Command cmd;
    cmd.Name = "node";
    cmd.Configuration = engine::config::parser::Ref(opts);
    // The list replaces the process environment, so variables set on the machine that runs the
    // test have no influence.
    cmd.Resources = {std::make_shared<loader::Flag>(), std::make_shared<loader::Env>([env] { return env; })};
    cmd.Run = [&](const std::vector<std::string>&) -> platform::core::Status {
      ++runs;
      return {};
    };
    // The first entry is the command's own name and is not passed to the loaders; a case without
    // arguments therefore reaches the flag loader as an empty list.
    std::vector<std::string> args{"node"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    auto st = engine::cli::Execute(cmd, args, out);
    // A failed load must keep the command from running, hence the zero count. Only the start of
    // the message is compared, since the parser supplies the rest.
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(runs, 0);
      std::string text = st.error().What();
      std::string prefix = "command node error: " + c.error;
      EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
      // The environment loader's format string ends in a space, so its message does too.
      if (c.name == "bad variable value") {
        EXPECT_TRUE(text.ends_with(" ")) << text;
      }
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(opts.Name, c.want_name);
    EXPECT_EQ(opts.Port, c.want_port);
    EXPECT_EQ(opts.Log ? opts.Log->Level : "-", c.want_level);
  }
}

TEST(Loaders, HelpRunsNoLoader) {
  // The environment would fail to decode, so any loader that ran would show.
  int reads = 0;
  Options opts;
  Command cmd;
  cmd.Name = "node";
  cmd.Configuration = engine::config::parser::Ref(opts);
  // The environment loader calls its source whenever it loads, so the counter stays at zero only
  // if it was never asked.
  cmd.Resources = {std::make_shared<loader::Flag>(), std::make_shared<loader::Env>([&] {
                     ++reads;
                     return std::vector<std::string>{"OMBRIX_PORT=abc"};
                   })};
  cmd.CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  // Failing here turns a help request that falls through to the command into a visible error.
  cmd.Run = [](const std::vector<std::string>&) -> platform::core::Status {
    return platform::core::Failf("must not run");
  };
  // The long form is accepted with one dash as well as with two.
  for (std::string h : {"-h", "--help", "-help"}) {
    std::ostringstream out;
    auto st = engine::cli::Execute(cmd, {"node", h}, out);
    EXPECT_TRUE(st) << st.error().What();
    // The page opens with the command's name, so five characters tell it from an empty stream.
    EXPECT_EQ(out.str().substr(0, 5), "node ") << h;
  }
  // The counter and the options are shared by the three runs, so one check after the loop covers
  // them together.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(opts.Name, "host");
}

}  // namespace
}  // namespace ombrix::cmd::ombrix
