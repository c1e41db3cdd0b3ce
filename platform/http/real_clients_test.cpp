// The server driven by real clients (curl, nghttp) over TLS and in the clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/http/certs_testing.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"

namespace platform::http {
namespace {

using testing::MakeCert;
using testing::PemPair;
using testing::TestServer;

// The defaults stand for a command that could not be started. `status` is the raw wait status that
// pclose gives, not the exit code (exit 1 arrives as 256), so compare it with 0 only.
struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult Shell(const std::string& cmd) {
  CommandResult r;
  // curl -v and its connection log write to standard error, and the tests search for lines such as
  // "< HTTP/2 200" there, so both streams are read as one.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // Reached only at end of output: a command still writing can't be left blocked on a full pipe
  // while pclose waits for it to exit.
  r.status = ::pclose(p);
  return r;
}

// `command -v` is the shell's own look-up, so the tool itself isn't run.
bool Have(const char* tool) { return Shell(std::string("command -v ") + tool).status == 0; }

// Answers with facts about the request; "/upload" echoes the body length, "/trailer" sends a
// trailer, "/slow" waits a moment first.
HandlerPtr InfoHandler() {
  return HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The body is read to its end before anything is answered, so "body=" counts the whole upload.
    // When reading fails, the answer leaves "body=" out.
    auto body = co_await ReadAll(*r.body);
    std::string text = "proto=" + r.proto + " path=" + r.request_uri + " host=" + r.host;
    if (r.tls) text += " sni=" + r.tls->server_name + " alpn=" + r.tls->negotiated_protocol;
    if (body) text += " body=" + std::to_string(body->size());
    if (r.url.path == "/trailer") {
      // The trailer's name is announced before the first write and its value set only after the
      // flush, when the header has already gone out. X-Sum: 42 can then reach the client only
      // behind the body.
      w.Header().Set("Trailer", "X-Sum");
      co_await w.Write(text);
      co_await w.Flush();
      w.Header().Set("X-Sum", "42");
      co_return;
    }
    if (r.url.path == "/slow") {
      // The timer runs on the coroutine's own executor: only this request waits, and its thread
      // stays free for others.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      co_await t.async_wait(asio::use_awaitable);
    }
    text += "\n";
    co_await w.Write(text);
  });
}

// A file that exists as long as the object. Commands get only its path, so the object must outlive
// every Shell call that names it.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp replaces the X's in place, hence a writable array, and `path_` is taken only after
    // the call.
    char name[] = "/tmp/ombrix-http-test-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    ::write(fd, content.data(), content.size());
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running.
    if (!Have("curl") || !Have("nghttp")) GTEST_SKIP() << "curl and nghttp are needed";
  }
};

TEST_F(RealClients, CurlHTTP11KeepAliveReuse) {
  TestServer ts(InfoHandler());
  // Both URLs go to one curl process, since a connection can be reused only within it; two Shell
  // calls would open two.
  auto r = Shell("curl -sv --http1.1 " + ts.URL() + "/a " + ts.URL() + "/b");
  EXPECT_NE(r.output.find("path=/a"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("path=/b"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
}

// The two ways into cleartext HTTP/2: with prior knowledge curl speaks HTTP/2 from the first byte;
// with --http2 it sends an HTTP/1.1 request offering the upgrade, gets a 101, and reads the answer
// to that same request as HTTP/2.
TEST_F(RealClients, CurlCleartextHTTP2PriorKnowledgeAndUpgrade) {
  TestServer ts(InfoHandler(), {.h2c = true});
  auto prior = Shell("curl -sv --http2-prior-knowledge " + ts.URL() + "/p?x=1");
  EXPECT_NE(prior.output.find("< HTTP/2 200"), std::string::npos) << prior.output;
  EXPECT_NE(prior.output.find("proto=HTTP/2.0 path=/p?x=1"), std::string::npos) << prior.output;
  auto upgrade = Shell("curl -sv --http2 " + ts.URL() + "/u");
  EXPECT_NE(upgrade.output.find("101 Switching Protocols"), std::string::npos) << upgrade.output;
  EXPECT_NE(upgrade.output.find("< HTTP/2 200"), std::string::npos) << upgrade.output;
  EXPECT_NE(upgrade.output.find("proto=HTTP/2.0 path=/u"), std::string::npos) << upgrade.output;
}

TEST_F(RealClients, CleartextHTTP2IsOffWithoutH2C) {
  TestServer ts(InfoHandler());
  auto upgrade = Shell("curl -sv --http2 " + ts.URL() + "/u");
  EXPECT_NE(upgrade.output.find("proto=HTTP/1.1"), std::string::npos) << upgrade.output;
  auto prior = Shell("curl -s --http2-prior-knowledge " + ts.URL() + "/p");
  // No HTTP/2 answer is expected here, so the check is that nothing from the handler came back;
  // which error curl ends with doesn't matter.
  EXPECT_EQ(prior.output.find("proto="), std::string::npos) << prior.output;
}

TEST_F(RealClients, StreamingUploadsBothProtocols) {
  TestServer ts(InfoHandler(), {.h2c = true});
  // 3 << 20 is 3145728 bytes, the number that "body=" must show.
  TempFile data(std::string(3 << 20, 'z'));
  for (std::string flag : {"--http1.1", "--http2-prior-knowledge"}) {
    // -T - reads standard input and sends it chunked (HTTP/1.1) or as a stream (HTTP/2).
    auto r = Shell("curl -s " + flag + " -T - " + ts.URL() + "/upload < " + data.Path());
    EXPECT_NE(r.output.find("body=3145728"), std::string::npos) << flag << ": " << r.output;
  }
}

TEST_F(RealClients, NghttpTrailersAndPriorKnowledge) {
  TestServer ts(InfoHandler(), {.h2c = true});
  // HTTP/2 carries field names in lower case, so the handler's X-Sum is looked for as x-sum.
  auto r = Shell("nghttp -v " + ts.URL() + "/trailer");
  EXPECT_NE(r.output.find("proto=HTTP/2.0 path=/trailer"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("x-sum: 42"), std::string::npos) << r.output;
  auto up = Shell("nghttp -u " + ts.URL() + "/up");
  EXPECT_NE(up.output.find("proto=HTTP/2.0 path=/up"), std::string::npos) << up.output;
}

TEST_F(RealClients, CurlHTTP1TrailersOverChunks) {
  TestServer ts(InfoHandler());
  // --raw leaves the chunk framing in the output, which shows the trailer in its place: after the
  // zero-length chunk and before the empty line that ends the message.
  auto r = Shell("curl -s --raw --http1.1 " + ts.URL() + "/trailer");
  EXPECT_NE(r.output.find("0\r\nX-Sum: 42\r\n\r\n"), std::string::npos) << r.output;
}

class RealClientsTLS : public RealClients {
 protected:
  void SetUp() override {
    RealClients::SetUp();
    // The skip in the base returns only from the base's SetUp, so it has to be asked about here
    // before certificates are made.
    if (IsSkipped()) return;
    ca_ = MakeCert("Test CA", {});
    auto a = MakeCert("a.test", {"DNS:a.test", "IP:127.0.0.1"}, &ca_);
    auto b = MakeCert("b.test", {"DNS:b.test"}, &ca_);
    a_ = *LoadKeyPair(a.cert, a.key);
    b_ = *LoadKeyPair(b.cert, b.key);
    ca_file_ = std::make_unique<TempFile>(ca_.cert);
  }
  ServerTLSContextPtr Context(std::vector<std::string> alpn) {
    ServerTLSConfig cfg;
    cfg.certificates = {a_};
    // The callback holds the key pair itself rather than `this`, so it doesn't depend on the
    // fixture.
    auto b = b_;
    cfg.get_certificate = [b](const ClientHelloInfo& hello) -> KeyPairPtr {
      // Null leaves the choice to `certificates`: a.test gets its certificate that way, b.test by
      // this callback.
      return hello.server_name == "b.test" ? b : nullptr;
    };
    cfg.next_protos = std::move(alpn);
    return *ServerTLSContext::New(cfg);
  }
  std::string Curl(const TestServer& ts, const std::string& name, const std::string& flags) {
    // --resolve sends the name to the loopback address for exactly this port, so the server name,
    // the Host header and curl's certificate check all use `name` without any DNS.
    std::string port = std::to_string(ts.Port());
    return Shell("curl -sv " + flags + " --cacert " + ca_file_->Path() + " --resolve " + name + ":" + port +
                 ":127.0.0.1 https://" + name + ":" + port + "/x")
        .output;
  }
  PemPair ca_;
  KeyPairPtr a_, b_;
  std::unique_ptr<TempFile> ca_file_;
};

TEST_F(RealClientsTLS, CertificateChosenByServerNameAndALPN) {
  TestServer ts(InfoHandler(), {}, Context({"h2", "http/1.1"}));
  std::string h2 = Curl(ts, "b.test", "--http2");
  EXPECT_NE(h2.find("CN=b.test"), std::string::npos) << h2;
  EXPECT_NE(h2.find("< HTTP/2 200"), std::string::npos) << h2;
  EXPECT_NE(h2.find("sni=b.test alpn=h2"), std::string::npos) << h2;
  std::string h1 = Curl(ts, "a.test", "--http1.1");
  EXPECT_NE(h1.find("CN=a.test"), std::string::npos) << h1;
  EXPECT_NE(h1.find("proto=HTTP/1.1 path=/x host=a.test"), std::string::npos) << h1;
  EXPECT_NE(h1.find("alpn=http/1.1"), std::string::npos) << h1;
}

using ClientContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// As initialized, it describes an exchange that never connected: no answer and a null session.
struct Exchange {
  std::string answer;
  bool resumed = false;
  bool closed_with_notify = false;
  SessionPtr session{nullptr, SSL_SESSION_free};
};

// One request on a connection of its own with OpenSSL as the client (curl cannot be made to
// resume across connections on demand), offering `previous` for resumption when given.
Exchange GetOnOwnConnection(SSL_CTX* client, uint16_t port, const std::string& name, SSL_SESSION* previous) {
  Exchange out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(client), SSL_free);
  // SSL_set_fd doesn't pass ownership of the descriptor: it is closed separately below, after the
  // SSL object is freed.
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  if (previous) SSL_set_session(ssl.get(), previous);
  if (SSL_connect(ssl.get()) == 1) {
    // SSL_get1_session takes a reference of its own, so the session outlives this connection and
    // can be offered on the next.
    out.session.reset(SSL_get1_session(ssl.get()));
    const std::string request = "GET /x HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buf[4096];
    // Reads until the server closes, which the request's "Connection: close" asks for; on a
    // connection kept alive this loop would wait on.
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) out.answer.append(buf, static_cast<std::size_t>(n));
    out.resumed = SSL_session_reused(ssl.get()) == 1;
    // Tells close_notify from a bare end of the TCP stream, which also ends the loop above.
    out.closed_with_notify = (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
    SSL_shutdown(ssl.get());  // freed without it, the session counts as broken
  }
  ssl.reset();
  ::close(fd);
  return out;
}

// A connection the server closes after "Connection: close" ends with close_notify (OpenSSL
// drops a session whose connection ended without one), and a TLS 1.2 session carries the name
// it was made for: a resumed connection must report it, or every request on it looks
// misdirected to a host with TLS options of its own.
TEST_F(RealClientsTLS, AClosedTLS12SessionResumesWithItsServerName) {
  TestServer ts(InfoHandler(), {}, Context({"http/1.1"}));
  ClientContextPtr client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // In TLS 1.2 the session is complete when the handshake is, which is when GetOnOwnConnection
  // takes it. TLS 1.3 sends its tickets afterwards, so a session taken then couldn't be resumed.
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  Exchange first = GetOnOwnConnection(client.get(), ts.Port(), "b.test", nullptr);
  ASSERT_NE(first.answer.find("sni=b.test"), std::string::npos) << first.answer;
  EXPECT_TRUE(first.closed_with_notify);
  // Without a session the second exchange would make a full handshake, and its failure would say
  // nothing about resumption.
  ASSERT_TRUE(first.session);
  Exchange second = GetOnOwnConnection(client.get(), ts.Port(), "b.test", first.session.get());
  // Checked together with the name: after a full handshake the name would be right even if resumed
  // sessions lost it.
  EXPECT_TRUE(second.resumed);
  EXPECT_NE(second.answer.find("sni=b.test"), std::string::npos) << second.answer;
}

TEST_F(RealClientsTLS, WithoutH2InALPNTheServerSpeaksHTTP11) {
  TestServer ts(InfoHandler(), {}, Context({"http/1.1"}));
  // curl offers h2 as well, so HTTP/1.1 here is the outcome of the server's ALPN list, not of the
  // client's choice.
  std::string out = Curl(ts, "a.test", "--http2");
  EXPECT_NE(out.find("proto=HTTP/1.1"), std::string::npos) << out;
}

TEST_F(RealClientsTLS, NghttpOverTLS) {
  TestServer ts(InfoHandler(), {}, Context({"h2", "http/1.1"}));
  // nghttp does not verify certificates; it only needs the protocol.
  auto r = Shell("nghttp -v https://127.0.0.1:" + std::to_string(ts.Port()) + "/trailer");
  EXPECT_NE(r.output.find("proto=HTTP/2.0 path=/trailer"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("x-sum: 42"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace platform::http
