#include "engine/pkg/provider/rest/rest.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/provider/log_testing.h"
#include "platform/http/support_testing.h"

namespace engine::provider::rest {
namespace {

namespace dynamic = config::dynamic;
using platform::http::testing::RawClient;
using platform::http::testing::TestServer;

// One request over a fresh loopback connection; returns the whole answer.
std::string restTestExchange(uint16_t port, const std::string& method, const std::string& path,
                             const std::string& body) {
  RawClient client(port);
  EXPECT_TRUE(client.Connected());
  client.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  return client.ReadAll();
}

std::string restTestStatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string restTestBody(const std::string& answer) {
  auto pos = answer.find("\r\n\r\n");
  return pos == std::string::npos ? "" : answer.substr(pos + 4);
}

TEST(RestProviderTest, PutReplacesTheRestConfiguration) {
  auto provider = std::make_shared<Provider>(config::static_::RestProvider{.Insecure = true});
  ASSERT_TRUE(provider->Init());
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  ASSERT_TRUE(provider->Provide(chan, pool));
  TestServer server(provider->CreateRouter());

  const std::string router_body =
      R"json({"http":{"routers":{"r":{"rule":"Path(`/x`)","service":"s","unknownKey":1}}},"extra":true})json";
  const std::string pem = "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string wantStatus;
    std::string wantBody;  // a part of the answer's body
    bool wantSent;
  };
  const std::vector<Case> cases = {
      {"router added", "PUT", "/api/providers/rest", router_body, "HTTP/1.1 200 OK",
       R"json({"http":{"routers":{"r":{"service":"s","rule":"Path(`/x`)"}}}})json", true},
      {"empty object", "PUT", "/api/providers/rest", "{}", "HTTP/1.1 200 OK", "{}", true},
      {"another provider's name", "PUT", "/api/providers/file", "{}", "HTTP/1.1 400 Bad Request",
       "Only 'rest' provider can be updated through the REST API\n", false},
      {"syntax error", "PUT", "/api/providers/rest", "{\"http\":", "HTTP/1.1 400 Bad Request", "", false},
      {"wrong value type", "PUT", "/api/providers/rest", R"({"http":{"routers":{"r":{"priority":"high"}}}})",
       "HTTP/1.1 400 Bad Request", "", false},
      {"certificate naming a local file", "PUT", "/api/providers/rest",
       R"({"tls":{"certificates":[{"certFile":"/etc/ssl/private/server.pem","keyFile":"/etc/ssl/private/server.key"}]}})",
       "HTTP/1.1 400 Bad Request", "tls certificate 0: certFile must be PEM content, not a file name", false},
      {"certificate as content", "PUT", "/api/providers/rest",
       "{\"tls\":{\"certificates\":[{\"certFile\":\"" + pem + "\",\"keyFile\":\"" +
           std::string("-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n") + "\"}]}}",
       "HTTP/1.1 200 OK", "BEGIN CERTIFICATE", true},
      {"GET is not served", "GET", "/api/providers/rest", "", "HTTP/1.1 405 Method Not Allowed", "", false},
      {"other paths", "PUT", "/api/other", "{}", "HTTP/1.1 404 Not Found", "404 page not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProviderLogCapture logs;
    const std::string answer = restTestExchange(server.Port(), c.method, c.path, c.body);
    EXPECT_EQ(restTestStatusLine(answer), c.wantStatus) << answer;
    EXPECT_NE(restTestBody(answer).find(c.wantBody), std::string::npos) << answer;
    auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context::Background());
    if (!c.wantSent) cancel();  // only look at what is already there
    auto msg = c.wantSent ? chan.Receive(ctx) : std::optional<dynamic::Message>{};
    if (c.wantSent) {
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->ProviderName, "rest");
      EXPECT_EQ(config::parser::MarshalJSON(*msg->Configuration), restTestBody(answer));
      EXPECT_NE(answer.find("Content-Type: application/json; charset=UTF-8"), std::string::npos) << answer;
    } else if (restTestStatusLine(answer).find("400") != std::string::npos) {
      EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << answer;
      EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos) << answer;
    }
    if (c.name == "syntax error") {
      EXPECT_TRUE(logs.Has("Error parsing configuration ")) << ::testing::PrintToString(logs.Lines());
    }
  }
  // Nothing was sent for the refused requests.
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context::Background());
  cancel();
  EXPECT_FALSE(chan.Receive(ctx));
  pool.Stop();
  provider.reset();  // as below: the server's end joins the sender thread before its loop goes
}

TEST(RestProviderTest, AnswersUnavailableWithoutARunningProvider) {
  auto idle = std::make_shared<Provider>(config::static_::RestProvider{});
  TestServer idle_server(idle->CreateRouter());
  EXPECT_EQ(restTestStatusLine(restTestExchange(idle_server.Port(), "PUT", "/api/providers/rest", "{}")),
            "HTTP/1.1 503 Service Unavailable");

  // Once the providers' pool has stopped, the queue is no longer read: no wait either.
  auto stopped = std::make_shared<Provider>(config::static_::RestProvider{});
  MessageChan chan(1);
  safe::Pool pool(platform::core::Context::Background());
  ASSERT_TRUE(stopped->Provide(chan, pool));
  pool.Stop();
  TestServer server(stopped->CreateRouter());
  EXPECT_EQ(restTestStatusLine(restTestExchange(server.Port(), "PUT", "/api/providers/rest", "{}")),
            "HTTP/1.1 503 Service Unavailable");
}

TEST(RestProviderTest, AFullQueueDoesNotHoldTheEventLoop) {
  auto provider = std::make_shared<Provider>(config::static_::RestProvider{});
  MessageChan chan(1);
  safe::Pool pool(platform::core::Context::Background());
  ASSERT_TRUE(provider->Provide(chan, pool));
  TestServer server(provider->CreateRouter());
  ASSERT_EQ(restTestStatusLine(restTestExchange(server.Port(), "PUT", "/api/providers/rest", "{}")), "HTTP/1.1 200 OK");

  // The queue is full now: the next PUT waits for room, while the same loop answers others.
  std::string waiting_answer;
  std::thread waiting(
      [&] { waiting_answer = restTestExchange(server.Port(), "PUT", "/api/providers/rest", R"({"tcp":{}})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(restTestStatusLine(restTestExchange(server.Port(), "PUT", "/api/providers/file", "{}")),
            "HTTP/1.1 400 Bad Request");
  ASSERT_TRUE(chan.Receive(platform::core::Context::Background()));  // makes room
  waiting.join();
  EXPECT_EQ(restTestStatusLine(waiting_answer), "HTTP/1.1 200 OK");
  auto second = chan.Receive(platform::core::Context::Background());
  ASSERT_TRUE(second && second->Configuration);
  EXPECT_TRUE(second->Configuration->TCP.has_value());
  pool.Stop();
  // The sender thread may still be handing its last answer back to the server's loop: with the
  // router holding the provider's last reference, the server's end joins that thread before its
  // loop is gone.
  provider.reset();
}

// A node without a running provider hands what it accepts to the forwarder, and answers with
// what the forwarder says; what it refuses itself never leaves it.
TEST(RestProviderTest, ForwardsWithoutARunningProvider) {
  auto provider = std::make_shared<Provider>(config::static_::RestProvider{});
  std::vector<std::string> forwarded;
  platform::core::Status verdict = platform::core::Ok();
  provider->SetForwarder([&](std::string configuration) -> asio::awaitable<platform::core::Status> {
    forwarded.push_back(std::move(configuration));
    return [](platform::core::Status st) -> asio::awaitable<platform::core::Status> { co_return st; }(verdict);
  });
  TestServer server(provider->CreateRouter());

  struct Case {
    std::string name;
    std::string body;
    platform::core::Status verdict;
    std::string wantStatus;
    std::string wantBody;
    bool wantForwarded;
  };
  const std::vector<Case> cases = {
      {"taken", R"json({"http":{"routers":{"r":{"rule":"Path(`/x`)","service":"s"}}}})json", platform::core::Ok(),
       "HTTP/1.1 200 OK", R"json({"http":{"routers":{"r":{"service":"s","rule":"Path(`/x`)"}}}})json", true},
      {"refused by the controller", "{}",
       platform::core::Failure(platform::core::Error("tls certificate 0: bad").WithCode(400)),
       "HTTP/1.1 400 Bad Request", "tls certificate 0: bad\n", true},
      {"no controller", "{}", platform::core::Failure(platform::core::Error("no controller connected")),
       "HTTP/1.1 503 Service Unavailable", "no controller connected\n", true},
      {"syntax error stays here", "{\"http\":", platform::core::Ok(), "HTTP/1.1 400 Bad Request", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forwarded.clear();
    verdict = c.verdict;
    const std::string answer = restTestExchange(server.Port(), "PUT", "/api/providers/rest", c.body);
    EXPECT_EQ(restTestStatusLine(answer), c.wantStatus) << answer;
    EXPECT_NE(restTestBody(answer).find(c.wantBody), std::string::npos) << answer;
    ASSERT_EQ(forwarded.size(), c.wantForwarded ? 1u : 0u);
    if (c.wantForwarded && c.verdict) {
      EXPECT_EQ(forwarded[0], restTestBody(answer));
    }
  }
}

// Accept is the controller's end of forwarding: the same checks as a PUT, then the queue.
TEST(RestProviderTest, AcceptSendsForwardedConfigurations) {
  auto provider = std::make_shared<Provider>(config::static_::RestProvider{});
  const auto background = platform::core::Context::Background();
  auto idle = provider->Accept("{}", background);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Code(), kNotRunningStatus);

  MessageChan chan(10);
  safe::Pool pool(background);
  ASSERT_TRUE(provider->Provide(chan, pool));
  auto bad =
      provider->Accept(R"({"tls":{"certificates":[{"certFile":"/etc/passwd","keyFile":"/etc/passwd"}]}})", background);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), kBadConfigurationStatus);
  EXPECT_EQ(provider->Accept("{\"http\":", background).error().Code(), kBadConfigurationStatus);

  ASSERT_TRUE(provider->Accept(R"({"tcp":{}})", background));
  auto msg = chan.Receive(background);
  ASSERT_TRUE(msg && msg->Configuration);
  EXPECT_EQ(msg->ProviderName, "rest");
  EXPECT_TRUE(msg->Configuration->TCP.has_value());
  pool.Stop();
}

}  // namespace
}  // namespace engine::provider::rest
