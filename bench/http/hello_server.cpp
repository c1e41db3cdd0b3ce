// A hello-world handler behind the platform HTTP server, for comparing with nginx: one event
// loop per thread, each with its own SO_REUSEPORT listener, as the entry points run.
//
//   http_bench_server --port 8080 --threads 4 [--h2c]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace http = platform::http;

namespace {

// Never returns. The coroutine frame holds only references to the acceptor and the server, so main
// must keep both alive for as long as the loops run.
asio::awaitable<void> Accept(asio::ip::tcp::acceptor& acceptor, http::Server& server) {
  for (;;) {
    boost::system::error_code ec;
    // Needs a new socket each turn, because the accepted one is moved into its connection below.
    // It shares the acceptor's executor, which keeps a connection on the loop that accepted it.
    http::TCPSocket sock(acceptor.get_executor());
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), server.ServeConn(http::NewTCPConn(std::move(sock))), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8080;
  int threads = 1;
  bool h2c = false;
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value is ignored; otherwise ++i consumes the value.
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--h2c"))
      h2c = true;
  }
  auto handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write("Hello, World!");
  });
  http::Server server(handler, {.idle_timeout = std::chrono::seconds(180), .h2c = h2c});
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  for (int i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    // Held by pointer because Accept keeps a reference to the acceptor itself, which must not move
    // when the vector grows.
    auto a = std::make_unique<asio::ip::tcp::acceptor>(*loops.back());
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    a->open(ep.protocol());
    a->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    // Has to be set on every listener before bind, or the second loop could not bind the same
    // port.
    int one = 1;
    ::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    a->bind(ep);
    a->listen(4096);
    // Only queues the coroutine; accepting begins once run() is called on this loop.
    asio::co_spawn(*loops.back(), Accept(*a, server), asio::detached);
    acceptors.push_back(std::move(a));
  }
  std::vector<std::thread> workers;
  // Starts at 1 because the main thread runs loop 0: --threads 4 creates three workers. Each
  // copies i, which changes while they start.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&, i] { loops[i]->run(); });
  std::fprintf(stderr, "listening on 127.0.0.1:%d with %d loops\n", port, threads);
  loops[0]->run();
  for (auto& t : workers) t.join();
}
