/*
 * Checks the level-list parser, the creation of the logger pair and the routing of the layer's and
 * gRPC's lines, mostly against exact texts. The parser cases are pure; the creation cases write
 * real files under a directory of their own and read them back while the loggers are still open,
 * so a line has to reach the file without a close. CreateLoggers and SetupSwarmkitLog both change
 * process-wide state, so the fixture saves and restores the engine's logger around each of its
 * tests.
 */
#include "pkg/cluster/log/log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/pkg/log/log.h"
#include "platform/orchestration/logsink/logsink.h"

namespace ombrix::cluster::log {
namespace {

namespace fs = std::filesystem;
namespace logsink = platform::orchestration::logsink;

// Words are matched whatever their case and the blanks around them, and "warning" is the same
// level as "warn". Places left out take info, fatal and fatal: "debug,info" fills the first two
// and leaves the orchestration level at fatal.
TEST(ParseLogLevels, ReadsOneToThreeLevelWords) {
  struct Case {
    std::string text;
    Level main, second, orchestration;
  };
  const Case cases[] = {
      {"", Level::kInfo, Level::kFatal, Level::kFatal},
      {"debug", Level::kDebug, Level::kFatal, Level::kFatal},
      {"debug,info", Level::kDebug, Level::kInfo, Level::kFatal},
      {"debug,info,warn", Level::kDebug, Level::kInfo, Level::kWarn},
      {"Debug , INFO , error", Level::kDebug, Level::kInfo, Level::kError},
      {"trace,panic,warning", Level::kTrace, Level::kPanic, Level::kWarn},
  };
  for (const auto& c : cases) {
    auto got = ParseLogLevels(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().What();
    EXPECT_EQ(*got, std::tuple(c.main, c.second, c.orchestration)) << c.text;
  }
}

// The outer quotes hold the piece as it was cut, the inner ones the trimmed word: "info, loud"
// gives " loud" and then "loud". An empty piece between commas is an error although a wholly empty
// text means the defaults, and four good words fail on their number alone.
TEST(ParseLogLevels, RefusesBadWordsAndTooManyLevels) {
  const std::pair<std::string, std::string> cases[] = {
      {"debug,,info", "unable to parse level \"\": not a valid log level: \"\""},
      {"info, loud", "unable to parse level \" loud\": not a valid log level: \"loud\""},
      {"info,info,info,info", "invalid amount of levels provided"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseLogLevels(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().What(), want) << text;
  }
}

class CreateLoggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files. SetUp
    // only clears the directory, so a test creates what it needs.
    dir_ = fs::temp_directory_path() / ("clusterlog-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    saved_ = engine::log::WithoutContext();
  }
  void TearDown() override {
    // The logger goes back first, because the installed one may still write to a file inside the
    // directory removed next.
    engine::log::SetLogger(saved_);
    fs::remove_all(dir_);
  }
  // A file that cannot be opened reads as empty text, so it shows up as a failed search in the
  // caller.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  engine::log::Logger saved_ = engine::log::WithoutContext();
};

TEST_F(CreateLoggersTest, DefaultsAreInfoAndFatal) {
  auto loggers = CreateLoggers(std::nullopt);
  ASSERT_TRUE(loggers);
  EXPECT_EQ(loggers->main.GetLevel(), Level::kInfo);
  EXPECT_EQ(loggers->orchestration.GetLevel(), Level::kFatal);
  // The process-wide level follows the main logger, not the orchestration one.
  EXPECT_EQ(engine::log::GetLevel(), Level::kInfo);
}

TEST_F(CreateLoggersTest, DirectoryPathAppendsToOmbrixLogInside) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs" / "ombrix.log") << "earlier line\n";
  // Joining with "" adds the trailing separator, which is what makes CreateLoggers treat the path
  // as a directory.
  Config cfg{.Level = "debug,info,warn", .FilePath = (dir_ / "logs" / "new" / "").string(), .Format = "json"};
  // The directory is created when missing, and an existing file is appended to.
  auto loggers = CreateLoggers(cfg);
  ASSERT_TRUE(loggers) << loggers.error().What();
  loggers->main.WithField("node", "n1").Info("Starting");
  loggers->orchestration.Warn("from the layer");
  // Both loggers share the file but not the level: this info line is below warn, while the debug
  // line that follows passes through the main logger's debug level.
  loggers->orchestration.Info("dropped at warning level");
  engine::log::Debug("through the process-wide logger");

  std::string text = Read(dir_ / "logs" / "new" / "ombrix.log");
  EXPECT_NE(text.find("\"msg\":\"Starting\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"node\":\"n1\""), std::string::npos) << text;
  EXPECT_NE(text.find("from the layer"), std::string::npos) << text;
  EXPECT_NE(text.find("through the process-wide logger"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped at warning level"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs" / "new").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  cfg.FilePath = (dir_ / "logs" / "").string();
  // The returned pair is gone at the end of this statement; the process-wide logger must keep the
  // file open by itself for the next line to arrive.
  ASSERT_TRUE(CreateLoggers(cfg));
  engine::log::Info("second");
  text = Read(dir_ / "logs" / "ombrix.log");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // old line was neither truncated nor overwritten.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find("second"), std::string::npos) << text;
}

TEST_F(CreateLoggersTest, FormatJSONIsExactAndCaseSensitive) {
  fs::create_directories(dir_);
  auto loggers = CreateLoggers(Config{.FilePath = (dir_ / "x.log").string(), .Format = "JSON"});
  ASSERT_TRUE(loggers);
  loggers->main.Info("plain");
  std::string text = Read(dir_ / "x.log");
  EXPECT_EQ(text.rfind("time=\"", 0), 0u) << text;
  EXPECT_NE(text.find("msg=\"plain\""), std::string::npos) << text;
}

TEST_F(CreateLoggersTest, FailuresLeaveTheProcessWideLoggerAlone) {
  fs::create_directories(dir_);
  // A regular file used as a path component makes both paths below unusable, for a privileged user
  // as well, which a permission bit would not ensure.
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {{.Level = "loud"}, "unable to parse level \"loud\": not a valid log level: \"loud\""},
      {{.FilePath = (dir_ / "file" / "sub" / "a.log").string()}, "could not open file for logging"},
      {{.FilePath = (dir_ / "file" / "").string()}, "could not open file for logging"},
  };
  for (const auto& c : cases) {
    // Each case starts from the saved logger, so one that wrongly installed its own cannot affect
    // the next.
    engine::log::SetLogger(saved_);
    auto got = CreateLoggers(c.cfg);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().What(), c.want);
    EXPECT_EQ(got.error().Cause(), c.want.starts_with("could") ? nullptr : got.error().Cause());
    EXPECT_EQ(engine::log::WithoutContext().GetFields(), saved_.GetFields());
    EXPECT_EQ(engine::log::GetLevel(), saved_.GetLevel());
  }
}

TEST(SetupSwarmkitLog, RoutesTheLayerAndGrpcWithTheEntrysFields) {
  auto sink = std::make_shared<engine::log::MemorySink>();
  // Without timestamps the lines can be compared whole.
  auto logger = Logger::New({.level = Level::kInfo, .sink = sink, .timestamps = false});
  SetupSwarmkitLog(logger.WithField("role", "controller"));
  logsink::Log(logsink::Level::kInfo, "manager started", {{"node", "n1"}});
  logsink::Log(logsink::Level::kDebug, "too detailed");
  gpr_log(GPR_ERROR, "from grpc %d", 7);
  gpr_log(GPR_DEBUG, "grpc detail");
  // The same sink is installed again at fatal level: if the second call did not replace the first
  // route, "quiet now" would turn up as a third line.
  SetupSwarmkitLog(Logger::New({.level = Level::kFatal, .sink = sink}));
  logsink::Log(logsink::Level::kError, "quiet now");
  logsink::SetSink(nullptr);

  auto lines = sink->Lines();
  // Of the five lines logged, the two debug ones fall below info and the last falls below fatal.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "level=info msg=\"manager started\" node=n1 role=controller\n");
  EXPECT_EQ(lines[1], "level=error msg=\"from grpc 7\" module=grpc role=controller\n");
}

}  // namespace
}  // namespace ombrix::cluster::log
