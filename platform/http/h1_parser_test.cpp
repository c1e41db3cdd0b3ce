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
