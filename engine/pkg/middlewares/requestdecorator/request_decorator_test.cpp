/*
 * Checks how a request's host is stored in its context and, with flattening on, replaced by the
 * end of its CNAME chain. The flattening tests start a small UDP name server on a loopback
 * address, fill its table, write a resolver configuration naming that address and then resolve
 * through it. The server runs on its own thread, so its table is locked and its query count is
 * atomic. Log lines go to a memory sink, which the tests read to see which lookups failed. The
 * remaining tests need no network: they cover the handler wrapper, host parsing and the expiring
 * cache.
 */
#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/types/domains.h"

namespace engine::middlewares::requestdecorator {
namespace {

using platform::core::Context;

using engine::middlewares::testutil::RunSync;

// A name server on <address>:53 answering CNAME queries from a table; names it does not know
// get a reply without answer records.
class FakeNameServer {
 public:
  // The target is written with its trailing dot, as in "b.example.". It is used for type 5 alone;
  // another type gets a fixed loopback address as its data.
  struct Answer {
    uint16_t type;  // 5 CNAME, 1 A
    uint32_t ttl;
    std::string target;
  };

  // The serving thread starts last, once the socket has its options and address. A failed bind
  // marks the test as failed but does not stop it. Port 53 usually needs extra privileges.
  explicit FakeNameServer(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A receive gives up after 50 ms, so Serve gets back to its check of stop_. Without the
    // timeout an idle server would block in recvfrom and the join in the destructor would never
    // return.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot bind " << address_ << ":53: " << strerror(errno);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    // The order matters: the flag ends the loop, the join waits for it, and after that the socket
    // can be closed with no thread still using it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The key needs the trailing dot, since Serve looks names up in the form "a.example.". Setting a
  // name again replaces its answer, even while the server runs.
  void Set(const std::string& name, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[name] = std::move(answer);
  }
  int Queries() const { return queries_.load(); }

 private:
  // Appends a name in DNS wire form, each label behind its length byte and a zero at the end:
  // "b.example." becomes 1, "b", 7, "example", 0. The trailing dot adds no empty label, because
  // start then equals the size and the loop ends.
  static void Name(std::vector<uint8_t>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + start, name.begin() + dot);
      start = dot + 1;
    }
    out.push_back(0);
  }
  void Serve() {
    while (!stop_) {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The shortest question takes 17 bytes: a 12-byte header, one byte for the root name, and
      // two each for type and class. A timeout returns -1 and so also leads back to the stop
      // check.
      if (n < 17) continue;
      // Counted before the reply is sent, so a test that has its answer also sees the query in
      // Queries().
      ++queries_;
      // Question name, in presentation form with its trailing dot.
      std::string qname;
      std::size_t p = 12;
      // Each step reads one label, a length byte and its text. For "a.example." p goes from 12 to
      // 14 to 22, where the closing zero stands.
      while (p < static_cast<std::size_t>(n) && buf[p] != 0) {
        qname.append(reinterpret_cast<char*>(buf + p + 1), buf[p]);
        qname.push_back('.');
        p += buf[p] + 1;
      }
      // Skips the zero byte, the type and the class, which gives 27 for "a.example.". The reply
      // starts as a copy of header and question, so it keeps the query's ID, by which a resolver
      // matches it.
      std::size_t question_end = p + 5;
      std::vector<uint8_t> reply(buf, buf + question_end);
      reply[2] = 0x81;  // response, recursion desired
      // Recursion available, with response code 0: an unknown name gets a successful reply without
      // records, not a name error.
      reply[3] = 0x80;
      std::optional<Answer> answer;
      {
        std::lock_guard lock(mu_);
        if (auto it = answers_.find(qname); it != answers_.end()) answer = it->second;
      }
      // Bytes 6 and 7 hold the number of answer records, high byte first.
      reply[6] = 0;
      reply[7] = answer ? 1 : 0;
      if (answer) {
        // The two top bits mark a compression pointer, and 12 is the offset just behind the
        // header, where the question name begins.
        reply.push_back(0xc0);  // pointer to the question name
        reply.push_back(12);
        reply.push_back(0);
        reply.push_back(static_cast<uint8_t>(answer->type));
        reply.push_back(0);
        reply.push_back(1);
        // The TTL goes out high byte first: 300 becomes 0, 0, 1, 44.
        for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<uint8_t>(answer->ttl >> shift));
        std::vector<uint8_t> rdata;
        if (answer->type == 5) {
          Name(rdata, answer->target);
        } else {
          rdata = {127, 0, 0, 1};
        }
        // The data length in two bytes, high byte first; the encoded "b.example." gives 0, 11.
        reply.push_back(static_cast<uint8_t>(rdata.size() >> 8));
        reply.push_back(static_cast<uint8_t>(rdata.size()));
        reply.insert(reply.end(), rdata.begin(), rdata.end());
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<int> queries_ = 0;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::thread thread_;
};

// Replaces the process-wide logger for the time of a test and gives the test a directory of its
// own. TearDown undoes both.
class FlattenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::WithoutContext();
    sink_ = std::make_shared<log::MemorySink>();
    log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
    // The process ID and test name keep parallel runs out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("resolv-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    log::SetLogger(saved_);
    std::filesystem::remove_all(dir_);
  }
  // Writes the file anew on each call and returns its path. The comment and search lines make the
  // parser get past entries that are not name servers.
  std::string ResolvConf(const std::vector<std::string>& servers) {
    auto path = dir_ / "resolv.conf";
    std::ofstream out(path);
    out << "# test resolver\nsearch example\n";
    for (const auto& s : servers) out << "nameserver " << s << "\n";
    return path.string();
  }
  // Covers the whole test so far, since the sink is not emptied between lookups.
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (l.find("level=error") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string Flatten(Resolver& r, const std::string& host) { return RunSync(r.CNAMEFlatten(Context(), host)); }

  log::Logger saved_ = log::Logger::New();
  std::shared_ptr<log::MemorySink> sink_;
  std::filesystem::path dir_;
};

// Each test uses its own loopback addresses so that tests can run in parallel.
TEST_F(FlattenTest, FollowsChainUpToDepth) {
  FakeNameServer ns("127.0.53.1");
  ns.Set("a.example.", {5, 120, "b.example."});
  ns.Set("b.example.", {5, 10, "c.example."});
  std::string conf = ResolvConf({"127.0.53.1"});

  // Three queries: a leads to b, b leads to c, and c has no record. The last one logs the expected
  // error but does not undo the chain, so c.example is the result although the depth of 5 is not
  // used up.
  Resolver deep({.CnameFlattening = true, .ResolvConfig = conf, .ResolvDepth = 5});
  EXPECT_EQ(Flatten(deep, "a.example"), "c.example");
  EXPECT_EQ(ns.Queries(), 3);
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Failed to resolve host c.example: empty answer for server 127.0.53.1"), std::string::npos)
      << errors[0];
  // Cached: no further query.
  EXPECT_EQ(Flatten(deep, "a.example"), "c.example");
  EXPECT_EQ(ns.Queries(), 3);

  // A new resolver has its own cache, so the chain is walked again, and depth 1 stops it after the
  // first step.
  Resolver shallow({.CnameFlattening = true, .ResolvConfig = conf, .ResolvDepth = 1});
  EXPECT_EQ(Flatten(shallow, "a.example"), "b.example");

  Resolver none({.CnameFlattening = true, .ResolvConfig = conf, .ResolvDepth = 0});
  // The shallow resolver has added queries of its own, so the count is taken afresh. Depth 0 asks
  // nothing, yet the unchanged host is still cached.
  int before = ns.Queries();
  EXPECT_EQ(Flatten(none, "a.example"), "a.example");
  EXPECT_EQ(ns.Queries(), before);
  EXPECT_EQ(none.Cache().Get("a.example").value_or(""), "a.example");
}

TEST_F(FlattenTest, LargestTtlWinsAndBadServerIsSkipped) {
  FakeNameServer one("127.0.53.2");
  FakeNameServer two("127.0.53.3");
  FakeNameServer bad("127.0.53.4");
  one.Set("x.example.", {5, 60, "short.example."});
  two.Set("x.example.", {5, 300, "long.example."});
  // An A record with the highest TTL of the three: it would win if the record type were not
  // checked. Of the two real CNAMEs, 300 beats 60 although its server is listed last.
  bad.Set("x.example.", {1, 900, ""});
  Resolver r({.CnameFlattening = true,
              .ResolvConfig = ResolvConf({"127.0.53.4", "127.0.53.2", "127.0.53.3"}),
              .ResolvDepth = 1});
  EXPECT_EQ(Flatten(r, "x.example"), "long.example");
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("invalid response type for server 127.0.53.4"), std::string::npos) << errors[0];
}

// Both spellings reach the server as "d.example." and both results lose the final dot. The cache
// goes by the host as given, hence two queries.
TEST_F(FlattenTest, TrailingDotIsAlreadyQualified) {
  FakeNameServer ns("127.0.53.5");
  ns.Set("d.example.", {5, 30, "e.example."});
  Resolver r({.CnameFlattening = true, .ResolvConfig = ResolvConf({"127.0.53.5"}), .ResolvDepth = 1});
  EXPECT_EQ(Flatten(r, "d.example."), "e.example");
  EXPECT_EQ(Flatten(r, "d.example"), "e.example");
  EXPECT_EQ(ns.Queries(), 2);  // distinct cache entries
}

// The host comes back unchanged and one error is logged, not one for each of the five permitted
// steps.
TEST_F(FlattenTest, MissingConfigurationFile) {
  Resolver r({.CnameFlattening = true, .ResolvConfig = (dir_ / "missing.conf").string(), .ResolvDepth = 5});
  EXPECT_EQ(Flatten(r, "a.example"), "a.example");
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("invalid resolver configuration file: " + (dir_ / "missing.conf").string()),
            std::string::npos)
      << errors[0];
}

TEST_F(FlattenTest, DecorateStoresBothHosts) {
  FakeNameServer ns("127.0.53.6");
  ns.Set("www.example.", {5, 30, "cdn.example."});
  RequestDecorator d =
      New(ResolverSettings{.CnameFlattening = true, .ResolvConfig = ResolvConf({"127.0.53.6"}), .ResolvDepth = 5});
  // The server's table is case-sensitive and has no ports, so this lookup succeeds because
  // Decorate resolves the canonical host, not the text it was given.
  Context ctx = RunSync(d.Decorate(Context(), "WWW.Example:8080"));
  EXPECT_EQ(GetCanonizedHost(ctx), "www.example");
  EXPECT_EQ(GetCNAMEFlatten(ctx), "cdn.example");

  // A resolver exists here but its flattening is off, so the second slot is never filled and its
  // getter returns an empty string.
  RequestDecorator off = New(ResolverSettings{.CnameFlattening = false});
  Context plain = RunSync(off.Decorate(Context(), "a.example"));
  EXPECT_EQ(GetCanonizedHost(plain), "a.example");
  EXPECT_EQ(GetCNAMEFlatten(plain), "");
  Context none = RunSync(New(std::nullopt).Decorate(Context(), ""));
  EXPECT_EQ(GetCanonizedHost(none), "");
  EXPECT_EQ(GetCNAMEFlatten(none), "");
}

TEST(RequestDecorator, WrapHandlerPassesDecoratedRequest) {
  auto next = std::make_shared<engine::middlewares::testutil::RecordingHandler>();
  auto h = WrapHandler(New(std::nullopt))(next);
  ASSERT_TRUE(h);
  engine::middlewares::testutil::Recorder w;
  auto r = engine::middlewares::testutil::NewServerRequest("GET", "/", "Example.COM:8080");
  RunSync((*h)->ServeHTTP(w, r));
  ASSERT_EQ(next->calls, 1);
  // The recorded request still has the decorated context after the call, while r has been given
  // its own back.
  EXPECT_EQ(GetCanonizedHost(next->last.Ctx()), "example.com");
  EXPECT_EQ(GetCNAMEFlatten(next->last.Ctx()), "");
  EXPECT_EQ(next->last.host, "Example.COM:8080");
  EXPECT_EQ(w.body, "next");
  // The caller's request has its own context again, and keeps what the next handler changed
  // (the handlers around the decorator, such as the access log, see those changes).
  EXPECT_EQ(GetCanonizedHost(r.Ctx()), "");
}

// The next handler works on the caller's own request, not on a copy. The context alone is put back
// afterwards, so the header and path changes survive.
TEST(RequestDecorator, ChangesOfTheNextHandlerReachTheCaller) {
  auto next = platform::http::HandlerFunc(
      [](platform::http::ResponseWriter&, platform::http::Request& r) -> asio::awaitable<void> {
        r.header.Set("X-Added", "1");
        r.url.path = "/changed";
        co_return;
      });
  auto h = WrapHandler(New(std::nullopt))(next);
  ASSERT_TRUE(h);
  engine::middlewares::testutil::Recorder w;
  auto r = engine::middlewares::testutil::NewServerRequest("GET", "/", "example.com");
  RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(r.header.Get("X-Added"), "1");
  EXPECT_EQ(r.url.path, "/changed");
  EXPECT_EQ(GetCanonizedHost(r.Ctx()), "");
}

TEST(ParseHost, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "example.com:" splits with an empty port. "[::1]" and "a:b:c" do not split as host and port,
  // so they stay whole, brackets included. Lower case and trimmed spaces come from
  // CanonicalDomain, which leaves a final dot in place.
  const Case cases[] = {
      {"Example.COM:8080", "example.com"},
      {"example.com", "example.com"},
      {"example.com:", "example.com"},
      {"[::1]:8080", "::1"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"example.com.", "example.com."},
      {" Example.com ", "example.com"},
      {"", ""},
      {"a:b:c", "a:b:c"},
  };
  for (const auto& c : cases) EXPECT_EQ(types::CanonicalDomain(parseHost(c.in)), c.want) << c.in;
}

TEST(ExpiringCache, RefusesLiveDuplicateAndStaysBounded) {
  ExpiringCache cache(std::chrono::minutes(30), std::chrono::minutes(5), 3);
  // A duration of 0 does not make the entry expire at once: it is still live for the next add,
  // which is refused and leaves the first value.
  ASSERT_TRUE(cache.Add("a", "1", std::chrono::seconds(0)));
  auto dup = cache.Add("a", "2", std::chrono::seconds(0));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "Item a already exists");
  EXPECT_EQ(cache.Get("a").value(), "1");
  ASSERT_TRUE(cache.Add("b", "x", std::chrono::seconds(10)));
  ASSERT_TRUE(cache.Add("c", "x", std::chrono::seconds(20)));
  // The cache is full with a, b and c. The entry with 10 seconds left makes room, not a, the
  // oldest.
  ASSERT_TRUE(cache.Add("d", "x", std::chrono::seconds(20)));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Get("b").has_value());  // closest to expiry went
  // An expired entry is neither returned nor blocks an add.
  ASSERT_TRUE(cache.Add("e", "x", std::chrono::nanoseconds(1)));
  // Two milliseconds are well past the entry's one nanosecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(cache.Get("e").has_value());
  EXPECT_TRUE(cache.Add("e", "y", std::chrono::seconds(0)));
}

}  // namespace
}  // namespace engine::middlewares::requestdecorator
