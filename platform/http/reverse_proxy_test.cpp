/*
 * Runs the proxy end to end over loopback: an origin server reports what reached it, a second
 * server holds the proxy, and a raw client talks to that one so that the bytes of the answer can
 * be checked. The origin and the response modifier copy what they see into the answer, which makes
 * the outgoing request visible to the client. Origins are declared before the proxies that forward
 * to them and so are destroyed after them. The tests of RemoveHopByHopHeaders need no server and
 * work on header fields directly.
 */
#include "platform/http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/core/context_asio.h"
#include "platform/http/h1_parser.h"
#include "platform/http/support_testing.h"

namespace platform::http {
namespace {

using testing::Eventually;
using testing::RawClient;
using testing::TestServer;
using namespace std::chrono_literals;

// A director that sends every request to the server on loopback `port`.
std::function<void(Request&)> DirectorTo(uint16_t port) {
  // Scheme and host are replaced and nothing else, so the client's path, query and Host go on to
  // the origin unchanged.
  return [port](Request& r) {
    r.url.scheme = "http";
    r.url.host = "127.0.0.1:" + std::to_string(port);
  };
}

HandlerPtr ProxyTo(uint16_t port, std::shared_ptr<Client> client) {
  return std::make_shared<ReverseProxy>(
      ReverseProxyOptions{.director = DirectorTo(port), .transport = std::move(client)});
}

TEST(ReverseProxy, ForwardsRequestAndAnswer) {
  auto upstream = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body);
    w.Header().Set("X-Seen-XFF", r.header.Get("X-Forwarded-For"));
    w.Header().Set("X-Seen-Drop", r.header.Has("X-Drop") ? "yes" : "no");
    w.Header().Set("X-Seen-Host", r.host);
    // The answer's own Connection field names X-Secret, which makes that field hop-by-hop on the
    // way back too.
    w.Header().Set("Connection", "X-Secret");
    w.Header().Set("X-Secret", "hop");
    // The trailer has to be announced before WriteHeader, while its value is set after the body.
    // The proxy drops the announcement with the hop-by-hop fields and passes the value on under
    // the trailer prefix once the body has ended.
    w.Header().Set("Trailer", "X-Done");
    w.WriteHeader(201);
    std::string text = r.request_uri + " ";
    text += body ? *body : std::string("ERR");
    co_await w.Write(text);
    w.Header().Set("X-Done", "yes");
  });
  TestServer origin(upstream);
  TestServer proxy(ProxyTo(origin.Port(), std::make_shared<Client>()));
  RawClient c(proxy.Port());
  c.Send(
      "POST /a%2Fb?q=1 HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 10.0.0.9\r\nConnection: X-Drop\r\n"
      "X-Drop: 1\r\nContent-Length: 4\r\n\r\nbody");
  // The chunk of size zero ends the body, and the trailer fields follow it up to an empty line. A
  // second read is needed to see X-Done.
  std::string res = c.ReadUntil("\r\n0\r\n");
  res += c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 201 Created\r\n")) << res;
  EXPECT_NE(res.find("X-Seen-Xff: 10.0.0.9, 127.0.0.1\r\n"), std::string::npos) << res;
  EXPECT_NE(res.find("X-Seen-Drop: no\r\n"), std::string::npos) << res;
  // The director changes the URL's host but not the request's host, so the origin still sees the
  // name the client asked for.
  EXPECT_NE(res.find("X-Seen-Host: front.test\r\n"), std::string::npos) << res;
  EXPECT_EQ(res.find("X-Secret"), std::string::npos) << res;
  // The proxy clears the request-URI before sending, so the target is made from the URL again. The
  // escaped slash must survive that, or /a%2Fb would become /a/b.
  EXPECT_NE(res.find("/a%2Fb?q=1 body"), std::string::npos) << res;
  EXPECT_NE(res.find("X-Done: yes\r\n"), std::string::npos) << res;
}

TEST(ReverseProxy, StreamsAsTheServerSends) {
  // The test sets this while the origin's handler polls it from the server's side, so it is
  // atomic. It is declared before the servers because the handler holds a reference to it.
  std::atomic<bool> go{false};
  auto upstream = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("first|");
    // The origin now pauses. Six bytes are a short read for the proxy's 32 KiB buffer, and with
    // the default flush interval of zero a short read is what makes the proxy flush.
    co_await w.Flush();
    while (!go) co_await core::AsyncSleep(core::Context(), 10ms);
    co_await w.Write("second");
  });
  TestServer origin(upstream);
  TestServer proxy(ProxyTo(origin.Port(), std::make_shared<Client>()));
  RawClient c(proxy.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The origin is released only after this read. A proxy that held the bytes back until the body
  // ended would never deliver them, since the body cannot end before go is set.
  EXPECT_NE(c.ReadUntil("first|").find("first|"), std::string::npos);
  go = true;
  EXPECT_NE(c.ReadUntil("second").find("second"), std::string::npos);
}

// Answers of every size arrive whole: the proxy reads what is buffered and queues what fits
// without waiting, and reads and writes through the connection otherwise. The letters are no
// hexadecimal digits, so chunk size lines do not count.
TEST(ReverseProxy, AnswersOfEverySizeArriveWhole) {
  struct Case {
    const char* name;
    bool declared;                    // a Content-Length, else chunked
    std::vector<std::size_t> writes;  // the origin's writes, each flushed
  };
  // The sizes choose different paths through the copy loop. 12 bytes can come together with the
  // head, while 100000 bytes need at least four reads into a 32768-byte buffer. The two writes of
  // 20000 are each below that buffer size but exceed it together.
  const Case cases[] = {
      {"small, with its head", true, {12}},
      {"small, chunked", false, {12}},
      {"several chunks", false, {3000, 5000, 7000}},
      {"larger than a read", true, {100000}},
      {"chunked, past the flush size", false, {20000, 20000}},
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (std::size_t n : c.writes) total += n;
    auto upstream = HandlerFunc([&c, total](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      // Without a declared length the flush after the first write sends the header before the
      // total is known, so the body has to be chunked.
      if (c.declared) w.Header().Set("Content-Length", std::to_string(total));
      // Each write gets its own letter. Writes of 3000, 5000 and 7000 bytes become runs of p, q
      // and r, so a lost or doubled piece shows in the count of its letter.
      char letter = 'p';
      for (std::size_t n : c.writes) {
        co_await w.Write(std::string(n, letter++));
        co_await w.Flush();
      }
    });
    TestServer origin(upstream);
    TestServer proxy(ProxyTo(origin.Port(), std::make_shared<Client>()));
    RawClient rc(proxy.Port());
    // Asking for close ends the connection after the answer, which is what lets ReadAll return.
    rc.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string res = rc.ReadAll();
    const auto head_end = res.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name << ": " << res.substr(0, 200);
    // The header is cut off because its names and values contain the counted letters as well.
    const std::string_view body = std::string_view(res).substr(head_end);
    EXPECT_EQ(testing::LetterCounts(body, c.writes.size()), c.writes) << c.name;
  }
}

TEST(ReverseProxy, PassesUpgradesThrough) {
  auto upstream = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The origin takes the connection over and writes the 101 itself, since the server no longer
    // writes to it after Hijack.
    auto hijacked = w.Hijack();
    if (!hijacked) co_return;
    ConnPtr conn = std::move(*hijacked);
    // The Upgrade value must repeat the one requested. The proxy compares the two without regard
    // to case and answers with an error instead of opening the tunnel when they differ.
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + std::string(r.header.Get("Upgrade")) +
        "\r\n\r\n";
    co_await conn->Write(head);
    char buf[256];
    for (;;) {
      auto got = co_await conn->ReadSome(buf);
      // Nothing read means that the proxy's side has ended or failed, and the echo stops.
      if (got.n == 0) break;
      std::string echo = "<" + std::string(buf, got.n) + ">";
      co_await conn->Write(echo);
    }
    conn->Close();
  });
  TestServer origin(upstream);
  TestServer proxy(ProxyTo(origin.Port(), std::make_shared<Client>()));
  RawClient c(proxy.Port());
  // Both fields are needed: the proxy takes the Upgrade value into account only when Connection
  // lists the upgrade token.
  c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  c.Send("ping");
  // The ping crosses the tunnel in one direction and its echo in the other, so both of the proxy's
  // copying coroutines must be running.
  EXPECT_EQ(c.ReadUntil(">"), "<ping>");
}

TEST(ReverseProxy, FailedRoundTripGoesToTheErrorHandler) {
  // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
  // block, which leaves a port number with no listener behind it for the proxy to fail on.
  uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  TestServer proxy(std::make_shared<ReverseProxy>(ReverseProxyOptions{
      .director = DirectorTo(port),
      .transport = std::make_shared<Client>(),
      .error_handler = [](ResponseWriter& w, Request&, const core::Error& err) -> asio::awaitable<void> {
        // Other kinds of error answer 500, so the 502 expected below also checks that a failed
        // connection is reported as a network error.
        int code = KindOf(err) == ClientErrorKind::kNetwork ? 502 : 500;
        co_await Error(w, "Bad Gateway", code);
      }}));
  RawClient c(proxy.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << res;
}

TEST(ReverseProxy, DirectorSeesTheRequestURIAndTheModifierTheOutgoingRequest) {
  auto upstream =
      HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.Write(r.request_uri); });
  TestServer origin(upstream);
  uint16_t port = origin.Port();
  TestServer proxy(std::make_shared<ReverseProxy>(
      ReverseProxyOptions{.director =
                              [port](Request& r) {
                                // The URL holds another path; the client's comes back from the request-URI.
                                r.url = *ParseURL("http://127.0.0.1:" + std::to_string(port) + "/elsewhere");
                                // The director runs before the proxy clears the request-URI, so
                                // /a%2Fb can still be parsed from it. The path is handed over in
                                // escaped form to keep %2F apart from a real slash.
                                auto client = ParseRequestURI(r.request_uri);
                                if (client) (void)r.url.SetEscapedPath(client->EscapedPath());
                              },
                          .transport = std::make_shared<Client>(),
                          .modify_response =
                              [](Response& res, const Request& out) {
                                // The modifier runs after the round trip and gets the request as
                                // it was sent: with the director's URL, and with the request-URI
                                // already empty.
                                res.header.Set("X-Sent-To", out.url.String());
                                res.header.Set("X-Request-URI", out.request_uri.empty() ? "cleared" : out.request_uri);
                                return core::Status{};
                              }}));
  RawClient c(proxy.Port());
  c.Send("GET /a%2Fb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string res = c.ReadAll();
  EXPECT_NE(res.find("X-Sent-To: http://127.0.0.1:" + std::to_string(port) + "/a%2Fb\r\n"), std::string::npos) << res;
  EXPECT_NE(res.find("X-Request-Uri: cleared\r\n"), std::string::npos) << res;
  // The origin's body is the target it received. The match at the very end relies on an answer
  // without chunk framing, where the body's last byte is also the last byte read.
  EXPECT_TRUE(res.ends_with("/a%2Fb")) << res;
}

// A request a balancer handed on goes to its upstream: the outgoing request is the incoming one
// with the upstream's URL (which the director may change as it changes any), and no upstream
// of its own; the incoming request keeps its URL.
TEST(ReverseProxy, ARequestWithAnUpstreamGoesThere) {
  auto upstream = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body);
    std::string seen = r.method + " " + r.host + " " + r.request_uri + " ";
    seen += r.header.Get("X-Client");
    seen += " ";
    seen += body ? *body : std::string("ERR");
    co_await w.Write(seen);
  });
  TestServer origin(upstream);
  // The incoming request will point to this URL, so it is declared outside the loop and outlives
  // the front servers.
  const URL server = *ParseURL("http://127.0.0.1:" + std::to_string(origin.Port()) + "/server-path?s=1");
  struct Case {
    const char* name;
    bool clientPath;  // the director puts the request-URI's path and query on the URL
    std::string want;
  };
  // In the first case the director returns early and the upstream's /server-path?s=1 is requested.
  // In the second the client's /c%2Fd?c=1 takes its place. Method, host, header and body come from
  // the client in both.
  const Case cases[] = {
      {"the upstream's URL as it is", false, "POST front.test /server-path?s=1 yes body"},
      {"the client's path by the director", true, "POST front.test /c%2Fd?c=1 yes body"},
  };
  for (const auto& c : cases) {
    auto proxy = std::make_shared<ReverseProxy>(
        ReverseProxyOptions{.director =
                                [&c](Request& out) {
                                  auto client = ParseRequestURI(out.request_uri);
                                  if (!c.clientPath || !client) return;
                                  // Path, raw path and query are replaced together, so that
                                  // nothing of the upstream's own path or query remains in the
                                  // target.
                                  out.url.path = client->path;
                                  out.url.raw_path = client->raw_path;
                                  out.url.raw_query = client->raw_query;
                                },
                            .transport = std::make_shared<Client>(),
                            .modify_response =
                                [](Response& res, const Request& out) {
                                  // The proxy resets the pointer on its copy once the URL has been
                                  // taken from it, before the director runs.
                                  res.header.Set("X-Out-Upstream", out.upstream == nullptr ? "none" : "set");
                                  return core::Status{};
                                }});
    // The front's handler writes the string while the test reads it, so both sides lock. The two
    // are declared before the server whose handler refers to them.
    std::mutex mu;
    std::string after;  // the incoming URL once the proxy returned
    TestServer front(HandlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      // This handler plays the balancer: it sets the pointer and leaves the request's own URL
      // alone.
      r.upstream = &server;
      co_await proxy->ServeHTTP(w, r);
      std::lock_guard lock(mu);
      after = r.url.String();
    }));
    RawClient client(front.Port());
    client.Send(
        "POST /c%2Fd?c=1 HTTP/1.1\r\nHost: front.test\r\nX-Client: yes\r\nContent-Length: 4\r\n"
        "Connection: close\r\n\r\nbody");
    std::string res = client.ReadAll();
    EXPECT_NE(res.find(c.want), std::string::npos) << c.name << ": " << res;
    EXPECT_NE(res.find("X-Out-Upstream: none\r\n"), std::string::npos) << c.name << ": " << res;
    auto incoming = [&] {
      std::lock_guard lock(mu);
      return after;
    };
    // The client can have the complete answer before the handler gets past ServeHTTP, so the test
    // waits for the recorded URL instead of reading it once.
    EXPECT_TRUE(Eventually([&] { return !incoming().empty(); })) << c.name;
    // A request line such as this one carries no scheme or host, so path and query are the whole
    // URL. The upstream's address here would mean that the proxy had changed the caller's request.
    EXPECT_EQ(incoming(), "/c%2Fd?c=1") << c.name;
  }
}

// The outgoing request is HTTP/1.1 whichever version the client spoke.
TEST(ReverseProxy, TheOutgoingRequestIsHTTP11) {
  TestServer origin(HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write("ok"); }));
  const uint16_t port = origin.Port();
  TestServer proxy(std::make_shared<ReverseProxy>(ReverseProxyOptions{
      .director = DirectorTo(port),
      .transport = std::make_shared<Client>(),
      .modify_response = [](Response& res, const Request& out) {
        // The text and both numbers are reported because the proxy sets them separately. A minor
        // version left over from an HTTP/1.0 client would read HTTP/1.1 1.0.
        res.header.Set("X-Sent-As",
                       out.proto + " " + std::to_string(out.proto_major) + "." + std::to_string(out.proto_minor));
        return core::Status{};
      }}));
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    RawClient c(proxy.Port());
    c.Send(std::string("GET / ") + version + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string res = c.ReadAll();
    EXPECT_NE(res.find("X-Sent-As: HTTP/1.1 1.1\r\n"), std::string::npos) << version << ": " << res;
  }
}

TEST(RemoveHopByHopHeaders, KeepsEndToEndFields) {
  Header h;
  h.Add("Connection", "keep-alive, X-Private");
  h.Add("X-Private", "1");
  h.Add("Keep-Alive", "timeout=5");
  // Te is removed with the other hop-by-hop fields and then set again with trailers alone, so
  // deflate does not come through.
  h.Add("Te", "trailers, deflate");
  h.Add("Content-Type", "text/plain");
  RemoveHopByHopHeaders(h);
  EXPECT_FALSE(h.Has("Connection"));
  EXPECT_FALSE(h.Has("X-Private"));
  EXPECT_FALSE(h.Has("Keep-Alive"));
  EXPECT_EQ(h.Get("Te"), "trailers");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
}

TEST(RemoveHopByHopHeaders, WhatStaysAndInWhichOrder) {
  struct Case {
    const char* name;
    std::vector<HeaderField> in;
    std::vector<HeaderField> want;
  };
  // The cases cover both the quick checks and the full comparison of names. For example, x-b and
  // X-A are both 3 long: the length bits say that a field may be named, and only the comparison
  // that follows keeps X-A. A lone keep-alive Connection is instead removed by its position. Te
  // with trailers ends up last because it is set again after the removal.
  const std::vector<Case> cases = {
      {"every field named by any Connection field, in any case",
       {{"Connection", "x-a"}, {"X-A", "1"}, {"Accept", "*/*"}, {"Connection", " X-B ,"}, {"x-b", "2"}},
       {{"Accept", "*/*"}}},
      {"a Te that Connection names goes even with trailers",
       {{"Connection", "Te"}, {"Te", "trailers"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"Te without trailers goes, and the rest keeps its order",
       {{"B", "1"}, {"Te", "deflate"}, {"Upgrade", "h2c"}, {"A", "2"}, {"Transfer-Encoding", "chunked"}},
       {{"B", "1"}, {"A", "2"}}},
      {"without a hop-by-hop field everything stays",
       {{"Tee", "1"}, {"Connections", "x"}, {"A", "2"}},
       {{"Tee", "1"}, {"Connections", "x"}, {"A", "2"}}},
      {"Te trailers comes back at the end",
       {{"Te", "Trailers"}, {"A", "1"}, {"Proxy-Authorization", "Basic x"}},
       {{"A", "1"}, {"Te", "trailers"}}},
      {"a keep-alive Connection goes alone, the fields after it keep their order",
       {{"Server", "nginx"}, {"Connection", "keep-alive"}, {"ETag", "\"1\""}, {"Accept-Ranges", "bytes"}},
       {{"Server", "nginx"}, {"ETag", "\"1\""}, {"Accept-Ranges", "bytes"}}},
      {"close names a field of its length",
       {{"Close", "1"}, {"Range", "bytes=0-1"}, {"Connection", "close"}, {"Keep-Alive", "timeout=5"}},
       {{"Range", "bytes=0-1"}}},
      {"a name as long as another field's, but not it",
       {{"Connection", "x-b, keep-alive"}, {"X-A", "1"}, {"Keep-Alive", "timeout=5"}, {"Te", "trailers"}},
       {{"X-A", "1"}, {"Te", "trailers"}}},
      {"a listed name that Connection names goes, in another case too",
       {{"Content-Type", "text/plain"}, {"Connection", "keep-alive, CONTENT-TYPE"}, {"Server", "nginx"}},
       {{"Server", "nginx"}}},
      {"a listed name that no field has, beside one that a field has",
       {{"Cookie", "a=1"}, {"Connection", "Set-Cookie"}, {"Vary", "Accept"}, {"connection", "vary"}},
       {{"Cookie", "a=1"}}},
      {"an unlisted name that Connection names, its field spelled otherwise",
       {{"x-trace", "1"}, {"Connection", "X-Trace"}, {"X-Other", "2"}},
       {{"X-Other", "2"}}},
      {"hop-by-hop names in other cases and spellings",
       {{"PROXY-CONNECTION", "x"}, {"keep-alive", "1"}, {"TRAILER", "a"}, {"upgrade", "h2c"}, {"A", "1"}},
       {{"A", "1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Header h;
    // The names go in as the table spells them, so that lower-case connection and x-trace reach
    // the removal and must be matched whatever their case.
    for (const auto& f : tc.in) h.AddRaw(f.name, f.value);
    RemoveHopByHopHeaders(h);
    // Whole field lists are compared, so a change of order fails as well as a missing or extra
    // field.
    EXPECT_EQ(h.Fields(), tc.want);
  }
}

// The names a parsed "Connection" field lists are noted as it is read and go with copies of
// the header; a value set afterwards is read anew.
TEST(RemoveHopByHopHeaders, ReadsWhatTheParserNotedUntilTheValueChanges) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nX-A: 1\r\nX-Trace: 2\r\n\r\n";
  Request req;
  internal::RequestFraming framing;
  internal::HeadError err;
  ASSERT_TRUE(internal::ParseRequestHead(head, req, framing, err)) << err.message;
  // Working on a copy checks that the parser's notes travel with it, and leaves the parsed header
  // intact for the next step.
  Header copy = req.header;
  RemoveHopByHopHeaders(copy);
  EXPECT_EQ(copy.Fields(), (std::vector<HeaderField>{{"X-A", "1"}, {"X-Trace", "2"}}));

  Header changed = req.header;
  // The note said keep-alive alone. Were it still used, the removal would conclude that no other
  // field is named and X-Trace would stay.
  changed.Set("Connection", "X-Trace");
  RemoveHopByHopHeaders(changed);
  EXPECT_EQ(changed.Fields(), (std::vector<HeaderField>{{"X-A", "1"}}));

  const std::string naming = "GET / HTTP/1.1\r\nHost: a\r\nConnection: x-a, te\r\nX-A: 1\r\nTe: trailers\r\n\r\n";
  Request named;
  ASSERT_TRUE(internal::ParseRequestHead(naming, named, framing, err)) << err.message;
  Header named_copy = named.header;
  RemoveHopByHopHeaders(named_copy);
  // Connection names both remaining fields, and a named Te goes even though it says trailers, so
  // nothing is left.
  EXPECT_TRUE(named_copy.Empty());
  // This is the opposite change: the new value names neither field. An outdated note would still
  // count Te as named and drop it.
  named.header.Set("Connection", "keep-alive");
  RemoveHopByHopHeaders(named.header);
  EXPECT_EQ(named.header.Fields(), (std::vector<HeaderField>{{"X-A", "1"}, {"Te", "trailers"}}));
}

}  // namespace
}  // namespace platform::http
