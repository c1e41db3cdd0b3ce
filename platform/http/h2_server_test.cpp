#include <gtest/gtest.h>

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <boost/asio/use_future.hpp>

#include "platform/core/context_asio.h"
#include "platform/http/client.h"
#include "platform/http/h2_frames_testing.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"

namespace platform::http {
namespace {

using testing::Eventually;
using testing::RawClient;
using testing::TestServer;
using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(char(payload.size() >> 16));
  f.push_back(char(payload.size() >> 8));
  f.push_back(char(payload.size()));
  f.push_back(char(type));
  f.push_back(char(flags));
  f.push_back(char(stream >> 24));
  f.push_back(char(stream >> 16));
  f.push_back(char(stream >> 8));
  f.push_back(char(stream));
  f += payload;
  return f;
}

// The error code of the first GOAWAY frame in `bytes`, or -1.
int GoAwayCode(std::string_view bytes) {
  while (bytes.size() >= 9) {
    std::size_t len = std::size_t(uint8_t(bytes[0])) << 16 | std::size_t(uint8_t(bytes[1])) << 8 | uint8_t(bytes[2]);
    if (bytes.size() < 9 + len) break;
    if (bytes[3] == 7 && len >= 8) {
      auto p = bytes.substr(9 + 4, 4);
      return int(uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
                 uint8_t(p[3]));
    }
    bytes.remove_prefix(9 + len);
  }
  return -1;
}

TEST(H2Server, ProtocolErrorsGetGoAwayWithTheirCode) {
  struct Case {
    std::string name, frames;
    int code;
  } cases[] = {
      {"settings of bad size", Frame(4, 0, 0, "12345"), 6},                // FRAME_SIZE_ERROR
      {"data on stream 0", Frame(0, 0, 0, "abc"), 1},                      // PROTOCOL_ERROR
      {"broken header block", Frame(1, 0x5, 1, "\xff\xff\xff\xff"), 9},    // COMPRESSION_ERROR
      {"even stream from a client", Frame(1, 0x5, 2, "\x82\x84\x86"), 1},  // PROTOCOL_ERROR
  };
  TestServer ts(NotFoundHandler(), {.h2c = true});
  for (const auto& c : cases) {
    RawClient client(ts.Port());
    client.Send(std::string(kPreface) + Frame(4, 0, 0, "") + c.frames);
    std::string got = client.ReadAll();
    EXPECT_EQ(GoAwayCode(got), c.code) << c.name;
  }
}

// A request whose target nghttp2 takes but no URL parses ("/bad%zz") is reset with
// PROTOCOL_ERROR before any handler sees it; the connection goes on serving the next stream.
TEST(H2Server, UnparsableTargetResetsItsStreamOnly) {
  std::atomic<int> served = 0;
  auto h = HandlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    served += r.url.path == "/" ? 1 : 100;
    w.WriteHeader(204);
    co_return;
  });
  TestServer ts(h, {.h2c = true});
  RawClient client(ts.Port());
  // GET, http, :authority "a" (literal), then :path literal "/bad%zz" or indexed "/".
  client.Send(std::string(kPreface) + Frame(4, 0, 0, "") +
              Frame(1, 0x5, 1,
                    std::string_view("\x82\x86\x41\x01"
                                     "a\x04\x07/bad%zz",
                                     14)) +
              Frame(1, 0x5, 3,
                    "\x82\x86\x84\x41\x01"
                    "a"));
  std::string got;
  int reset_code = -1;
  bool answered = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       (reset_code < 0 || !answered) && std::chrono::steady_clock::now() < deadline;) {
    auto more = client.ReadFor(100ms);
    if (!more) break;
    got += *more;
    reset_code = -1;
    answered = false;
    for (std::string_view rest = got; rest.size() >= 9;) {
      const std::size_t len =
          std::size_t(uint8_t(rest[0])) << 16 | std::size_t(uint8_t(rest[1])) << 8 | uint8_t(rest[2]);
      if (rest.size() < 9 + len) break;
      const uint32_t stream = uint32_t(uint8_t(rest[5]) & 0x7f) << 24 | uint32_t(uint8_t(rest[6])) << 16 |
                              uint32_t(uint8_t(rest[7])) << 8 | uint8_t(rest[8]);
      if (rest[3] == 3 && stream == 1 && len == 4) reset_code = uint8_t(rest[12]);
      if (rest[3] == 1 && stream == 3) answered = true;
      rest.remove_prefix(9 + len);
    }
  }
  EXPECT_EQ(reset_code, 1);  // PROTOCOL_ERROR
  EXPECT_TRUE(answered);
  EXPECT_EQ(served, 1);
}

// Reads from `client` into `reader` until its summary holds every one of `want` (or 5 s pass).
bool ReadUntil(RawClient& client, testing::H2Reader& reader, const std::vector<std::string>& want) {
  auto holds_all = [&] {
    for (const auto& w : want) {
      if (reader.Summary().find(w) == std::string::npos) return false;
    }
    return true;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !holds_all();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    auto more = client.ReadFor(100ms);
    if (!more) return false;
    reader.Feed(*more);
  }
  return true;
}

// A closed stream leaves no priority state behind (the session keeps no closed streams): a
// PRIORITY frame for it, and streams whose priority names it or a stream still open, are served
// as any other, with no reset and no GOAWAY.
TEST(H2Server, PrioritiesNamingClosedStreamsAreServed) {
  auto h = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write("ok"); });
  TestServer ts(h, {.h2c = true});
  RawClient client(ts.Port());
  const std::string request =
      testing::HeaderBlock({{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}});
  constexpr uint8_t kPriorityType = 2, kPriorityFlag = 0x20;
  // A dependency (with the exclusive bit when asked) and a weight, as PRIORITY and HEADERS carry it.
  auto priority = [](uint32_t on, bool exclusive, uint8_t weight) {
    return testing::Uint32(on | (exclusive ? 0x80000000u : 0)) + char(weight);
  };
  client.Send(std::string(kPreface) + Frame(4, 0, 0, "") + Frame(1, 0x5, 1, request));
  testing::H2Reader reader;
  ASSERT_TRUE(ReadUntil(client, reader, {"1:body=ok"})) << reader.Summary();
  client.Send(Frame(kPriorityType, 0, 1, priority(0, false, 16)) +
              Frame(1, 0x5 | kPriorityFlag, 3, priority(1, true, 200) + request) +
              Frame(1, 0x5 | kPriorityFlag, 5, priority(3, false, 1) + request) +
              Frame(kPriorityType, 0, 3, priority(1, false, 32)) +
              Frame(1, 0x5 | kPriorityFlag, 7, priority(1, false, 255) + request));
  EXPECT_TRUE(ReadUntil(client, reader, {"3:body=ok", "5:body=ok", "7:body=ok"})) << reader.Summary();
  EXPECT_EQ(reader.Summary().find("rst"), std::string::npos) << reader.Summary();
  EXPECT_EQ(reader.Summary().find("goaway"), std::string::npos) << reader.Summary();
}

// What a handler flushes goes out while the handler still runs, each time: the writer, asleep
// between the parts, is woken by every flush (the second part is written only once the client
// has the first).
TEST(H2Server, FlushedPartsGoOutWhileTheHandlerRuns) {
  std::atomic<int> seen{0};
  auto h = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (int part = 1; part <= 3; ++part) {
      co_await w.Write("part" + std::to_string(part) + ";");
      co_await w.Flush();
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && seen.load() < part; ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  });
  TestServer ts(h, {.h2c = true});
  RawClient client(ts.Port());
  const std::string request =
      testing::HeaderBlock({{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}});
  client.Send(std::string(kPreface) + Frame(4, 0, 0, "") + Frame(1, 0x5, 1, request));
  testing::H2Reader reader;
  std::string got;
  for (int part = 1; part <= 3; ++part) {
    const std::string want = "part" + std::to_string(part) + ";";
    for (auto deadline = std::chrono::steady_clock::now() + 2s; got.find(want) == std::string::npos;) {
      auto more = client.ReadFor(100ms);
      ASSERT_TRUE(more && std::chrono::steady_clock::now() < deadline)
          << "no " << want << " while the handler waits for it; got " << reader.Summary();
      got += *more;
      reader.Feed(*more);
    }
    seen = part;
  }
  EXPECT_TRUE(ReadUntil(client, reader, {"1:body=part1;part2;part3;"})) << reader.Summary();
}

// A stream the client resets while its answer waits for the client's window: the rest of the
// answer is dropped, the handler's context cancelled, and a WINDOW_UPDATE for the closed stream
// (in flight as the reset went) changes nothing; the connection serves the next stream.
TEST(H2Server, AStreamResetWhileItsAnswerIsQueuedLeavesTheConnectionServing) {
  std::atomic<bool> cancelled{false};
  auto h = HandlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path != "/big") {
      co_await w.Write("ok");
      co_return;
    }
    co_await w.Write(std::string(1000, 'x'));
    co_await w.Flush();
    co_await core::AsyncWaitDone(r.Ctx());
    cancelled = true;
  });
  TestServer ts(h, {.h2c = true});
  RawClient client(ts.Port());
  auto request = [](std::string_view path) {
    return testing::HeaderBlock(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", std::string(path)}});
  };
  // SETTINGS_INITIAL_WINDOW_SIZE of 100 bytes: the answer's first 100 bytes go out, the rest waits.
  const std::string small_window = std::string("\x00\x04", 2) + testing::Uint32(100);
  client.Send(std::string(kPreface) + Frame(4, 0, 0, small_window) + Frame(1, 0x5, 1, request("/big")));
  testing::H2Reader reader;
  std::string got;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; got.find(std::string(100, 'x')) == std::string::npos;) {
    auto more = client.ReadFor(100ms);
    ASSERT_TRUE(more && std::chrono::steady_clock::now() < deadline) << reader.Summary();
    got += *more;
    reader.Feed(*more);
  }
  client.Send(Frame(3, 0, 1, testing::Uint32(8)) + Frame(8, 0, 1, testing::Uint32(65535)) +
              Frame(1, 0x5, 3, request("/small")));
  EXPECT_TRUE(ReadUntil(client, reader, {"3:body=ok"})) << reader.Summary();
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  EXPECT_EQ(reader.Summary().find("1:body"), std::string::npos) << reader.Summary();
  EXPECT_EQ(reader.Summary().find("goaway"), std::string::npos) << reader.Summary();
  EXPECT_EQ(got.find(std::string(101, 'x')), std::string::npos) << "more than the window of stream 1";
}

asio::awaitable<std::string> Get(Client* client, std::string url, core::Context ctx = {}) {
  auto req = NewRequest(ctx, "GET", url);
  auto res = co_await client->RoundTrip(*req);
  if (!res) co_return "error: " + res.error().What();
  auto body = co_await ReadAll(*res->body);
  if (!body) co_return "body error: " + body.error().What();
  co_return std::to_string(res->status_code) + " " + res->proto + " " + std::to_string(body->size());
}

class ClientLoop {
 public:
  ClientLoop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  std::future<T> Start(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(H2Server, LargeAnswersFlowWithTheWindows) {
  auto h = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::string block(65536, 'w');
    for (int i = 0; i < 80; ++i) co_await w.Write(block);
  });
  TestServer ts(h, {.h2c = true});
  ClientLoop loop;
  Client client;
  std::string url = "h2c://127.0.0.1:" + std::to_string(ts.Port()) + "/";
  EXPECT_EQ(loop.Start(Get(&client, url)).get(), "200 HTTP/2.0 5242880");
}

TEST(H2Server, ResetStreamCancelsTheHandlersContext) {
  std::atomic<bool> started{false}, cancelled{false};
  auto h = HandlerFunc([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    started = true;
    co_await core::AsyncWaitDone(r.Ctx());
    cancelled = true;
  });
  TestServer ts(h, {.h2c = true});
  ClientLoop loop;
  Client client;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto f = loop.Start(Get(&client, "h2c://127.0.0.1:" + std::to_string(ts.Port()) + "/", ctx));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  cancel();
  EXPECT_EQ(f.get(), "error: context canceled");
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
}

// The answer's fields as the client got them, or the failure's text under "error".
asio::awaitable<Header> GetHeader(Client* client, std::string url) {
  auto req = NewRequest(core::Context(), "GET", url);
  auto res = co_await client->RoundTrip(*req);
  Header h;
  if (!res) {
    h.Add("error", res.error().What());
    co_return h;
  }
  co_await ReadAll(*res->body);
  co_return std::move(res->header);
}

// The fields of the answer that an h2c client gets from a server of `handler`, as GetHeader.
Header H2cAnswerFields(HandlerPtr handler) {
  TestServer ts(std::move(handler), {.h2c = true});
  ClientLoop loop;
  Client client;
  return loop.Start(GetHeader(&client, "h2c://127.0.0.1:" + std::to_string(ts.Port()) + "/")).get();
}

// Names go out in lower case (the client's nghttp2 resets a stream whose answer holds an upper
// case letter), each with its own value, however the handler spelled them: the usual ones in
// a lower-case spelling of the server's, the others as nghttp2 lower-cases them, names that
// share a length and first letters with a usual one among them. A "Date" of the handler's is
// the one sent.
TEST(H2Server, AnswerNamesGoOutInLowerCaseWithTheirValues) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Content-Type", "text/x-a"},
      {"CONTENT-LANGUAGE", "en"},
      {"Content-Location", "/loc"},
      {"content-encoding", "br"},
      {"Content-Langxage", "near"},
      {"Cache-Control", "no-store"},
      {"Content-Range", "bytes 0-1/2"},
      {"Cachx-Control", "near too"},
      {"ETag", "\"e\""},
      {"Vary", "Accept"},
      {"Link", "</a>"},
      {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Dati", "four"},
      {"Age", "5"},
      {"Via", "1.1 p"},
      {"Server", "s"},
      {"Expires", "0"},
      {"Location", "/l"},
      {"Set-Cookie", "a=b"},
      {"Accept-Ranges", "bytes"},
      {"last-MODIFIED", "then"},
      {"Www-Authenticate", "Basic"},
      {"Content-Disposition", "inline"},
      {"X-Content-Type-Options", "nosniff"},
      {"Strict-Transport-Security", "max-age=1"},
      {"Access-Control-Allow-Origin", "*"},
      {"X-Other", "o"},
  };
  auto h = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (const auto& [name, value] : fields) w.Header().AddRaw(name, value);
    co_await w.Write("ok");
  });
  Header got = H2cAnswerFields(h);
  ASSERT_FALSE(got.Has("error")) << got.Get("error");
  for (const auto& [name, value] : fields) {
    EXPECT_EQ(got.Values(name), std::vector<std::string_view>{value}) << name;
  }
}

// The connection's own fields of an HTTP/1.1 answer stay out of an HTTP/2 one (a client resets a
// stream whose answer holds one), however the handler spelled them, as does an empty type; the
// fields beside them go out.
TEST(H2Server, ConnectionFieldsStayOutOfAnswers) {
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"Connection", "close"},          {"KEEP-ALIVE", "timeout=5"}, {"proxy-connection", "keep-alive"},
      {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"},          {"Content-Type", ""},
  };
  auto h = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.Header().AddRaw("X-Before", "1");
    for (const auto& [name, value] : dropped) w.Header().AddRaw(name, value);
    w.Header().AddRaw("Cache-Control", "no-cache");
    co_await w.Write("ok");
  });
  Header got = H2cAnswerFields(h);
  ASSERT_FALSE(got.Has("error")) << got.Get("error");
  for (const auto& [name, value] : dropped) EXPECT_FALSE(got.Has(name)) << name;
  EXPECT_EQ(got.Get("X-Before"), "1");
  EXPECT_EQ(got.Get("Cache-Control"), "no-cache");
}

// The type and length the server adds to an answer, from the fields the handler set: a type
// sniffed from the body unless the answer names one, a Transfer-Encoding or a (first, not
// empty) Content-Encoding; the body's length unless a number is declared already.
TEST(H2Server, AnswersGetTheTypeAndLengthTheirFieldsLeaveOpen) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string type, length;
  } cases[] = {
      {"nothing set", {}, "text/html; charset=utf-8", "13"},
      {"a type", {{"Content-Type", "text/x-mine"}}, "text/x-mine", "13"},
      {"an encoding", {{"Content-Encoding", "br"}}, "", "13"},
      {"an empty encoding first",
       {{"Content-Encoding", ""}, {"Content-Encoding", "br"}},
       "text/html; charset=utf-8",
       "13"},
      {"a transfer encoding", {{"Transfer-Encoding", "chunked"}}, "", "13"},
      {"a length", {{"Content-Length", "13"}}, "text/html; charset=utf-8", "13"},
      {"a length spelled otherwise", {{"content-LENGTH", "13"}, {"content-type", "a/b"}}, "a/b", "13"},
  };
  for (const auto& c : cases) {
    auto h = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      for (const auto& [name, value] : c.fields) w.Header().AddRaw(name, value);
      co_await w.Write("<html><body>");
      co_await w.Write("!");
    });
    Header got = H2cAnswerFields(h);
    ASSERT_FALSE(got.Has("error")) << c.name << ": " << got.Get("error");
    EXPECT_EQ(got.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(got.Values("Content-Length"), std::vector<std::string_view>{c.length}) << c.name;
  }
}

asio::awaitable<void> ShutdownInto(Server* server, std::atomic<int>* result) {
  core::Context background;
  auto st = co_await server->Shutdown(background);
  *result = st ? 1 : 0;
}

TEST(H2Server, GracefulShutdownFinishesStreamsAfterGoAway) {
  std::atomic<bool> started{false};
  auto h = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    started = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await w.Write("finished");
  });
  TestServer ts(h, {.h2c = true});
  ClientLoop loop;
  Client client;
  auto f = loop.Start(Get(&client, "h2c://127.0.0.1:" + std::to_string(ts.Port()) + "/"));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::atomic<int> result{-1};
  asio::co_spawn(ts.Loop(), ShutdownInto(&ts.GetServer(), &result), asio::detached);
  EXPECT_EQ(f.get(), "200 HTTP/2.0 8");
  EXPECT_TRUE(Eventually([&] { return result.load() == 1; }));
}

}  // namespace
}  // namespace platform::http
