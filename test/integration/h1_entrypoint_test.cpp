// Malformed HTTP/1.1 requests on an entry point of the harness that forwards to a real
// upstream: each gets its status code and the connection closes, so that no byte of a
// request the proxy misread can be taken for the next request.
#include <gtest/gtest.h>

#include <string>

#include "test/integration/entrypoint_fixture.h"

namespace {

using namespace integration;
using platform::http::testing::RawClient;

using H1EntryPointTest = EntryPointTest;

struct Answer {
  std::string status_line;
  bool closed = false;
};

// Sends `request` and reads the answer until the server closes (or a few seconds passed).
Answer Exchange(uint16_t port, const std::string& request) {
  RawClient c(port);
  if (!c.Connected() || !c.Send(request)) return {"no connection"};
  std::string got;
  bool closed = false;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    auto part = c.ReadFor(100ms);
    if (!part) {
      closed = true;
      break;
    }
    got += *part;
  }
  return {got.substr(0, got.find("\r\n")), closed};
}

TEST_F(H1EntryPointTest, MalformedRequestsGetTheirStatusAndTheConnectionCloses) {
  const std::string post = "POST / HTTP/1.1\r\nHost: read.test\r\n";
  struct Case {
    std::string name, request, status_line;
  } cases[] = {
      // Framing that a proxy and its upstream could read differently.
      {"Content-Length with Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding before Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two different Content-Lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"signed Content-Length", post + "Content-Length: +3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"Content-Length that is no number", post + "Content-Length: 3x\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: read.test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Chunked bodies that break off in the middle: the client's fault, found while forwarding.
      {"chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk size after a good chunk", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n-1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk size beyond 64 bits", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk data longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Header syntax.
      {"space before the colon", "GET / HTTP/1.1\r\nHost : read.test\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"line without a colon", "GET / HTTP/1.1\r\nHost: read.test\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded line", "GET / HTTP/1.1\r\nHost: read.test\r\nX-A: 1\r\n  2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"separator in a name", "GET / HTTP/1.1\r\nHost: read.test\r\nX(a): 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control character in a value", std::string("GET / HTTP/1.1\r\nHost: read.test\r\nX-A: 1\x01\r\n\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"missing Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: read.test\r\nHost: deny.test\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"oversized head", "GET / HTTP/1.1\r\nHost: read.test\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Versions.
      {"unknown major version", "GET / HTTP/3.0\r\nHost: read.test\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"version without minor", "GET / HTTP/1\r\nHost: read.test\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"lower-case protocol name", "GET / http/1.1\r\nHost: read.test\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /\r\nHost: read.test\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    Answer a = Exchange(web, c.request);
    EXPECT_EQ(a.status_line, c.status_line) << c.name;
    EXPECT_TRUE(a.closed) << c.name;
  }
  // The same forwarding path with well-formed framing, as the cases above are meant to differ
  // only in their fault.
  Answer ok = Exchange(web, post + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(ok.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(harness->Running()) << harness->Log();
}

}  // namespace
