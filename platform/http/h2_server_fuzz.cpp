// libFuzzer target for the HTTP/2 server session: the input is what a client sends after
// the connection preface; the server answers through a handler that reads the body.
//   build with clang and -DOMBRIX_FUZZ=ON; run: ./h2_server_fuzz -max_len=16384
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/memconn_testing.h"
#include "platform/http/server.h"

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HandlerPtr handler = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body, 1 << 20);
    w.Header().Set("Trailer", "X-T");
    co_await w.Write(body ? *body : std::string("error"));
    w.Header().Set("X-T", "1");
  });
  asio::io_context io(1);
  Server server(handler, {.h2c = true});
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  ConnPtr conn = std::make_unique<testing::MemConn>(io.get_executor(), std::vector<std::string>{std::move(input)}, 97);
  asio::co_spawn(io, server.ServeConn(std::move(conn)), asio::detached);
  io.run_for(std::chrono::seconds(2));
  return 0;
}
