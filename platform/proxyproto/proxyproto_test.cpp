/*
 * Tests the parser on byte strings and ReadHeader over a real loopback connection. The table pins
 * status, addresses, length and exact error text for each input, and a second test cuts valid
 * headers at every position. The fixture's Run sends bytes, closes the sending side and collects
 * what a reader of the resulting connection sees, so the tests after it only compare outcomes.
 */
#include "platform/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/asio/asio.h"

namespace platform::proxyproto {
namespace {

using namespace std::string_literals;

// Builds a version 2 header whose length field always matches `body`, high byte first. Cases about
// bad lengths therefore change the body or cut the result, and the total is 16 bytes plus the
// body.
std::string V2(uint8_t ver_cmd, uint8_t family, std::string body) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h.push_back(static_cast<char>(ver_cmd));
  h.push_back(static_cast<char>(family));
  h.push_back(static_cast<char>(body.size() >> 8));
  h.push_back(static_cast<char>(body.size() & 0xFF));
  return h + body;
}

// 10.1.2.3:4660 -> 10.9.9.9:80
const std::string kV4Body("\x0a\x01\x02\x03\x0a\x09\x09\x09\x12\x34\x00\x50", 12);

// Bytes 0 to 15 are the source, 16 to 31 the destination, and the last four the two ports: 0x01
// 0xbb is 443.
std::string V6Body() {
  std::string b(36, '\0');
  b[15] = 1;       // ::1
  b[16] = '\x20';  // 2001:db8::2
  b[17] = '\x01';
  b[18] = '\x0d';
  b[19] = '\xb8';
  b[31] = 2;
  b[32] = 0x01;  // 443
  b[33] = '\xbb';
  b[34] = 0;
  b[35] = 8;
  return b;
}

// The defaulted fields let a row stop after the status. Source, destination and length count only
// for kHeader, and the error only for kMalformed.
struct Case {
  std::string name;
  std::string data;
  ParseStatus status;
  std::string source = {};
  std::string destination = {};
  std::size_t length = 0;
  std::string error = {};
};

TEST(ProxyProtoParse, Table) {
  // Lengths include the line end or the fixed part: the TLV row is 16 + 12 + 5 = 33. In the TLV
  // rows "ab" is a separate literal because a and b would otherwise be read as further hex digits
  // of the escape before them, and the s suffix keeps the NUL byte inside.
  const std::vector<Case> cases = {
      {"empty", "", ParseStatus::kNeedMore},
      {"v1 prefix", "PRO", ParseStatus::kNeedMore},
      {"v1 incomplete", "PROXY TCP4 1.2.3.4", ParseStatus::kNeedMore},
      {"v2 prefix", "\r\n\r\n"s, ParseStatus::kNeedMore},
      {"no header", "GET / HTTP/1.1\r\n", ParseStatus::kNoHeader},
      {"tls hello", "\x16\x03\x01\x00\x10", ParseStatus::kNoHeader},
      {"v1 tcp4", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\nGET /", ParseStatus::kHeader, "192.168.0.1:56324",
       "192.168.0.11:443", 47},
      {"v1 tcp6", "PROXY TCP6 ::1 2001:db8::2 1 65535\r\n", ParseStatus::kHeader, "[::1]:1", "[2001:db8::2]:65535", 36},
      {"v1 unknown", "PROXY UNKNOWN ff 1.2.3.4\r\nxy", ParseStatus::kHeader, "", "", 26},
      {"v1 missing CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", ParseStatus::kMalformed, "", "", 0,
       "proxyproto: version 1 header does not end with CRLF"},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1'), ParseStatus::kMalformed, "", "", 0,
       "proxyproto: version 1 header too long"},
      {"v1 field count", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", ParseStatus::kMalformed, "", "", 0,
       "proxyproto: version 1 header has 5 fields"},
      {"v1 bad protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", ParseStatus::kMalformed, "", "", 0,
       "proxyproto: unknown version 1 protocol \"UDP4\""},
      {"v1 family mismatch", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", ParseStatus::kMalformed, "", "", 0,
       "proxyproto: invalid source address \"::1\""},
      {"v1 bad address", "PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n", ParseStatus::kMalformed, "", "", 0,
       "proxyproto: invalid destination address \"5.6.7\""},
      {"v1 port range", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", ParseStatus::kMalformed, "", "", 0,
       "proxyproto: invalid source port \"65536\""},
      {"v1 port sign", "PROXY TCP4 1.2.3.4 5.6.7.8 1 -2\r\n", ParseStatus::kMalformed, "", "", 0,
       "proxyproto: invalid destination port \"-2\""},
      {"v2 tcp4", V2(0x21, 0x11, kV4Body) + "rest", ParseStatus::kHeader, "10.1.2.3:4660", "10.9.9.9:80", 28},
      {"v2 tcp6", V2(0x21, 0x21, V6Body()), ParseStatus::kHeader, "[::1]:443", "[2001:db8::2]:8", 52},
      {"v2 with TLV",
       V2(0x21, 0x11,
          kV4Body + "\x04\x00\x02"
                    "ab"s),
       ParseStatus::kHeader, "10.1.2.3:4660", "10.9.9.9:80", 33},
      {"v2 local", V2(0x20, 0x11, kV4Body), ParseStatus::kHeader, "", "", 28},
      {"v2 unspec", V2(0x21, 0x00, ""), ParseStatus::kHeader, "", "", 16},
      {"v2 incomplete body", V2(0x21, 0x11, kV4Body).substr(0, 20), ParseStatus::kNeedMore},
      {"v2 bad version", V2(0x11, 0x11, kV4Body), ParseStatus::kMalformed, "", "", 0,
       "proxyproto: unsupported version 1"},
      {"v2 bad command", V2(0x22, 0x11, kV4Body), ParseStatus::kMalformed, "", "", 0, "proxyproto: unknown command 2"},
      {"v2 bad family", V2(0x21, 0x41, kV4Body), ParseStatus::kMalformed, "", "", 0,
       "proxyproto: unknown address family 0x41"},
      {"v2 short addresses", V2(0x21, 0x21, kV4Body), ParseStatus::kMalformed, "", "", 0,
       "proxyproto: length 12 too short for address family 0x21"},
      {"v2 truncated TLV",
       V2(0x21, 0x11,
          kV4Body + "\x04\x00\x09"
                    "ab"s),
       ParseStatus::kMalformed, "", "", 0, "proxyproto: truncated TLV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.data);
    EXPECT_EQ(r.status, c.status);
    if (c.status == ParseStatus::kHeader) {
      EXPECT_EQ(r.header.source, c.source);
      EXPECT_EQ(r.header.destination, c.destination);
      // A row without a source address thus also asserts that the header reports no addresses.
      EXPECT_EQ(r.header.has_addresses, !c.source.empty());
      EXPECT_EQ(r.header.length, c.length);
    }
    if (c.status == ParseStatus::kMalformed) {
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// Every prefix of a valid header asks for more, never for a decision.
TEST(ProxyProtoParse, PrefixesNeedMore) {
  // `n` starts at the empty input and stops one byte short of the whole header, so the last
  // version 1 prefix ends in a carriage return without its line feed.
  for (const std::string& full : {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n"s, V2(0x21, 0x11, kV4Body)}) {
    for (std::size_t n = 0; n < full.size(); ++n) {
      EXPECT_EQ(Parse(full.substr(0, n)).status, ParseStatus::kNeedMore) << n;
    }
  }
}

class ReadHeaderTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::string remote;
    std::string local;
    std::string error;
    std::string data;
    bool read_failed = false;
  };

  // Sends `bytes` from a loopback client, then closes; reads the server side through
  // ReadHeader with the given trust.
  Outcome Run(std::string bytes, bool trusted) {
    // One thread plays both sides: the blocking connect works before accept because the listening
    // socket queues the connection, and the few bytes written fit into the socket buffers. Port 0
    // lets the system pick a free port.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::write(client, asio::buffer(bytes));
    // Without this the read loop below would never see an end of stream and io.run() would not
    // return.
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
    http::TCPSocket server(acceptor.accept());
    Outcome out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await ReadHeader(http::NewTCPConn(std::move(server)),
                                       [&](std::string_view) -> core::Result<bool> { return trusted; });
          // `conn` can be used without a null check because this source check never returns an
          // error, only true or false.
          out.error = r.error;
          out.remote = r.conn->RemoteAddr();
          out.local = r.conn->LocalAddr();
          std::array<char, 256> buf;
          while (true) {
            auto [ec, n] = co_await r.conn->ReadSome(buf);
            // Bytes are kept before the error is looked at, so data arriving with the end is not
            // lost.
            out.data.append(buf.data(), n);
            if (ec) {
              // End of stream is the normal finish; any other error counts as a failed read.
              out.read_failed = ec != asio::error::eof;
              break;
            }
          }
        },
        asio::detached);
    // The coroutine holds references to this function's locals, so it has to finish here, before
    // they go out of scope.
    io.run();
    return out;
  }
};

TEST_F(ReadHeaderTest, TrustedPeerSetsAddressesAndStripsHeader) {
  auto out = Run("PROXY TCP4 10.0.0.1 10.0.0.2 1234 80\r\nhello", true);
  EXPECT_EQ(out.remote, "10.0.0.1:1234");
  EXPECT_EQ(out.local, "10.0.0.2:80");
  EXPECT_EQ(out.data, "hello");
  EXPECT_FALSE(out.read_failed);
}

TEST_F(ReadHeaderTest, UntrustedPeerKeepsItsAddressButLosesTheHeader) {
  auto out = Run(V2(0x21, 0x11, kV4Body) + "hello", false);
  EXPECT_TRUE(out.remote.starts_with("127.0.0.1:"));
  EXPECT_EQ(out.data, "hello");
}

TEST_F(ReadHeaderTest, StreamWithoutHeaderPassesWhole) {
  auto out = Run("GET / HTTP/1.1\r\n\r\n", true);
  EXPECT_TRUE(out.remote.starts_with("127.0.0.1:"));
  EXPECT_EQ(out.data, "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(ReadHeaderTest, ShortStreamThatLooksLikeAHeaderPassesWhole) {
  // "PRO" leaves the parser asking for more until the client's end of stream. The three bytes must
  // then be replayed, followed by that same end, which is why read_failed stays false.
  auto out = Run("PRO", true);
  EXPECT_EQ(out.data, "PRO");
  EXPECT_FALSE(out.read_failed);
}

TEST_F(ReadHeaderTest, MalformedHeaderFailsEveryRead) {
  // 99999 has an allowed number of digits but exceeds 65535. The "hello" after the header must not
  // reach the reader either.
  auto out = Run("PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\nhello", true);
  EXPECT_EQ(out.error, "proxyproto: invalid destination port \"99999\"");
  EXPECT_TRUE(out.read_failed);
  EXPECT_EQ(out.data, "");
}

}  // namespace
}  // namespace platform::proxyproto
