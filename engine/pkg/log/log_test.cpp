/*
 * Checks the process logger, context fields, line formats, level parsing and the line-splitting
 * writers by comparing whole output lines. The fixture swaps the process logger for one that
 * writes to a memory sink, and puts the old one back afterwards. Text and JSON entries reach the
 * sink on the calling thread and can be compared at once. Lines sent through a custom writer come
 * from a detached reader thread, so those tests poll the sink first.
 */
#include "engine/pkg/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace engine::log {
namespace {

using platform::core::Context;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before SetLogger replaces the process logger, since TearDown hands this value back to
    // later tests.
    saved_ = WithoutContext();
    sink_ = std::make_shared<MemorySink>();
    // Debug level lets through everything but trace, and leaving out the timestamp makes the lines
    // exact enough to compare as strings.
    SetLogger(Logger::New({.level = Level::kDebug, .sink = sink_, .timestamps = false}));
  }
  void TearDown() override { SetLogger(saved_); }

  // Lines arrive from the reading task of a custom writer; wait for them without timing
  // anything.
  std::vector<std::string> WaitForLines(std::size_t n) {
    // Gives up after about 10 seconds (2000 rounds of 5 ms) and returns what is there, so a
    // missing line shows up as a failed comparison and not as a hang.
    for (int i = 0; i < 2000 && sink_->Lines().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sink_->Lines();
  }

  // Logger has no default constructor, so this holds a placeholder until SetUp overwrites it.
  Logger saved_ = Logger::New();
  // Shared with the logger's core, which keeps the sink alive for a reader thread that outlasts
  // the test.
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(LogTest, FromContextFollowsTheProcessLogger) {
  Context ctx;
  FromContext(ctx).Info("first");
  auto other = std::make_shared<MemorySink>();
  SetLogger(Logger::New({.sink = other, .timestamps = false}));
  // The same context now has to write to the new sink, which shows that it holds on to no logger
  // from the first call.
  FromContext(ctx).Info("second");
  EXPECT_EQ(sink_->Lines(), std::vector<std::string>{"level=info msg=\"first\"\n"});
  EXPECT_EQ(other->Lines(), std::vector<std::string>{"level=info msg=\"second\"\n"});
}

// A grandchild writes first, so its fields are merged before its parents' ever are.
TEST_F(LogTest, WithLaterSetterWinsAndChildKeepsOrReplacesParentFields) {
  Context parent;
  Context ctx = With(parent, Str("routerName", "a"), Str("routerName", "b"));
  Context child = With(ctx, Str("serviceName", "s"));
  Context replacing = With(child, Str("routerName", "c"));
  // The expected routerName=c shows the nearest value winning over b, while serviceName=s comes
  // down from the level between.
  FromContext(replacing).Info("w");
  FromContext(ctx).Info("x");
  FromContext(child).Info("y");
  FromContext(parent).Info("z");
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{
                                "level=info msg=\"w\" routerName=c serviceName=s\n",
                                "level=info msg=\"x\" routerName=b\n",
                                "level=info msg=\"y\" routerName=b serviceName=s\n",
                                "level=info msg=\"z\"\n",
                            }));
}

TEST_F(LogTest, FormatsAndLevels) {
  // Fields print in key order, so entryPointName comes before error; web stays bare, while the
  // blanks in the error text force quotes.
  auto logger = WithoutContext().WithField("entryPointName", "web").WithError(platform::core::Error("boom: it failed"));
  logger.Debugf("n={} s={}", 3, "x");
  logger.Warningln("a", 1, true);
  // The level lives in the core shared with the process logger, so this changes that logger too,
  // until TearDown replaces it. Info (4) is then above error (2) and is dropped.
  logger.SetLevel(Level::kError);
  logger.Info("dropped");
  logger.Error("kept");
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{
                                "level=debug msg=\"n=3 s=x\" entryPointName=web error=\"boom: it failed\"\n",
                                "level=warning msg=\"a 1 true\" entryPointName=web error=\"boom: it failed\"\n",
                                "level=error msg=\"kept\" entryPointName=web error=\"boom: it failed\"\n",
                            }));
}

TEST_F(LogTest, JSONFormat) {
  auto sink = std::make_shared<MemorySink>();
  auto logger = Logger::New({.format = Format::kJSON, .sink = sink, .timestamps = false});
  // The expected keys are sorted with level and msg among them, the number and the bool stay
  // unquoted, and the quote and newline in the message are escaped so the entry remains one line.
  logger.WithField("count", int64_t{2}).WithField("ok", true).Info("quote \" and\nline");
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{R"({"count":2,"level":"info","msg":"quote \" and\nline","ok":true})"
                                                    "\n"});
}

TEST_F(LogTest, PanicThrowsAfterLogging) {
  EXPECT_THROW(WithoutContext().Panic("bad"), PanicError);
  // The line must already be in the sink although the call threw, which fixes the order: write
  // first, then throw.
  EXPECT_EQ(sink_->Lines(), std::vector<std::string>{"level=panic msg=\"bad\"\n"});
}

TEST_F(LogTest, ParseLevel) {
  struct Case {
    std::string text;
    // nullopt marks text that must be rejected.
    std::optional<Level> want;
  } cases[] = {
      {"INFO", Level::kInfo},   {"warn", Level::kWarn},   {"warning", Level::kWarn},
      {"trace", Level::kTrace}, {"panic", Level::kPanic}, {"loud", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    if (c.want) {
      // Stops the test here on a failed parse, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST_F(LogTest, CustomWriterSplitsLinesAndDropsCarriageReturn) {
  auto w = CustomWriterLevel(4, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Write("one\r\ntwo"));
  // "two" has no newline, so the reader hands it over only when it sees the end of the stream;
  // without this call the wait below would run to its limit.
  w->Close();
  EXPECT_EQ(WaitForLines(2), (std::vector<std::string>{"level=info msg=\"one\"\n", "level=info msg=\"two\"\n"}));
}

// The limit counts the newline: 65535 characters plus one make exactly 65536 and pass, while 65536
// characters need 65537 and fail. A size of 0 behaves like 65536 because PipeWriter::Open raises
// smaller limits to that value.
TEST_F(LogTest, CustomWriterLineLimit) {
  struct Case {
    std::size_t size;
    std::size_t line;
    bool logged;
  } cases[] = {
      {0, 65535, true}, {65536, 65535, true}, {0, 65536, false}, {65536, 65536, false}, {1048576, 65536, true},
  };
  for (const auto& c : cases) {
    // Drops the previous case's line, which would otherwise satisfy WaitForLines(1) at once.
    sink_->Clear();
    auto w = CustomWriterLevel(4, c.size);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Write(std::string(c.line, 'x') + "\n"));
    auto lines = WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u) << c.size << "/" << c.line;
    if (c.logged) {
      EXPECT_EQ(lines[0].size(), c.line + std::string("level=info msg=\"\"\n").size());
    } else {
      EXPECT_EQ(lines[0], "level=error msg=\"Error while reading from Writer: token too long\"\n");
      // The reader is gone: writes fail (once the socket notices).
      bool failed = false;
      // The reader logs the error before it closes its end, so a write just after the line appears
      // may still succeed; hence the retries.
      for (int i = 0; i < 2000 && !failed; ++i) {
        failed = !w->Write("more\n");
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(failed);
    }
  }
}

TEST_F(LogTest, CustomWriterAtOtherLevelKeepsLoggerOfCreation) {
  auto w = CustomWriterLevel(6, 0);
  auto later = std::make_shared<MemorySink>();
  // Swapped after the writer exists but before it is used, so the line shows which of the two
  // loggers the writer holds.
  SetLogger(Logger::New({.sink = later, .timestamps = false}));
  ASSERT_TRUE(w->Write("printed\n"));
  auto lines = WaitForLines(1);
  EXPECT_EQ(lines, std::vector<std::string>{"level=info msg=\"printed\"\n"});
  EXPECT_TRUE(later->Lines().empty());
}

}  // namespace
}  // namespace engine::log
