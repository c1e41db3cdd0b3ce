/*
 * Checks the engine API by handing requests directly to a router and comparing the recorded
 * status, headers and body. A router comes either from NewBuilder, given a static configuration
 * and a fixture or null runtime configuration, or, in the dashboard tests, from createRouter with
 * a Handler filled by hand, so that in-memory files can serve as assets. A table covers the
 * answers of single routes; separate tests cover lists, paging, the overview, debug routes and the
 * dashboard. The CPU profile tests touch state of the whole process: the profiler, of which one
 * profile may run at a time, and in one test TMPDIR.
 */
#include "engine/pkg/api/api.h"

#include <gperftools/profiler.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "engine/pkg/api/api_testing.h"
#include "engine/pkg/api/lists.h"
#include "platform/core/files.h"
#include "platform/core/process_testing.h"
#include "platform/http/body.h"
#include "platform/httpfs/fileserver.h"
#include "platform/httpfs/memfs.h"

namespace engine::api {
namespace {

using testing::Answer;
using testing::Serve;
namespace static_ = config::static_;

// The API section is always created because NewBuilder requires it, even when both flags are off.
// The two entry points are what the entry point routes list and find by name.
static_::Configuration apiStaticConfig(bool debug, bool dashboard) {
  static_::Configuration c;
  c.API.emplace();
  c.API->Debug = debug;
  c.API->Dashboard = dashboard;
  c.EntryPoints["web"].Address = ":80";
  c.EntryPoints["websecure"].Address = ":443";
  return c;
}

std::shared_ptr<platform::httpfs::MemoryFileSystem> apiDashboardFiles() {
  const auto t = std::chrono::system_clock::from_time_t(1608305696);  // 2020-12-18 15:34:56 UTC
  return std::make_shared<platform::httpfs::MemoryFileSystem>(std::vector<platform::httpfs::MemoryFile>{
      {"index.html", "<html>dashboard</html>", t}, {"img/logo.svg", "<svg/>", t}, {"app.js", "0123456789", t}});
}

// One request and what must come back. The fields after body have defaults, so a row names them
// only when it matches part of a body, expects a next page or sends headers.
struct apiRouteCase {
  std::string name;
  std::string method;
  std::string target;
  int code;
  std::string contentType;  // "" : not checked
  std::string body;         // exact unless `contains`
  bool contains = false;
  std::string nextPage = "";  // "" : must be absent
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Error bodies are JSON sent by the platform's plain error writer.
constexpr std::string_view kErrorType = "text/plain; charset=utf-8";

class APIRoutesTest : public ::testing::TestWithParam<apiRouteCase> {};

// Each row gets its own router with debug on and the dashboard off, which is why "/" is expected
// to be a 404 here while the profiling routes answer.
TEST_P(APIRoutesTest, Answers) {
  const auto& tc = GetParam();
  auto builder = NewBuilder(apiStaticConfig(true, false));
  auto router = builder(testing::FixtureRuntime());
  Answer got = Serve(*router, tc.method, tc.target, tc.headers);
  EXPECT_EQ(got.code, tc.code);
  if (!tc.contentType.empty()) {
    EXPECT_EQ(got.header.Get("Content-Type"), tc.contentType);
  }
  // An API error is recognised by its body, so its type and the nosniff header are checked even in
  // rows that leave contentType empty.
  if (tc.body.starts_with("{\"message\"")) {
    EXPECT_EQ(got.header.Get("Content-Type"), kErrorType);
    EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
  }
  // In an exact row an empty body is a real expectation: the 405 rows demand that nothing is sent.
  if (tc.contains) {
    EXPECT_NE(got.body.find(tc.body), std::string::npos) << got.body;
  } else {
    EXPECT_EQ(got.body, tc.body);
  }
  // Compared in every row, so a page header that turns up on a route that is not a list fails as
  // well.
  EXPECT_EQ(got.header.Get("X-Next-Page"), tc.nextPage);
}

constexpr std::string_view kJSON = "application/json";

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. The raw strings use the delimiter j because the JSON contains a
// parenthesis followed by a quote, which would end a plain raw string. Some rows pin down number
// parsing: "abc" reads as 0 and is refused, "%2B5" decodes to "+5" and is accepted, and a page of
// twenty nines is clamped to 9223372036854775807 before it is refused. With per_page=0&page=-1
// only per_page is reported.
INSTANTIATE_TEST_SUITE_P(
    EngineAPI, APIRoutesTest,
    ::testing::Values(
        apiRouteCase{
            "router_by_name", "GET", "/api/http/routers/whoami@docker", 200, std::string(kJSON),
            R"j({"entryPoints":["web"],"service":"whoami@docker","rule":"Host(`whoami.test`)","status":"enabled","using":["web"],"name":"whoami@docker","provider":"docker"})j"
            "\n"},
        apiRouteCase{"router_other_case", "GET", "/api/http/routers/Whoami@docker", 404, std::string(kErrorType),
                     "{\"message\":\"router not found: Whoami@docker\"}\n"},
        apiRouteCase{"router_percent_encoded_at", "GET", "/api/http/routers/whoami%40docker", 200, "",
                     "\"name\":\"whoami@docker\"", true},
        apiRouteCase{
            "service_by_name", "GET", "/api/http/services/whoami@docker", 200, std::string(kJSON),
            R"j("serverStatus":{"http://10.0.0.1:80":"UP","http://10.0.0.2:80":"DOWN"},"name":"whoami@docker","provider":"docker","type":"loadbalancer"})j",
            true},
        apiRouteCase{"service_missing", "GET", "/api/http/services/nope@file", 404, "",
                     "{\"message\":\"service not found: nope@file\"}\n"},
        apiRouteCase{"middleware_missing", "GET", "/api/http/middlewares/x@y", 404, "",
                     "{\"message\":\"middleware not found: x@y\"}\n"},
        apiRouteCase{"middleware_plugin_type", "GET", "/api/http/middlewares/plug@file", 200, "", "\"type\":\"plugin\"",
                     true},
        apiRouteCase{"middleware_without_kind", "GET", "/api/http/middlewares/empty@file", 200, "",
                     "{\"status\":\"enabled\",\"name\":\"empty@file\",\"provider\":\"file\"}\n"},
        apiRouteCase{"middleware_users_masked", "GET", "/api/http/middlewares/auth@file", 200, "",
                     R"j({"basicAuth":{"users":["bob:XXXXX"]})j", true},
        apiRouteCase{"entrypoint_by_name", "GET", "/api/entrypoints/web", 200, "", "\"name\":\"web\"", true},
        apiRouteCase{"entrypoint_missing", "GET", "/api/entrypoints/nope", 404, "",
                     "{\"message\":\"entry point not found: nope\"}\n"},
        apiRouteCase{"tcp_router", "GET", "/api/tcp/routers/db@file", 200, "", "\"rule\":\"HostSNI(`*`)\"", true},
        apiRouteCase{"tcp_service_missing", "GET", "/api/tcp/services/x@file", 404, "",
                     "{\"message\":\"service not found: x@file\"}\n"},
        apiRouteCase{"udp_router_missing", "GET", "/api/udp/routers/x@file", 404, "",
                     "{\"message\":\"router not found: x@file\"}\n"},
        apiRouteCase{"udp_service_type", "GET", "/api/udp/services/dns@file", 200, "", "\"type\":\"loadbalancer\"",
                     true},
        apiRouteCase{"errors_html_escaped", "GET", "/api/http/routers/bad@file", 200, "",
                     R"j("a second \u003cproblem\u003e \u0026 more")j", true},
        apiRouteCase{"post_is_405", "POST", "/api/rawdata", 405, "", ""},
        apiRouteCase{"trailing_slash_404", "GET", "/api/rawdata/", 404, "text/plain; charset=utf-8",
                     "404 page not found\n"},
        apiRouteCase{"name_with_slash_404", "GET", "/api/http/routers/a/b", 404, "", "404 page not found\n"},
        apiRouteCase{"dashboard_off", "GET", "/", 404, "", "404 page not found\n"},
        apiRouteCase{"version", "GET", "/api/version", 200, "application/json; charset=UTF-8",
                     "{\"Version\":\"dev\",\"Codename\":\"lumen\"}"},
        apiRouteCase{"list_page_past_end", "GET", "/api/http/routers?page=2", 400, std::string(kErrorType),
                     "{\"message\":\"invalid request: page: 2, per_page: 100\"}\n"},
        apiRouteCase{"list_per_page_zero", "GET", "/api/http/routers?per_page=0&page=-1", 400, "",
                     "{\"message\":\"invalid request: per_page: 0\"}\n"},
        apiRouteCase{"list_page_negative", "GET", "/api/http/routers?page=-1", 400, "",
                     "{\"message\":\"invalid request: page: -1\"}\n"},
        apiRouteCase{"list_per_page_text", "GET", "/api/http/routers?per_page=abc", 400, "",
                     "{\"message\":\"invalid request: per_page: 0\"}\n"},
        apiRouteCase{"list_page_huge", "GET", "/api/http/routers?page=99999999999999999999", 400, "",
                     "{\"message\":\"invalid request: page: 9223372036854775807, per_page: 100\"}\n"},
        apiRouteCase{"list_status_warning", "GET", "/api/http/routers?status=WARNING", 200, "",
                     "\"name\":\"warn@file\"", true, "1"},
        apiRouteCase{"list_search_and_status", "GET", "/api/http/routers?search=HOST&status=disabled", 200, "", "[]\n",
                     false, "1"},
        apiRouteCase{"list_tcp_routers", "GET", "/api/tcp/routers?per_page=%2B5", 200, "", "\"name\":\"db@file\"", true,
                     "1"},
        // The debug routes' answers that take no time (the profiles' own are below).
        apiRouteCase{"pprof_index", "GET", "/debug/pprof/", 200, "text/plain; charset=utf-8",
                     "  cmdline  the command line, arguments separated by NUL bytes\n"
                     "  profile  a CPU profile of every thread over ?seconds=N (default 30), as google-pprof reads it\n"
                     "  symbol   function names of program addresses: ?0x4a1b2c+0x4a1b30, or POST them\n"
                     "Process and allocator figures are at /debug/vars.\n"
                     "Not available:\n"
                     "  trace    execution tracing is not available: this program has no execution tracer for it\n"
                     "  heap     heap profiles come from jemalloc's profiler, and this process's allocator is glibc's",
                     true},
        apiRouteCase{"pprof_profile_prefix", "GET", "/debug/pprof/profiles?seconds=0", 400, std::string(kErrorType),
                     "Invalid seconds \"0\": a whole number of seconds from 1 to 86400 is expected\n"},
        apiRouteCase{"pprof_profile_negative", "GET", "/debug/pprof/profile?seconds=-5", 400, "",
                     "Invalid seconds \"-5\": a whole number of seconds from 1 to 86400 is expected\n"},
        apiRouteCase{"pprof_profile_text", "GET", "/debug/pprof/profile?seconds=1.5", 400, "",
                     "Invalid seconds \"1.5\": a whole number of seconds from 1 to 86400 is expected\n"},
        apiRouteCase{"pprof_profile_too_long", "GET", "/debug/pprof/profile?seconds=86401", 400, "",
                     "Invalid seconds \"86401\": a whole number of seconds from 1 to 86400 is expected\n"},
        apiRouteCase{"pprof_profile_post", "POST", "/debug/pprof/profile", 405, "", ""},
        apiRouteCase{"pprof_symbol_bare", "GET", "/debug/pprof/symbol", 200, "text/plain; charset=utf-8",
                     "num_symbols: 1\n"},
        apiRouteCase{"pprof_symbol_nothing_known", "GET", "/debug/pprof/symbol?0x0+zz+0x1+", 200, "",
                     "num_symbols: 1\n"},
        apiRouteCase{"pprof_symbol_post", "POST", "/debug/pprof/symbol", 200, "", "num_symbols: 1\n"},
        apiRouteCase{"pprof_trace", "GET", "/debug/pprof/trace?seconds=1", 501, std::string(kErrorType),
                     "execution tracing is not available: this program has no execution tracer for it\n"},
        // Test executables keep glibc's allocator.
        apiRouteCase{"pprof_heap_without_jemalloc", "GET", "/debug/pprof/heap", 501, std::string(kErrorType),
                     "heap profiles come from jemalloc's profiler, and this process's allocator is glibc's (as in "
                     "sanitizer builds and builds without jemalloc)\n"},
        apiRouteCase{"pprof_unknown_profile", "GET", "/debug/pprof/goroutine", 404, "", "Unknown profile: goroutine\n"},
        apiRouteCase{"pprof_index_post", "POST", "/debug/pprof/", 405, "", ""}),
    [](const auto& info) { return info.param.name; });

// Keeps the order of the answer, so callers check sorting and filtering in one comparison. A body
// that is not an array of objects with a string "name" throws and fails the test. The parsed
// document is held in a variable because the loop walks a reference into it.
std::vector<std::string> apiListNames(const std::string& body) {
  std::vector<std::string> names;
  auto doc = boost::json::parse(body);
  for (const auto& item : doc.as_array()) names.emplace_back(item.as_object().at("name").as_string());
  return names;
}

// Covers sorting by name, filters and paging together. Search and status ignore case, and search
// also looks into a router's rule: "HOST" finds whoami@docker through Host(...). Empty filters let
// everything through. With per_page=2 the four routers split into the first two and the last two
// names, so paging runs on the sorted list.
TEST(EngineAPI, ListsAreSortedSearchedAndFiltered) {
  auto router = NewBuilder(apiStaticConfig(false, false))(testing::FixtureRuntime());
  struct Case {
    std::string target;
    std::vector<std::string> names;
  } cases[] = {
      {"/api/http/routers", {"api@internal", "bad@file", "warn@file", "whoami@docker"}},
      {"/api/http/routers?search=HOST", {"whoami@docker"}},  // the rule's Host
      {"/api/http/routers?search=&status=", {"api@internal", "bad@file", "warn@file", "whoami@docker"}},
      {"/api/http/routers?status=Disabled", {"bad@file"}},
      {"/api/http/services?search=WHO", {"whoami@docker"}},
      {"/api/http/middlewares", {"auth@file", "empty@file", "plug@file"}},
      {"/api/entrypoints?search=web&status=disabled", {"web", "websecure"}},  // both ignored
      {"/api/http/routers?per_page=2", {"api@internal", "bad@file"}},
      {"/api/http/routers?per_page=2&page=2", {"warn@file", "whoami@docker"}},
  };
  // The status is asserted before the body is read, since an error body is an object and
  // apiListNames would throw on it instead of showing the message.
  for (const auto& c : cases) {
    auto got = Serve(*router, "GET", c.target);
    ASSERT_EQ(got.code, 200) << c.target << ": " << got.body;
    EXPECT_EQ(apiListNames(got.body), c.names) << c.target;
  }
}

// Calls pagination directly with a list length, without a router. The range is half open, and a
// next page of 1 means that there is none. With 21 items and per_page=10, page 3 gives 20 to 21
// and next 1; with 20 items page 3 would start at 20, past the last item, and is refused. An empty
// list still has a valid first page. The last row's page times per_page is about 10^22, more than
// 64 bits hold, and must be refused, not wrap into a valid range.
TEST(EngineAPI, PagingAnnouncesTheNextPage) {
  struct Case {
    std::size_t count;
    std::string query;
    std::size_t start, end;
    std::int64_t next;
    std::string error;
  } cases[] = {
      {20, "per_page=10", 0, 10, 2, ""},
      {20, "per_page=10&page=2", 10, 20, 1, ""},
      {20, "per_page=10&page=3", 0, 0, 0, "invalid request: page: 3, per_page: 10"},
      {21, "per_page=10&page=3", 20, 21, 1, ""},
      {0, "", 0, 0, 1, ""},
      {0, "page=2", 0, 0, 0, "invalid request: page: 2, per_page: 100"},
      {5, "per_page=abc&page=0", 0, 0, 0, "invalid request: per_page: 0"},
      {5, "per_page=99999999999&page=99999999999", 0, 0, 0,
       "invalid request: page: 99999999999, per_page: 99999999999"},
  };
  for (const auto& c : cases) {
    auto req = testing::Request("GET", "/x?" + c.query);
    auto got = pagination(req, c.count);
    // A row with an error text leaves its range and next page unchecked. The assertion comes first
    // so that the error is read only from a failed result.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.query << ": " << got.error().What();
    EXPECT_EQ(got->startIndex, c.start) << c.query;
    EXPECT_EQ(got->endIndex, c.end) << c.query;
    EXPECT_EQ(got->nextPage, c.next) << c.query;
  }
  // The provider is what follows the first "@", so a later "@" stays part of it: "a@b@c" gives
  // "b@c". A name without one has no provider.
  EXPECT_EQ(providerOf("whoami@docker"), "docker");
  EXPECT_EQ(providerOf("a@b@c"), "b@c");
  EXPECT_EQ(providerOf("plain"), "");
}

// First a null runtime configuration, which must be served like an empty one: raw data is an empty
// object, not null, while the overview still writes out every counter as zero. TCP and UDP have no
// middleware counters, and the provider list is left out when no provider is configured.
TEST(EngineAPI, RawDataAndOverview) {
  auto empty = NewBuilder(apiStaticConfig(false, false))(nullptr);
  auto got = Serve(*empty, "GET", "/api/rawdata");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body, "{}\n");
  got = Serve(*empty, "GET", "/api/overview");
  EXPECT_EQ(
      got.body,
      R"j({"http":{"routers":{"total":0,"warnings":0,"errors":0},"services":{"total":0,"warnings":0,"errors":0},)j"
      R"j("middlewares":{"total":0,"warnings":0,"errors":0}},"tcp":{"routers":{"total":0,"warnings":0,"errors":0},)j"
      R"j("services":{"total":0,"warnings":0,"errors":0}},"udp":{"routers":{"total":0,"warnings":0,"errors":0},)j"
      R"j("services":{"total":0,"warnings":0,"errors":0}},"features":{"tracing":"","metrics":"","accessLog":false}})j"
      "\n");

  // Features and providers are set in an order other than the expected one: Jaeger is reported
  // though Zipkin was set first, and Docker comes before File. This shows that the answer does not
  // depend on the order in which the sections were filled.
  auto sc = apiStaticConfig(false, false);
  sc.Tracing.emplace().Zipkin.emplace();
  sc.Tracing->Jaeger.emplace();
  sc.Providers.emplace().File.emplace();
  sc.Providers->Docker.emplace();
  sc.AccessLog.emplace();
  auto rt = testing::FixtureRuntime();
  rt->Routers.at("api@internal")->Status = "Warning";  // any other case counts in the total only
  auto full = NewBuilder(sc)(rt);
  got = Serve(*full, "GET", "/api/overview");
  auto doc = boost::json::parse(got.body).as_object();
  // Four routers in total: warn@file is the warning and bad@file, which is disabled, the error.
  // The router whose status was changed to "Warning" and whoami@docker add to neither.
  EXPECT_EQ(boost::json::serialize(doc.at("http").at("routers")), R"j({"total":4,"warnings":1,"errors":1})j");
  EXPECT_FALSE(doc.at("tcp").as_object().contains("middlewares"));
  EXPECT_EQ(boost::json::serialize(doc.at("features")), R"j({"tracing":"Jaeger","metrics":"","accessLog":true})j");
  EXPECT_EQ(boost::json::serialize(doc.at("providers")), R"j(["Docker","File"])j");

  got = Serve(*full, "GET", "/api/rawdata");
  auto raw = boost::json::parse(got.body).as_object();
  // Only the presence of the seven sections is checked here; two of them are looked into below.
  for (const char* key :
       {"routers", "middlewares", "services", "tcpRouters", "tcpServices", "udpRouters", "udpServices"}) {
    EXPECT_TRUE(raw.contains(key)) << key;
  }
  EXPECT_EQ(boost::json::serialize(raw.at("services").at("whoami@docker").at("serverStatus")),
            R"j({"http://10.0.0.1:80":"UP","http://10.0.0.2:80":"DOWN"})j");
  EXPECT_EQ(boost::json::serialize(raw.at("middlewares").at("auth@file").at("basicAuth").at("users")),
            R"j(["bob:XXXXX"])j");
  // Searches the whole answer, not just the users field, so a password hash that shows up under
  // any other key also fails.
  EXPECT_EQ(got.body.find("$apr1$"), std::string::npos);
}

// A doubled slash is answered with a redirect to the cleaned path, not with the route's own
// content and not with a 404.
TEST(EngineAPI, CleansPathsBeforeRouting) {
  auto router = NewBuilder(apiStaticConfig(false, false))(nullptr);
  auto got = Serve(*router, "GET", "/api//rawdata");
  EXPECT_EQ(got.code, 301);
  EXPECT_EQ(got.header.Get("Location"), "/api/rawdata");
}

// The layout of /debug/vars is checked as text, with one key per line and the command line first,
// and then parsed, because text that looks right may still be invalid JSON.
TEST(EngineAPI, DebugRoutes) {
  auto router = NewBuilder(apiStaticConfig(true, false))(nullptr);
  auto got = Serve(*router, "GET", "/debug/vars");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(got.body.starts_with("{\n\"cmdline\": [")) << got.body;
  EXPECT_NE(got.body.find(",\n\"memstats\": {"), std::string::npos);
  EXPECT_NE(got.body.find(",\n\"threads\": "), std::string::npos);
  EXPECT_TRUE(got.body.ends_with("\n}\n"));
  EXPECT_NO_THROW(boost::json::parse(got.body));

  got = Serve(*router, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(got.code, 200);
  // Arguments are separated by NUL bytes, so the part before the first one is the program's own
  // name. When there is no NUL, find returns npos and the whole body is compared.
  EXPECT_EQ(got.body.substr(0, got.body.find('\0')), program_invocation_name);

  // With debug off the routes must not exist at all: the answer is the ordinary 404 text, with no
  // hint that they could be switched on.
  auto off = NewBuilder(apiStaticConfig(false, false))(nullptr);
  for (const char* path : {"/debug/vars", "/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile"}) {
    got = Serve(*off, "GET", path);
    EXPECT_EQ(got.code, 404) << path;
    EXPECT_EQ(got.body, "404 page not found\n") << path;
  }
}

// Spins for `d`: the function the CPU profile must find.
__attribute__((noinline)) std::uint64_t apiBurnCpuForProfile(std::chrono::milliseconds d) {
  // The volatile sum keeps the compiler from dropping the loop, and noinline on the function keeps
  // its name in the profile. The clock is read once per 10000 additions, so nearly all the time
  // falls in this function rather than in the clock call. Unsigned arithmetic may wrap without
  // harm.
  volatile std::uint64_t sum = 0;
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 10000; ++i) sum = sum + static_cast<std::uint64_t>(i) * 7;
  }
  return sum;
}

// What `program args...` printed (its output and errors together), once it ended.
std::string apiRunTool(const std::filesystem::path& dir, std::vector<std::string> args) {
  // The output goes through a file in dir, which is read only after the tool has ended and so is
  // complete. If it cannot be read, the error text is returned in its place and shows up in the
  // caller's failure message.
  const auto out = dir / "tool.out";
  platform::core::testing::ChildProcess tool(args, {.output = out.string(), .search_path = true});
  EXPECT_TRUE(tool.Started()) << args.front();
  tool.Wait();
  auto text = platform::core::ReadFile(out);
  return text ? *text : text.error().What();
}

// The profile of a second while another thread works, read with google-pprof against this
// executable: the function that thread spent its time in must be there.
TEST(EngineAPIProfiles, GooglePprofReadsTheServedCPUProfile) {
  // Serve blocks for the profiled second, so the work to be found has to run on another thread.
  auto router = NewBuilder(apiStaticConfig(true, false))(nullptr);
  std::atomic<bool> stop = false;
  // Works in bursts of 50 ms and checks the flag between them, so the join below returns soon
  // after stop is set.
  std::thread worker([&] {
    while (!stop) apiBurnCpuForProfile(std::chrono::milliseconds(50));
  });
  auto got = Serve(*router, "GET", "/debug/pprof/profile?seconds=1");
  // The worker is stopped and joined before the first ASSERT, which may leave the test: destroying
  // a thread that is still joinable would end the process.
  stop = true;
  worker.join();
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.header.Get("Content-Disposition"), "attachment; filename=\"profile\"");

  auto dir = platform::core::TempDir::Create("ombrix-api-test-");
  ASSERT_TRUE(dir) << dir.error().What();
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before google-pprof opens it.
  std::ofstream(dir->Path() / "profile", std::ios::binary) << got.body;
  // The link is resolved here because "/proc/self/exe" read by the child process would name the
  // child's own program, not this executable.
  const std::string text =
      apiRunTool(dir->Path(), {"google-pprof", "--text", std::filesystem::read_symlink("/proc/self/exe").string(),
                               (dir->Path() / "profile").string()});
  EXPECT_NE(text.find("apiBurnCpuForProfile"), std::string::npos) << text;
}

// Asks gperftools for the state of the whole process, so it sees a profile that was started on
// another thread.
bool apiProfilerRunning() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  return state.enabled != 0;
}

// A second profile is refused while one runs; a profile whose client goes away stops at once,
// sends nothing and leaves no file behind, and the next one may start.
TEST(EngineAPIProfiles, OneAtATimeAndEndsWithItsClient) {
  // TMPDIR is pointed at an empty directory of the test's own, so that counting its entries shows
  // whether a profile's temporary file exists. The old value is copied first, since setenv may
  // invalidate the pointer that getenv returned.
  auto router = NewBuilder(apiStaticConfig(true, false))(nullptr);
  auto tmp = platform::core::TempDir::Create("ombrix-api-test-");
  ASSERT_TRUE(tmp) << tmp.error().What();
  const char* savedTmp = std::getenv("TMPDIR");
  const std::string saved = savedTmp ? savedTmp : "";
  ::setenv("TMPDIR", tmp->Path().c_str(), 1);

  // Cancelling this context stands for the client going away.
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context::Background());
  auto req = testing::Request("GET", "/debug/pprof/profile");  // 30 s unless its client goes
  req.SetContext(ctx);
  // Written by the serving thread, so it is read only after that thread has been joined.
  middlewares::testutil::Recorder first;
  std::promise<void> ended;
  auto done = ended.get_future();
  // The first profile blocks its thread until it ends, so it is served beside the test. The
  // promise is there because a thread cannot be joined with a time limit.
  std::thread serving([&] {
    middlewares::testutil::RunSync(router->ServeHTTP(first, req));
    ended.set_value();
  });
  // Polls for up to 500 times 10 ms, that is 5 s, until the profile has really started; without
  // this the second request could come first and be accepted.
  for (int i = 0; i < 500 && !apiProfilerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(apiProfilerRunning());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp->Path()), {}), 1);

  // The refusal is a 409, and it must leave the first profile running.
  auto second = Serve(*router, "GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.code, 409);
  EXPECT_EQ(second.body, "Could not enable CPU profiling: a CPU profile is already running\n");

  cancel();
  // Ten seconds is well below the 30 s default, so a profile that ignores the cancellation cannot
  // pass by simply running out.
  const bool stopped = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the profile went on without its client";
  serving.join();
  EXPECT_FALSE(apiProfilerRunning());
  // A code of 0 means that the recorder got no status at all: nothing was sent, not even an error.
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp->Path()), {}), 0);

  // Shows that the cancelled profile released the profiler; otherwise this would be a 409 as well.
  auto next = Serve(*router, "GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(next.code, 200) << next.body;
  // A variable that was not set before is removed, since an empty TMPDIR is not the same as none.
  if (savedTmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Addresses inside a function of this executable are named, by GET and by POST; addresses
// that hold no function are left out.
TEST(EngineAPIProfiles, SymbolNamesTheFunctionsOfTheProgram) {
  // Three addresses go in: the function's start in hex, 0x1, which lies in no function, and the
  // start plus 4 in decimal, which still lies inside the function.
  auto router = NewBuilder(apiStaticConfig(true, false))(nullptr);
  const auto pc = reinterpret_cast<std::uintptr_t>(&apiBurnCpuForProfile);
  const std::string addresses = fmt::format("{:#x}+0x1+{}", pc, pc + 4);  // the last one decimal
  for (const char* method : {"GET", "POST"}) {
    // GET carries the addresses in the query and has an empty body; POST carries them in the body
    // and has no query. Both must give the same answer.
    auto req = testing::Request(method, std::string("/debug/pprof/symbol") + (method[0] == 'G' ? "?" + addresses : ""));
    req.body = platform::http::NewStringBody(method[0] == 'P' ? addresses : "");
    middlewares::testutil::Recorder w;
    middlewares::testutil::RunSync(router->ServeHTTP(w, req));
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << method;
    std::istringstream lines(w.body);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // The header line and two names: 0x1 gets no line of its own. The size is asserted before the
    // lines are indexed.
    ASSERT_EQ(got.size(), 3u) << method << ":\n" << w.body;
    // The 1 is not a count of the names found: two follow here, and a request without addresses
    // gets the same line.
    EXPECT_EQ(got[0], "num_symbols: 1");
    EXPECT_TRUE(got[1].starts_with(fmt::format("{:#x} ", pc))) << got[1];
    // The address given in decimal comes back in hex.
    EXPECT_TRUE(got[2].starts_with(fmt::format("{:#x} ", pc + 4))) << got[2];
    for (const auto& line : {got[1], got[2]}) {
      EXPECT_NE(line.find("apiBurnCpuForProfile"), std::string::npos) << line;
    }
  }
}

// The prefix header comes from the request, so only a plain path may enter the Location. "/proxy"
// is kept, while a full URL, "//" and "/\", which browsers take as the start of a host, and "%zz",
// which is not a valid escape, are dropped and leave "/dashboard/".
TEST(EngineAPI, DashboardRedirectStaysOnTheHost) {
  auto sc = apiStaticConfig(false, true);
  sc.API->DashboardAssets = nullptr;
  auto handler = std::make_shared<Handler>();
  handler->dashboard = true;
  handler->dashboardAssets = apiDashboardFiles();
  handler->runtimeConfiguration = std::make_shared<config::runtime::Configuration>();
  auto router = createRouter(handler);
  struct Case {
    std::string prefix, location;
  } cases[] = {
      {"", "/dashboard/"},
      {"/proxy", "/proxy/dashboard/"},
      {"//evil.example", "/dashboard/"},
      {"https://evil.example/x", "/dashboard/"},
      {"/\\evil.example", "/dashboard/"},
      {"%zz", "/dashboard/"},
  };
  for (const auto& c : cases) {
    // For the empty prefix no header is sent at all, so that row checks a request without it.
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.prefix.empty()) headers.emplace_back("X-Forwarded-Prefix", c.prefix);
    auto got = Serve(*router, "GET", "/", headers);
    EXPECT_EQ(got.code, 302) << c.prefix;
    EXPECT_EQ(got.header.Get("Location"), c.location) << c.prefix;
  }
  EXPECT_EQ(Serve(*router, "POST", "/").code, 405);
}

// Follows the file server's rules for one small tree: the directory answers with its index.html,
// whose type and modification time come from the file.
TEST(EngineAPI, DashboardFiles) {
  auto handler = std::make_shared<Handler>();
  handler->dashboard = true;
  handler->dashboardAssets = apiDashboardFiles();
  handler->runtimeConfiguration = std::make_shared<config::runtime::Configuration>();
  auto router = createRouter(handler);

  auto got = Serve(*router, "GET", "/dashboard/");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "<html>dashboard</html>");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.header.Get("Last-Modified"), "Fri, 18 Dec 2020 15:34:56 GMT");

  // The index has one address only: its file name redirects to the directory. The target is
  // relative, so it also holds when the dashboard is reached under a prefix.
  got = Serve(*router, "GET", "/dashboard/index.html");
  EXPECT_EQ(got.code, 301);
  EXPECT_EQ(got.header.Get("Location"), "./");

  // A directory asked for without its final slash is redirected to the form with it, so that
  // relative links inside resolve against the directory.
  got = Serve(*router, "GET", "/dashboard/img");
  EXPECT_EQ(got.code, 301);
  EXPECT_EQ(got.header.Get("Location"), "img/");

  got = Serve(*router, "GET", "/dashboard/img/logo.svg");
  EXPECT_EQ(got.header.Get("Content-Type"), "image/svg+xml");

  // The date equals the file's own time, and not newer is enough for a 304, which carries no body.
  got = Serve(*router, "GET", "/dashboard/app.js", {{"If-Modified-Since", "Fri, 18 Dec 2020 15:34:56 GMT"}});
  EXPECT_EQ(got.code, 304);
  EXPECT_EQ(got.body, "");

  // Both ends of a range count: 2-4 of "0123456789" is three bytes, "234", out of 10.
  got = Serve(*router, "GET", "/dashboard/app.js", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(got.code, 206);
  EXPECT_EQ(got.body, "234");
  EXPECT_EQ(got.header.Get("Content-Range"), "bytes 2-4/10");

  // A range that starts at 20 lies wholly past the ten bytes and is refused, not answered with the
  // whole file.
  got = Serve(*router, "GET", "/dashboard/app.js", {{"Range", "bytes=20-"}});
  EXPECT_EQ(got.code, 416);

  got = Serve(*router, "GET", "/dashboard/missing.js");
  EXPECT_EQ(got.code, 404);
  EXPECT_EQ(Serve(*router, "POST", "/dashboard/app.js").code, 405);
}

// The dashboard flag alone adds nothing: without assets even the redirect at "/" is absent, so it
// cannot lead to a page that does not exist.
TEST(EngineAPI, DashboardWithoutAssetsAddsNoRoute) {
  auto handler = std::make_shared<Handler>();
  handler->dashboard = true;
  handler->runtimeConfiguration = std::make_shared<config::runtime::Configuration>();
  auto router = createRouter(handler);
  EXPECT_EQ(Serve(*router, "GET", "/").code, 404);
  EXPECT_EQ(Serve(*router, "GET", "/dashboard/").code, 404);
}

}  // namespace
}  // namespace engine::api
