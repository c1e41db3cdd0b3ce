// The engine API served as "api@internal" by the engine harness, over a real entry point, and
// "api@internal" and "dashboard@internal" on the internal entry point as the internal provider
// routes them: every route's status, headers and body over a small fixture configuration.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "test/integration/harness_testing.h"

namespace integration {
namespace {

// What "/debug/pprof/heap" says when it has no profile to give: the harness's jemalloc runs
// without its profiler, or (sanitizer builds) the allocator is glibc's.
constexpr std::string_view kHeapProfilerOff =
    "jemalloc's heap profiler is off: start the process with MALLOC_CONF=prof:true to turn it on";
constexpr std::string_view kHeapWithoutJemalloc =
    "heap profiles come from jemalloc's profiler, and this process's allocator is glibc's (as in sanitizer builds "
    "and builds without jemalloc)";

class HarnessAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ombrix-harness-api-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    web = freePort(SOCK_STREAM);
    std::ofstream(dir / "static.yaml") << "entryPoints:\n  web:\n    address: \"127.0.0.1:" << web << "\"\n"
                                       << "api:\n  debug: true\n";
    std::ofstream(dir / "dynamic.yaml")
        << "http:\n  routers:\n"
        << "    api:\n      entryPoints: [web]\n      rule: \"PathPrefix(`/api`) || PathPrefix(`/debug`)\"\n"
        << "      service: api@internal\n"
        << "    whoami:\n      entryPoints: [web]\n      rule: \"Host(`whoami.test`)\"\n      service: whoami\n"
        << "    broken:\n      entryPoints: [web]\n      rule: \"Host(`broken.test`)\"\n      service: nowhere\n"
        << "  middlewares:\n    auth:\n      basicAuth:\n        users: "
           "[\"bob:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/\"]\n"
        << "  services:\n    whoami:\n      loadBalancer:\n        servers:\n          - url: \"http://127.0.0.1:9\"\n";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Status line's code, then the headers and body as curl prints them with -i.
  std::string get(const std::string& path, const std::string& extra = "") const {
    return run("curl -s -i --max-time 10 " + extra + " 'http://127.0.0.1:" + std::to_string(web) + path + "' 2>&1");
  }

  fs::path dir;
  uint16_t web = 0;
};

TEST_F(HarnessAPITest, RoutesAnswerOverTheEntryPoint) {
  Harness harness(dir, dir / "static.yaml", dir / "dynamic.yaml");
  ASSERT_TRUE(waitFor([&] { return get("/api/version").find("200 OK") != std::string::npos; })) << harness.Log();

  struct Case {
    std::string path, extra, status, needle;
  } cases[] = {
      {"/api/version", "", "HTTP/1.1 200", "{\"Version\":\"dev\",\"Codename\":"},
      {"/api/http/routers/whoami@file", "", "HTTP/1.1 200", "\"name\":\"whoami@file\",\"provider\":\"file\""},
      {"/api/http/routers/Whoami@file", "", "HTTP/1.1 404", "{\"message\":\"router not found: Whoami@file\"}"},
      {"/api/http/routers?per_page=1", "", "HTTP/1.1 200", "X-Next-Page: 2"},
      {"/api/http/routers?per_page=1&page=9", "", "HTTP/1.1 400",
       "{\"message\":\"invalid request: page: 9, per_page: 1\"}"},
      {"/api/http/routers?status=disabled", "", "HTTP/1.1 200", "the service \\\"nowhere@file\\\" does not exist"},
      {"/api/http/middlewares/auth@file", "", "HTTP/1.1 200", "\"users\":[\"bob:XXXXX\"]"},
      {"/api/rawdata", "-X POST", "HTTP/1.1 405", ""},
      {"/api/rawdata/", "", "HTTP/1.1 404", "404 page not found"},
      {"/api//rawdata", "", "HTTP/1.1 301", "Location: /api/rawdata"},
      {"/api/overview", "", "HTTP/1.1 200", "\"routers\":{\"total\":3,\"warnings\":0,\"errors\":1}"},
      {"/debug/vars", "", "HTTP/1.1 200", "\"memstats\": {"},
  };
  for (const auto& c : cases) {
    std::string got = get(c.path, c.extra);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.path << ":\n" << got;
    EXPECT_NE(got.find(c.needle), std::string::npos) << c.path << ":\n" << got;
  }
  EXPECT_EQ(get("/api/rawdata").find("$apr1$"), std::string::npos);
}

// The profiles as their own tools fetch and read them: google-pprof gathers a CPU profile over
// HTTP while the harness serves requests and names its functions through the symbol route, and
// jeprof reads the heap profile of a harness started with jemalloc's profiler on.
TEST_F(HarnessAPITest, ProfilesReadByTheirTools) {
  Harness harness(dir, dir / "static.yaml", dir / "dynamic.yaml", {},
                  {"MALLOC_CONF=prof:true,lg_prof_sample:12"});  // a sample every 4 KiB on average
  ASSERT_TRUE(waitFor([&] { return get("/api/version").find("200 OK") != std::string::npos; })) << harness.Log();
  const std::string base = "http://127.0.0.1:" + std::to_string(web);
  const std::string heap_line =
      "\n  heap     " + std::string(OMBRIX_HARNESS_JEMALLOC ? "jemalloc's heap profile" : kHeapWithoutJemalloc);
  EXPECT_NE(get("/debug/pprof/").find(heap_line), std::string::npos) << get("/debug/pprof/");

  platform::core::testing::ChildProcess load({"wrk", "-t1", "-c4", "-d5s", base + "/api/rawdata"},
                                             {.search_path = true});
  ASSERT_TRUE(load.Started());
  const std::string cpu =
      run("PPROF_TMPDIR=" + dir.string() + " google-pprof --text --seconds=2 " + base + "/debug/pprof/profile 2>&1");
  load.Wait();
  EXPECT_NE(cpu.find("Total: "), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("engine::api::RawData"), std::string::npos) << cpu;  // named by the symbol route

  // Sanitizer builds keep glibc's allocator: no heap profile to read there.
  const fs::path heap = dir / "heap";
  if (OMBRIX_HARNESS_JEMALLOC) {
    EXPECT_EQ(run("curl -s --max-time 10 -o " + heap.string() + " -w '%{http_code} %{content_type}' " + base +
                  "/debug/pprof/heap"),
              "200 application/octet-stream");
    EXPECT_TRUE(readFile(heap).starts_with("heap_v2/")) << readFile(heap).substr(0, 200);
    const std::string text = run("jeprof --text " OMBRIX_ENGINE_HARNESS " " + heap.string() + " 2>&1");
    EXPECT_NE(text.find("Total: "), std::string::npos) << text;
    EXPECT_NE(text.find("engine::cmd::harness::Run"), std::string::npos) << text;  // its allocations, by stack
  }

  // A client that gives up ends its profile, so the next one may start.
  run("curl -s --max-time 1 '" + base + "/debug/pprof/profile?seconds=60'");
  EXPECT_TRUE(waitFor([&] { return get("/debug/pprof/profile?seconds=1").starts_with("HTTP/1.1 200"); }, 10s));
}

// One answer as curl -i prints it: the last status line (after any 100 Continue), the headers
// by lower-cased name, the body.
struct APIRouteAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

APIRouteAnswer apiRouteParse(const std::string& raw) {
  APIRouteAnswer a;
  const auto split = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, split);
  a.body = split == std::string::npos ? "" : raw.substr(split + 4);
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      if (line.size() > 12) a.status = std::stoi(line.substr(9, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

// The harness with the internal entry point ("drovane") serving the API, the dashboard and the
// debug routes, and a user router on "web" that hands every path to "api@internal" (so that the
// engine API's own "/" redirect and "/dashboard/" files answer there).
class HarnessInternalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ombrix-harness-internal-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    web = freePort(SOCK_STREAM);
    internal = freePort(SOCK_STREAM);
    const uint16_t tcp = freePort(SOCK_STREAM);
    const uint16_t udp = freePort(SOCK_DGRAM);
    std::ofstream(dir / "static.yaml") << "entryPoints:\n"
                                       << "  web:\n    address: \"127.0.0.1:" << web << "\"\n"
                                       << "  drovane:\n    address: \"127.0.0.1:" << internal << "\"\n"
                                       << "  db:\n    address: \"127.0.0.1:" << tcp << "\"\n"
                                       << "  dns:\n    address: \"127.0.0.1:" << udp << "/udp\"\n"
                                       << "api:\n  insecure: true\n  dashboard: true\n  debug: true\n"
                                       << "tracing:\n  zipkin: {}\n  jaeger: {}\n";
    std::ofstream(dir / "dynamic.yaml")
        << "http:\n  routers:\n"
        << "    all:\n      entryPoints: [web]\n      rule: \"PathPrefix(`/`)\"\n      service: api@internal\n"
        << "    whoami:\n      entryPoints: [web]\n      rule: \"Host(`whoami.test`)\"\n      service: whoami\n"
        << "      middlewares: [auth]\n"
        << "    broken:\n      entryPoints: [web]\n      rule: \"Path(`/broken`)\"\n      service: nowhere\n"
        << "  middlewares:\n    auth:\n      basicAuth:\n        users: "
           "[\"bob:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/\"]\n"
        << "    nokind: {}\n"
        << "  services:\n    whoami:\n      loadBalancer:\n        servers:\n          - url: \"http://127.0.0.1:9\"\n"
        << "tcp:\n  routers:\n    db:\n      entryPoints: [db]\n      rule: \"HostSNI(`*`)\"\n      service: db\n"
        << "  services:\n    db:\n      loadBalancer:\n        servers:\n          - address: \"127.0.0.1:9\"\n"
        << "udp:\n  routers:\n    dns:\n      entryPoints: [dns]\n      service: dns\n"
        << "  services:\n    dns:\n      loadBalancer:\n        servers:\n          - address: \"127.0.0.1:9\"\n";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  APIRouteAnswer ask(uint16_t port, const std::string& path, const std::string& extra = "") const {
    return apiRouteParse(run("curl -s -i --path-as-is --max-time 10 " + extra +
                             " 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1"));
  }

  fs::path dir;
  uint16_t web = 0;
  uint16_t internal = 0;
};

TEST_F(HarnessInternalRoutesTest, EveryRouteAnswersItsStatusHeadersAndBody) {
  Harness harness(dir, dir / "static.yaml", dir / "dynamic.yaml", {"--dashboard", OMBRIX_DASHBOARD_DIR});
  ASSERT_TRUE(waitFor([&] {
    return ask(internal, "/api/http/routers/all@file").status == 200 && ask(web, "/api/version").status == 200;
  })) << harness.Log();

  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::string index = readFile(fs::path(OMBRIX_DASHBOARD_DIR) / "index.html");
  const std::string dashboard_home = "http://127.0.0.1:" + std::to_string(internal) + "/dashboard/";
  enum class Port { kWeb, kInternal };
  struct Case {
    Port port;
    std::string path;
    std::string extra;  // curl arguments
    int status;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-cased name, whole value
    std::optional<std::string> body;                           // the whole body
    std::vector<std::string> contains = {};                    // texts of the body, in this order
  } cases[] = {
      // Raw data and overview.
      {Port::kInternal,
       "/api/rawdata",
       "",
       200,
       {{"content-type", json}},
       std::nullopt,
       {"\"routers\":{", "\"middlewares\":{", "\"users\":[\"bob:XXXXX\"]", "\"services\":{",
        "\"serverStatus\":{\"http://127.0.0.1:9\":\"UP\"}", "\"tcpRouters\":{", "\"tcpServices\":{", "\"udpRouters\":{",
        "\"udpServices\":{"}},
      {Port::kInternal,
       "/api/overview",
       "",
       200,
       {{"content-type", json}},
       std::nullopt,
       {"\"http\":{\"routers\":{\"total\":6,\"warnings\":0,\"errors\":1}",
        "\"middlewares\":{\"total\":4,\"warnings\":0,\"errors\":0}",
        "\"tcp\":{\"routers\":{\"total\":1,\"warnings\":0,\"errors\":0},\"services\":{\"total\":1,",
        "\"udp\":{\"routers\":{\"total\":1,\"warnings\":0,\"errors\":0},\"services\":{\"total\":1,",
        "\"features\":{\"tracing\":\"Jaeger\",\"metrics\":\"\",\"accessLog\":false}"}},
      // Entry points: sorted by name, by name, not found.
      {Port::kInternal,
       "/api/entrypoints?search=web&status=disabled",
       "",
       200,
       {{"content-type", json}, {"x-next-page", "1"}},
       std::nullopt,
       {"\"name\":\"db\"", "\"name\":\"dns\"", "\"name\":\"drovane\"", "\"name\":\"web\""}},
      {Port::kInternal,
       "/api/entrypoints/web",
       "",
       200,
       {{"content-type", json}},
       std::nullopt,
       {"{\"address\":\"127.0.0.1:" + std::to_string(web) + "\"", "\"name\":\"web\"}"}},
      {Port::kInternal,
       "/api/entrypoints/nope",
       "",
       404,
       {{"content-type", text}, {"x-content-type-options", "nosniff"}},
       "{\"message\":\"entry point not found: nope\"}\n"},
      // HTTP routers: search, status, paging, by name.
      {Port::kInternal,
       "/api/http/routers?search=HOST",
       "",
       200,
       {{"x-next-page", "1"}},
       std::nullopt,
       {"\"rule\":\"Host(`whoami.test`)\"", "\"name\":\"whoami@file\",\"provider\":\"file\"}]"}},
      {Port::kInternal,
       "/api/http/routers?status=DISABLED&search=",
       "",
       200,
       {},
       std::nullopt,
       {"[{", "\"error\":[\"the service \\\"nowhere@file\\\" does not exist\"],\"status\":\"disabled\"",
        "\"name\":\"broken@file\",\"provider\":\"file\"}]"}},
      {Port::kInternal, "/api/http/routers?status=enabled&search=broken", "", 200, {{"x-next-page", "1"}}, "[]\n"},
      {Port::kInternal,
       "/api/http/routers?per_page=4",
       "",
       200,
       {{"x-next-page", "2"}},
       std::nullopt,
       {"\"name\":\"all@file\"", "\"name\":\"api@internal\"", "\"name\":\"broken@file\"",
        "\"name\":\"dashboard@internal\""}},
      {Port::kInternal,
       "/api/http/routers?per_page=4&page=2",
       "",
       200,
       {{"x-next-page", "1"}},
       std::nullopt,
       {"\"name\":\"debug@internal\"", "\"name\":\"whoami@file\""}},
      {Port::kInternal,
       "/api/http/routers?per_page=%2B5&page=2",
       "",
       200,
       {{"x-next-page", "1"}},
       std::nullopt,
       {"[{", "\"name\":\"whoami@file\""}},
      {Port::kInternal,
       "/api/http/routers?per_page=4&page=3",
       "",
       400,
       {{"content-type", text}, {"x-content-type-options", "nosniff"}},
       "{\"message\":\"invalid request: page: 3, per_page: 4\"}\n"},
      {Port::kInternal,
       "/api/http/routers?per_page=abc&page=-1",
       "",
       400,
       {},
       "{\"message\":\"invalid request: per_page: 0\"}\n"},
      {Port::kInternal, "/api/http/routers?page=-1", "", 400, {}, "{\"message\":\"invalid request: page: -1\"}\n"},
      {Port::kInternal,
       "/api/http/routers/whoami%40file",
       "",
       200,
       {{"content-type", json}},
       std::nullopt,
       {"\"entryPoints\":[\"web\"],\"middlewares\":[\"auth@file\"],\"service\":\"whoami\"",
        "\"using\":[\"web\"],\"name\":\"whoami@file\",\"provider\":\"file\"}"}},
      {Port::kInternal,
       "/api/http/routers/Whoami@file",
       "",
       404,
       {{"content-type", text}, {"x-content-type-options", "nosniff"}},
       "{\"message\":\"router not found: Whoami@file\"}\n"},
      // HTTP services and middlewares.
      {Port::kInternal,
       "/api/http/services/whoami@file",
       "",
       200,
       {},
       std::nullopt,
       {"{\"loadBalancer\":{", "\"status\":\"enabled\",\"usedBy\":[\"whoami@file\"]",
        "\"serverStatus\":{\"http://127.0.0.1:9\":\"UP\"},\"name\":\"whoami@file\",\"provider\":\"file\","
        "\"type\":\"loadbalancer\"}"}},
      {Port::kInternal,
       "/api/http/services?search=INTERNAL&per_page=1",
       "",
       200,
       {{"x-next-page", "2"}},
       std::nullopt,
       {"[{", "\"name\":\"api@internal\""}},
      {Port::kInternal,
       "/api/http/services/nope@file",
       "",
       404,
       {},
       "{\"message\":\"service not found: nope@file\"}\n"},
      {Port::kInternal,
       "/api/http/middlewares/auth@file",
       "",
       200,
       {},
       std::nullopt,
       {"{\"basicAuth\":{\"users\":[\"bob:XXXXX\"]",
        "\"name\":\"auth@file\",\"provider\":\"file\",\"type\":\"basicauth\"}"}},
      {Port::kInternal,
       "/api/http/middlewares/dashboard_stripprefix@internal",
       "",
       200,
       {},
       std::nullopt,
       {"\"prefixes\":[\"/dashboard/\",\"/dashboard\"]", "\"type\":\"stripprefix\"}"}},
      // A middleware that sets no kind has no type.
      {Port::kInternal,
       "/api/http/middlewares/nokind@file",
       "",
       200,
       {},
       std::nullopt,
       {"\"name\":\"nokind@file\",\"provider\":\"file\"}\n"}},
      {Port::kInternal,
       "/api/http/middlewares/nope@file",
       "",
       404,
       {},
       "{\"message\":\"middleware not found: nope@file\"}\n"},
      // TCP and UDP.
      {Port::kInternal,
       "/api/tcp/routers?search=hostsni",
       "",
       200,
       {{"x-next-page", "1"}},
       std::nullopt,
       {"\"rule\":\"HostSNI(`*`)\"", "\"name\":\"db@file\",\"provider\":\"file\"}]"}},
      {Port::kInternal, "/api/tcp/routers/nope@file", "", 404, {}, "{\"message\":\"router not found: nope@file\"}\n"},
      {Port::kInternal,
       "/api/tcp/services/db@file",
       "",
       200,
       {},
       std::nullopt,
       {"{\"loadBalancer\":{",
        "\"usedBy\":[\"db@file\"],\"name\":\"db@file\",\"provider\":\"file\",\"type\":\"loadbalancer\"}"}},
      {Port::kInternal,
       "/api/udp/routers",
       "",
       200,
       {{"x-next-page", "1"}},
       std::nullopt,
       {"[{\"entryPoints\":[\"dns\"],\"service\":\"dns\"", "\"name\":\"dns@file\",\"provider\":\"file\"}]"}},
      {Port::kInternal,
       "/api/udp/services/dns@file",
       "",
       200,
       {},
       std::nullopt,
       {"\"usedBy\":[\"dns@file\"],\"name\":\"dns@file\",\"provider\":\"file\",\"type\":\"loadbalancer\"}"}},
      {Port::kInternal, "/api/udp/services/nope@file", "", 404, {}, "{\"message\":\"service not found: nope@file\"}\n"},
      // The router's own answers.
      {Port::kInternal, "/api/rawdata", "-X POST", 405, {}, ""},
      {Port::kInternal, "/api/rawdata/", "", 404, {{"content-type", text}}, "404 page not found\n"},
      {Port::kInternal, "/api//rawdata", "", 301, {{"location", "/api/rawdata"}}, std::nullopt},
      // Version and debug.
      {Port::kInternal,
       "/api/version",
       "",
       200,
       {{"content-type", "application/json; charset=UTF-8"}},
       std::nullopt,
       {"{\"Version\":\"dev\",\"Codename\":\""}},
      {Port::kInternal,
       "/debug/vars",
       "",
       200,
       {{"content-type", "application/json; charset=utf-8"}},
       std::nullopt,
       {"{\n\"cmdline\": [", "engine-harness", ",\n\"memstats\": {", ",\n\"threads\": "}},
      {Port::kInternal, "/debug/pprof/", "", 200, {{"content-type", text}}, std::nullopt, {"cmdline"}},
      {Port::kInternal,
       "/debug/pprof/cmdline",
       "",
       200,
       {{"content-type", text}},
       std::nullopt,
       {"engine-harness", "--dashboard"}},
      {Port::kInternal,
       "/debug/pprof/profiles?seconds=none",
       "",
       400,
       {{"content-type", text}},
       "Invalid seconds \"none\": a whole number of seconds from 1 to 86400 is expected\n"},
      {Port::kInternal,
       "/debug/pprof/heap",
       "",
       501,
       {{"content-type", text}},
       std::string(OMBRIX_HARNESS_JEMALLOC ? kHeapProfilerOff : kHeapWithoutJemalloc) + "\n"},
      {Port::kInternal, "/debug/pprof/goroutine", "", 404, {}, "Unknown profile: goroutine\n"},
      {Port::kInternal, "/debug/pprof/symbol", "", 200, {{"content-type", text}}, "num_symbols: 1\n"},
      // The internal provider's dashboard router: the root of the host goes to the dashboard,
      // whose files are served with "/dashboard/" stripped.
      {Port::kInternal, "/", "", 301, {{"location", dashboard_home}}, std::nullopt},
      {Port::kInternal, "/dashboard/", "", 200, {{"content-type", "text/html; charset=utf-8"}}, index},
      {Port::kInternal, "/dashboard/style.css", "", 200, {{"content-type", "text/css; charset=utf-8"}}, std::nullopt},
      // The engine API's own dashboard routes (on "web", through the user router).
      {Port::kWeb, "/", "", 302, {{"location", "/dashboard/"}}, std::nullopt},
      {Port::kWeb, "/", "-H 'X-Forwarded-Prefix: /proxy'", 302, {{"location", "/proxy/dashboard/"}}, std::nullopt},
      {Port::kWeb, "/", "-H 'X-Forwarded-Prefix: //evil.example'", 302, {{"location", "/dashboard/"}}, std::nullopt},
      {Port::kWeb,
       "/",
       "-H 'X-Forwarded-Prefix: http://evil.example/x'",
       302,
       {{"location", "/dashboard/"}},
       std::nullopt},
      {Port::kWeb, "/", "-H 'X-Forwarded-Prefix: /%zz'", 302, {{"location", "/dashboard/"}}, std::nullopt},
      {Port::kWeb, "/", "-X POST", 405, {}, ""},
      {Port::kWeb, "/dashboard/", "", 200, {{"content-type", "text/html; charset=utf-8"}}, index},
      {Port::kWeb, "/dashboard/index.html", "", 301, {{"location", "./"}}, std::nullopt},
      {Port::kWeb,
       "/dashboard/robots.txt",
       "-H 'Range: bytes=0-3'",
       206,
       {{"content-range", "bytes 0-3/" + std::to_string(fs::file_size(fs::path(OMBRIX_DASHBOARD_DIR) / "robots.txt"))}},
       readFile(fs::path(OMBRIX_DASHBOARD_DIR) / "robots.txt").substr(0, 4)},
      {Port::kWeb, "/dashboard/robots.txt", "-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT'", 304, {}, ""},
      {Port::kWeb, "/dashboard/missing.js", "", 404, {}, "404 page not found\n"},
      // The user router's own "/api" is the engine API too.
      {Port::kWeb, "/api/http/routers/all@file", "", 200, {}, std::nullopt, {"\"service\":\"api@internal\""}},
  };
  for (const auto& c : cases) {
    const uint16_t port = c.port == Port::kWeb ? web : internal;
    const std::string where = (c.port == Port::kWeb ? "web " : "drovane ") + c.extra + " " + c.path;
    const APIRouteAnswer got = ask(port, c.path, c.extra);
    EXPECT_EQ(got.status, c.status) << where << ":\n" << got.body;
    for (const auto& [name, value] : c.headers) {
      auto it = got.headers.find(name);
      if (it == got.headers.end()) {
        ADD_FAILURE() << where << ": no header " << name;
        continue;
      }
      EXPECT_EQ(it->second, value) << where << ": header " << name;
    }
    if (c.body) {
      EXPECT_EQ(got.body, *c.body) << where;
    }
    std::size_t from = 0;
    for (const auto& needle : c.contains) {
      const auto at = got.body.find(needle, from);
      if (at == std::string::npos) {
        ADD_FAILURE() << where << ": " << needle << " not found (in order) in\n" << got.body;
        break;
      }
      from = at + needle.size();
    }
  }
  // Every dashboard answer carries its file's modification time.
  EXPECT_TRUE(ask(web, "/dashboard/app.js").headers.contains("last-modified"));
  EXPECT_EQ(ask(internal, "/api/rawdata").body.find("$apr1$"), std::string::npos);
}

}  // namespace
}  // namespace integration
