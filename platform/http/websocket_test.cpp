// A WebSocket handshake and one message each way, through Hijack on the server and the
// upgraded connection of the client, in the clear and over TLS (where the server offers h2
// by ALPN but the upgrade must stay on HTTP/1.1).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/use_future.hpp>

#include "platform/http/certs_testing.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::http {
namespace {

// Appends the WebSocket protocol's fixed GUID to the client's key, takes the SHA-1 and encodes it
// in base64. Talk compares the result with a constant, so a change here shows up as "bad accept".
std::string AcceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // 20 digest bytes become 28 characters plus a terminating NUL, which n leaves out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), std::size_t(n));
}

// One unfragmented text frame; clients mask theirs.
std::string TextFrame(std::string_view text, bool mask) {
  std::string f;
  f.push_back(char(0x81));
  // The length sits in the low 7 bits, so text must be at most 125 bytes. A masked "hello" gives
  // 0x81 0x85, four key bytes and five masked bytes, 11 in all.
  f.push_back(char((mask ? 0x80 : 0) | text.size()));
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(key, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f.push_back(mask ? char(text[i] ^ key[i % 4]) : text[i]);
  return f;
}

// Reads until one whole frame is buffered, since a read may bring just part of it, then returns
// the unmasked payload. A read of zero bytes returns "closed", which fails the test's comparison.
// It handles the same short frames that TextFrame builds.
asio::awaitable<std::string> ReadFrame(Conn& c) {
  std::string buf;
  char tmp[256];
  // A second byte of 0x85 needs 2 + 5 + 4 = 11 bytes. The lambda reads buf[1], so the loop tests
  // for two bytes first.
  auto need = [&] { return std::size_t(2 + (uint8_t(buf[1]) & 0x7f) + ((uint8_t(buf[1]) & 0x80) ? 4 : 0)); };
  while (buf.size() < 2 || buf.size() < need()) {
    auto r = co_await c.ReadSome(tmp);
    if (r.n == 0) co_return "closed";
    buf.append(tmp, r.n);
  }
  std::size_t len = uint8_t(buf[1]) & 0x7f;
  bool masked = uint8_t(buf[1]) & 0x80;
  std::string payload = buf.substr(masked ? 6 : 2, len);
  if (masked) {
    // The key starts at offset 2 and the payload at 6; a second XOR with the same key undoes the
    // mask.
    for (std::size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ buf[2 + i % 4]);
  }
  co_return payload;
}

HandlerPtr EchoSocket() {
  return HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (!EqualFold(r.header.Get("Upgrade"), "websocket") || r.header.Get("Sec-WebSocket-Version") != "13") {
      co_await Error(w, "not a websocket handshake", 400);
      co_return;
    }
    std::string accept = AcceptKey(r.header.Get("Sec-WebSocket-Key"));
    // From here the handler owns the raw connection and writes the 101 response itself, blank line
    // included, before the first frame.
    auto hijacked = w.Hijack();
    if (!hijacked) co_return;
    ConnPtr conn = std::move(*hijacked);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    co_await conn->Write(answer);
    std::string msg = co_await ReadFrame(*conn);
    std::string reply = TextFrame("echo: " + msg, false);
    co_await conn->Write(reply);
    conn->Close();
  });
}

// Reports handshake failures as text, so the test's comparison shows which step went wrong. url is
// taken by value because the coroutine outlives the temporary string it is started with.
asio::awaitable<std::string> Talk(Client* client, std::string url) {
  auto req = NewRequest({}, "GET", url);
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", "websocket");
  req->header.SetRaw("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req->header.SetRaw("Sec-WebSocket-Version", "13");
  auto res = co_await client->RoundTrip(*req);
  if (!res) co_return "error: " + res.error().What();
  if (res->status_code != 101 || !res->upgraded) co_return "status " + std::to_string(res->status_code);
  if (res->header.Get("Sec-WebSocket-Accept") != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") co_return "bad accept";
  std::string frame = TextFrame("hello", true);
  co_await res->upgraded->Write(frame);
  std::string back = co_await ReadFrame(*res->upgraded);
  co_return back;
}

TEST(WebSocket, UpgradeThroughHijackInTheClearAndOverTLS) {
  auto ca = testing::MakeCert("CA", {});
  auto leaf = testing::MakeCert("ws.test", {"IP:127.0.0.1"}, &ca);
  ServerTLSConfig cfg;
  cfg.certificates = {*LoadKeyPair(leaf.cert, leaf.key)};
  cfg.next_protos = {"h2", "http/1.1"};
  testing::TestServer plain(EchoSocket());
  testing::TestServer tls(EchoSocket(), {}, *ServerTLSContext::New(cfg));
  ClientOptions opt;
  opt.tls.root_cas.AppendPEM(ca.cert);
  asio::io_context io(1);
  Client client(opt);  // destroyed before the loop it pooled connections on
  auto a = asio::co_spawn(io, Talk(&client, plain.URL() + "/chat"), asio::use_future);
  auto b = asio::co_spawn(io, Talk(&client, tls.URL("https") + "/chat"), asio::use_future);
  // Both exchanges share this thread. The futures are filled while the loop runs, so a get()
  // before run() would block forever.
  io.run();
  EXPECT_EQ(a.get(), "echo: hello");
  EXPECT_EQ(b.get(), "echo: hello");
}

}  // namespace
}  // namespace platform::http
