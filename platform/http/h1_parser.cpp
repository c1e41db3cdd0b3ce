/*
 * Turns raw HTTP/1.x bytes into request and response heads and undoes the chunked coding of
 * bodies. A caller runs FindHeadEnd until it gives a nonzero end, then hands the head, with the
 * line table it filled, to ParseRequestHead or ParseResponseHead. Both walk the lines through a
 * LineSplitter, append a field to the Header before its value is checked, and settle the framing
 * after the last field, since the fields that decide it may come in any order. A chunked body goes
 * through ChunkedDecoder::Feed, which keeps its place between calls, so the input may be cut at
 * any byte.
 */
#include "platform/http/h1_parser.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#include "platform/core/copy_into.h"
#include "platform/http/status.h"

namespace platform::http::internal {
namespace {

using core::CopyInto;

// Inline: every field line's value goes through it.
[[gnu::always_inline]] inline std::string_view TrimOWS(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool ParseDecimal(std::string_view s, int64_t& out) noexcept {
  // Eighteen digits are at most 999999999999999999, which is below the int64_t maximum, so the sum
  // below cannot overflow. An empty string, a sign or a space is refused too, and `out` is written
  // on success alone.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool ParseVersion(std::string_view p, int& major, int& minor) noexcept {
  // The two common versions are matched whole; the general form below takes one digit on each side
  // of the dot. "HTTP/2.0" therefore parses, as 2 and 0, and it is for the caller to judge the
  // major number.
  if (p == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (p == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  if (p.size() != 8 || !p.starts_with("HTTP/") || p[6] != '.') return false;
  if (p[5] < '0' || p[5] > '9' || p[7] < '0' || p[7] > '9') return false;
  major = p[5] - '0';
  minor = p[7] - '0';
  return true;
}

// The parsers' failures, cold: the paths that lead to them (their messages formatted) go out of
// the parsers' hot code, which every request and every answer runs.
[[gnu::cold]] bool Bad(HeadError& err, int status, std::string message) {
  err.status = status;
  err.message = std::move(message);
  // False, so that a parser can refuse with `return Bad(...)`.
  return false;
}
[[gnu::cold]] bool Bad(std::string& err, std::string message) {
  err = std::move(message);
  return false;
}

// Splits off the next line (without its CRLF or LF); false at the end of `rest`.
bool NextLine(std::string_view& rest, std::string_view& line) noexcept {
  if (rest.empty()) return false;
  const char* nl = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
  std::size_t n = nl ? std::size_t(nl - rest.data()) : rest.size();
  line = rest.substr(0, n);
  // Text with no final line feed still counts as a line: "A\r\nB" gives "A", then "B", then false.
  rest.remove_prefix(nl ? n + 1 : n);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

// Splits a head into its lines (without their CRLF or LF): by the line ends FindHeadEnd kept
// when it has them, else by looking for each line feed.
class LineSplitter {
 public:
  LineSplitter(std::string_view head, const HeadLines* lines) noexcept : head_(head), rest_(head) {
    // The offsets count from the start of the searched buffer, so `head` has to start there too.
    // With more than kMax lines the table holds no full set of ends: the count and the start are
    // still used, but `ends_` stays null and Next scans.
    if (lines != nullptr && lines->count > 0) {
      count_ = lines->count;
      rest_.remove_prefix(lines->start);
      if (lines->Recorded()) {
        ends_ = lines->ends;
        pos_ = lines->start;
      }
    }
  }

  bool Next(std::string_view& line) noexcept {
    // `read_` advances on this path too, because LinesLeft subtracts it from the count of a head
    // too long for the table.
    if (ends_ == nullptr) {
      ++read_;
      return NextLine(rest_, line);
    }
    if (read_ == count_) return false;
    const std::size_t end = ends_[read_++];
    line = std::string_view(head_.data() + pos_, end - pos_);
    // The recorded ends are those of the line feeds, so the next line starts one past it, and a CR
    // before it is still part of the line until it is cut off below.
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  // The line ends ahead: what FindHeadEnd counted less the lines taken, or counted here.
  std::size_t LinesLeft() const noexcept {
    // The blank line that ends the head is counted as well, so as a number of fields this is one
    // too high, which does no harm when reserving room.
    if (count_ > read_) return count_ - read_;
    std::size_t n = 0;
    for (const char *p = rest_.data(), *end = rest_.data() + rest_.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)))) != nullptr; ++p) {
      ++n;
    }
    return n;
  }

 private:
  std::string_view head_;
  std::string_view rest_;                // without the table: what is left to split
  const std::uint32_t* ends_ = nullptr;  // with it: the line ends, and where the next line starts
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
  std::size_t read_ = 0;
};

}  // namespace

bool IsTokenChar(unsigned char c) noexcept {
  // Built at compile time. The index has to be an unsigned char: a plain char above 0x7f may be
  // negative.
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return kTable[c];
}

namespace {

// One table per check: a value's or a host's bytes are looked up, not compared by range.
constexpr auto kValueByte = [] {
  std::array<bool, 256> t{};
  // Control bytes other than the tab are refused, so a CR in the middle of a value ("b\rc") fails
  // the check. Bytes from 0x80 up pass.
  for (int c = 0; c < 256; ++c) t[c] = (c >= 0x20 && c != 0x7f) || c == '\t';
  return t;
}();

constexpr auto kHostByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x80; c < 256; ++c) t[c] = true;  // internationalised names pass through as bytes
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // Bytes such as the space, '/', '?', '#' and '"' are absent, so a Host that carries a path or a
  // query is refused. The check looks at single bytes, not at the structure of the host, and an
  // empty host passes.
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~@")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool ValidHeaderValue(std::string_view v) noexcept {
  for (unsigned char c : v) {
    if (!kValueByte[c]) return false;
  }
  return true;
}

bool ValidHostHeader(std::string_view h) noexcept {
  for (unsigned char c : h) {
    if (!kHostByte[c]) return false;
  }
  return true;
}

std::size_t FindHeadEnd(std::string_view buf, HeadLines* lines) noexcept {
  std::size_t pos = 0;
  // A CR counts as a blank line when its LF is already there. A lone CR at the end of the buffer
  // is left alone; the search below then finds no line feed and reports the head as incomplete.
  while (pos < buf.size() && (buf[pos] == '\n' || (buf[pos] == '\r' && pos + 1 < buf.size() && buf[pos + 1] == '\n'))) {
    pos += buf[pos] == '\n' ? 1 : 2;
  }
  // A fresh table then keeps its count of 0, which makes LineSplitter scan.
  if (buf.size() > UINT32_MAX) lines = nullptr;  // offsets that the table cannot hold
  const std::size_t start = pos;
  std::size_t found = 0;
  // `last` ends the last field line, `blank` the blank line after it.
  auto end = [&](std::size_t last, std::size_t blank, std::size_t at) {
    if (lines) {
      // `found` counts the lines passed before the last one, hence two more here. For "GET /
      // HTTP/1.1\r\nHost: a\r\n\r\n" the ends are 15, 24 and 26, the count is 3 and the result is
      // 27. The count is set even when the ends do not fit, since LinesLeft uses it.
      lines->count = found + 2;
      lines->start = static_cast<std::uint32_t>(start);
      if (found + 2 <= HeadLines::kMax) {
        lines->ends[found] = static_cast<std::uint32_t>(last);
        lines->ends[found + 1] = static_cast<std::uint32_t>(blank);
      }
    }
    return at;
  };
  while (pos < buf.size()) {
    const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', buf.size() - pos));
    if (!nl) return 0;
    std::size_t i = std::size_t(nl - buf.data());
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return end(i, i + 1, i + 2);
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return end(i, i + 2, i + 3);
    // The byte or two that would tell a blank line from another field have not arrived yet.
    if (i + 2 >= buf.size() && (i + 1 == buf.size() || buf[i + 1] == '\r')) return 0;
    // Ends are stored as the search goes, before it is known whether the head is complete. `count`
    // is set at the end alone, so it is `count`, not `ends`, that says the table can be used.
    if (lines && found < HeadLines::kMax) lines->ends[found] = static_cast<std::uint32_t>(i);
    pos = i + 1;
    ++found;
  }
  return 0;
}

// Fills `req` as it goes, so after a false return its contents are partial and not to be used. The
// request line is judged first, then each field by itself, and last the rules that span several
// fields.
bool ParseRequestHead(std::string_view head, Request& req, RequestFraming& framing, HeadError& err,
                      const HeadLines* lines) {
  LineSplitter split(head, lines);
  const char* const head_end = head.data() + head.size();
  std::string_view line;
  // Without a table the blank lines that FindHeadEnd let pass are still in front of the request
  // line.
  do {
    if (!split.Next(line)) return Bad(err, 400, "malformed HTTP request: empty head");
  } while (line.empty());

  // Request line: method SP request-target SP HTTP-version.
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Bad(err, 400, "malformed HTTP request");
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" is refused rather than guessed at.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Bad(err, 400, "malformed HTTP request");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (method.empty()) return Bad(err, 400, "malformed HTTP request: empty method");
  for (unsigned char c : method) {
    if (!IsTokenChar(c)) return Bad(err, 400, "invalid method");
  }
  if (target.empty()) return Bad(err, 400, "malformed HTTP request: empty target");
  if (!ParseVersion(proto, req.proto_major, req.proto_minor)) {
    return Bad(err, 400, "malformed HTTP version");
  }
  // The opening line of an HTTP/2 connection is let through although its major version is 2.
  // Another request that names HTTP/2.0 gets the unsupported version status.
  bool preface = method == "PRI" && target == "*" && proto == "HTTP/2.0";
  if (req.proto_major != 1 && !preface) {
    return Bad(err, kStatusHTTPVersionNotSupported, "unsupported protocol version");
  }
  CopyInto(req.method, method);
  CopyInto(req.proto, proto);
  CopyInto(req.request_uri, target);
  // A CONNECT target such as "b:443" is a host and port, not a URI, so it goes into the host of a
  // fresh URL unparsed. From there it becomes `req.host` further down.
  if (method == "CONNECT" && !target.starts_with('/')) {
    req.url = URL{};
    req.url.host.assign(target);
  } else {
    if (!ParseRequestURI(target, req.url)) return Bad(err, 400, "malformed HTTP request: invalid request target");
  }
  // Returns before the field loop: no fields are read, and neither Host nor the body framing rules
  // apply.
  if (preface) {
    framing = RequestFraming{.keep_alive = true};
    return true;
  }

  std::optional<std::string_view> host;
  // -1 means that no Content-Length was seen, which has to stay distinct from a given length of 0
  // in the conflict checks.
  int64_t content_length = -1;
  bool has_te = false;
  std::string te_value;
  bool conn_close = false, conn_keep_alive = false, conn_upgrade = false;
  bool has_upgrade = false, upgrade_h2c = false, has_h2_settings = false;
  std::string_view expect;
  // One field per line, and room for the forwarding headers a proxy adds.
  req.header.Reserve(split.LinesLeft() + 8);

  while (split.Next(line)) {
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      return Bad(err, 400, "malformed MIME header: obsolete line folding");
    }
    const auto* colon = static_cast<const char*>(std::memchr(line.data(), ':', line.size()));
    if (colon == nullptr || colon == line.data()) {
      return Bad(err, 400, fmt::format("malformed MIME header line: {}", line));
    }
    std::string_view name(line.data(), std::size_t(colon - line.data()));
    // Checked and put in canonical form in one pass, in the field's own place; the names
    // below are compared in that form, by length first.
    HeaderField* f = req.header.AddToken(name);
    if (f == nullptr) return Bad(err, 400, fmt::format("invalid header name: {:?}", name));
    std::string_view value = TrimOWS(line.substr(name.size() + 1));
    if (!ValidHeaderValue(value)) {
      // AddToken has already put the field into the header, so a refused value has to take it out
      // again. `f` must not be used after RemoveLast; `name` and `value` are views into `head` and
      // stay good.
      req.header.RemoveLast();
      return Bad(err, 400, fmt::format("invalid header value for {}", name));
    }
    // By the field's id, which the header worked out as it named the field.
    switch (f->id()) {
      case FieldId::kHost:
        // Host is kept apart from the header: the handler finds it in `req.host`, chosen after the
        // loop. A second Host is refused even when it is equal to the first.
        req.header.RemoveLast();
        if (host) return Bad(err, 400, "too many Host headers");
        host = value;
        continue;
      case FieldId::kExpect:
        expect = value;
        break;
      case FieldId::kUpgrade:
        has_upgrade = true;
        upgrade_h2c |= HeaderValuesContainToken(value, "h2c");
        break;
      case FieldId::kConnection: {
        // Its names once, noted for the passes after this one (the hop-by-hop removal's).
        f->value.AssignWithin(value, head_end);
        const std::uint8_t tokens = f->NoteConnectionTokens();
        conn_close |= (tokens & kConnectionClose) != 0;
        conn_keep_alive |= (tokens & kConnectionKeepAlive) != 0;
        conn_upgrade |= (tokens & kConnectionUpgrade) != 0;
        continue;
      }
      case FieldId::kContentLength: {
        // A list of equal values is one length; anything else is ambiguous.
        std::string_view list = value;
        do {
          // `content_length` carries over from one part to the next and from one field to the
          // next. With "5" in one field and "5, 5" in another, 5 is compared three times and
          // stands; "1" and then "2" is a conflict.
          auto comma = list.find(',');
          std::string_view part = TrimOWS(list.substr(0, comma));
          list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
          int64_t n = 0;
          if (!ParseDecimal(part, n)) {
            req.header.RemoveLast();
            return Bad(err, 400, fmt::format("bad Content-Length {:?}", value));
          }
          if (content_length >= 0 && n != content_length) {
            req.header.RemoveLast();
            return Bad(err, 400, "conflicting Content-Length headers");
          }
          content_length = n;
        } while (!list.empty());
        break;
      }
      case FieldId::kHttp2Settings:
        has_h2_settings = true;
        break;
      case FieldId::kTransferEncoding:
        req.header.RemoveLast();
        // Repeated fields are joined as one list, so "gzip" and "chunked" on separate lines become
        // "gzip,chunked" and fail the comparison with "chunked" below, just as they would on one
        // line.
        if (has_te) te_value += ',';
        te_value.append(value);
        has_te = true;
        continue;  // the framing is the server's business, not the handler's
      default:
        break;
    }
    f->value.AssignWithin(value, head_end);
  }

  // Judged after the loop because Content-Length may come before or after Transfer-Encoding. A
  // message with both could be read with two different ends, so it is refused instead of letting
  // one win.
  if (has_te) {
    if (!EqualFold(TrimOWS(te_value), "chunked")) {
      return Bad(err, kStatusNotImplemented, fmt::format("unsupported transfer encoding: {:?}", te_value));
    }
    if (content_length >= 0) {
      return Bad(err, 400, "both Transfer-Encoding and Content-Length given");
    }
    if (req.proto_minor == 0) {
      return Bad(err, 400, "Transfer-Encoding in an HTTP/1.0 request");
    }
  }

  if (!req.url.host.empty()) {
    req.host = req.url.host;  // an absolute request target wins over the Host header
  } else if (host) {
    CopyInto(req.host, *host);
  } else {
    req.host.clear();
  }
  if (req.proto_minor >= 1 && !host) return Bad(err, 400, "missing required Host header");
  if (host && !ValidHostHeader(*host)) return Bad(err, 400, "malformed Host header");

  framing = RequestFraming{};
  framing.chunked = has_te;
  // A request with neither length nor chunked coding has no body, so -1 becomes 0 here. In a
  // response the same absence means a body that runs until the connection closes.
  framing.length = has_te ? 0 : std::max<int64_t>(content_length, 0);
  // HTTP/1.1 connections persist unless "close" is named. HTTP/1.0 ones persist when "keep-alive"
  // is named, and "close" wins if both are.
  framing.keep_alive = req.proto_minor >= 1 ? !conn_close : (conn_keep_alive && !conn_close);
  framing.upgrade = conn_upgrade && has_upgrade;
  framing.upgrade_h2c = framing.upgrade && upgrade_h2c && has_h2_settings;
  if (!expect.empty()) {
    if (!EqualFold(expect, "100-continue")) return Bad(err, kStatusExpectationFailed, "unsupported Expect");
    // An HTTP/1.0 client does not know interim responses, so its expectation is accepted but not
    // passed on.
    framing.expect_continue = req.proto_minor >= 1;
  }
  // -1 tells the handler that the length of a chunked body is not known in advance.
  req.content_length = has_te ? -1 : framing.length;
  req.transfer_encoding.clear();
  if (has_te) req.transfer_encoding.emplace_back("chunked");
  req.close = !framing.keep_alive;
  return true;
}

bool ChunkedDecoder::Fail(std::string message) {
  // The error state is final: Feed consumes nothing more once it is set. The false result lets
  // TrailerLine return this call directly.
  state_ = State::kError;
  error_ = std::move(message);
  return false;
}

bool ChunkedDecoder::TrailerLine(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
    return Fail("malformed chunked trailer");
  }
  std::string_view name = line.substr(0, colon);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return Fail("malformed chunked trailer");
  }
  std::string_view value = TrimOWS(line.substr(colon + 1));
  if (!ValidHeaderValue(value)) return Fail("malformed chunked trailer");
  // Fields that frame or route a message cannot come late.
  switch (FieldIdOf(name)) {
    // These are dropped without failing the body: true means that the line was read, not that it
    // was kept.
    case FieldId::kContentLength:
    case FieldId::kTransferEncoding:
    case FieldId::kHost:
    case FieldId::kTrailer:
      return true;
    default:
      break;
  }
  trailer_.Add(name, value);
  return true;
}

// A state machine over bytes whose whole position lives in members. For "5\r\nhello\r\n0\r\n\r\n"
// the first call consumes 8 bytes and gives "hello"; the next, given the rest, consumes 7, gives
// no data and ends in kDone. The caller has to drop `consumed` bytes and use `data` while the
// input is still alive, since it is a view into it.
ChunkedDecoder::Out ChunkedDecoder::Feed(std::string_view in, std::size_t max) {
  Out out;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    switch (state_) {
      case State::kSize: {
        int v = -1;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        if (v >= 0) {
          // Fifteen hex digits stay below 2^60, so `size_` cannot overflow. Leading zeros count as
          // digits too, which bounds the length of the number itself.
          if (++digits_ > 15) {
            Fail("http chunk length too large");
            out.consumed = i;
            return out;
          }
          size_ = size_ * 16 + uint64_t(v);
          ++i;
          break;
        }
        // A size line needs at least one digit, so an empty line is an error and not a chunk of
        // size 0.
        if (digits_ == 0 || (c != ';' && c != '\r' && c != '\n' && c != ' ' && c != '\t')) {
          Fail("invalid byte in chunk length");
          out.consumed = i;
          return out;
        }
        state_ = c == '\r' ? State::kSizeLF : c == '\n' ? State::kData : State::kExt;
        ++i;
        // After a bare LF, kData merely marks that the line is over; the code at the label picks
        // the real next state, which for size 0 is the trailer.
        if (state_ == State::kData) goto size_done;
        break;
      }
      case State::kExt:
        // Extension bytes share their budget with the trailer, and the counter is not reset
        // between chunks, so many small extensions cannot add up without limit.
        if (++trailer_bytes_ > max_trailer_bytes_) {
          Fail("chunk extension too large");
          out.consumed = i;
          return out;
        }
        ++i;
        if (c == '\n') goto size_done;
        break;
      case State::kSizeLF:
        if (c != '\n') {
          Fail("malformed chunk size line");
          out.consumed = i;
          return out;
        }
        ++i;
      size_done:
        // Size 0 is the last chunk and has no data or CRLF of its own, so the trailer follows at
        // once. The size and the digit count are cleared here for the next size line.
        if (size_ == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = size_;
          state_ = State::kData;
        }
        size_ = 0;
        digits_ = 0;
        break;
      case State::kData: {
        if (max == 0) {
          out.consumed = i;
          return out;
        }
        // The chunk, the input and the caller's room each set a limit. With 5 bytes remaining, 3
        // in the input and a `max` of 7, 3 are given out and the state stays kData with 2 to go.
        std::size_t n = std::min<uint64_t>({remaining_, in.size() - i, max});
        out.data = in.substr(i, n);
        remaining_ -= n;
        i += n;
        if (remaining_ == 0) state_ = State::kDataCR;
        out.consumed = i;
        return out;
      }
      case State::kDataCR:
        if (c == '\r') {
          state_ = State::kDataLF;
        } else if (c == '\n') {
          // A bare LF after the data is accepted as well as CRLF.
          state_ = State::kSize;
        } else {
          Fail("malformed chunked encoding");
          out.consumed = i;
          return out;
        }
        ++i;
        break;
      case State::kDataLF:
        if (c != '\n') {
          Fail("malformed chunked encoding");
          out.consumed = i;
          return out;
        }
        state_ = State::kSize;
        ++i;
        break;
      case State::kTrailer: {
        const char* nl = static_cast<const char*>(std::memchr(in.data() + i, '\n', in.size() - i));
        std::size_t n = nl ? std::size_t(nl - (in.data() + i)) : in.size() - i;
        // Counted before the append, so `line_` cannot grow past the budget however long a line
        // without a line feed goes on.
        trailer_bytes_ += n + 1;
        if (trailer_bytes_ > max_trailer_bytes_) {
          Fail("chunked trailer too large");
          out.consumed = i;
          return out;
        }
        line_.append(in.data() + i, n);
        i += n;
        // The input ended inside a line: `line_` keeps the part read, and the next call appends to
        // it.
        if (!nl) break;
        ++i;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (line_.empty()) {
          // Bytes after the blank line are left unconsumed, since they belong to whatever follows
          // on the connection.
          state_ = State::kDone;
          out.consumed = i;
          return out;
        }
        if (!TrailerLine(line_)) {
          out.consumed = i;
          return out;
        }
        line_.clear();
        break;
      }
      case State::kDone:
      case State::kError:
        out.consumed = i;
        return out;
    }
  }
  out.consumed = i;
  return out;
}

}  // namespace platform::http::internal

namespace platform::http::internal {

bool ParseResponseHead(std::string_view head, bool head_request, ResponseHead& out, std::string& err,
                       const HeadLines* lines) {
  LineSplitter split(head, lines);
  const char* const head_end = head.data() + head.size();
  std::string_view line;
  do {
    if (!split.Next(line)) {
      return Bad(err, "malformed HTTP response: empty head");
    }
  } while (line.empty());
  // HTTP-version SP status-code SP reason-phrase
  auto sp1 = line.find(' ');
  // The offending line is cut to 64 bytes in the message, so a huge line from a server does not
  // end up whole in the error.
  if (sp1 == std::string_view::npos || !ParseVersion(line.substr(0, sp1), out.major, out.minor) || out.major != 1) {
    return Bad(err, fmt::format("malformed HTTP response {:?}", line.substr(0, 64)));
  }
  std::string_view code = line.substr(sp1 + 1, 3);
  // The code is three digits, the first not 0, followed by a space or the end of the line. "2000"
  // fails because its fourth digit stands where the space should be.
  if (code.size() != 3 || !(code[0] >= '1' && code[0] <= '9') || !(code[1] >= '0' && code[1] <= '9') ||
      !(code[2] >= '0' && code[2] <= '9') || (line.size() > sp1 + 4 && line[sp1 + 4] != ' ')) {
    return Bad(err, fmt::format("malformed HTTP status code {:?}", line.substr(sp1 + 1)));
  }
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // In "HTTP/1.1 200 OK" the first space is at 8, the code starts at 9 and the reason at 13. A
  // line that ends after the code gives an empty reason.
  out.reason = line.size() > sp1 + 5 ? std::string(line.substr(sp1 + 5)) : std::string();
  bool conn_close = false, conn_keep_alive = false, has_te = false;
  std::string te;
  int64_t length = -1;
  out.header.Reserve(split.LinesLeft());
  while (split.Next(line)) {
    if (line.empty()) break;
    const auto* colon = static_cast<const char*>(std::memchr(line.data(), ':', line.size()));
    if (colon == nullptr || colon == line.data() || line.front() == ' ' || line.front() == '\t') {
      return Bad(err, fmt::format("malformed MIME header line: {}", line.substr(0, 64)));
    }
    std::string_view name(line.data(), std::size_t(colon - line.data()));
    HeaderField* f = out.header.AddToken(name);
    if (f == nullptr) {
      return Bad(err, fmt::format("invalid header name: {:?}", name));
    }
    std::string_view value = TrimOWS(line.substr(name.size() + 1));
    const FieldId id = f->id();
    if (id == FieldId::kContentLength) {
      int64_t n = -1;
      // The whole value has to be one number, and repeated fields have to agree with the first.
      if (!ParseDecimal(value, n) || (length >= 0 && n != length)) {
        out.header.RemoveLast();
        return Bad(err, fmt::format("bad Content-Length {:?}", value));
      }
      length = n;
    } else if (id == FieldId::kTransferEncoding) {
      out.header.RemoveLast();
      if (has_te) te += ',';
      te.append(value);
      has_te = true;
      continue;
    } else if (id == FieldId::kConnection) {
      f->value.AssignWithin(value, head_end);
      const std::uint8_t tokens = f->NoteConnectionTokens();
      conn_close |= (tokens & kConnectionClose) != 0;
      conn_keep_alive |= (tokens & kConnectionKeepAlive) != 0;
      continue;
    }
    f->value.AssignWithin(value, head_end);
  }
  if (has_te && !EqualFold(TrimOWS(te), "chunked")) {
    return Bad(err, fmt::format("unsupported transfer encoding: {:?}", te));
  }
  // HTTP/1.0 closes unless the server says "keep-alive"; HTTP/1.1 stays open unless it says
  // "close".
  out.close = out.minor == 0 ? !conn_keep_alive : conn_close;
  // These responses end with their head whatever their fields say, so this is decided before the
  // coding and the length are looked at. Waiting for a body here would hang the connection.
  bool no_body = head_request || out.status < 200 || out.status == 204 || out.status == 304;
  if (no_body) {
    out.length = 0;
    out.chunked = false;
  } else if (has_te) {
    out.chunked = true;
    out.length = -1;
    // The chunked coding wins over a Content-Length, which then does not describe the body and is
    // not handed on.
    out.header.Del(FieldId::kContentLength);
  } else {
    out.length = length;
    // With no length and no chunks the end of the connection is what ends the body, so it cannot
    // be used again.
    if (length < 0) out.close = true;
  }
  // `out.length` is 0 for a HEAD answer, as no body follows; the length the server announced lives
  // on in the header, written from the parsed number.
  if (head_request && length >= 0) out.header.Set(FieldId::kContentLength, fmt::format("{}", length));
  return true;
}

}  // namespace platform::http::internal
