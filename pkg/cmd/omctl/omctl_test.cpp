/*
 * Runs omctl commands in process against a controller API on a local socket and compares what they
 * print and how they fail. The fixture replaces the API's delegates so that applied configurations
 * become records in the one store that reads, backup, restore and the support dump also use. The
 * cases are therefore an ordered script over shared state: moving or dropping an apply or a backup
 * changes what later rows see. The files the client wrote are checked last, once the commands that
 * create them have run.
 */
#include "pkg/cmd/omctl/omctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/backup/backup.h"
#include "pkg/backup/records_testing.h"
#include "pkg/config/manager.h"
#include "pkg/omctl/api_testing.h"
#include "pkg/support/support.h"

namespace ombrix::cmd::omctl {
namespace {

namespace fs = std::filesystem;
using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// A controller's API with record-writing managers, driven through the omctl command tree.
class OmctlCommands : public ::testing::Test {
 protected:
  // If the API does not start, the fatal assertion ends SetUp and the test body is skipped, so no
  // command is sent to a socket that nobody serves.
  void SetUp() override {
    ASSERT_TRUE(api_.Start([this](::ombrix::omctl::Delegates& d) {
      auto store = api_.sharedStore();
      // This one object serves as the restorer's service, ACME and TLS manager. The static and
      // dynamic managers below are likewise shared by the API and the restorer, so applied and
      // restored configurations take the same write path.
      auto managers = std::make_shared<backup::testing::RecordManagers>(store);
      auto staticMgr = std::make_shared<backup::testing::RecordStatic>(store);
      auto dynamicMgr = std::make_shared<backup::testing::RecordDynamic>(store);
      // Writes go to the record managers, reads come back from the stored records.
      struct StaticBoth final : ::ombrix::omctl::StaticConfigManager {
        std::shared_ptr<::ombrix::omctl::StaticConfigManager> w, r;
        Status Apply(const Context& c, const boost::json::object& o) override { return w->Apply(c, o); }
        Result<boost::json::object> Get(const Context& c) override { return r->Get(c); }
      };
      struct DynamicBoth final : ::ombrix::omctl::DynamicConfigManager {
        std::shared_ptr<::ombrix::omctl::DynamicConfigManager> w, r;
        Status Apply(const Context& c, const engine::config::dynamic::Configuration& o) override {
          return w->Apply(c, o);
        }
        Status Delete(const Context& c) override { return w->Delete(c); }
        Result<std::optional<engine::config::dynamic::Configuration>> Get(const Context& c) override {
          return r->Get(c);
        }
      };
      auto s = std::make_shared<StaticBoth>();
      s->w = staticMgr;
      // The static manager handed in must be kept here, before d.staticConfig is replaced below.
      // Taken afterwards, r would point back at this same object and Get would call itself without
      // end.
      s->r = d.staticConfig;
      auto dy = std::make_shared<DynamicBoth>();
      dy->w = dynamicMgr;
      // Unlike the static reader, this one is built anew over the shared store rather than taken
      // from the delegates.
      dy->r =
          std::make_shared<::ombrix::config::DynamicManager>(std::make_shared<::ombrix::config::ClusterRecords>(store));
      d.staticConfig = s;
      d.dynamicConfig = dy;
      d.backuper = std::make_shared<backup::Backuper>(store);
      d.restorer = std::make_shared<backup::Restorer>(backup::RestorerDeps{.svcMgr = managers,
                                                                           .store = store,
                                                                           .staticMgr = staticMgr,
                                                                           .dynamicMgr = dynamicMgr,
                                                                           .acmeMgr = managers,
                                                                           .tlsMgr = managers});
      d.support = std::make_shared<support::Manager>(
          support::ManagerDeps{.clusStore = store,
                               .svcMgr = std::make_shared<support::ControlServices>(api_.control()),
                               .clusSvc = api_.service()});
    }));
    dir_ = api_.localCluster().Root();
  }

  struct OmctlRun {
    std::string out;
    std::string error;
  };
  // Builds a new command tree per call, so a flag value given in one case cannot linger into the
  // next. The by-value arguments gain the program name in front and the socket flag at the end:
  // {"get", "static"} runs as omctl get static --socket= with the API's path. The error stays
  // empty on success.
  OmctlRun Run(std::vector<std::string> args) {
    std::ostringstream out;
    auto root = NewRootCmd(::ombrix::cmd::ombrix::loader::DefaultLoaders(), out);
    args.insert(args.begin(), "omctl");
    args.push_back("--socket=" + api_.socket());
    auto st = engine::cli::Execute(*root, args, out);
    return {out.str(), st ? "" : st.error().What()};
  }
  // The temporary stream closes at the end of its statement, so the content has left its buffer
  // before a command opens the path.
  std::string Write(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }

  ::ombrix::omctl::testing::LocalAPI api_;
  fs::path dir_;
};

TEST_F(OmctlCommands, EachCommandCallsItsMethodAndPrintsTheResult) {
  auto routes = Write("routes.yaml", "http:\n  routers:\n    r:\n      rule: Host(`a.example`)\n      service: s\n");
  auto statik = Write("static.toml", "[entryPoints.web]\naddress = \":8080\"\n[global]\ncheckNewVersion = false\n");
  auto backup = (dir_ / "cluster.tar").string();
  auto dump = (dir_ / "dump.tar.gz").string();
  struct Case {
    std::vector<std::string> args;
    std::string out;    // part of the output
    std::string error;  // part of the error; empty: succeeds
  };
  // The Write calls run while the array is being built, so the input files exist before the first
  // command; the backup and the dump come from the commands themselves. The first two rows show
  // the empty store, so they must precede the applies. Restore without --force is refused because
  // earlier rows stored data, and the get after the forced restore shows that the route came back.
  const Case cases[] = {
      {{"get", "static"}, "{}\n", ""},
      {{"get", "dynamic"}, "null\n", ""},
      {{"apply", "dynamic", "--file=" + routes}, "Dynamic configuration applied", ""},
      {{"get", "dynamic"}, "Host(`a.example`)", ""},
      {{"apply", "static", "--file=" + statik}, "Static configuration applied", ""},
      {{"get", "static"}, R"("address":":8080")", ""},
      {{"apply", "static", "--file=" + Write("bad.ini", "x")}, "", "unsupported file extension: .ini"},
      // Sections given empty get their defaults, as in the nodes' own configuration files.
      {{"apply", "static", "--file=" + Write("empty.yaml", "accessLog: {}\nproviders:\n  file:\n    directory: /d\n")},
       "Static configuration applied",
       ""},
      {{"get", "static"}, R"("accessLog":{"format":"common")", ""},
      {{"get", "static"}, R"("file":{"directory":"/d","watch":true})", ""},
      {{"apply", "static", "--file=" + Write("typo.yaml", "entryPoints:\n  web:\n    adress: \":80\"\n")},
       "",
       "field not found, node: adress"},
      {{"apply", "static", "--file=" + Write("list.json", "[1]")}, "", "not a configuration object"},
      {{"apply", "dynamic"}, "", "missing --file"},
      {{"get", "nodes"}, "REACHABILITY", ""},
      {{"get", "nodes", "--roles=ingress,mesh"}, "", ""},
      {{"get", "tls"}, "NOT AFTER", ""},
      {{"add", "tls", "--cert=" + Write("c.pem", "x"), "--key=" + Write("k.pem", "y")},
       "",
       "unable to add TLS certificate: rpc error: code = Internal desc = unable to add certificate: "},
      {{"backup", "--file=" + backup}, "Backup written to", ""},
      {{"restore", "--file=" + backup}, "", "data has been found in the cluster, use the --force option"},
      {{"restore", "--file=" + backup, "--force"}, "Backup restored from", ""},
      {{"get", "dynamic"}, "Host(`a.example`)", ""},
      {{"backup", "--file=" + (dir_ / "cluster.rar").string()}, "", "expected tar or zip got \"rar\""},
      {{"remove", "tls"}, "", "invalid arguments: certificate ID must be specified"},
      {{"support", "dump", "--file=" + dump}, "Support dump written to", ""},
      {{"support", "configs"}, "static-config", ""},
      {{"support", "tasks"}, "DESIRED", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto run = Run(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(run.error, "");
    } else {
      EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error;
    }
    // Searching for an empty string succeeds at position 0, so rows without expected text accept
    // whatever was printed. The row with --roles=ingress,mesh thus checks only that the command
    // succeeds.
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
  // What the client writes can hold private keys: its owner alone reads it.
  for (const auto& path : {backup, dump}) {
    // The struct keyword is required, since the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

}  // namespace
}  // namespace ombrix::cmd::omctl
