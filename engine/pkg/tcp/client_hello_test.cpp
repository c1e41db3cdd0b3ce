/*
 * Checks two functions: ParseClientHelloServerName, which takes a whole record and yields the
 * server name or nothing, and NextPeekStep, which decides from the bytes buffered so far whether
 * to read on, finish or fail. Records come either from OpenSSL's own client or from small builders
 * that nest length-prefixed blocks, so that malformed ones can be made too. The parser gets its
 * records whole, while the peek decisions are driven by a loop that plays the connection and hands
 * out a stream in reads of a chosen size.
 */
#include "engine/pkg/tcp/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace engine::tcp {
namespace {

// A ClientHello as OpenSSL's client writes it, for `sni` (none when empty).
std::string RealClientHello(const std::string& sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // The SSL object owns both BIOs from here on, so SSL_free releases them and they need no free of
  // their own.
  SSL_set_bio(ssl, rbio, wbio);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  // No server answers: the handshake writes its ClientHello to wbio, finds rbio empty and stops.
  // That failure is expected, so the result is not looked at.
  SSL_connect(ssl);
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// Big-endian, as TLS writes its lengths and types: 5000 (0x1388) becomes the bytes 13 88. Only the
// low 16 bits survive, so blocks must stay below 65536 bytes.
std::string U16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A hand-made ClientHello record with the given extensions block.
std::string Hello(const std::string& extensions, bool with_extensions = true) {
  // Version, 32 random bytes, an empty session id, one cipher suite and the null compression
  // method: 41 bytes. Literals holding a NUL are given their length, since a plain one would end
  // there.
  std::string body =
      "\x03\x03" + std::string(32, 'r') + std::string("\x00", 1) + U16(2) + "\x13\x01" + std::string("\x01\x00", 2);
  if (with_extensions) body += U16(extensions.size()) + extensions;
  // The handshake length has three bytes; the first is a fixed zero and U16 gives the other two.
  std::string hs = std::string("\x01", 1) + '\0' + U16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + U16(hs.size()) + hs;
}

// Lengths nest from the inside out: "a.test" makes a 9-byte entry, 11 bytes of data with the list
// length, and 15 bytes with the extension's type and length. Names are not checked, so empty or
// repeated ones can be built.
std::string SNIExt(const std::vector<std::pair<char, std::string>>& names) {
  std::string list;
  for (const auto& [type, name] : names) list += std::string(1, type) + U16(name.size()) + name;
  std::string data = U16(list.size()) + list;
  return U16(0) + U16(data.size()) + data;
}

std::optional<std::string> Parse(const std::string& record) {
  return ParseClientHelloServerName(std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
}

TEST(ClientHelloTest, ServerNameOfRecords) {
  struct Case {
    std::string name;
    std::string record;
    std::optional<std::string> want;
  };
  std::string real = RealClientHello("Foo.Example.COM");
  std::string bad_type = real;
  // Byte 5 is the first after the five-byte record header, the handshake type.
  bad_type[5] = 2;  // a ServerHello
  std::string bad_version = real;
  bad_version[1] = 0x10;
  // More extensions than the duplicate check keeps in place, empty ones of types 100 to 139.
  std::string many;
  for (int type = 100; type < 140; ++type) many += U16(type) + U16(0);
  const Case cases[] = {
      {"openssl hello", real, "Foo.Example.COM"},
      {"openssl hello without name", RealClientHello(""), std::nullopt},
      {"hand-made", Hello(SNIExt({{0, "a.test"}})), "a.test"},
      {"other name types are skipped", Hello(SNIExt({{1, "x"}, {0, "b.test"}})), "b.test"},
      {"two host names", Hello(SNIExt({{0, "a.test"}, {0, "b.test"}})), std::nullopt},
      {"trailing dot", Hello(SNIExt({{0, "a.test."}})), std::nullopt},
      {"empty name", Hello(SNIExt({{0, ""}})), std::nullopt},
      {"duplicate extension", Hello(SNIExt({{0, "a.test"}}) + U16(0) + U16(0)), std::nullopt},
      {"forty extensions", Hello(many + SNIExt({{0, "a.test"}})), "a.test"},
      {"duplicate among forty", Hello(many + SNIExt({{0, "a.test"}}) + U16(105) + U16(0)), std::nullopt},
      {"duplicate of an early one", Hello(U16(7) + U16(0) + many + U16(7) + U16(0) + SNIExt({{0, "a.test"}})),
       std::nullopt},
      {"no extensions", Hello("", false), std::nullopt},
      {"extension overruns", Hello(U16(0) + U16(100) + "ab"), std::nullopt},
      {"not a client hello", bad_type, std::nullopt},
      {"record version too high", bad_version, std::nullopt},
      {"truncated", real.substr(0, real.size() - 10), std::nullopt},
      {"header only", real.substr(0, 5), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.record), c.want) << c.name;
}

// Runs the peek decisions over `stream` delivered in reads of `chunk` bytes; returns the final
// step and the bytes buffered.
std::pair<PeekStep, std::string> RunPeek(const std::string& stream, std::size_t chunk, bool eof_at_end) {
  std::string buffered;
  std::optional<std::string> err;
  std::size_t pos = 0;
  while (true) {
    PeekStep step = NextPeekStep(buffered, err, false);
    if (step.kind != PeekStep::kNeedMore) return {step, buffered};
    // Reads may overshoot the wanted count, as on a real socket; the surplus stays in the buffer.
    while (buffered.size() < step.want && !err) {
      if (pos >= stream.size()) {
        if (!eof_at_end) return {step, buffered};  // would wait for more
        // The error stays set, so the next decision sees it along with the bytes that did arrive.
        // That decision has to be final, or the outer loop would never end.
        err = "EOF";
        break;
      }
      // The last bound keeps the buffer within its limit: with reads of 1000 and a limit of 4096,
      // the fifth read takes 96. A step must not want more than the limit, since n is 0 once the
      // buffer is full.
      std::size_t n = std::min({chunk, stream.size() - pos, kPeekBufferSize - buffered.size()});
      buffered.append(stream, pos, n);
      pos += n;
    }
  }
}

TEST(ClientHelloTest, PeekDecisions) {
  std::string real = RealClientHello("a.test");
  // The header announces 5000 bytes and more than that follow, so it is the buffer's limit that
  // ends this peek, not the end of the stream.
  std::string huge = std::string("\x16\x03\x01", 3) + U16(5000) + std::string(6000, 'x');
  struct Case {
    std::string name;
    std::string stream;
    std::size_t chunk;
    PeekStep::Kind kind;
    bool tls;
    std::string server_name;
    std::string log;
    std::size_t buffered;  // bytes held when the peek ends
  };
  const Case cases[] = {
      {"hello in one read", real + "GET", 65536, PeekStep::kDone, true, "a.test", "", real.size() + 3},
      {"hello byte by byte", real, 1, PeekStep::kDone, true, "a.test", "", real.size()},
      {"plain http", "GET / HTTP/1.1\r\n\r\n", 4096, PeekStep::kDone, false, "", "", 18},
      {"ssl2 hello", "\x80\x2e\x01", 4096, PeekStep::kDone, true, "", "", 3},
      {"handshake byte then close", "\x16", 4096, PeekStep::kDone, false, "", "Error while Peeking hello: EOF", 1},
      {"truncated record", real.substr(0, 40), 4096, PeekStep::kDone, true, "", "Error while Hello: EOF", 40},
      {"record beyond the buffer", huge, 1000, PeekStep::kDone, true, "", "Error while Hello: bufio: buffer full",
       4096},
      {"nothing sent", "", 4096, PeekStep::kFailed, false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto [step, buffered] = RunPeek(c.stream, c.chunk, true);
    EXPECT_EQ(step.kind, c.kind) << c.name;
    EXPECT_EQ(step.info.is_tls, c.tls) << c.name;
    EXPECT_EQ(step.info.server_name, c.server_name) << c.name;
    EXPECT_EQ(step.log, c.log) << c.name;
    EXPECT_EQ(buffered.size(), c.buffered) << c.name;
    // What was peeked has to be an exact prefix of the stream, with nothing lost or reordered.
    EXPECT_EQ(buffered, c.stream.substr(0, buffered.size())) << c.name;
  }
  // A read error other than the end of the stream on the first byte is logged at debug level.
  PeekStep failed = NextPeekStep("", std::string("connection reset by peer"), false);
  EXPECT_EQ(failed.kind, PeekStep::kFailed);
  EXPECT_EQ(failed.log, "Error while Peeking first byte: connection reset by peer");
  EXPECT_FALSE(failed.log_error);
  // With the last argument true, an error on the first byte leaves no log line.
  EXPECT_TRUE(NextPeekStep("", std::string("timed out"), true).log.empty());
}

}  // namespace
}  // namespace engine::tcp
