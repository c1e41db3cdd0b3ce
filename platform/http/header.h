// Header: the ordered, case-insensitive header fields of a request or response. Keys are kept
// in canonical form ("content-type" is stored and sent as "Content-Type"); the order of fields
// is the order in which they were added, and that is the order on the wire.
//
//   Header h;
//   h.Add("x-forwarded-for", "10.0.0.1");
//   h.Set("Content-Type", "text/plain");
//   std::string_view ct = h.Get("content-type");   // "text/plain"
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::http {

// The canonical form of a header key: the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A key holding a space or a character that is not a
// token character is returned unchanged (as on the wire).
std::string CanonicalHeaderKey(std::string_view key);

// ASCII case-insensitive equality, as header keys and many header values compare. Inline:
// header lookups call it for every field they pass.
inline bool EqualFold(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  std::size_t i = 0;
  if (n >= 8) {
    // Eight bytes at a time while they are equal as they are: a name looked up in the
    // canonical form the header stores it in mostly is. From the first word that differs on,
    // byte by byte.
    auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    while (i + 8 <= n && word(a.data() + i) == word(b.data() + i)) i += 8;
    // The last eight bytes at once (they overlap the word before).
    if (i == n || (i + 8 > n && word(a.data() + n - 8) == word(b.data() + n - 8))) return true;
  }
  for (; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// True when the comma-separated list `value` holds `token` (compared without regard to case),
// as in the "Connection: keep-alive, Upgrade" check.
bool HeaderValuesContainToken(std::string_view value, std::string_view token) noexcept;

// The text of a header field's name or value: used like a std::string_view (and converts to a
// std::string), kept in place up to N bytes, on the heap beyond. A std::string keeps only 15
// bytes in place, fewer than "X-Forwarded-Proto" or a Date value; a proxy parses, copies and
// adds such fields on every request, so they cost no allocation this way.
//
//   HeaderName n = "X-Forwarded-Proto";
//   std::string_view v = n;            // compares, searches and formats as a view
//   std::string line = n + ": " + value;
template <std::size_t N>
class HeaderText {
 public:
  static constexpr std::size_t kInline = N;
  // Texts longer than kInline of up to kBlock bytes take heap blocks of that one size, which
  // come from and go back to a list of this thread (header.cpp): a browser's User-Agent, Accept
  // and Cookie are parsed and copied on every request they come with.
  static constexpr std::size_t kBlock = 255;

  HeaderText() noexcept { in_[0] = '\0'; }
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> &&
      (!std::same_as<T, HeaderText>)HeaderText(const T& text) {  // NOLINT: converts like the std::string it stands for
    in_[0] = '\0';
    assign(std::string_view(text));
  }
  HeaderText(const HeaderText& other) {
    if (!other.heap_) {
      CopyInline(other);
    } else {
      in_[0] = '\0';
      assign(other.view());
      tag_ = other.tag_;
    }
  }
  HeaderText(HeaderText&& other) noexcept { Steal(other); }
  HeaderText& operator=(const HeaderText& other) {
    if (this != &other) {
      if (!heap_ && !other.heap_) {
        CopyInline(other);
      } else {
        assign(other.view());
        tag_ = other.tag_;
      }
    }
    return *this;
  }
  HeaderText& operator=(HeaderText&& other) noexcept {
    if (this != &other) {
      Free();
      Steal(other);
    }
    return *this;
  }
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> &&(!std::same_as<T, HeaderText>)HeaderText& operator=(
      const T& text) {
    return assign(std::string_view(text));
  }
  ~HeaderText() { Free(); }

  // `text` may be a view into this text's own bytes.
  HeaderText& assign(std::string_view text) {
    if (!heap_ && text.size() <= kInline) {  // the usual case, written here without a call
      if (!text.empty()) std::memmove(in_, text.data(), text.size());
      in_[text.size()] = '\0';
      size_ = static_cast<std::uint32_t>(text.size());
      return *this;
    }
    Resize(text.size(), text);
    return *this;
  }
  HeaderText& append(std::string_view text) {
    const std::size_t at = size_;
    if (text.empty()) return *this;
    if (text.data() >= data() && text.data() < data() + size_) {
      const std::string copy(text);  // the bytes may move as the text grows
      return append(copy);
    }
    std::memcpy(Resize(at + text.size(), view()) + at, text.data(), text.size());
    return *this;
  }
  HeaderText& operator+=(std::string_view text) { return append(text); }
  // Makes the text `text`, which lies in bytes readable up to `end` (a head being parsed): a
  // text that fits in place and has kInline + 1 readable bytes from its start is copied by the
  // whole room (a few moves instead of a call of its length).
  void AssignWithin(std::string_view text, const char* end) {
    if (!heap_ && text.size() <= kInline && end - text.data() > std::ptrdiff_t(kInline)) {
      std::memcpy(in_, text.data(), sizeof in_);
      in_[text.size()] = '\0';
      size_ = static_cast<std::uint32_t>(text.size());
      return;
    }
    assign(text);
  }
  // Makes the text the `n` bytes at the start of `room` (n <= kInline; `room` holds kInline + 1
  // bytes, a NUL at `n`), copied by its whole room as CopyOut copies: a known name's spelling.
  void AssignRoom(const char* room, std::size_t n) noexcept {
    if (!heap_) {
      std::memcpy(in_, room, sizeof in_);
      size_ = static_cast<std::uint32_t>(n);
    } else {
      assign(std::string_view(room, n));
    }
  }
  // Makes the text `n` bytes long and returns them for writing (their content unspecified).
  char* ResizeForOverwrite(std::size_t n) {
    if (!heap_ && n <= kInline) {
      in_[n] = '\0';
      size_ = static_cast<std::uint32_t>(n);
      return in_;
    }
    return Resize(n, {});
  }

  const char* data() const noexcept { return heap_ ? out_.ptr : in_; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size_; }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size_ - 1]; }
  std::string_view view() const noexcept { return {data(), size_}; }
  // Writes the text at `out` and returns its end. A text in place is copied by its whole
  // room (a few moves instead of a call of its length), so `out` must have kInline + 1 bytes
  // of room whatever the text's length: the bytes past its end are left unspecified.
  char* CopyOut(char* out) const noexcept {
    if (!heap_) {
      std::memcpy(out, in_, sizeof in_);
    } else {
      std::memcpy(out, out_.ptr, size_);
    }
    return out + size_;
  }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }
  // A byte that the text's owner keeps beside it, in room the layout leaves free: copies and
  // moves carry it, and nothing the text does changes it (a header keeps the FieldId of a
  // field's name there).
  std::uint8_t Tag() const noexcept { return tag_; }
  void SetTag(std::uint8_t tag) noexcept { tag_ = tag; }

  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  std::size_t find(std::string_view what, std::size_t from = 0) const noexcept { return view().find(what, from); }
  std::size_t find(char c, std::size_t from = 0) const noexcept { return view().find(c, from); }
  std::size_t rfind(char c, std::size_t from = std::string_view::npos) const noexcept { return view().rfind(c, from); }
  std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }

  friend bool operator==(const HeaderText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const HeaderText& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::string operator+(const HeaderText& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.view()).append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const HeaderText& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b.view());
    return out;
  }
  friend std::string operator+(const HeaderText& a, char b) {
    std::string out(a.view());
    out += b;
    return out;
  }

 private:
  // The whole in-place room, bytes past the end included: a copy of a fixed size takes a few
  // moves where one of the text's length would call memcpy (a proxy copies every field).
  void CopyInline(const HeaderText& other) noexcept {
    std::memcpy(in_, other.in_, sizeof in_);
    size_ = other.size_;
    tag_ = other.tag_;
  }
  void Steal(HeaderText& other) noexcept {
    size_ = other.size_;
    heap_ = other.heap_;
    tag_ = other.tag_;
    if (heap_) {
      out_ = other.out_;
      other.heap_ = false;
    } else {
      std::memcpy(in_, other.in_, sizeof in_);
    }
    other.size_ = 0;
    other.in_[0] = '\0';
  }
  void Free() noexcept {
    if (heap_) FreeBlock(out_.ptr, out_.capacity);
    heap_ = false;
  }
  static char* NewBlock(std::size_t capacity);
  static void FreeBlock(char* block, std::size_t capacity) noexcept;
  // Makes the text `n` bytes long, starting with `head` (at most `n` bytes, which may lie in
  // the current storage), and returns its bytes.
  char* Resize(std::size_t n, std::string_view head);

  union {
    char in_[N + 1];
    struct {
      char* ptr;
      std::size_t capacity;
    } out_;
  };
  std::uint32_t size_ = 0;
  bool heap_ = false;
  std::uint8_t tag_ = 0;
};

// Defined for these two sizes only (header.cpp).
using HeaderName = HeaderText<31>;   // every standard and forwarding header's name
using HeaderValue = HeaderText<47>;  // dates, entity tags, content types, most agents
extern template class HeaderText<31>;
extern template class HeaderText<47>;

// Between a name and a value, or two texts of a size.
template <std::size_t N, std::size_t M>
bool operator==(const HeaderText<N>& a, const HeaderText<M>& b) noexcept {
  return a.view() == b.view();
}
template <std::size_t N, std::size_t M>
std::strong_ordering operator<=>(const HeaderText<N>& a, const HeaderText<M>& b) noexcept {
  return a.view() <=> b.view();
}
template <std::size_t N, std::size_t M>
std::string operator+(const HeaderText<N>& a, const HeaderText<M>& b) {
  return a + b.view();
}

// Writes the canonical form of a header name read off the wire into `out`, checking in the
// same pass that it is a token: false (`out` then unspecified) when `name` is empty or holds a
// character that is not a token character. Parsers call it for every field they read.
bool CanonicalToken(std::string_view name, HeaderName& out);

// The names that the HTTP code asks about and that most requests and answers carry, each
// known by a small number: a header works its name out once, when the field is added, and
// every later question about it (the parsers', the hop-by-hop removal's, the writers') is a
// comparison of that number instead of the name's bytes.
//
//   FieldIdOf("content-length") == FieldId::kContentLength;   // any case
//   FieldName(FieldId::kContentLength) == "Content-Length";   // the canonical form
enum class FieldId : std::uint8_t {
  kOther,  // a name not listed here
  kAccept,
  kAcceptEncoding,
  kAcceptLanguage,
  kAcceptRanges,
  kAccessControlAllowOrigin,
  kAge,
  kAuthorization,
  kCacheControl,
  kConnection,
  kContentDisposition,
  kContentEncoding,
  kContentLength,
  kContentRange,
  kContentType,
  kCookie,
  kDate,
  kEtag,
  kExpect,
  kExpires,
  kHost,
  kHttp2Settings,
  kIfMatch,
  kIfModifiedSince,
  kIfNoneMatch,
  kIfRange,
  kIfUnmodifiedSince,
  kKeepAlive,
  kLastModified,
  kLocation,
  kOrigin,
  kPragma,
  kProxyAuthenticate,
  kProxyAuthorization,
  kProxyConnection,
  kRange,
  kReferer,
  kSecWebsocketAccept,
  kSecWebsocketExtensions,
  kSecWebsocketKey,
  kSecWebsocketProtocol,
  kSecWebsocketVersion,
  kServer,
  kSetCookie,
  kStrictTransportSecurity,
  kTe,
  kTrailer,
  kTransferEncoding,
  kUpgrade,
  kUserAgent,
  kVary,
  kWwwAuthenticate,
  kXForwardedFor,
  kXForwardedHost,
  kXForwardedMethod,
  kXForwardedPort,
  kXForwardedProto,
  kXForwardedServer,
  kXForwardedTlsClientCert,
  kXForwardedUri,
  kXRealIp,
  kCount  // not a name: the number of ids
};
// Ids as bits of a 64-bit set (FieldId::kOther is never in one: its bit is none).
inline constexpr std::uint64_t FieldBit(FieldId id) noexcept {
  return (std::uint64_t{1} << unsigned(id)) & ~std::uint64_t{1};
}
static_assert(unsigned(FieldId::kCount) <= 64);

// The id of `name` (compared without regard to case, as header names are), kOther for a name
// not listed.
FieldId FieldIdOf(std::string_view name) noexcept;
// The canonical form of a listed name (empty for kOther).
std::string_view FieldName(FieldId id) noexcept;

// The hop-by-hop fields, which a proxy does not pass on: Connection, Proxy-Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade.
inline constexpr std::uint64_t kHopByHopFields =
    FieldBit(FieldId::kConnection) | FieldBit(FieldId::kProxyConnection) | FieldBit(FieldId::kKeepAlive) |
    FieldBit(FieldId::kProxyAuthenticate) | FieldBit(FieldId::kProxyAuthorization) | FieldBit(FieldId::kTe) |
    FieldBit(FieldId::kTrailer) | FieldBit(FieldId::kTransferEncoding) | FieldBit(FieldId::kUpgrade);
inline constexpr bool IsHopByHop(FieldId id) noexcept { return (kHopByHopFields & FieldBit(id)) != 0; }

// What the names a "Connection" field lists are, found in one pass over the list (blanks
// trimmed, names compared without regard to case), as bits:
enum ConnectionTokens : std::uint8_t {
  kConnectionClose = 1,       // "close"
  kConnectionKeepAlive = 2,   // "keep-alive"
  kConnectionUpgrade = 4,     // "upgrade"
  kConnectionNamesTe = 8,     // "te"
  kConnectionNamesOther = 16  // a name that is no hop-by-hop field's ("close" among them)
};
std::uint8_t ConnectionTokensOf(std::string_view list) noexcept;

struct HeaderField {
  // Empty texts, written as such: a field added in place (every field a parser reads) is not
  // zeroed first, as an aggregate's value initialisation would do.
  HeaderField() noexcept {}
  HeaderField(std::string_view n, std::string_view v) : name(n), value(v) {}

  HeaderName name;
  HeaderValue value;
  // Which listed name the field has, as the header that holds it worked out when the field was
  // added (kOther for a field that no header holds).
  FieldId id() const noexcept { return static_cast<FieldId>(name.Tag()); }
  // For a "Connection" field: ConnectionTokensOf(value), as the parser noted it, or read now.
  std::uint8_t ConnectionTokens() const noexcept {
    const std::uint8_t noted = value.Tag();
    return (noted & kNoted) != 0 ? std::uint8_t(noted & ~kNoted) : ConnectionTokensOf(value);
  }
  // Works ConnectionTokens out and notes it with the value (a parser's, as it reads the field);
  // a header forgets it when it sets the value.
  std::uint8_t NoteConnectionTokens() noexcept {
    const std::uint8_t tokens = ConnectionTokensOf(value);
    value.SetTag(std::uint8_t(tokens | kNoted));
    return tokens;
  }
  friend bool operator==(const HeaderField& a, const HeaderField& b) noexcept {
    return a.name == b.name && a.value == b.value;
  }

 private:
  static constexpr std::uint8_t kNoted = 0x80;  // in the value's tag: the tokens below it are noted
};

class Header {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  Header() = default;
  // A copy keeps room for a few more fields: copies are made to be changed (a proxy's
  // outgoing request adds its forwarding headers).
  Header(const Header& other);
  Header& operator=(const Header& other) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;
  // Storage of the sizes that Reserve and copies take goes back to this thread's list for the
  // next header (see Reserve). Inline: a request drops some ten headers, most of them empty
  // (trailers, moved-from ones).
  ~Header() {
    if (fields_.capacity() != 0) GiveBack();
  }

  // First value of `key`, empty when absent.
  std::string_view Get(std::string_view key) const noexcept;
  std::string_view Get(FieldId id) const noexcept;
  // First value of `key`, or none when there is no such field.
  std::optional<std::string_view> Lookup(std::string_view key) const noexcept;
  std::optional<std::string_view> Lookup(FieldId id) const noexcept;
  // All values of `key` in order.
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const noexcept;
  bool Has(FieldId id) const noexcept { return Lookup(id).has_value(); }
  // False when no field has a name of the set `ids` (FieldBit of each); true when one may
  // have: fields removed since the header was filled may still count.
  bool MayHave(std::uint64_t ids) const noexcept { return (known_ & ids) != 0; }

  // Appends a field (key canonicalised).
  void Add(std::string_view key, std::string_view value);
  // Appends a field of the listed name `id` in its canonical form.
  void Add(FieldId id, std::string_view value);
  // Replaces every field of `key` by one with `value`, at the position of the first one.
  void Set(std::string_view key, std::string_view value);
  void Set(FieldId id, std::string_view value) { Set(FieldName(id), value); }
  // Like Set and Add but keeps the key's letters exactly as given (for servers that insist on
  // a spelling, such as "Sec-WebSocket-Key").
  void SetRaw(std::string_view key, std::string_view value);
  void AddRaw(std::string_view key, std::string_view value);
  // For parsers: appends a field named by the canonical form of `name` read off the wire,
  // with an empty value for the caller to fill in place; none (nothing appended) when `name`
  // is not a token (see CanonicalToken). `name` must not lie in this header.
  HeaderField* AddToken(std::string_view name);
  // Removes the last field (a parser's, once it knows the field is not to be kept).
  void RemoveLast() noexcept { fields_.pop_back(); }
  // Removes the field at `index` (in the order of iteration); the ones after it move up.
  void RemoveAt(std::size_t index) { fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(index)); }
  // Removes every field of `key`.
  void Del(std::string_view key);
  void Del(FieldId id) { DelIds(FieldBit(id)); }
  // Removes, in one pass, every field that satisfies `drop(const HeaderField&)`, or whose name
  // satisfies `drop(std::string_view name)`.
  template <typename Pred>
  void DelIf(Pred drop) {
    std::uint64_t kept = 0;
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const HeaderField& f) {
                                   bool gone;
                                   if constexpr (std::is_invocable_r_v<bool, Pred&, const HeaderField&>) {
                                     gone = drop(f);
                                   } else {
                                     gone = drop(std::string_view(f.name));
                                   }
                                   if (!gone) kept |= FieldBit(f.id());
                                   return gone;
                                 }),
                  fields_.end());
    known_ = kept;
  }
  // Removes, in one pass, every field whose id is in the set `ids` (FieldBit of each).
  void DelIds(std::uint64_t ids);
  void Clear() noexcept {
    fields_.clear();
    known_ = 0;
  }

  std::size_t Len() const noexcept { return fields_.size(); }
  bool Empty() const noexcept { return fields_.empty(); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }
  const std::vector<HeaderField>& Fields() const noexcept { return fields_; }
  // Room for `n` fields. A header without storage takes it, up to some 32 fields, from the
  // storage that this thread's headers gave back: every request parses, copies and answers
  // with a few headers, and drops them again.
  void Reserve(std::size_t n);

  friend bool operator==(const Header& a, const Header& b) noexcept { return a.fields_ == b.fields_; }

 private:
  void Append(std::string_view key, std::string_view value, bool canonical);
  void SetField(std::string_view key, std::string_view value, bool canonical);
  void GiveBack() noexcept;
  // Names `f` by `key` and notes its id.
  void Name(HeaderField& f, std::string_view key, bool canonical);

  std::vector<HeaderField> fields_;
  // The ids of the fields added since the header was empty (FieldBit of each).
  std::uint64_t known_ = 0;
};

}  // namespace platform::http

template <std::size_t N>
struct fmt::formatter<platform::http::HeaderText<N>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const platform::http::HeaderText<N>& n, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(n.view(), ctx);
  }
};
