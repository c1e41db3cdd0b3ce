/*
 * Extracts the server name from the first bytes of a connection and decides how many more bytes
 * that takes. NextPeekStep judges the buffered bytes alone: it asks for the 5-byte record header,
 * then for the whole record, and then hands that record to ParseClientHelloServerName. The parser
 * narrows nested Readers from record to handshake message to extensions, and gives up at the first
 * malformed length. Nothing is kept between calls, so the caller passes the full buffer each time.
 */
#include "engine/pkg/tcp/client_hello.h"

#include <array>
#include <bitset>
#include <memory>

namespace engine::tcp {

namespace {

// Bounds-checked reading of TLS wire structures; every read fails once the data runs out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool Empty() const { return data_.empty(); }
  bool U8(std::uint8_t& out) {
    if (data_.empty()) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  // Reads big-endian, as TLS writes its numbers: bytes 0x01 0x02 give 258. With fewer than two
  // bytes left it fails and consumes nothing.
  bool U16(std::uint16_t& out) {
    if (data_.size() < 2) return false;
    out = static_cast<std::uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // On success, out views the same memory without a copy, so the underlying buffer must outlive
  // it. On failure the length may already be consumed; callers abandon the parse then.
  bool U8Prefixed(Reader& out) {
    std::uint8_t n = 0;
    std::span<const std::uint8_t> b;
    if (!U8(n) || !Bytes(n, b)) return false;
    out = Reader(b);
    return true;
  }
  bool U16Prefixed(Reader& out) {
    std::uint16_t n = 0;
    std::span<const std::uint8_t> b;
    if (!U16(n) || !Bytes(n, b)) return false;
    out = Reader(b);
    return true;
  }
  std::size_t Size() const { return data_.size(); }
  std::span<const std::uint8_t> Rest() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
};

constexpr std::uint8_t kRecordTypeHandshake = 0x16;
constexpr std::uint8_t kHandshakeClientHello = 1;
constexpr std::size_t kMaxCiphertext = 16384 + 2048;
constexpr std::size_t kMaxHandshake = 65536;
constexpr std::uint16_t kExtensionServerName = 0;

// The extension types a ClientHello carried so far, to refuse one that comes twice. A hello
// carries a few dozen at most, so a short list searched in place serves without an allocation;
// one bit per type takes over past that.
class SeenExtensions {
 public:
  // False when `type` was seen before.
  bool Insert(std::uint16_t type) {
    if (many_) {
      if (many_->test(type)) return false;
      many_->set(type);
      return true;
    }
    for (std::size_t i = 0; i < count_; ++i) {
      if (few_[i] == type) return false;
    }
    if (count_ < few_.size()) {
      few_[count_++] = type;
      return true;
    }
    // Reached by the 33rd distinct type. The 32 listed ones are copied over first, since from here
    // on only the bitset is searched. It has a bit for each 16-bit value, so no type can be out of
    // range.
    many_ = std::make_unique<std::bitset<65536>>();
    for (std::uint16_t t : few_) many_->set(t);
    many_->set(type);
    return true;
  }

 private:
  std::array<std::uint16_t, 32> few_{};
  std::size_t count_ = 0;
  std::unique_ptr<std::bitset<65536>> many_;
};

// The server_name extension: at most one host name, without a trailing dot.
bool ParseServerNameExtension(Reader ext, std::string& name) {
  Reader list(std::span<const std::uint8_t>{});
  if (!ext.U16Prefixed(list) || list.Empty()) return false;
  while (!list.Empty()) {
    std::uint8_t type = 0;
    Reader host(std::span<const std::uint8_t>{});
    // Refusing an empty entry here also keeps name.back() below valid.
    if (!list.U8(type) || !list.U16Prefixed(host) || host.Empty()) return false;
    // Entries of other types are stepped over, but they still had to be well-formed to get here.
    if (type != 0) continue;
    // A name already set means a second host name in the list, which refuses the whole hello.
    if (!name.empty()) return false;
    auto bytes = host.Rest();
    name.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (name.back() == '.') return false;
  }
  // Bytes left over after the list make the extension malformed.
  return ext.Empty();
}

}  // namespace

std::optional<std::string> ParseClientHelloServerName(std::span<const std::uint8_t> record) {
  Reader rec(record);
  std::uint8_t type = 0;
  std::uint16_t version = 0, length = 0;
  if (!rec.U8(type) || !rec.U16(version) || !rec.U16(length)) return std::nullopt;
  if (type != kRecordTypeHandshake || version >= 0x1000 || length > kMaxCiphertext) return std::nullopt;
  std::span<const std::uint8_t> body;
  if (!rec.Bytes(length, body)) return std::nullopt;

  Reader hs(body);
  std::uint8_t msg_type = 0;
  std::span<const std::uint8_t> len3;
  if (!hs.U8(msg_type) || !hs.Bytes(3, len3)) return std::nullopt;
  // The message length is a 24-bit big-endian number: bytes 0x00 0x01 0x02 give 258.
  std::size_t msg_len = std::size_t{len3[0]} << 16 | std::size_t{len3[1]} << 8 | len3[2];
  if (msg_type != kHandshakeClientHello || msg_len > kMaxHandshake) return std::nullopt;
  std::span<const std::uint8_t> msg_bytes;
  // A ClientHello that does not fit in this first record cannot be read from it alone.
  if (!hs.Bytes(msg_len, msg_bytes)) return std::nullopt;

  Reader msg(msg_bytes);
  std::uint16_t hello_version = 0;
  std::span<const std::uint8_t> random;
  Reader session(std::span<const std::uint8_t>{}), suites(std::span<const std::uint8_t>{}),
      compression(std::span<const std::uint8_t>{});
  // The version, random, session, suites and compression fields are read only to reach the
  // extensions behind them. A cipher suite takes two bytes, so an odd length is malformed.
  if (!msg.U16(hello_version) || !msg.Bytes(32, random) || !msg.U8Prefixed(session) || !msg.U16Prefixed(suites) ||
      suites.Size() % 2 != 0 || !msg.U8Prefixed(compression)) {
    return std::nullopt;
  }
  if (msg.Empty()) return std::nullopt;  // no extensions: well-formed, but no name
  Reader exts(std::span<const std::uint8_t>{});
  if (!msg.U16Prefixed(exts) || !msg.Empty()) return std::nullopt;
  std::string name;
  SeenExtensions seen;
  while (!exts.Empty()) {
    std::uint16_t ext_type = 0;
    Reader data(std::span<const std::uint8_t>{});
    if (!exts.U16(ext_type) || !exts.U16Prefixed(data)) return std::nullopt;
    if (!seen.Insert(ext_type)) return std::nullopt;  // duplicate extension
    // The duplicate check above lets this run at most once per hello, so name is empty on entry.
    if (ext_type == kExtensionServerName && !ParseServerNameExtension(data, name)) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

PeekStep NextPeekStep(std::string_view buffered, const std::optional<std::string>& read_error, bool timeout) {
  PeekStep step;
  if (buffered.empty()) {
    if (!read_error) return step;  // need the first byte
    step.kind = PeekStep::kFailed;
    if (*read_error != "EOF" && !timeout) step.log = "Error while Peeking first byte: " + *read_error;
    return step;
  }
  // Plain char may be signed, so without the cast a byte of 0x80 could turn negative and never
  // match below.
  auto first = static_cast<std::uint8_t>(buffered[0]);
  step.kind = PeekStep::kDone;
  if (first == kRecordTypeHandshake) {
    // The record length sits in bytes 3 and 4, so nothing can be sized before five bytes are
    // there. If the stream ends first, the connection counts as not TLS but is still routed.
    if (buffered.size() < 5) {
      if (!read_error)
        return PeekStep{.kind = PeekStep::kNeedMore, .want = 5, .info = {}, .log = {}, .log_error = false};
      step.info.is_tls = false;
      step.log = "Error while Peeking hello: " + *read_error;
      step.log_error = true;
      return step;
    }
    // Header plus body: length bytes 0x02 0x00 give 5 + 512 = 517.
    std::size_t total = 5 + (std::size_t{static_cast<std::uint8_t>(buffered[3])} << 8 |
                             std::size_t{static_cast<std::uint8_t>(buffered[4])});
    step.info.is_tls = true;
    if (buffered.size() < total) {
      // A record larger than the buffer can never be completed. The wait is therefore capped at
      // kPeekBufferSize, and once that is reached the peek finishes as TLS without a name.
      bool full = buffered.size() >= kPeekBufferSize;
      if (!full && !read_error) {
        return PeekStep{.kind = PeekStep::kNeedMore,
                        .want = std::min(total, kPeekBufferSize),
                        .info = {},
                        .log = {},
                        .log_error = false};
      }
      step.log = "Error while Hello: " + (full ? std::string("bufio: buffer full") : *read_error);
      step.log_error = true;
      return step;
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffered.data()), total);
    // A malformed hello and one without a name both end up as an empty name here, still marked as
    // TLS.
    step.info.server_name = ParseClientHelloServerName(bytes).value_or("");
    return step;
  }
  // 0x80: a ClientHello in the SSL 2.0-compatible record format, which carries no name.
  step.info.is_tls = first == 0x80;
  return step;
}

}  // namespace engine::tcp
