// Cases name only the outcomes they expect.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "platform/http/h1_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace platform::http::internal {
namespace {

std::string ManyFields(int n) {
  std::string head = "GET /x HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < n; ++i) head += fmt::format("X-Field-{}: v{}\r\n", i, i);
  return head + "\r\n";
}

std::string Fields(const Header& h) {
  std::string out;
  for (const auto& f : h) out += fmt::format("{}={};", f.name, f.value);
  return out;
}

// The parsers split a head by the line ends FindHeadEnd kept, or by scanning it themselves;
// both must read the same fields from every head, whatever its line ends and length (the
// table holds HeadLines::kMax lines; longer heads take the scan).
TEST(HeadLines, SameParseWithAndWithoutTheLineEnds) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\nHost: a\nAccept: */*\n\n",
      "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",         // leading blank lines
      "GET / HTTP/1.1\r\nHost: a\nX-A: 1\r\n\n",         // mixed line ends
      "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rc\r\n\r\n",  // a CR inside a value
      "GET / HTTP/1.1\r\nHost: a\r\nX-A:\r\n\r\n",       // an empty value
      "GET / HTTP/1.1\r\nHost: a\r\nbad\r\n\r\n",        // no colon
      "GET / HTTP/1.1\r\n\r\n",                          // no Host
      ManyFields(int(HeadLines::kMax) - 4),
      ManyFields(int(HeadLines::kMax) - 3),  // exactly kMax lines
      ManyFields(int(HeadLines::kMax) - 2),
      ManyFields(100),
  };
  for (const auto& head : cases) {
    const std::string buf = head + "GET /next HTTP/1.1\r\n";  // a pipelined request's start
    HeadLines lines;
    const std::size_t end = FindHeadEnd(buf, &lines);
    ASSERT_EQ(end, head.size()) << head;
    Request with, without;
    RequestFraming framing_with, framing_without;
    HeadError err_with, err_without;
    const bool ok_with = ParseRequestHead(std::string_view(buf).substr(0, end), with, framing_with, err_with, &lines);
    const bool ok_without = ParseRequestHead(head, without, framing_without, err_without);
    ASSERT_EQ(ok_with, ok_without) << head;
    EXPECT_EQ(err_with.message, err_without.message) << head;
    if (!ok_with) continue;
    EXPECT_EQ(with.host, without.host) << head;
    EXPECT_EQ(with.request_uri, without.request_uri) << head;
    EXPECT_EQ(Fields(with.header), Fields(without.header)) << head;
  }
}

TEST(HeadLines, ResponseHeadsAlike) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 2\r\n\r\n",
      "\nHTTP/1.1 204 No Content\nX-A: 1\n\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B:  two \r\n\r\n",
      "HTTP/1.1 200 OK\r\n bad\r\n\r\n",
  };
  for (const auto& head : cases) {
    HeadLines lines;
    const std::size_t end = FindHeadEnd(head, &lines);
    ASSERT_EQ(end, head.size()) << head;
    ResponseHead with, without;
    std::string err_with, err_without;
    ASSERT_EQ(ParseResponseHead(head, false, with, err_with, &lines),
              ParseResponseHead(head, false, without, err_without))
        << head;
    EXPECT_EQ(err_with, err_without) << head;
    EXPECT_EQ(Fields(with.header), Fields(without.header)) << head;
    EXPECT_EQ(with.status, without.status) << head;
    EXPECT_EQ(with.length, without.length) << head;
  }
}

// A head that is still arriving leaves nothing to parse, and the table a later call fills is
// that of the whole head.
TEST(HeadLines, IncompleteHeadThenComplete) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\r\n";
  HeadLines lines;
  for (std::size_t n = 0; n < head.size(); ++n) EXPECT_EQ(FindHeadEnd(head.substr(0, n), &lines), 0u) << n;
  ASSERT_EQ(FindHeadEnd(head, &lines), head.size());
  EXPECT_EQ(lines.count, 4u);
  Request req;
  RequestFraming framing;
  HeadError err;
  ASSERT_TRUE(ParseRequestHead(head, req, framing, err, &lines)) << err.message;
  EXPECT_EQ(Fields(req.header), "X-A=1;");
}

}  // namespace
}  // namespace platform::http::internal

namespace platform::http::internal {
namespace {

// Field lines are written by copying each text's whole in-place room: whatever the texts'
// lengths (in place, at the room's size, on the heap), the head holds exactly the lines kept.
TEST(AppendFieldLines, ExactLinesWhateverTheLengths) {
  Header h;
  h.Add("A", "");
  h.Add(std::string(31, 'n'), std::string(47, 'v'));  // both texts filling their rooms
  h.Add(std::string(32, 'm'), std::string(48, 'w'));  // both just past them
  h.Add("X-Skip", "dropped");
  h.Add("Cookie", std::string(300, 'c'));
  h.Add("Z", "last");
  for (int n = 0; n < 4; ++n) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    std::string want = out;
    for (const auto& f : h) {
      if (f.name != "X-Skip") want += fmt::format("{}: {}\r\n", f.name, f.value);
    }
    AppendFieldLines(out, h, [](const HeaderField& f) { return f.name != "X-Skip"; });
    EXPECT_EQ(out, want);
    h.RemoveLast();  // the last line is the one whose copy reaches furthest past the end
  }
  std::string out = "x";
  AppendFieldLines(out, Header{}, [](const HeaderField&) { return true; });
  EXPECT_EQ(out, "x");
}

// What a request head's fields make of the request: its framing, its Host, and the fields the
// handler sees (in their order and canonical form, without Host and Transfer-Encoding), for the
// names the parser asks about in every case and spelling; or the refusal.
TEST(ParseRequestHead, FramingFieldsAndRefusals) {
  struct Want {
    bool keep_alive = true, upgrade = false, upgrade_h2c = false, expect_continue = false, chunked = false;
    int64_t length = 0;
    std::string host = "a", fields;
  };
  struct Case {
    std::string head;
    Want want;
    int status = 0;  // a refusal's
    std::string err;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nhost: a\r\nuser-agent: x\r\n\r\n", {.fields = "User-Agent=x;"}},
      {"GET / HTTP/1.1\r\nHOST: a\r\nConnection: close\r\n\r\n", {.keep_alive = false, .fields = "Connection=close;"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nconnection: Keep-Alive ,  CLOSE\r\n\r\n",
       {.keep_alive = false, .fields = "Connection=Keep-Alive ,  CLOSE;"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed, x-close\r\n\r\n", {.fields = "Connection=closed, x-close;"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: te\r\nConnection: close\r\n\r\n",
       {.keep_alive = false, .fields = "Connection=te;Connection=close;"}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {.host = "", .fields = "Connection=keep-alive;"}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       {.keep_alive = false, .host = "", .fields = "Connection=keep-alive, close;"}},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", {.keep_alive = false}},
      {"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       {.upgrade = true, .fields = "Upgrade=websocket;Connection=upgrade;"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", {.fields = "Upgrade=websocket;"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "http2-settings: AAMAAABkAAQAAP__\r\n\r\n",
       {.upgrade = true,
        .upgrade_h2c = true,
        .fields = "Connection=Upgrade, HTTP2-Settings;Upgrade=h2c;Http2-Settings=AAMAAABkAAQAAP__;"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       {.upgrade = true, .fields = "Connection=Upgrade;Upgrade=h2c;"}},
      {"POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\nCONTENT-LENGTH: 5, 5\r\n\r\n",
       {.length = 5, .fields = "Content-Length=5;Content-Length=5, 5;"}},
      {"POST / HTTP/1.1\r\nHost: a\r\ntransfer-encoding: chunked\r\nX-A: 1\r\n\r\n",
       {.chunked = true, .fields = "X-A=1;"}},
      {"POST / HTTP/1.1\r\nHost: a\r\nexpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
       {.expect_continue = true, .length = 1, .fields = "Expect=100-Continue;Content-Length=1;"}},
      {"GET http://b:8/x HTTP/1.1\r\nHost: a\r\n\r\n", {.host = "b:8"}},
      {"GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nEtag: e\r\nETAG: f\r\nHost: a\r\n\r\n",
       {.fields = "X-A=1;X-A=2;Etag=e;Etag=f;"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", {}, 400, "too many Host headers"},
      {"GET / HTTP/1.1\r\n\r\n", {}, 400, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       {},
       501,
       "unsupported transfer encoding: \"gzip\""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       {},
       400,
       "both Transfer-Encoding and Content-Length given"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       {},
       400,
       "conflicting Content-Length headers"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", {}, 400, "bad Content-Length \"x\""},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: later\r\n\r\n", {}, 417, "unsupported Expect"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n folded\r\n\r\n",
       {},
       400,
       "malformed MIME header: obsolete line folding"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: 1\r\n\r\n", {}, 400, "invalid header name: \"Bad Name\""},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: \x01\r\n\r\n", {}, 400, "invalid header value for X-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    for (bool recorded : {false, true}) {
      HeadLines lines;
      ASSERT_EQ(FindHeadEnd(c.head, &lines), c.head.size());
      Request req;
      RequestFraming framing;
      HeadError err;
      const bool ok = ParseRequestHead(c.head, req, framing, err, recorded ? &lines : nullptr);
      ASSERT_EQ(ok, c.err.empty()) << err.message;
      if (!ok) {
        EXPECT_EQ(err.status, c.status);
        EXPECT_EQ(err.message, c.err);
        continue;
      }
      EXPECT_EQ(framing.keep_alive, c.want.keep_alive);
      EXPECT_EQ(req.close, !c.want.keep_alive);
      EXPECT_EQ(framing.upgrade, c.want.upgrade);
      EXPECT_EQ(framing.upgrade_h2c, c.want.upgrade_h2c);
      EXPECT_EQ(framing.expect_continue, c.want.expect_continue);
      EXPECT_EQ(framing.chunked, c.want.chunked);
      EXPECT_EQ(framing.length, c.want.length);
      EXPECT_EQ(req.host, c.want.host);
      EXPECT_EQ(Fields(req.header), c.want.fields);
      for (const auto& f : req.header) EXPECT_EQ(f.id(), FieldIdOf(f.name));
    }
  }
}

// An answer's framing and the fields the client hands on, for the names the parser asks about
// in every case and spelling.
// The request line's texts and the Host come out exactly, whatever their length against a
// string's room (15 bytes in place, the room a string grows to beyond that).
TEST(ParseRequestHead, RequestLineAndHostExactAtEveryLength) {
  for (std::size_t n : {1, 14, 15, 16, 17, 29, 30, 31, 33, 200}) {
    const std::string path = "/" + std::string(n, 'p');
    const std::string host = std::string(n, 'h') + ".test";
    const std::string method = n < 40 ? std::string(n, 'M') : "GET";
    const std::string head =
        method + " " + path + "?q=" + std::to_string(n) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    Request req;
    RequestFraming framing;
    HeadError err;
    ASSERT_TRUE(ParseRequestHead(head, req, framing, err, nullptr)) << n << ": " << err.message;
    EXPECT_EQ(req.method, method) << n;
    EXPECT_EQ(req.request_uri, path + "?q=" + std::to_string(n)) << n;
    EXPECT_EQ(req.url.path, path) << n;
    EXPECT_EQ(req.proto, "HTTP/1.1") << n;
    EXPECT_EQ(req.host, host) << n;
  }
}

TEST(ParseResponseHead, FramingAndFields) {
  struct Case {
    std::string head;
    bool head_request = false;
    bool close = false, chunked = false;
    int64_t length = -1;
    std::string fields;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nServer: nginx\r\nconnection: keep-alive\r\nContent-Length: 12\r\n\r\n", false, false, false,
       12, "Server=nginx;Connection=keep-alive;Content-Length=12;"},
      {"HTTP/1.1 200 OK\r\nCONNECTION: Close\r\ncontent-length: 0\r\n\r\n", false, true, false, 0,
       "Connection=Close;Content-Length=0;"},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\n", false, true, false, 1,
       "Connection=keep-alive, close;Content-Length=1;"},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n", false, false, false, 1,
       "Connection=Keep-Alive;Content-Length=1;"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, true, false, 1, "Content-Length=1;"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nETag: \"x\"\r\n\r\n", false, false, true,
       -1, "Etag=\"x\";"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", false, true, false, -1, "X-A=1;"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", true, false, false, 0, "Content-Length=7;"},
      {"HTTP/1.1 304 Not Modified\r\nEtag: a\r\nContent-Length: 9\r\n\r\n", false, false, false, 0,
       "Etag=a;Content-Length=9;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    HeadLines lines;
    ASSERT_EQ(FindHeadEnd(c.head, &lines), c.head.size());
    ResponseHead out;
    std::string err;
    ASSERT_TRUE(ParseResponseHead(c.head, c.head_request, out, err, &lines)) << err;
    EXPECT_EQ(out.close, c.close);
    EXPECT_EQ(out.chunked, c.chunked);
    EXPECT_EQ(out.length, c.length);
    EXPECT_EQ(Fields(out.header), c.fields);
    for (const auto& f : out.header) EXPECT_EQ(f.id(), FieldIdOf(f.name));
  }
}

// Every way an answer's head is refused: the parse fails, with the message that names why (the
// round trip passes it on as "net/http: ...").
TEST(ParseResponseHead, RefusalsSayWhy) {
  struct Case {
    std::string head;
    std::string err;
  };
  const Case cases[] = {
      {"\r\n", "malformed HTTP response: empty head"},
      {"HTTP/2.0 200 OK\r\n\r\n", "malformed HTTP response \"HTTP/2.0 200 OK\""},
      {"HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status code \"20x OK\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000 OK\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed MIME header line: no colon"},
      {"HTTP/1.1 200 OK\r\n folded: x\r\n\r\n", "malformed MIME header line:  folded: x"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "invalid header name: \"Bad Name\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "bad Content-Length \"1x\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "bad Content-Length \"2\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer encoding: \"gzip\""},
  };
  for (const auto& c : cases) {
    ResponseHead out;
    std::string err;
    EXPECT_FALSE(ParseResponseHead(c.head, false, out, err)) << c.head;
    EXPECT_EQ(err, c.err) << c.head;
  }
}

}  // namespace
}  // namespace platform::http::internal
