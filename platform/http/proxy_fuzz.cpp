// libFuzzer target for the proxy path: a server whose handler forwards every request, through
// the client, to an upstream server in the same process (over loopback). The input is a
// program for the client: the first byte picks HTTP/2 (even) or HTTP/1.1 (odd), every
// further byte one step (open a stream or send a request, send some of its body, end it,
// reset it, pause so that requests are in flight upstream, or raw bytes). The end of the
// input is the client going away, which cancels whatever is still in flight.
//   Build with clang and -DOMBRIX_FUZZ=ON; run: ./proxy_fuzz -max_len=4096
#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/memconn_testing.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"

namespace {

using namespace platform::http;
using namespace std::chrono_literals;

constexpr std::string_view kPaths[] = {"/", "/slow", "/noread", "/slow/noread"};

std::string Uint32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type), char(flags)};
  return f + Uint32(stream) + std::string(payload);
}

// Literal header fields without indexing.
std::string HeaderBlock(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string b;
  for (auto [name, value] : fields) {
    b += '\0';
    b += char(name.size());
    b += name;
    b += char(value.size());
    b += value;
  }
  return b;
}

// Turns the input's steps into the chunks a client sends. Every step is one byte: its low
// three bits say what, the rest (0..31) is the argument.
std::vector<std::string> Program(const uint8_t* data, std::size_t size) {
  std::vector<std::string> chunks(1);
  bool h2 = data[0] % 2 == 0;
  if (h2) chunks[0] = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(4, 0, 0, "");
  std::vector<uint32_t> streams;
  auto stream = [&](unsigned arg) { return streams.empty() ? 1u : streams[arg % streams.size()]; };
  for (std::size_t i = 1; i < size; ++i) {
    unsigned op = data[i] & 7, arg = data[i] >> 3;
    std::string& out = chunks.back();
    std::string_view path = kPaths[arg % 4];
    if (op == 4) {  // pause
      chunks.emplace_back();
      continue;
    }
    if (op == 7) {  // raw bytes
      std::size_t n = std::min<std::size_t>(arg, size - i - 1);
      out.append(reinterpret_cast<const char*>(data) + i + 1, n);
      i += n;
      continue;
    }
    if (h2) {
      switch (op) {
        case 0: {  // a new stream: GET (ended) or POST (body to come)
          uint32_t id = streams.empty() ? 1 : streams.back() + 2;
          streams.push_back(id);
          bool post = arg & 4;
          out += Frame(
              1, post ? 0x4 : 0x5, id,
              HeaderBlock(
                  {{":method", post ? "POST" : "GET"}, {":scheme", "http"}, {":authority", "fuzz"}, {":path", path}}));
          break;
        }
        case 1:  // body bytes
          out += Frame(0, 0, stream(arg), std::string(std::size_t(arg) * 61, 'd'));
          break;
        case 2:  // reset
          out += Frame(3, 0, stream(arg), Uint32(8));
          break;
        case 3:  // end of the body
          out += Frame(0, 0x1, stream(arg), "");
          break;
        case 5:  // window for the answers
          out += Frame(8, 0, arg & 1 ? 0 : stream(arg), Uint32(65536 * (arg + 1)));
          break;
        case 6:  // trailers
          out += Frame(1, 0x5, stream(arg), HeaderBlock({{"x-t", "1"}}));
          break;
      }
    } else {
      switch (op) {
        case 0:
          out += fmt::format("GET {} HTTP/1.1\r\nHost: fuzz\r\n\r\n", path);
          break;
        case 1:  // a body with a length; odd arguments send only half of it
          out += fmt::format("POST {} HTTP/1.1\r\nHost: fuzz\r\nContent-Length: {}\r\n\r\n", path, arg * 13);
          out += std::string(arg & 1 ? arg * 13 / 2 : arg * 13, 'd');
          break;
        case 2:  // a chunked body, not ended yet
          out += fmt::format("POST {} HTTP/1.1\r\nHost: fuzz\r\nTransfer-Encoding: chunked\r\n\r\n", path);
          [[fallthrough]];
        case 3:  // one chunk
          out += fmt::format("{:x}\r\n{}\r\n", arg + 1, std::string(arg + 1, 'c'));
          break;
        case 5:  // the last chunk, or a malformed one
          out += arg & 1 ? "zz\r\n" : "0\r\n\r\n";
          break;
        case 6:
          out += fmt::format("GET {} HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n", path);
          break;
      }
    }
  }
  return chunks;
}

// The upstream: "/slow..." waits a little first; "/noread..." answers without reading the
// body; anything else echoes the body with a trailer.
HandlerPtr Upstream() {
  return HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path.starts_with("/slow")) {
      asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
      ErrorCode ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (r.url.path.starts_with("/noread")) {
      co_await w.Write("not read");
      co_return;
    }
    auto body = co_await ReadAll(*r.body, 1 << 20);
    w.Header().Set("Trailer", "X-T");
    co_await w.Write(body ? *body : std::string("error"));
    w.Header().Set("X-T", "1");
  });
}

asio::awaitable<void> AcceptUpstream(asio::ip::tcp::acceptor& acceptor, Server& upstream) {
  for (;;) {
    ErrorCode ec;
    TCPSocket sock(acceptor.get_executor());
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), upstream.ServeConn(NewTCPConn(std::move(sock))), asio::detached);
  }
}

// What outlives one input: the loop, the upstream and the client (whose TLS set-up alone
// takes longer than most inputs). The client's connections are closed after every input.
struct Fixture {
  Fixture()
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        upstream(Upstream(), {}),
        target("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())),
        client(std::make_shared<Client>([] {
          ClientOptions o;
          o.idle_conn_timeout = {};  // no reaper left waiting between inputs
          return o;
        }())),
        proxy(std::make_shared<ReverseProxy>(ReverseProxyOptions{.director =
                                                                     [this](Request& r) {
                                                                       r.url.scheme = "http";
                                                                       r.url.host = target;
                                                                     },
                                                                 .transport = client})) {
    asio::co_spawn(io, AcceptUpstream(acceptor, upstream), asio::detached);
  }
  // Runs the loop until `done` (or `limit` passed).
  template <typename F>
  void RunUntil(F done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;) {
      io.run_one_for(5ms);
    }
  }

  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor;
  Server upstream;
  std::string target;
  std::shared_ptr<Client> client;
  std::shared_ptr<ReverseProxy> proxy;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Fixture* f = new Fixture;  // never destroyed: libFuzzer ends the process
  Server front(f->proxy, {.h2c = true});
  bool done = false;
  asio::co_spawn(
      f->io, front.ServeConn(std::make_unique<testing::MemConn>(f->io.get_executor(), Program(data, size), 61, 300us)),
      [&](std::exception_ptr) { done = true; });
  f->RunUntil([&] { return done; }, 2s);
  // Whatever still runs ends with its connections.
  front.Close();
  f->client->CloseIdleConnections();
  f->RunUntil([&] { return done && front.ActiveConnections() == 0 && f->upstream.ActiveConnections() == 0; }, 1s);
  return 0;
}
