/*
 * Tests how forwarded headers are removed or filled in, and the address checker and client address
 * strategies from the ip package. Most cases build a request by hand, call Rewrite directly and
 * read the headers back, so no server or event loop is needed; one test goes through ServeHTTP to
 * show that the next handler sees the rewritten request. Trust comes first: an untrusted peer's
 * headers are dropped, and then the gaps are filled from the peer address, the Host and the TLS
 * state. The checker and strategy tests need no XForwarded at all.
 */
#include "engine/pkg/middlewares/forwardedheaders/forwarded_header.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "engine/pkg/ip/strategy.h"
#include "platform/asio/asio.h"

namespace engine::middlewares::forwardedheaders {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A writer for handlers that answer nothing.
class NullWriter final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  boost::asio::awaitable<platform::http::IoResult> Write(std::string_view d) override {
    // Reports the whole text as written without an error, so a handler using this writer sees
    // success.
    co_return platform::http::IoResult{{}, d.size()};
  }
  boost::asio::awaitable<platform::http::ErrorCode> Flush() override { co_return platform::http::ErrorCode{}; }
  platform::core::Result<platform::http::ConnPtr> Hijack() override { return platform::core::Failf("not supported"); }

 private:
  platform::http::Header header_;
};

// Headers are added in the given order and repeated names stay repeated, which the cases with two
// X-Forwarded-Proto fields need. The TLS state is left at its defaults, since Rewrite looks only
// at whether it is there.
platform::http::Request MakeRequest(std::string remote, std::string host, const Headers& headers, bool tls) {
  platform::http::Request r;
  r.remote_addr = std::move(remote);
  r.host = std::move(host);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  if (tls) r.tls.emplace();
  return r;
}

// Each case runs one request through Rewrite. With insecure false and an empty trusted list no
// checker exists, so no peer is trusted and forwarded headers sent by the client are dropped.
TEST(XForwardedTest, ByTrust) {
  struct Case {
    std::string name;
    bool insecure;
    std::vector<std::string> trusted;
    std::string remote;
    std::string host;
    Headers in;
    bool tls;
    Headers want;  // headers expected afterwards (X-Forwarded-Server always the host name)
    std::vector<std::string> absent;
  };
  // The port is taken from X-Forwarded-Port if kept, then from the Host, then from the scheme:
  // "example.test:8443" gives 8443, while a Host without a port gives 443 for TLS or a kept
  // "https" or "wss", else 80. So a trusted "wss" over clear text still gives 443. For websockets,
  // "keep-alive, Upgrade" is split at the comma and compared item by item without regard to case,
  // so "upgrades" does not match. A remote address without a port, such as "garbage", yields no
  // X-Real-Ip.
  const Case cases[] = {
      {"untrusted peer loses its headers",
       false,
       {"10.0.0.1"},
       "10.0.0.2:1234",
       "example.test",
       {{"X-Forwarded-For", "1.1.1.1"},
        {"X-Real-Ip", "1.1.1.1"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Method", "GET"},
        {"X-Forwarded-Tls-Client-Cert-Info", "Subject"},
        {"X-Forwarded-Hosts", "kept"}},
       false,
       {{"X-Real-Ip", "10.0.0.2"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", "80"},
        {"X-Forwarded-Host", "example.test"},
        {"X-Forwarded-Hosts", "kept"}},
       {"X-Forwarded-For", "X-Forwarded-Method", "X-Forwarded-Tls-Client-Cert-Info"}},
      {"trusted peer keeps them",
       false,
       {"10.0.0.0/8"},
       "10.1.2.3:1234",
       "example.test",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-Proto", "https"}},
       false,
       {{"X-Forwarded-For", "1.1.1.1"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Port", "443"},
        {"X-Real-Ip", "10.1.2.3"}},
       {}},
      {"a trusted peer's wss over clear text is on port 443",
       false,
       {"10.0.0.0/8"},
       "10.1.2.3:1234",
       "example.test",
       {{"X-Forwarded-Proto", "wss"}},
       false,
       {{"X-Forwarded-Proto", "wss"}, {"X-Forwarded-Port", "443"}},
       {}},
      {"insecure trusts everyone",
       true,
       {},
       "8.8.8.8:1",
       "h",
       {{"X-Forwarded-Host", "orig"}},
       false,
       {{"X-Forwarded-Host", "orig"}},
       {}},
      {"websocket over tls",
       false,
       {},
       "1.2.3.4:5",
       "ws.test",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}},
       true,
       {{"X-Forwarded-Proto", "wss"}, {"X-Forwarded-Port", "443"}},
       {}},
      {"websocket in clear",
       false,
       {},
       "1.2.3.4:5",
       "ws.test",
       {{"Connection", "upgrade"}, {"Upgrade", "websocket"}},
       false,
       {{"X-Forwarded-Proto", "ws"}, {"X-Forwarded-Port", "80"}},
       {}},
      {"websocket's names in any case, blanks around them",
       false,
       {},
       "1.2.3.4:5",
       "ws.test",
       {{"Connection", "Keep-Alive,\tUPGRADE "}, {"Upgrade", " WebSocket\t"}},
       false,
       {{"X-Forwarded-Proto", "ws"}},
       {}},
      {"names that only start like websocket's are none",
       false,
       {},
       "1.2.3.4:5",
       "ws.test",
       {{"Connection", "upgrades"}, {"Upgrade", "websocket"}},
       false,
       {{"X-Forwarded-Proto", "http"}},
       {}},
      {"an upgrade to another protocol is none",
       false,
       {},
       "1.2.3.4:5",
       "ws.test",
       {{"Connection", "upgrade"}, {"Upgrade", "h2c"}},
       true,
       {{"X-Forwarded-Proto", "https"}},
       {}},
      {"port from the host",
       false,
       {},
       "1.2.3.4:5",
       "example.test:8443",
       {},
       true,
       {{"X-Forwarded-Port", "8443"}, {"X-Forwarded-Host", "example.test:8443"}, {"X-Forwarded-Proto", "https"}},
       {}},
      {"a first value that is empty is replaced, with the fields after it",
       true,
       {},
       "1.2.3.4:5",
       "h",
       {{"X-Real-Ip", ""}, {"X-Forwarded-Proto", ""}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Port", "81"}},
       false,
       {{"X-Real-Ip", "1.2.3.4"}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-Port", "81"}},
       {}},
      {"the two names of sixteen bytes told apart",
       true,
       {},
       "1.2.3.4:5",
       "h:99",
       {{"X-Forwarded-Host", ""}, {"X-Forwarded-Port", "81"}},
       false,
       {{"X-Forwarded-Host", "h:99"}, {"X-Forwarded-Port", "81"}},
       {}},
      {"ipv6 zone removed", false, {}, "[fe80::1%eth0]:80", "h", {}, false, {{"X-Real-Ip", "fe80::1"}}, {}},
      {"remote without port", false, {}, "garbage", "", {}, false, {}, {"X-Real-Ip", "X-Forwarded-Host"}},
      {"unparsable remote is untrusted",
       false,
       {"10.0.0.1"},
       "nonsense",
       "h",
       {{"X-Forwarded-Uri", "/x"}},
       false,
       {},
       {"X-Forwarded-Uri"}},
  };
  for (const auto& c : cases) {
    // The next handler is never reached here, because Rewrite is called directly.
    auto xf = NewXForwarded(c.insecure, c.trusted, platform::http::NotFoundHandler());
    ASSERT_TRUE(xf) << c.name;
    auto r = MakeRequest(c.remote, c.host, c.in, c.tls);
    // Every case also sends its own X-Forwarded-Server. From an untrusted peer it is dropped with
    // the rest; from a trusted one it is kept at first and then overwritten, because this field is
    // set even when it has a value.
    r.header.Add("X-Forwarded-Server", "client-sent");
    (*xf)->Rewrite(r);
    // Get reads the first field of a name, so a leftover second one would go unnoticed here; the
    // counts below catch that for two of the names.
    for (const auto& [k, v] : c.want) EXPECT_EQ(r.header.Get(k), v) << c.name << " " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(r.header.Has(k)) << c.name << " " << k;
    // The real value is the name of the machine running the test, so only its difference from the
    // client's text can be checked.
    EXPECT_NE(r.header.Get("X-Forwarded-Server"), "client-sent") << c.name;
    EXPECT_EQ(r.header.Values("X-Forwarded-Server").size(), 1u) << c.name;
    // Guards the case with an empty X-Forwarded-Proto followed by "https": the empty first field
    // decides, and setting it must replace both fields instead of leaving the second behind.
    EXPECT_LE(r.header.Values("X-Forwarded-Proto").size(), 1u) << c.name;
  }
  // An IPv4 prefix has at most 32 bits, so /33 is refused. The null next handler does no harm,
  // since the checker fails before the handler is built.
  auto bad = NewXForwarded(false, {"10.0.0.0/33"}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("10.0.0.0/33"), std::string::npos);
}

// X-Forwarded-Tls-Client-Cert-Info is no listed name (longer than any): an untrusted peer's
// goes in every spelling and number, with or without the listed fields beside it, and the
// fields around it stay in their order.
TEST(XForwardedTest, UntrustedPeerLosesCertInfo) {
  struct Case {
    std::string name;
    Headers in;                     // added as spelled
    std::vector<std::string> want;  // the names left, in order, but those Rewrite sets
  };
  // The last letter separates the names: "...Cert-Infx" is as long as the removed name but differs
  // from it, and "...Cert-Inf" is one letter shorter, so both stay. This shows that the whole name
  // is compared, not its length or its start.
  const Case cases[] = {
      {"alone", {{"X-Forwarded-Tls-Client-Cert-Info", "Subject"}}, {}},
      {"in another case, twice",
       {{"x-forwarded-tls-client-cert-info", "a"}, {"Accept", "*/*"}, {"X-FORWARDED-TLS-CLIENT-CERT-INFO", "b"}},
       {"Accept"}},
      {"beside listed ones",
       {{"User-Agent", "u"},
        {"X-Forwarded-For", "1.1.1.1"},
        {"X-Forwarded-Tls-Client-Cert-Info", "a"},
        {"X-Custom", "c"},
        {"X-Forwarded-Uri", "/"}},
       {"User-Agent", "X-Custom"}},
      {"a name of its length that is another stays",
       {{"X-Forwarded-Tls-Client-Cert-Infx", "a"}, {"X-Forwarded-Tls-Client-Cert-Inf", "b"}},
       {"X-Forwarded-Tls-Client-Cert-Infx", "X-Forwarded-Tls-Client-Cert-Inf"}},
      {"nothing to remove", {{"User-Agent", "u"}, {"X-Custom", "c"}}, {"User-Agent", "X-Custom"}},
  };
  auto xf = NewXForwarded(false, {"10.0.0.1"}, platform::http::NotFoundHandler());
  ASSERT_TRUE(xf);
  for (const auto& c : cases) {
    platform::http::Request r = MakeRequest("10.0.0.2:1234", "example.test", {}, false);
    // AddRaw is used so that the odd spellings reach Rewrite unchanged.
    for (const auto& [k, v] : c.in) r.header.AddRaw(k, v);
    (*xf)->Rewrite(r);
    std::vector<std::string> left;
    for (const auto& f : r.header) {
      // The five fields that Rewrite fills in are skipped by id, so the list compared holds just
      // what was left of the client's own fields, in their order.
      if (f.id() != platform::http::FieldId::kXRealIp && f.id() != platform::http::FieldId::kXForwardedProto &&
          f.id() != platform::http::FieldId::kXForwardedPort && f.id() != platform::http::FieldId::kXForwardedHost &&
          f.id() != platform::http::FieldId::kXForwardedServer) {
        left.push_back(f.name.str());
      }
    }
    EXPECT_EQ(left, c.want) << c.name;
    // The removal pass must not keep the filling pass from running: the peer's address is there in
    // every case, even when nothing had to be removed.
    EXPECT_EQ(r.header.Get("X-Real-Ip"), "10.0.0.2") << c.name;
    EXPECT_FALSE(r.header.Has("X-Forwarded-Tls-Client-Cert-Info")) << c.name;
    EXPECT_FALSE(r.header.Has("X-Forwarded-For")) << c.name;
  }
}

TEST(XForwardedTest, ServeHTTPPassesTheRewrittenRequestOn) {
  std::string seen;
  auto next = platform::http::HandlerFunc(
      [&](platform::http::ResponseWriter&, platform::http::Request& r) -> boost::asio::awaitable<void> {
        seen = std::string(r.header.Get("X-Real-Ip"));
        co_return;
      });
  // Nothing is trusted here and the request has no headers, so X-Real-Ip can only come from the
  // remote address with its port cut off.
  auto xf = NewXForwarded(false, {}, next);
  ASSERT_TRUE(xf);
  auto r = MakeRequest("192.0.2.7:999", "h", {}, false);
  asio::io_context io;
  NullWriter w;
  // The lambda refers to locals of this test. That holds because io.run() returns only after the
  // coroutine has ended, while they still exist.
  auto fut = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await (*xf)->ServeHTTP(w, r); }, boost::asio::use_future);
  io.run();
  // Rethrows an exception that left the coroutine, which would otherwise be lost in the future.
  fut.get();
  EXPECT_EQ(seen, "192.0.2.7");
}

TEST(CheckerTest, Trust) {
  auto checker = ip::NewChecker({"10.0.0.1", "192.168.0.0/16", "::1", "2001:db8::/32"});
  ASSERT_TRUE(checker);
  struct Case {
    std::string addr;
    bool trusted;
  };
  const Case cases[] = {{"192.168.3.4", true}, {"10.0.0.1", true},    {"10.0.0.2", false},   {"::ffff:10.0.0.1", true},
                        {"::1", true},         {"2001:db8::5", true}, {"2001:db9::5", false}};
  for (const auto& c : cases) {
    auto got = checker->Contains(c.addr);
    // The result has two levels: a failure means that the text is no address, while a held false
    // means a valid address that is not trusted. Both must be checked.
    ASSERT_TRUE(got) << c.addr;
    EXPECT_EQ(*got, c.trusted) << c.addr;
  }
  // IsAuthorized takes a remote address with its port, IPv6 in brackets, while Contains takes the
  // bare address. Its refusal is an error that quotes the text as given, port included.
  EXPECT_TRUE(checker->IsAuthorized("192.168.3.4:5678"));
  EXPECT_TRUE(checker->IsAuthorized("[::1]:80"));
  auto denied = checker->IsAuthorized("10.0.0.2:4321");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().What(), "\"10.0.0.2:4321\" matched none of the trusted IPs");
  EXPECT_EQ(checker->Contains("").error().What(), "empty IP address");
  EXPECT_EQ(checker->Contains("x").error().What(), "unable to parse address: x: can't parse IP from address x");

  // An empty list is an error here, which is why NewXForwarded builds a checker only when it has
  // trusted texts.
  EXPECT_EQ(ip::NewChecker({}).error().What(), "no trusted IPs provided");
  // One bad entry fails the whole list, even after a good one, and the message names the entry at
  // fault.
  auto bad = ip::NewChecker({"10.0.0.1", "10.0.0.0/33"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "parsing CIDR trusted IPs 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33");
}

TEST(StrategyTest, ClientAddressByDepthAndExclusion) {
  auto excl = ip::NewChecker({"10.0.0.0/8"});
  ASSERT_TRUE(excl);
  // One constant checker is shared by the three strategies that use it in the cases below.
  auto checker = std::make_shared<const ip::Checker>(*excl);
  struct Case {
    std::string name;
    std::shared_ptr<const ip::Strategy> strategy;
    std::string xff;
    std::string want;
  };
  const Case cases[] = {
      {"depth 2", std::make_shared<ip::DepthStrategy>(2), "a, b, c", "b"},
      {"depth 1", std::make_shared<ip::DepthStrategy>(1), "a, b, c", "c"},
      {"depth beyond", std::make_shared<ip::DepthStrategy>(4), "a, b, c", ""},
      {"checker skips excluded", std::make_shared<ip::CheckerStrategy>(checker), "1.2.3.4, 10.0.0.5", "1.2.3.4"},
      {"checker all excluded", std::make_shared<ip::CheckerStrategy>(checker), "10.0.0.1,10.0.0.5", ""},
      {"checker non-address counts", std::make_shared<ip::CheckerStrategy>(checker), "1.1.1.1, junk", "junk"},
      {"remote address", std::make_shared<ip::RemoteAddrStrategy>(), "a", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    // The remote address is the same in every case, so an empty result also shows that the list
    // strategies do not fall back to it.
    auto r = MakeRequest("192.0.2.1:80", "h", {{"X-Forwarded-For", c.xff}}, false);
    EXPECT_EQ(c.strategy->GetIP(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace engine::middlewares::forwardedheaders
