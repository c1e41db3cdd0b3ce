// The engine API served as "api@internal" by the engine harness, over a real entry point.
#include <gtest/gtest.h>

#include "test/integration/harness_testing.h"

namespace integration {
namespace {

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

}  // namespace
}  // namespace integration
