// A harness process with one HTTP entry point, forwarding to upstream servers of the test:
// "read.test" to one that reads the whole body and answers with its size, "slow.test" to one
// that waits before doing the same, "deny.test" to a middleware that answers 403 without
// reading the body.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/support_testing.h"
#include "test/integration/harness_testing.h"

namespace integration {

namespace http = platform::http;

// Reads the body to its end, then answers "read <bytes>" (after `delay`).
inline http::HandlerPtr bodyReader(std::chrono::milliseconds delay) {
  return http::HandlerFunc([delay](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto body = co_await http::ReadAll(*r.body, 1 << 24);
    if (!body) {
      w.WriteHeader(400);
      co_await w.Write("body error: " + body.error().What());
      co_return;
    }
    co_await w.Write("read " + std::to_string(body->size()));
  });
}

class EntryPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ombrix-entrypoint-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    web = freePort(SOCK_STREAM);
    std::ofstream(dir / "static.yaml") << "entryPoints:\n  web:\n    address: \"127.0.0.1:" << web << "\"\n";
    std::ostringstream y;
    y << "http:\n  routers:\n"
      << "    read:\n      entryPoints: [web]\n      rule: \"Host(`read.test`)\"\n      service: "
         "read\n"
      << "    slow:\n      entryPoints: [web]\n      rule: \"Host(`slow.test`)\"\n      service: "
         "slow\n"
      << "    deny:\n      entryPoints: [web]\n      rule: \"Host(`deny.test`)\"\n      service: "
         "read\n"
      << "      middlewares: [deny]\n"
      << "  middlewares:\n    deny:\n      ipWhiteList:\n        sourceRange: [\"10.0.0.1/32\"]\n"
      << "  services:\n"
      << "    read:\n      loadBalancer:\n        servers:\n          - url: \"" << reader.URL() << "\"\n"
      << "    slow:\n      loadBalancer:\n        servers:\n          - url: \"" << slow.URL() << "\"\n";
    writeFile(dir / "dynamic.yaml", y.str());
    harness = std::make_unique<Harness>(dir, dir / "static.yaml", dir / "dynamic.yaml");
    ASSERT_TRUE(waitFor([&] {
      return run("curl -s --max-time 5 -H 'Host: read.test' http://127.0.0.1:" + std::to_string(web) + "/") == "read 0";
    })) << harness->Log();
  }
  void TearDown() override {
    harness.reset();
    fs::remove_all(dir);
  }

  // True while the harness process runs and still answers a plain request.
  bool stillServing() const {
    return run("curl -s --max-time 5 -H 'Host: read.test' http://127.0.0.1:" + std::to_string(web) + "/") == "read 0";
  }

  fs::path dir;
  uint16_t web = 0;
  http::testing::TestServer reader{bodyReader(std::chrono::milliseconds(0))};
  http::testing::TestServer slow{bodyReader(std::chrono::milliseconds(200))};
  std::unique_ptr<Harness> harness;
};

}  // namespace integration
