/*
 * Recognises a version 1 (text) or version 2 (binary) header at the start of a stream and hands
 * the stream on without it. Parse keeps no state: it picks the version by signature and gives a
 * verdict on all bytes seen so far. ReadHeader runs the source check first, then reads and parses
 * again from the first byte until there is a verdict or the stream ends. Reads can run past the
 * header, so the surplus goes into a HeaderConn, which replays it before it reads from the inner
 * connection.
 */
#include "platform/proxyproto/proxyproto.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/asio/asio.h"

namespace platform::proxyproto {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// The explicit length is needed because the signature holds a NUL; without it the view would end
// after four bytes.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// True only for a proper prefix: a complete match gives false, so Parse goes on to the version's
// own parser.
bool IsPrefixOf(std::string_view data, std::string_view full) {
  return data.size() < full.size() && full.substr(0, data.size()) == data;
}

ParseResult Malformed(std::string error) {
  ParseResult r;
  r.status = ParseStatus::kMalformed;
  r.error = std::move(error);
  return r;
}

// Two spaces in a row give an empty part, which counts as a field and so upsets the count of six
// in ParseV1. The parts are views into `line`.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = line.find(' ', start);
    parts.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return parts;
}

// Decimal digits only: from_chars takes no sign for an unsigned value, and the end check rejects
// trailing characters. Leading zeros pass within five characters, so "00080" gives 80. `port` is
// left untouched on failure.
bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::string HostPort(const boost::asio::ip::address& ip, uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// Expects data that starts with kV1Prefix. Nothing is judged until the line feed arrives, except
// the length.
ParseResult ParseV1(std::string_view data) {
  std::size_t lf = data.find('\n');
  if (lf == std::string_view::npos) {
    // At 106 bytes the next one could still be the line feed of a header of maximum length; at 107
    // without one, no valid header is possible.
    if (data.size() >= kMaxV1Length) return Malformed("proxyproto: version 1 header too long");
    ParseResult r;
    r.status = ParseStatus::kNeedMore;
    return r;
  }
  // A single read can bring in the line feed together with too many bytes before it, so the limit
  // is checked here as well.
  if (lf + 1 > kMaxV1Length) return Malformed("proxyproto: version 1 header too long");
  if (lf == 0 || data[lf - 1] != '\r') {
    return Malformed("proxyproto: version 1 header does not end with CRLF");
  }
  std::string_view line = data.substr(0, lf - 1);
  auto parts = SplitSpaces(line);
  ParseResult r;
  r.status = ParseStatus::kHeader;
  r.header.version = 1;
  r.header.length = lf + 1;
  // This comes before the field count because whatever follows UNKNOWN is ignored. The length
  // still covers the whole line, so the caller strips it, and has_addresses stays false.
  if (parts.size() >= 2 && parts[1] == "UNKNOWN") return r;
  if (parts.size() != 6) {
    return Malformed(fmt::format("proxyproto: version 1 header has {} fields", parts.size()));
  }
  bool v4;
  if (parts[1] == "TCP4") {
    v4 = true;
  } else if (parts[1] == "TCP6") {
    v4 = false;
  } else {
    return Malformed(fmt::format("proxyproto: unknown version 1 protocol {:?}", parts[1]));
  }
  boost::system::error_code ec;
  auto src = boost::asio::ip::make_address(std::string(parts[2]), ec);
  // Both addresses must belong to the family the protocol field names: "::1" parses, but is
  // rejected under TCP4.
  if (ec || src.is_v4() != v4) {
    return Malformed(fmt::format("proxyproto: invalid source address {:?}", parts[2]));
  }
  auto dst = boost::asio::ip::make_address(std::string(parts[3]), ec);
  if (ec || dst.is_v4() != v4) {
    return Malformed(fmt::format("proxyproto: invalid destination address {:?}", parts[3]));
  }
  uint16_t sport = 0, dport = 0;
  if (!ParsePort(parts[4], sport)) {
    return Malformed(fmt::format("proxyproto: invalid source port {:?}", parts[4]));
  }
  if (!ParsePort(parts[5], dport)) {
    return Malformed(fmt::format("proxyproto: invalid destination port {:?}", parts[5]));
  }
  r.header.has_addresses = true;
  r.header.source = HostPort(src, sport);
  r.header.destination = HostPort(dst, dport);
  return r;
}

// Reads a big-endian number: 0x12 0x34 gives 4660. The casts to uint8_t stop a signed char such as
// 0xbb from being sign-extended. The caller must make sure that at + 1 is inside `data`.
uint16_t Be16(std::string_view data, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(data[at]) << 8) | static_cast<uint8_t>(data[at + 1]));
}

// The fixed 16 bytes are judged before the body is complete, so a bad version, command, family or
// length fails at once instead of waiting for more data.
ParseResult ParseV2(std::string_view data) {
  ParseResult r;
  if (data.size() < kV2FixedLength) {
    r.status = ParseStatus::kNeedMore;
    return r;
  }
  const auto ver_cmd = static_cast<uint8_t>(data[12]);
  const auto family = static_cast<uint8_t>(data[13]);
  const std::size_t length = Be16(data, 14);
  // The high half of the byte is the version and the low half the command: 0x21 is version 2,
  // command 1.
  if ((ver_cmd >> 4) != 2) {
    return Malformed(fmt::format("proxyproto: unsupported version {}", ver_cmd >> 4));
  }
  const unsigned command = ver_cmd & 0x0F;
  if (command > 1) return Malformed(fmt::format("proxyproto: unknown command {}", command));
  const unsigned af = family >> 4;
  const unsigned transport = family & 0x0F;
  if (af > 3 || transport > 2) {
    return Malformed(fmt::format("proxyproto: unknown address family 0x{:02x}", family));
  }
  // Bytes taken by the addresses and ports, indexed by family: 12 is 4 + 4 + 2 + 2, 36 is 16 + 16
  // + 2 + 2, and 216 is two unix paths of 108. The check that af is at most 3 keeps the index in
  // range.
  static constexpr std::array<std::size_t, 4> kAddressLength{0, 12, 36, 216};
  // Applies to command 0 too. It also guarantees that the TLV loop starts inside the body and that
  // the address copies below stay within it.
  if (length < kAddressLength[af]) {
    return Malformed(fmt::format("proxyproto: length {} too short for address family 0x{:02x}", length, family));
  }
  if (data.size() < kV2FixedLength + length) {
    r.status = ParseStatus::kNeedMore;
    return r;
  }
  std::string_view body = data.substr(kV2FixedLength, length);
  // The TLVs after the addresses must tile the rest exactly.
  for (std::size_t at = kAddressLength[af]; at < body.size();) {
    // A TLV is one type byte, two length bytes and the value. Checking for three bytes first keeps
    // the next subtraction from wrapping. In a 17-byte body with IPv4 addresses, `at` starts at
    // 12; a value length of 2 moves it to 17 and ends the loop, while 9 exceeds the 2 bytes left
    // and fails.
    if (body.size() - at < 3) return Malformed("proxyproto: truncated TLV");
    const std::size_t tlv_length = Be16(body, at + 1);
    if (body.size() - at - 3 < tlv_length) return Malformed("proxyproto: truncated TLV");
    at += 3 + tlv_length;
  }
  r.status = ParseStatus::kHeader;
  r.header.version = 2;
  r.header.length = kV2FixedLength + length;
  // LOCAL (health checks of the sender), unspecified and unix families carry no usable
  // addresses: the connection keeps its own.
  if (command == 0 || transport == 0 || af == 0 || af == 3) return r;
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  // Transports 1 and 2 are treated alike here. The layout is source address, destination address,
  // source port, destination port.
  if (af == 1) {
    boost::asio::ip::address_v4::bytes_type s, d;
    std::memcpy(s.data(), bytes, 4);
    std::memcpy(d.data(), bytes + 4, 4);
    r.header.source = HostPort(boost::asio::ip::address_v4(s), Be16(body, 8));
    r.header.destination = HostPort(boost::asio::ip::address_v4(d), Be16(body, 10));
  } else {
    boost::asio::ip::address_v6::bytes_type s, d;
    std::memcpy(s.data(), bytes, 16);
    std::memcpy(d.data(), bytes + 16, 16);
    r.header.source = HostPort(boost::asio::ip::address_v6(s), Be16(body, 32));
    r.header.destination = HostPort(boost::asio::ip::address_v6(d), Be16(body, 34));
  }
  r.header.has_addresses = true;
  return r;
}

// A stream whose header was read: replays what was read past it and reports the addresses
// the trusted header gave.
class HeaderConn final : public http::Conn {
 public:
  HeaderConn(http::ConnPtr inner, std::string prefix, http::ErrorCode end, std::string remote, std::string local,
             std::string error)
      : inner_(std::move(inner)),
        prefix_(std::move(prefix)),
        end_(end),
        remote_(std::move(remote)),
        local_(std::move(local)),
        error_(std::move(error)) {}

  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  asio::awaitable<http::IoResult> ReadSome(std::span<char> buffer) override {
    // The error takes precedence over everything else, so no byte of a malformed stream reaches a
    // reader. The order after it matters too: replayed bytes, then the stored end, then the inner
    // stream.
    if (!error_.empty()) {
      co_return http::IoResult{asio::error::make_error_code(asio::error::invalid_argument), 0};
    }
    if (pos_ < prefix_.size()) {
      // A small buffer takes part of the prefix and pos_ remembers the rest for the next call.
      const std::size_t n = std::min(buffer.size(), prefix_.size() - pos_);
      std::memcpy(buffer.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // Swapping with an empty string frees the memory, which clear() need not do. pos_ is now
      // above the size of zero, so the replay branch stays off.
      if (pos_ == prefix_.size()) std::string().swap(prefix_);
      co_return http::IoResult{{}, n};
    }
    // The stream already ended while the header was read: report that end again rather than
    // wait on a socket that will not signal it twice.
    if (end_) co_return http::IoResult{end_, 0};
    co_return co_await inner_->ReadSome(buffer);
  }
  asio::awaitable<http::ErrorCode> WaitReadable() override {
    // While the next read would be answered from this object, the socket may have nothing to
    // signal, so inner_ is not asked.
    if (!error_.empty() || pos_ < prefix_.size() || end_) return Conn::WaitReadable();
    return inner_->WaitReadable();
  }
  void WatchReadable(std::shared_ptr<http::ReadableListener> listener) override {
    if (!error_.empty() || pos_ < prefix_.size() || end_) return Conn::WatchReadable(std::move(listener));
    inner_->WatchReadable(std::move(listener));
  }
  http::IoResult TryReadSome(std::span<char> buffer) override {
    // Reading from inner_ now would overtake the bytes still to be replayed. Those bytes, the
    // stored end and the error are delivered through ReadSome alone.
    if (!error_.empty() || pos_ < prefix_.size() || end_) return http::IoResult{asio::error::would_block, 0};
    return inner_->TryReadSome(buffer);
  }
  asio::awaitable<http::IoResult> Write(std::span<const std::string_view> buffers) override {
    return inner_->Write(buffers);
  }
  http::IoResult TryWrite(std::span<const std::string_view> buffers) override { return inner_->TryWrite(buffers); }
  asio::awaitable<http::ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override { inner_->Close(); }
  void ClearDeadlines() override { inner_->ClearDeadlines(); }
  std::string RemoteAddr() const override { return remote_.empty() ? inner_->RemoteAddr() : remote_; }
  std::string LocalAddr() const override { return local_.empty() ? inner_->LocalAddr() : local_; }
  const http::TLSConnectionState* TLS() const override { return inner_->TLS(); }

  // The result is null even once the prefix is drained: putting inner_ in place of this layer
  // would lose the header's addresses.
  http::ConnPtr Unwrap() override {
    http::CompactLayers(inner_);
    return nullptr;
  }

 private:
  http::ConnPtr inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
  // Set only when the stream ended or failed before the header was decided.
  http::ErrorCode end_;
  std::string remote_;
  std::string local_;
  std::string error_;
};

}  // namespace

// "PRO" may still become a header, so it needs more; "GET" matches neither signature and is
// kNoHeader at once.
ParseResult Parse(std::string_view data) {
  if (data.empty()) return ParseResult{};
  if (data.starts_with(kV1Prefix)) return ParseV1(data);
  if (IsPrefixOf(data, kV1Prefix) || IsPrefixOf(data, kV2Signature)) return ParseResult{};
  if (data.starts_with(kV2Signature)) return ParseV2(data);
  ParseResult r;
  r.status = ParseStatus::kNoHeader;
  return r;
}

// Takes ownership of `conn`. If the check returns an error, the result's conn is null; for a
// malformed header it is set along with the error, so callers must look at `error` before using
// conn.
asio::awaitable<ReadResult> ReadHeader(http::ConnPtr conn, SourceCheck check) {
  ReadResult result;
  auto trusted = check(conn->RemoteAddr());
  // Tests for an error, not for a false answer: a peer answered with false goes on and has its
  // header read.
  if (!trusted) {
    result.error = trusted.error().What();
    conn->Close();
    co_return result;
  }
  std::string data;
  std::array<char, 512> chunk;
  ParseResult parsed;
  http::ErrorCode end;
  while (true) {
    parsed = Parse(data);
    if (parsed.status != ParseStatus::kNeedMore) break;
    auto [ec, n] = co_await conn->ReadSome(chunk);
    // Appended before `ec` is looked at, so bytes delivered together with an error are kept.
    data.append(chunk.data(), n);
    if (ec) {
      // The stream ended (or failed) before a decision: whatever arrived is passed on, and the
      // next read reports the same end.
      end = ec;
      parsed.status = ParseStatus::kNoHeader;
      break;
    }
  }
  std::string remote, local, error;
  if (parsed.status == ParseStatus::kMalformed) {
    error = parsed.error;
    data.clear();
  } else if (parsed.status == ParseStatus::kHeader) {
    // The header is removed whatever the check said; its answer decides only whether the addresses
    // are used.
    data.erase(0, parsed.header.length);
    if (*trusted && parsed.header.has_addresses) {
      remote = parsed.header.source;
      local = parsed.header.destination;
    }
  }
  // Must be copied before `error` is moved into the connection below.
  result.error = error;
  result.conn = std::make_unique<HeaderConn>(std::move(conn), std::move(data), end, std::move(remote), std::move(local),
                                             std::move(error));
  co_return result;
}

}  // namespace platform::proxyproto
