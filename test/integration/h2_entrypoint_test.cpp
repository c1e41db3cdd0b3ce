// HTTP/2 with prior knowledge on an entry point of the harness: clients that reset their
// streams while the proxy forwards them, and frame sequences a server must answer in one
// exact way, with a handler that reads the body (the proxy) and one that does not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/http/h2_frames_testing.h"
#include "test/integration/entrypoint_fixture.h"

namespace {

using namespace integration;
using namespace platform::http::testing;

using H2EntryPointTest = EntryPointTest;

// Each round runs the script with the entry point's port, the route's host and 400 as arguments.
// The slow.test upstream waits 200 ms before it reads, so resets can arrive while a forwarded
// request is still pending, while read.test answers at once.
TEST_F(H2EntryPointTest, ClientsResettingTheirStreamsLeaveTheProxyServing) {
  const std::string client = std::string(OMBRIX_INTEGRATION_SOURCE_DIR) + "/h2_reset_client.py";
  for (const char* route : {"slow.test", "read.test"}) {
    for (int round = 0; round < 3; ++round) {
      // Standard error is merged into the output, so a Python traceback also breaks the exact
      // match with "done\n".
      std::string out = run("/usr/bin/python3 " + client + " " + std::to_string(web) + " " + route + " 400 2>&1");
      EXPECT_EQ(out, "done\n") << route << " round " << round << "\n" << harness->Log();
      ASSERT_TRUE(harness->Running()) << harness->Log();
    }
  }
  // A process can still run and yet be stuck, so a plain request has to get through as well.
  EXPECT_TRUE(stillServing()) << harness->Log();
}

// The pseudo-headers come first because HTTP/2 rejects a block where one follows a regular field;
// `extra` must therefore hold regular fields. The result is only the payload, which the caller
// wraps in a HEADERS frame.
std::string Headers(std::string_view host, std::string_view method,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", std::string(method)}, {":scheme", "http"}, {":authority", std::string(host)}, {":path", "/"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return HeaderBlock(fields);
}

// Builds the payload of a padded frame: one length byte, the data, then `pad` zero bytes.
// Padded("ab", 10) is 1 + 2 + 10 = 13 bytes. The frame must carry kPadded, or the length byte and
// the zeros would count as data.
std::string Padded(std::string_view data, uint8_t pad) {
  return char(pad) + std::string(data) + std::string(pad, '\0');
}

// Sends `frames` after the preface (or `preface` in its place) and sums up the answer once it
// equals `want`, the connection closed, or nothing more came for a while.
std::string Exchange(uint16_t port, const std::string& frames, const std::string& want,
                     std::string_view preface = kClientPreface) {
  RawClient c(port);
  if (!c.Connected()) return "no connection";
  // An empty SETTINGS frame has to be the first frame after a client's preface; it leaves the
  // protocol's default settings in force.
  c.Send(std::string(preface) + Frame(kSettings, 0, 0, "") + frames);
  H2Reader reader;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // A match ends the loop at once, so a passing case costs no extra wait; a wrong answer is
  // collected until the connection closes or 5 s are over.
  while (reader.Summary() != want && std::chrono::steady_clock::now() < deadline) {
    auto got = c.ReadFor(200ms);
    if (!got) {
      // Expected answers ending in "closed" need this: a GOAWAY alone does not satisfy them, the
      // connection has to end too.
      reader.Closed();
      break;
    }
    reader.Feed(*got);
  }
  return reader.Summary();
}

TEST_F(H2EntryPointTest, FrameSequencesGetTheirAnswer) {
  // "{host}" in a sequence is the route's host.
  struct Case {
    std::string name;
    std::vector<std::string> routes;
    std::function<std::string(std::string_view host)> frames;
    // A route that is missing from `routes` leaves its answer empty, and that answer is not
    // compared.
    std::string want_read, want_deny;  // the answer from the proxy route and from the middleware
    std::string preface = std::string(kClientPreface);
  };
  // 16384 is the default maximum frame size, and it fits the initial window of 65535 bytes, so the
  // frame can go out without waiting for a WINDOW_UPDATE.
  std::string block16k(16384, 'b');
  const std::string kDenied = "1:status=403 1:body=Forbidden";
  std::vector<Case> cases = {
      {"body in one DATA frame",
       {"read.test", "deny.test"},
       [](auto h) {
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, kEndStream, 1, "hello");
       },
       "1:status=200 1:body=read 5",
       kDenied},
      {"body in padded and empty DATA frames",
       {"read.test", "deny.test"},
       [](auto h) {
         // The body is "ab" + "cde" + "" = 5 bytes; the padding and the length bytes are not part
         // of it. The last frame carries no data, only END_STREAM.
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, kPadded, 1, Padded("ab", 10)) +
                Frame(kData, 0, 1, "cde") + Frame(kData, kPadded | kEndStream, 1, Padded("", 3));
       },
       "1:status=200 1:body=read 5",
       kDenied},
      {"padded HEADERS and a declared length",
       {"read.test", "deny.test"},
       [](auto h) {
         return Frame(kHeaders, kEndHeaders | kPadded, 1, Padded(Headers(h, "POST", {{"content-length", "3"}}), 5)) +
                Frame(kData, kEndStream, 1, "abc");
       },
       "1:status=200 1:body=read 3",
       kDenied},
      // Larger than one read of the server: the middleware may answer before it all came.
      {"a frame of the largest default size",
       {"read.test"},
       [&](auto h) {
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, kEndStream, 1, block16k);
       },
       "1:status=200 1:body=read 16384",
       ""},
      {"body with trailers",
       {"read.test", "deny.test"},
       [](auto h) {
         // The DATA frame leaves the stream open, since the trailing HEADERS must be what ends it.
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, 0, 1, "abc") +
                Frame(kHeaders, kEndHeaders | kEndStream, 1, HeaderBlock({{"x-check", "1"}}));
       },
       "1:status=200 1:body=read 3",
       kDenied},
      {"body never finished",
       {"deny.test"},
       [](auto h) { return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, 0, 1, "abc"); },
       "",
       kDenied + " 1:rst=NO_ERROR"},
      {"invalid connection preface",
       {"read.test"},
       [](auto) { return std::string(); },
       "goaway=PROTOCOL_ERROR closed",
       "",
       "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"},
      {"stream identifier lower than a previous one",
       {"read.test"},
       [](auto h) {
         // Stream 3 is left without END_STREAM, so the upstream is still waiting for its body and
         // no response comes before the GOAWAY.
         return Frame(kHeaders, kEndHeaders, 3, Headers(h, "POST")) +
                Frame(kHeaders, kEndHeaders | kEndStream, 1, Headers(h, "GET"));
       },
       "goaway=PROTOCOL_ERROR closed",
       ""},
      {"pad length beyond the DATA payload",
       {"read.test"},
       [](auto h) {
         // The pad length 0x0a claims 10 bytes where 2 follow. The literal is split because in
         // "\x0aab" the letters would be read as further hex digits of the escape.
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, kPadded | kEndStream, 1,
                                                                            "\x0a"
                                                                            "ab");
       },
       "goaway=PROTOCOL_ERROR closed",
       ""},
      {"stream window above 2^31-1",
       {"read.test", "deny.test"},
       [](auto h) {
         // The stream's window starts at 65535, so adding 2147483647 gives 2147549182, above the
         // limit. The fault concerns one stream, hence a reset and no GOAWAY.
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kWindowUpdate, 0, 1, Uint32(0x7fffffff));
       },
       "1:rst=FLOW_CONTROL_ERROR",
       "1:rst=FLOW_CONTROL_ERROR"},
      {"second HEADERS without END_STREAM",
       {"read.test", "deny.test"},
       [](auto h) {
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, 0, 1, "ab") +
                Frame(kHeaders, kEndHeaders, 1, HeaderBlock({{"x-check", "1"}}));
       },
       "1:rst=PROTOCOL_ERROR",
       "1:rst=PROTOCOL_ERROR"},
      {"pseudo-header in trailers",
       {"read.test", "deny.test"},
       [](auto h) {
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST")) + Frame(kData, 0, 1, "ab") +
                Frame(kHeaders, kEndHeaders | kEndStream, 1, HeaderBlock({{":path", "/x"}}));
       },
       "1:rst=PROTOCOL_ERROR",
       "1:rst=PROTOCOL_ERROR"},
      {"content-length above the DATA payloads",
       {"read.test", "deny.test"},
       [](auto h) {
         // The mismatch shows only at END_STREAM, when 3 of the 10 declared bytes have come; in
         // the next case the third byte already exceeds the declared 2.
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST", {{"content-length", "10"}})) +
                Frame(kData, kEndStream, 1, "abc");
       },
       "1:rst=PROTOCOL_ERROR",
       "1:rst=PROTOCOL_ERROR"},
      {"content-length below the DATA payloads",
       {"read.test", "deny.test"},
       [](auto h) {
         return Frame(kHeaders, kEndHeaders, 1, Headers(h, "POST", {{"content-length", "2"}})) +
                Frame(kData, kEndStream, 1, "abc");
       },
       "1:rst=PROTOCOL_ERROR",
       "1:rst=PROTOCOL_ERROR"},
  };
  // Each exchange opens its own connection, so every sequence can start with fresh stream numbers
  // and a GOAWAY does not affect the next case.
  for (const auto& c : cases) {
    for (const auto& route : c.routes) {
      const std::string& want = route == "read.test" ? c.want_read : c.want_deny;
      EXPECT_EQ(Exchange(web, c.frames(route), want, c.preface), want) << c.name << " on " << route;
    }
  }
  EXPECT_TRUE(harness->Running()) << harness->Log();
}

}  // namespace
