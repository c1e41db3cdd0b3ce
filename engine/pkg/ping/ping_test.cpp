/*
 * Checks that the ping handler gives the same answer whatever the method, and that the settings
 * have their defaults and parser keys. The handler runs against a small in-memory Recorder.
 */
#include "engine/pkg/ping/ping.h"

#include <gtest/gtest.h>

#include "engine/pkg/ping/handler.h"
#include "platform/asio/asio.h"

namespace engine::ping {
namespace {

namespace http = platform::http;

class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    // The first status wins, and 0 means that none has been written yet. Write relies on this: its
    // 200 takes effect only if no status came before.
    if (!code_) code_ = code;
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<http::ErrorCode> Flush() override { co_return http::ErrorCode(); }
  platform::core::Result<http::ConnPtr> Hijack() override { return platform::core::Failf("no"); }

  int code_ = 0;
  std::string body_;

 private:
  http::Header header_;
};

TEST(Ping, AnswersOKToEveryRequest) {
  auto h = NewHandler();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Recorder w;
    http::Request r;
    r.method = method;
    // Each method gets a fresh io_context, since one that has run out of work stays stopped until
    // restarted.
    asio::io_context io;
    asio::co_spawn(io, h->ServeHTTP(w, r), asio::detached);
    io.run();
    EXPECT_EQ(w.code_, 200) << method;
    EXPECT_EQ(w.body_, "OK") << method;
  }
}

TEST(Ping, Defaults) {
  Handler h;
  h.SetDefaults();
  EXPECT_EQ(h.EntryPoint, "drovane");
  EXPECT_FALSE(h.ManualRouting);
  const auto& type = config::parser::TypeOf<Handler>();
  ASSERT_EQ(type.Record().fields.size(), 2u);
  EXPECT_EQ(type.Record().fields[0].tags.key, "entryPoint");
  EXPECT_EQ(type.Record().fields[1].tags.key, "manualRouting");
}

}  // namespace
}  // namespace engine::ping
