/*
 * Drives the access log end to end and compares the lines that land in a file under a temporary
 * directory. Chain builds the handlers around a scripted origin; Serve sends one request through
 * them, closes the log and only then reads the file, because Close is what guarantees that queued
 * entries are on disk. Tests needing several requests, a reopened file or another origin create
 * the handler themselves in that same order. The last tests check the request's log record and the
 * capturing writer directly, without a log file.
 */
#include "engine/pkg/middlewares/accesslog/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/accesslog/capture.h"
#include "engine/pkg/middlewares/accesslog/field_handler.h"
#include "engine/pkg/middlewares/accesslog/recorder_testing.h"
#include "platform/json/json.h"

namespace engine::middlewares::accesslog {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::Recorder;
using testing::RunTask;

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  // The process id keeps test processes that run at the same time apart, and the counter keeps
  // directories within one process apart.
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("ombrix-accesslog-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

 private:
  // Shared by all instances and incremented without a lock, so directories must not be created
  // from two threads at once.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty list, just like an empty file, so a count of 0 does
// not prove that the file exists.
std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// What the scripted origin does with a request. A status of 0 skips WriteHeader, and an empty body
// skips Write; with both, the origin writes nothing at all.
struct Answer {
  int status = 200;
  std::string body = "hello";
  http::Header headers;
  std::chrono::nanoseconds sleep{0};
  int64_t retryAttempts = -1;  // set the field when >= 0
};

// The chain of an entry point as the engine builds it: access log, entry-point field handler
// with origin fields, router field handler, service field handler with service fields (the
// balancer has put the server URL on the request), then the origin.
http::HandlerPtr Chain(std::shared_ptr<Handler> handler, Answer answer) {
  auto origin = http::HandlerFunc([answer](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
    // Blocks the thread inside the handler, so the sleep counts towards the duration that the
    // minimum-duration filter looks at.
    if (answer.sleep.count() > 0) std::this_thread::sleep_for(answer.sleep);
    if (answer.retryAttempts >= 0) {
      // The record is null for a request that carries none. insert_or_assign also replaces a value
      // set earlier, where insert would keep the old one.
      if (auto* d = GetLogData(r)) d->Core.insert_or_assign(std::string(RetryAttempts), answer.retryAttempts);
    }
    // Headers go in before WriteHeader, since changes made after the status is sent would come too
    // late for the response.
    for (const auto& f : answer.headers) w.Header().Add(f.name, f.value);
    if (answer.status != 0) w.WriteHeader(answer.status);
    if (!answer.body.empty()) co_await w.Write(answer.body);
  });
  // The chain is built from the inside out: each handler takes the next one as an argument, so the
  // request meets them in the reverse of the order written here.
  auto service = NewFieldHandler(origin, std::string(ServiceName), "whoami@file", AddServiceFields);
  auto balancer =
      http::HandlerFunc([service](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
        http::Request out = r;
        out.url = *http::ParseURL("http://10.0.0.7:8080/foo");
        co_await service->ServeHTTP(w, out);
      });
  auto router = NewFieldHandler(balancer, std::string(RouterName), "web-router@file");
  auto entry = NewFieldHandler(router, "entryPointName", "web", AddOriginFields);
  return *WrapHandler(std::move(handler))(entry);
}

// The ports in host and remote_addr are there to be split off: the JSON test expects RequestPort
// "8000" and ClientPort "41234" from them.
http::Request MakeRequest() {
  http::Request r;
  r.method = "GET";
  r.url = *http::ParseRequestURI("/foo?a=1");
  r.host = "example.com:8000";
  r.remote_addr = "192.0.2.10:41234";
  r.body = http::NoBody();
  return r;
}

// Replaces the parts of a common line that change from run to run: the time stamp, the
// request count and the milliseconds.
std::string Normalise(const std::string& line) {
  // Matches any bracketed text, not just a valid time stamp; the stamp's own format has a separate
  // test.
  static const std::regex time(R"(\[[^\]]+\])");
  static const std::regex tail(R"re( (\d+) ("[^"]*") ("[^"]*") (\d+)ms$)re");
  auto s = std::regex_replace(line, time, "[TIME]");
  return std::regex_replace(s, tail, " N $2 $3 Dms");
}

// The defaults are applied first so that they cannot overwrite the format and path set here. Tests
// dereference Fields and Headers on the result without a check, which relies on SetDefaults having
// filled them.
types::AccessLog Settings(const TempDir& dir, std::string format = "common") {
  types::AccessLog cfg;
  cfg.SetDefaults();
  cfg.Format = std::move(format);
  cfg.FilePath = (dir / "access.log").string();
  return cfg;
}

// Logs exactly one request, so a result of one line means the entry was kept and an empty result
// means it was filtered out. The edit callback may be null and runs before the request is served.
std::vector<std::string> Serve(types::AccessLog cfg, const TempDir& dir, Answer answer = {},
                               std::function<void(http::Request&)> edit = nullptr) {
  auto handler = NewHandler(cfg);
  EXPECT_TRUE(handler) << handler.error().What();
  auto chain = Chain(*handler, std::move(answer));
  auto req = MakeRequest();
  if (edit) edit(req);
  Recorder w;
  RunTask(testing::Serve(*chain, w, req));
  // Must come before the file is read: with buffering on, the entry may still be waiting in the
  // writer thread's queue.
  EXPECT_TRUE((*handler)->Close());
  return ReadLines(dir / "access.log");
}

// Each case changes one setting or request detail, so a difference from the default line can be
// traced to that one change.
TEST(AccessLogCommon, LinesForFieldAndHeaderModes) {
  struct Case {
    std::string name;
    std::function<void(types::AccessLog&)> settings;
    std::function<void(http::Request&)> request;
    std::string want;
  };
  const std::string tail = " N \"web-router@file\" \"http://10.0.0.7:8080/foo\" Dms";
  const Case cases[] = {
      {"defaults drop every header", nullptr, nullptr,
       "192.0.2.10 - - [TIME] \"GET /foo?a=1 HTTP/1.1\" 200 5 \"-\" \"-\"" + tail},
      {"headers kept by default", [](types::AccessLog& c) { c.Fields->Headers->DefaultMode = "keep"; }, nullptr,
       "192.0.2.10 - - [TIME] \"GET /foo?a=1 HTTP/1.1\" 200 5 \"http://ref.example/\" \"curl/8\"" + tail},
      {"a lower-case header name applies to the canonical header",
       [](types::AccessLog& c) { c.Fields->Headers->Names["user-agent"] = "keep"; }, nullptr,
       "192.0.2.10 - - [TIME] \"GET /foo?a=1 HTTP/1.1\" 200 5 \"-\" \"curl/8\"" + tail},
      {"redacted header", [](types::AccessLog& c) { c.Fields->Headers->Names["User-Agent"] = "redact"; }, nullptr,
       "192.0.2.10 - - [TIME] \"GET /foo?a=1 HTTP/1.1\" 200 5 \"-\" \"REDACTED\"" + tail},
      {"dropped ClientHost", [](types::AccessLog& c) { c.Fields->Names["ClientHost"] = "drop"; }, nullptr,
       "- - - [TIME] \"GET /foo?a=1 HTTP/1.1\" 200 5 \"-\" \"-\"" + tail},
      {"all fields dropped by default", [](types::AccessLog& c) { c.Fields->DefaultMode = "drop"; }, nullptr,
       "- - - [-] \"- - -\" - - \"-\" \"-\" - \"-\" \"-\" 0ms"},
      {"X-Forwarded-For names the client and the URL the user", nullptr,
       [](http::Request& r) {
         // The whole header value, both addresses included, is expected in the client column. From
         // "alice:secret" only the user name may show up, not the password.
         r.header.Set("X-Forwarded-For", "203.0.113.5, 10.0.0.1");
         r.url.user = "alice:secret";
       },
       "203.0.113.5, 10.0.0.1 - alice [TIME] \"GET /foo?a=1 HTTP/1.1\" 200 5 \"-\" \"-\"" + tail},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = Settings(dir);
    if (c.settings) c.settings(cfg);
    // Both headers are sent in every case, so a "-" in their columns shows that the rules dropped
    // them and not that they were absent.
    auto lines = Serve(cfg, dir, {}, [&](http::Request& r) {
      r.header.Set("Referer", "http://ref.example/");
      r.header.Set("User-Agent", "curl/8");
      if (c.request) c.request(r);
    });
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The fully dropped line has no count or milliseconds to normalise.
    EXPECT_EQ(c.name == "all fields dropped by default" ? lines[0] : Normalise(lines[0]), c.want) << c.name;
  }
}

TEST(AccessLogCommon, TimeStampFromStartUTCShowsZeroOffset) {
  TempDir dir;
  auto lines = Serve(Settings(dir), dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\])")))
      << lines[0];
}

// The format name is matched with its case: "json" selects JSON elsewhere in these tests, while
// "JSON" has to give a common line and a message in the engine's log.
TEST(AccessLogCommon, UnsupportedFormatFallsBackToCommon) {
  auto sink = std::make_shared<log::MemorySink>();
  auto old = log::WithoutContext();
  log::SetLogger(
      log::Logger::New({.level = log::Level::kInfo, .format = log::Format::kText, .sink = sink, .timestamps = false}));
  TempDir dir;
  auto lines = Serve(Settings(dir, "JSON"), dir);
  // The logger is global, so the old one is put back before the first ASSERT, which could leave
  // the test early and keep the memory sink installed.
  log::SetLogger(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("192.0.2.10 - - [")) << lines[0];
  ASSERT_FALSE(sink->Lines().empty());
  // The text format escapes quotes inside a message, so the search looks for a backslash before
  // each quote around JSON.
  EXPECT_NE(sink->Lines()[0].find("unsupported access log format: \\\"JSON\\\", defaulting to common format instead."),
            std::string::npos)
      << sink->Lines()[0];
}

// With headers kept by default, Authorization must still be redacted, because it counts as
// sensitive and is not named in the settings.
TEST(AccessLogJSON, MembersValuesAndSecrets) {
  TempDir dir;
  auto cfg = Settings(dir, "json");
  cfg.Fields->Headers->DefaultMode = "keep";
  cfg.Fields->Headers->Names["Cookie"] = "keep";  // kept in clear only because it is named
  Answer answer;
  answer.headers.Set("Content-Type", "text/plain");
  auto lines = Serve(cfg, dir, answer, [](http::Request& r) {
    r.header.Set("Authorization", "Bearer s3cret");
    r.header.Set("Cookie", "a=b");
    r.header.Set("X-Note", "<a&b>");
  });
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_NE(line.find("\"request_X-Note\":\"\\u003ca\\u0026b\\u003e\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"request_Authorization\":\"REDACTED\""), std::string::npos) << line;
  // Searches the whole line, so the token may not leak through another field either.
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
  EXPECT_NE(line.find("\"request_Cookie\":\"a=b\""), std::string::npos);
  // The members of this nested object keep a fixed order of their own; the byte order checked
  // below applies to the outer object only.
  EXPECT_NE(line.find("\"ServiceURL\":{\"Scheme\":\"http\",\"Opaque\":\"\",\"User\":null,\"Host\":\"10.0.0.7:8080\","
                      "\"Path\":\"/foo\",\"RawPath\":\"\",\"ForceQuery\":false,\"RawQuery\":\"\",\"Fragment\":\"\"}"),
            std::string::npos)
      << line;

  auto value = json::parse(line);
  const auto& o = value.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Byte order puts capitals before small letters, so "StartUTC" comes before "entryPointName".
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << line;
  EXPECT_EQ(o.at("level").as_string(), "info");
  EXPECT_EQ(o.at("msg").as_string(), "");
  EXPECT_EQ(o.at("OriginStatus").as_int64(), 200);
  EXPECT_EQ(o.at("DownstreamStatus").as_int64(), 200);
  EXPECT_EQ(o.at("OriginContentSize").as_int64(), 5);
  EXPECT_EQ(o.at("DownstreamContentSize").as_int64(), 5);
  // Present as 0 although the origin left the field unset, since retryAttempts is -1 by default.
  EXPECT_EQ(o.at("RetryAttempts").as_int64(), 0);
  EXPECT_EQ(o.at("entryPointName").as_string(), "web");
  EXPECT_EQ(o.at("ServiceName").as_string(), "whoami@file");
  EXPECT_EQ(o.at("ServiceAddr").as_string(), "10.0.0.7:8080");
  EXPECT_EQ(o.at("RequestHost").as_string(), "example.com");
  EXPECT_EQ(o.at("RequestPort").as_string(), "8000");
  EXPECT_EQ(o.at("RequestScheme").as_string(), "http");
  EXPECT_EQ(o.at("ClientPort").as_string(), "41234");
  EXPECT_EQ(o.at("downstream_Content-Type").as_string(), "text/plain");
  EXPECT_EQ(o.at("origin_Content-Type").as_string(), "text/plain");
  EXPECT_FALSE(o.contains("GzipRatio")) << "equal sizes give no ratio";
  EXPECT_TRUE(o.at("Duration").is_int64());
  EXPECT_TRUE(std::string(o.at("StartUTC").as_string()).ends_with("Z"));
  EXPECT_TRUE(std::regex_match(std::string(o.at("time").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// The origin writes 1000 bytes and the compressor passes on 1000 / 4 = 250, so the ratio is 1000 /
// 250 = 4.
TEST(AccessLogJSON, GzipRatioFromOriginAndDownstreamSizes) {
  TempDir dir;
  auto cfg = Settings(dir, "json");
  auto handler = *NewHandler(cfg);
  auto origin = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> {
    co_await w.Write(std::string(1000, 'x'));
  });
  // Placed inside the compressor, so its origin size is the 1000 bytes before shrinking, while the
  // access log outside sees 250.
  auto entry = NewFieldHandler(origin, "entryPointName", "web", AddOriginFields);
  // Sends a quarter of what the origin writes, as a compressor would.
  class Quarter final : public http::ResponseWriter {
   public:
    explicit Quarter(http::ResponseWriter& w) : w_(w) {}
    http::Header& Header() override { return w_.Header(); }
    void WriteHeader(int c) override { w_.WriteHeader(c); }
    http::asio::awaitable<http::IoResult> Write(std::string_view d) override {
      co_await w_.Write(d.substr(0, d.size() / 4));
      // Reports the full size as written, as a compressor does to its caller. The origin side
      // counts this number, so returning the inner result would make both sizes 250 and leave no
      // ratio.
      co_return http::IoResult{{}, d.size()};
    }
    http::asio::awaitable<http::ErrorCode> Flush() override { return w_.Flush(); }
    platform::core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

   private:
    http::ResponseWriter& w_;
  };
  auto compress = http::HandlerFunc([entry](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
    // Holds a reference to w and lives in this coroutine's frame, so it stays valid until the
    // inner handler finishes.
    Quarter q(w);
    co_await entry->ServeHTTP(q, r);
  });
  auto chain = *WrapHandler(handler)(compress);
  auto req = MakeRequest();
  Recorder w;
  RunTask(testing::Serve(*chain, w, req));
  ASSERT_TRUE(handler->Close());
  auto lines = ReadLines(dir / "access.log");
  ASSERT_EQ(lines.size(), 1u);
  auto o = json::parse(lines[0]).as_object();
  EXPECT_EQ(o.at("GzipRatio").to_number<double>(), 4.0);
  EXPECT_EQ(o.at("DownstreamContentSize").as_int64(), 250);
}

// An entry is logged when at least one configured filter accepts it. A 204 passes "200-299"
// despite a minimum of 1h, and a 500 outside that range passes through its 2ms sleep against a
// minimum of 1ns.
TEST(AccessLogFilters, StatusRetryAndDurationFilters) {
  struct Case {
    std::string name;
    types::AccessLogFilters filters;
    Answer answer;
    bool logged;
  };
  auto filters = [](std::vector<std::string> codes, bool retry, std::chrono::nanoseconds min) {
    return types::AccessLogFilters{.StatusCodes = std::move(codes), .RetryAttempts = retry, .MinDuration = min};
  };
  auto answer = [](int status, std::chrono::nanoseconds sleep = 0ns, int64_t retries = -1) {
    Answer a;
    a.status = status;
    a.sleep = sleep;
    a.retryAttempts = retries;
    return a;
  };
  // Two cases differ in a subtle way: codes that cannot be parsed leave no filter, so everything
  // is logged, whereas a negative minimum duration still counts as a filter but accepts nothing.
  const Case cases[] = {
      {"no filter", filters({}, false, 0ns), answer(500), true},
      {"status in range", filters({"200-299"}, false, 1h), answer(204), true},
      {"status outside range, too short", filters({"200-299"}, false, 1h), answer(500), false},
      {"status outside range, long enough", filters({"200-299"}, false, 1ns), answer(500, 2ms), true},
      {"single code", filters({"404"}, false, 0ns), answer(404), true},
      {"single code, other status", filters({"404"}, false, 0ns), answer(405), false},
      {"unparsable codes and no other filter", filters({"abc"}, false, 0ns), answer(500), true},
      {"negative minimum duration", filters({}, false, -1s), answer(200), false},
      {"retry attempts above 0", filters({}, true, 0ns), answer(502, 0ns, 2), true},
      {"retry attempts 0", filters({}, true, 0ns), answer(502, 0ns, 0), false},
      {"nothing written: status 0", filters({"0"}, false, 0ns),
       [] {
         // The body has to be cleared too, because the capturing writer records 200 as soon as a
         // body is written without a status.
         Answer a;
         a.status = 0;
         a.body.clear();
         return a;
       }(),
       true},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps earlier entries out of the line count.
    TempDir dir;
    auto cfg = Settings(dir, "json");
    cfg.Filters = c.filters;
    auto lines = Serve(cfg, dir, c.answer);
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
  }
}

TEST(AccessLogHandler, BufferedEntriesAreAllWrittenByClose) {
  TempDir dir;
  auto cfg = Settings(dir);
  cfg.BufferingSize = 8;  // room for every entry: none is dropped however slow the writer
  auto handler = *NewHandler(cfg);
  auto chain = Chain(handler, {});
  for (int i = 0; i < 5; ++i) {
    auto req = MakeRequest();
    Recorder w;
    RunTask(testing::Serve(*chain, w, req));
  }
  ASSERT_TRUE(handler->Close());
  EXPECT_EQ(ReadLines(dir / "access.log").size(), 5u);
  // After Close an entry is dropped and the request is not held up.
  auto req = MakeRequest();
  Recorder w;
  RunTask(testing::Serve(*chain, w, req));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(ReadLines(dir / "access.log").size(), 5u);
}

// The output is a pipe nobody reads yet, so the writer thread stalls and its queue fills up.
// Requests still finish (they run on an event loop, which must never wait on the output); their
// entries are dropped and counted, and what was queued is written once the output drains.
TEST(AccessLogHandler, FullQueueDropsEntriesInsteadOfHoldingRequests) {
  TempDir dir;
  auto cfg = Settings(dir);
  cfg.BufferingSize = 2;
  const auto path = dir / "access.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  // The pipe has no reader at this point, so this relies on the output being opened in a way that
  // does not wait for one; a blocking write-only open would hang here.
  auto handler = *NewHandler(cfg);
  // Non-blocking, so that reading an empty pipe returns at once and the drain loop can check
  // whether the log was closed. The pipe is then shrunk to 4096 bytes, about 30 lines of some 130
  // bytes each.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);
  auto chain = Chain(handler, {});

  constexpr int kRequests = 1000;  // far more lines than the pipe holds
  // Runs on another thread so that a request stuck on the log shows up as a timeout below instead
  // of hanging the test.
  auto served = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
      auto req = MakeRequest();
      Recorder w;
      RunTask(testing::Serve(*chain, w, req));
      ok += w.Code() == 200;
    }
    return ok;
  });
  // Checked with EXPECT because the test must go on to drain the pipe: leaving here would block in
  // the future's destructor, which waits for the stuck requests.
  const bool finished = served.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "requests waited for the stalled access log";

  // Drains the pipe (which also frees requests that were held up) until Close has returned.
  std::atomic<bool> closed{false};
  std::string written;
  // Starts before the calls to get and Close, since both may need the pipe to empty before they
  // can return.
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      // Read before the pipe is emptied, not after. If it is already true, every write is over and
      // one more pass collects the rest; a check made afterwards could miss bytes written in
      // between.
      const bool last = closed.load();
      ssize_t n;
      while ((n = ::read(reader, buf, sizeof buf)) > 0) written.append(buf, static_cast<std::size_t>(n));
      if (last) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(served.get(), kRequests);
  ASSERT_TRUE(handler->Close());
  // Set only once Close has returned, so the drain thread's last pass finds everything the writer
  // thread wrote.
  closed = true;
  drain.join();
  ::close(reader);

  const auto lines = static_cast<uint64_t>(std::count(written.begin(), written.end(), '\n'));
  EXPECT_GT(handler->DroppedEntries(), 0u);
  // Each request ends up either written or counted as dropped: with 40 lines in the pipe, the
  // counter must be 960.
  EXPECT_EQ(lines + handler->DroppedEntries(), uint64_t{kRequests});
}

// Two rounds use the same path. The second finds the file already there, so a total of two lines
// shows that opening appends and does not truncate.
TEST(AccessLogHandler, FileInMissingDirectoriesIsCreatedAndAppended) {
  TempDir dir;
  auto cfg = Settings(dir);
  cfg.FilePath = (dir / "a/b/access.log").string();
  // The umask would clear bits from the modes checked below. It applies to the whole process, so
  // it is restored after the rounds.
  auto old = umask(0);
  for (int round = 0; round < 2; ++round) {
    auto handler = NewHandler(cfg);
    ASSERT_TRUE(handler) << handler.error().What();
    auto chain = Chain(*handler, {});
    auto req = MakeRequest();
    Recorder w;
    RunTask(testing::Serve(*chain, w, req));
    ASSERT_TRUE((*handler)->Close());
  }
  umask(old);
  EXPECT_EQ(ReadLines(dir / "a/b/access.log").size(), 2u);
  struct stat st {};
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir / "a/b/access.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(AccessLogHandler, OpeningFailureIsReported) {
  TempDir dir;
  // A regular file stands where a directory is needed, so creating "file/sub" must fail.
  std::ofstream(dir / "file") << "x";
  types::AccessLog cfg;
  cfg.SetDefaults();
  cfg.FilePath = (dir / "file/sub/access.log").string();
  auto handler = NewHandler(cfg);
  ASSERT_FALSE(handler);
  // Only the start of the message is compared, leaving the rest open.
  EXPECT_TRUE(handler.error().What().starts_with("error opening access log file: failed to create log path"))
      << handler.error().What();
}

TEST(AccessLogHandler, RotateReopensTheFile) {
  TempDir dir;
  auto cfg = Settings(dir);
  auto handler = *NewHandler(cfg);
  auto chain = Chain(handler, {});
  auto serve = [&] {
    auto req = MakeRequest();
    Recorder w;
    RunTask(testing::Serve(*chain, w, req));
  };
  serve();
  std::filesystem::rename(dir / "access.log", dir / "access.log.1");
  // Renaming does not affect an open file: without this call the second entry would follow the old
  // file into access.log.1.
  ASSERT_TRUE(handler->Rotate());
  serve();
  ASSERT_TRUE(handler->Close());
  EXPECT_EQ(ReadLines(dir / "access.log.1").size(), 1u);
  EXPECT_EQ(ReadLines(dir / "access.log").size(), 1u);
}

TEST(AccessLogHandler, RequestBodyBytesReadAreCounted) {
  TempDir dir;
  auto handler = *NewHandler(Settings(dir, "json"));
  // The origin reads the whole body, because the counting reader advances only when the handler
  // reads from it.
  auto origin = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
    auto body = co_await http::ReadAll(*r.body);
    co_await w.Write(*body);
  });
  auto chain = *WrapHandler(handler)(origin);
  auto req = MakeRequest();
  req.method = "POST";
  req.body = http::NewStringBody("0123456789");
  req.content_length = 10;
  Recorder w;
  RunTask(testing::Serve(*chain, w, req));
  ASSERT_TRUE(handler->Close());
  auto o = json::parse(ReadLines(dir / "access.log").at(0)).as_object();
  EXPECT_EQ(o.at("RequestContentSize").as_int64(), 10);
  EXPECT_FALSE(o.contains("OriginStatus")) << "no origin field handler in this chain";
}

// Without a record the field handler must skip its callback and call the next handler itself. The
// callback here never calls next, so served being true proves the direct path.
TEST(AccessLogRecord, RequestWithoutRecordPassesUntouched) {
  bool applied = false;
  bool served = false;
  auto next = http::HandlerFunc([&](http::ResponseWriter&, http::Request& r) -> http::asio::awaitable<void> {
    served = true;
    EXPECT_EQ(GetLogData(r), nullptr);
    co_return;
  });
  auto h = NewFieldHandler(
      next, "RouterName", "r",
      [&](http::ResponseWriter&, http::Request&, http::Handler&, LogData&) -> http::asio::awaitable<void> {
        applied = true;
        co_return;
      });
  auto req = MakeRequest();
  Recorder w;
  RunTask(testing::Serve(*h, w, req));
  EXPECT_TRUE(served);
  EXPECT_FALSE(applied);

  // A mirrored copy stores an empty record: none either.
  req.SetContext(WithLogData(req.Ctx(), nullptr));
  EXPECT_EQ(GetLogData(req), nullptr);
  // A value of another type under the same text is not the record.
  static const platform::core::ContextKey<std::string> kOther;
  req.SetContext(platform::core::Context().WithValue(kOther, std::string(DataTableKey)));
  EXPECT_EQ(GetLogData(req), nullptr);
}

// The context shares the test's own record, so the handler's change is visible through data
// afterwards.
TEST(AccessLogRecord, FieldHandlerReplacesTheValue) {
  auto data = std::make_shared<LogData>();
  data->Core["RouterName"] = std::string("old");
  auto req = MakeRequest();
  req.SetContext(WithLogData(req.Ctx(), data));
  auto h = NewFieldHandler(
      http::HandlerFunc([](http::ResponseWriter&, http::Request&) -> http::asio::awaitable<void> { co_return; }),
      "RouterName", "new");
  Recorder w;
  RunTask(testing::Serve(*h, w, req));
  EXPECT_EQ(std::get<std::string>(data->Core["RouterName"]), "new");
}

// Covers the writer's three rules: a body without a status means 200, no output leaves 0, and a
// later WriteHeader overwrites the earlier code.
TEST(AccessLogCapture, RecordsStatusAndSize) {
  struct Case {
    std::string name;
    std::function<http::asio::awaitable<void>(http::ResponseWriter&)> answer;
    int64_t status, size;
  };
  const Case cases[] = {
      {"body without status", [](http::ResponseWriter& w) -> http::asio::awaitable<void> { co_await w.Write("abc"); },
       200, 3},
      {"nothing written", [](http::ResponseWriter&) -> http::asio::awaitable<void> { co_return; }, 0, 0},
      {"last status wins",
       [](http::ResponseWriter& w) -> http::asio::awaitable<void> {
         w.WriteHeader(201);
         w.WriteHeader(404);
         co_return;
       },
       404, 0},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto crw = newCaptureResponseWriter(w);
    RunTask(c.answer(*crw));
    EXPECT_EQ(crw->Status(), c.status) << c.name;
    EXPECT_EQ(crw->Size(), c.size) << c.name;
  }
  Recorder w;
  auto crw = newCaptureResponseWriter(w);
  auto hijacked = crw->Hijack();
  ASSERT_FALSE(hijacked);
  // The error names the wrapped recorder, which shows that the call was passed on and not answered
  // by the capturing writer.
  EXPECT_EQ(hijacked.error().What(), "not a hijacker: testing::Recorder");
}

}  // namespace
}  // namespace engine::middlewares::accesslog
