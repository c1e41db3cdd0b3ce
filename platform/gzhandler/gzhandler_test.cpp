/*
 * Runs small handlers through New, with a Recorder in place of the client, and compares status,
 * header and body with what the handler wrote. The first test walks a table of clients, encodings
 * and sizes; the second covers an answer without a body and flushes on both sides of the decision.
 * Compressed bodies are unpacked with Gunzip, which also checks that the stream was ended.
 */
#include "platform/gzhandler/gzhandler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/roundtrip/roundtrip_testing.h"

namespace platform::gzhandler {
namespace {

using roundtrip::testing::Recorder;

// Inflates in steps of 4096 bytes until inflate returns something other than Z_OK. A stream
// without its end stops with Z_BUF_ERROR instead of Z_STREAM_END, so the check below fails if
// Finish did not complete it.
std::string Gunzip(std::string_view in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(GzipHandlerTest, DecidesByEncodingSizeAndClient) {
  struct Case {
    std::string name;
    std::string accept;
    std::vector<std::string> pieces;
    std::string content_encoding;  // set by the handler below
    std::string content_length;    // declared by the handler below
    bool want_gzip;
  };
  // Exactly the default min_size, so the cases of 1399 and 1400 bytes lie on either side of the
  // limit.
  const std::string big(1400, 'a');
  // In "declared small" the length of 100 fixes plain on the first write, so the 1400 bytes after
  // it stay plain too. In "unreadable length" the single byte is held until Finish sends it.
  const std::vector<Case> cases = {
      {"no Accept-Encoding", "", {big}, "", "", false},
      {"1399 bytes", "gzip", {std::string(1399, 'a')}, "", "", false},
      {"1400 bytes", "gzip", {big}, "", "", true},
      {"1400 bytes in pieces", "gzip", {std::string(700, 'a'), std::string(700, 'b')}, "", "", true},
      {"already encoded", "gzip", {big}, "br", "", false},
      {"declared small", "gzip", {std::string(100, 'a'), big}, "", "100", false},
      {"declared large", "gzip", {"x"}, "", "5000", true},
      {"unreadable length counts as none", "gzip", {"x"}, "", "abc", false},
      {"quality 0", "gzip;q=0", {big}, "", "", false},
      {"upper case", "GZIP", {big}, "", "", true},
      {"among others", "br, gzip;q=0.5", {big}, "", "", true},
      {"wildcard does not count", "*", {big}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      if (!c.content_encoding.empty()) w.Header().Set("Content-Encoding", c.content_encoding);
      if (!c.content_length.empty()) w.Header().Set("Content-Length", c.content_length);
      w.WriteHeader(201);
      for (const auto& p : c.pieces) co_await w.Write(p);
    });
    auto h = New(next);
    Recorder w;
    auto r = roundtrip::testing::NewRequest("GET");
    if (!c.accept.empty()) r.header.Set("Accept-Encoding", c.accept);
    roundtrip::testing::RunSync(h->ServeHTTP(w, r));
    std::string plain;
    for (const auto& p : c.pieces) plain += p;
    EXPECT_EQ(w.code, 201);
    EXPECT_EQ(w.sent_header.Get("Vary"), "Accept-Encoding");
    if (c.want_gzip) {
      EXPECT_EQ(w.sent_header.Get("Content-Encoding"), "gzip");
      EXPECT_FALSE(w.sent_header.Has("Content-Length"));
      EXPECT_EQ(Gunzip(w.body), plain);
      // No case sets a Content-Type, so this one was detected from the plain letters.
      EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // The "br" set by the handler has to come through unchanged; in the other plain cases the
      // expected value is empty.
      EXPECT_EQ(w.sent_header.Get("Content-Encoding"), c.content_encoding);
      EXPECT_EQ(w.body, plain);
    }
  }
}

TEST(GzipHandlerTest, StatusWithoutBodyAndFlushes) {
  auto no_body = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(304);
    co_return;
  });
  Recorder w;
  auto r = roundtrip::testing::NewRequest("GET");
  r.header.Set("Accept-Encoding", "gzip");
  roundtrip::testing::RunSync(New(no_body)->ServeHTTP(w, r));
  // The handler never writes, so the status gets here only through Finish.
  EXPECT_EQ(w.code, 304);
  EXPECT_EQ(w.body, "");

  auto streaming = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/html");
    co_await w.Flush();  // before the decision: nothing
    co_await w.Write(std::string(2000, 'z'));
    co_await w.Flush();  // after: compressor and client flushed
    co_await w.Write("tail");
  });
  Recorder w2;
  roundtrip::testing::RunSync(New(streaming)->ServeHTTP(w2, r));
  // The first Flush is swallowed while the writer is undecided; only the one after 2000 bytes
  // reaches the client.
  EXPECT_EQ(w2.flushes, 1);
  EXPECT_EQ(w2.sent_header.Get("Content-Type"), "text/html");
  // The sync flush must not end the stream: "tail" has to unpack as part of the same one.
  EXPECT_EQ(Gunzip(w2.body), std::string(2000, 'z') + "tail");
}

}  // namespace
}  // namespace platform::gzhandler
