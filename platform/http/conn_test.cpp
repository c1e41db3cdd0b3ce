#include "platform/http/conn.h"

#include <gtest/gtest.h>

#include "platform/asio/asio.h"
#include "platform/http/memconn_testing.h"

namespace platform::http {
namespace {

// Reads `conn` to its end in reads of `chunk` bytes.
asio::awaitable<void> PrefixConnReadAll(Conn& conn, std::size_t chunk, std::string* got, ErrorCode* last) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] = co_await conn.ReadSome(buf);
    got->append(buf.data(), n);
    if (ec) {
      *last = ec;
      co_return;
    }
  }
}

// The peeked bytes come first, whole, however the reads cut them and the stream after them;
// writes reach the stream.
TEST(PrefixConn, ReplaysThePrefixThenTheStream) {
  struct Case {
    std::string prefix;
    std::size_t chunk;
  } cases[] = {{"GET / HTTP/1.1\r\n", 4}, {"GET / HTTP/1.1\r\n", 5}, {"G", 1}, {"GET / HTTP/1.1\r\n", 4096}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto inner =
        std::make_unique<testing::MemConn>(io.get_executor(), std::vector<std::string>{"Host: a\r\n", "\r\n"}, 3);
    ConnPtr conn = NewPrefixConn(std::move(inner), c.prefix);
    std::string got;
    ErrorCode last;
    IoResult wrote;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await PrefixConnReadAll(*conn, c.chunk, &got, &last);
          wrote = co_await conn->Write("answer");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, c.prefix + "Host: a\r\n\r\n") << c.prefix << " in reads of " << c.chunk;
    EXPECT_EQ(last, asio::error::eof);
    EXPECT_FALSE(wrote.ec);
    EXPECT_EQ(wrote.n, 6u);
  }
}

}  // namespace
}  // namespace platform::http
