#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

#include "platform/core/block_allocator.h"
#include "platform/core/copy_into.h"

namespace platform::http {
namespace {

// Each byte of a header key in the case it takes elsewhere (the first 256 entries) and after a
// hyphen or at the start (the next 256, from kUpper on): letters change case, other token
// characters stay, and a byte that is no token character maps to 0 (the key is then left as it
// is). One table, so that a key's loop picks the entry by an offset instead of a branch.
constexpr std::size_t kUpper = 256;
constexpr auto kKeyCase = [] {
  std::array<unsigned char, 512> t{};
  for (std::size_t upper : {std::size_t{0}, kUpper}) {
    for (int c = 'a'; c <= 'z'; ++c) t[upper + c] = static_cast<unsigned char>(upper ? c - 32 : c);
    for (int c = 'A'; c <= 'Z'; ++c) t[upper + c] = static_cast<unsigned char>(upper ? c : c + 32);
    for (int c = '0'; c <= '9'; ++c) t[upper + c] = static_cast<unsigned char>(c);
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
      t[upper + static_cast<unsigned char>(c)] = static_cast<unsigned char>(c);
    }
  }
  return t;
}();

// Eight name bytes at a time (little-endian words): most names hold letters, digits and
// hyphens only, and for those the case of every letter follows from a few mask operations
// instead of a table lookup a byte. Writes the canonical form of `in` to `p` and returns true,
// or returns false (having written some of `p`) when `in` holds any other byte, which the
// callers' byte loops then handle, token characters and refusals alike.
[[gnu::always_inline]] inline bool CanonicalWords(const unsigned char* in, std::size_t n, char* p) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    constexpr std::uint64_t k01 = 0x0101010101010101, k80 = 0x80 * k01;
    // `live` has 0x80 in the bytes that belong to the name, `first` in those that begin a word
    // of it (the name's first byte, a byte after a hyphen from the word before). Sets `x` to
    // the canonical bytes and `hyphens` to 0x80 at each hyphen; false for any other byte.
    auto fix = [](std::uint64_t& x, std::uint64_t live, std::uint64_t first, std::uint64_t& hyphens) {
      if ((x & k80) != 0) return false;
      // No sum below carries into the next byte: every byte is below 0x80, as is each addend.
      const std::uint64_t lower = x | (0x20 * k01);
      const std::uint64_t letter = (lower + (0x80 - 'a') * k01) & ~(lower + (0x80 - 'z' - 1) * k01) & k80;
      const std::uint64_t digit = (x + (0x80 - '0') * k01) & ~(x + (0x80 - '9' - 1) * k01) & k80;
      hyphens = ~((x ^ ('-' * k01)) + 0x7f * k01) & k80;
      if (((letter | digit | hyphens) & live) != live) return false;
      const std::uint64_t upper = ((hyphens << 8) | first) & letter;
      x = (x | (letter >> 2)) & ~(upper >> 2);
      return true;
    };
    std::uint64_t x = 0, hyphens = 0;
    if (n == 0) return true;
    if (n < 8) {
      // Shorter names in one word too, from two overlapping halves (a call to memcpy for the
      // few bytes would cost more than the rest of the work).
      if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + n - 4, 4);
        x = head | (std::uint64_t{tail} << (8 * (n - 4)));
      } else {
        x = in[0] | (n > 1 ? std::uint64_t{in[1]} << 8 : 0) | (n > 2 ? std::uint64_t{in[2]} << 16 : 0);
      }
      if (!fix(x, k80 >> (64 - 8 * n), 0x80, hyphens)) return false;
      if (n >= 4) {
        const auto head = static_cast<std::uint32_t>(x), tail = static_cast<std::uint32_t>(x >> (8 * (n - 4)));
        std::memcpy(p, &head, 4);
        std::memcpy(p + n - 4, &tail, 4);
      } else {
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(x >> (8 * i));
      }
      return true;
    }
    std::uint64_t first = 0x80;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&x, in + i, 8);
      if (!fix(x, k80, first, hyphens)) return false;
      std::memcpy(p + i, &x, 8);
      first = hyphens >> 56;
    }
    if (i < n) {
      // The last eight bytes again, overlapping the word before: each byte's case depends on
      // the byte before it only.
      i = n - 8;
      std::memcpy(&x, in + i, 8);
      if (!fix(x, k80, in[i - 1] == '-' ? 0x80 : 0, hyphens)) return false;
      std::memcpy(p + i, &x, 8);
    }
    return true;
  }
}

// The listed names' canonical spellings, by id.
constexpr std::array<std::string_view, std::size_t(FieldId::kCount)> kFieldNames = {
    "",
    "Accept",
    "Accept-Encoding",
    "Accept-Language",
    "Accept-Ranges",
    "Access-Control-Allow-Origin",
    "Age",
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Date",
    "Etag",
    "Expect",
    "Expires",
    "Host",
    "Http2-Settings",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Keep-Alive",
    "Last-Modified",
    "Location",
    "Origin",
    "Pragma",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Range",
    "Referer",
    "Sec-Websocket-Accept",
    "Sec-Websocket-Extensions",
    "Sec-Websocket-Key",
    "Sec-Websocket-Protocol",
    "Sec-Websocket-Version",
    "Server",
    "Set-Cookie",
    "Strict-Transport-Security",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "User-Agent",
    "Vary",
    "Www-Authenticate",
    "X-Forwarded-For",
    "X-Forwarded-Host",
    "X-Forwarded-Method",
    "X-Forwarded-Port",
    "X-Forwarded-Proto",
    "X-Forwarded-Server",
    "X-Forwarded-Tls-Client-Cert",
    "X-Forwarded-Uri",
    "X-Real-Ip",
};

constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `name` is in the canonical form CanonicalToken writes (letters, digits and hyphens).
constexpr bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (IsAsciiLetter(c) && (c >= 'A' && c <= 'Z') != upper) return false;
    if (!IsAsciiLetter(c) && c != '-' && !(c >= '0' && c <= '9')) return false;
    upper = c == '-';
  }
  return true;
}

// A name's slot in the table below: its length and three of its letters in lower case (of any
// byte, here, as of the name looked up, whose bytes are compared afterwards). Chosen so that no
// two listed names share a slot (the table's construction fails to compile where they would):
// a name looked up is then compared with one listed name at most.
constexpr unsigned SlotOf(const unsigned char* p, std::size_t n) {
  return (unsigned(n) + 5u * (p[0] | 0x20u) + 10u * (p[n - 1] | 0x20u) + 8u * (p[n - 2] | 0x20u)) & 255u;
}

// The listed names for the lookup: each one's canonical bytes (its whole in-place room as a
// HeaderName holds it) and 0x20 at its letters, which makes any case of a letter its lower case
// and leaves the other bytes as they are; and by slot, the id and length of the name there.
struct KnownNames {
  struct alignas(64) Name {
    char canonical[HeaderName::kInline + 1];
    unsigned char letters[HeaderName::kInline + 1];
  };
  struct Slot {
    FieldId id = FieldId::kOther;
    std::uint8_t size = 0;
  };
  std::array<Name, std::size_t(FieldId::kCount)> names{};
  std::array<Slot, 256> slots{};
};

constexpr KnownNames kKnown = [] {
  KnownNames k;
  for (std::size_t id = 1; id < kFieldNames.size(); ++id) {
    const std::string_view name = kFieldNames[id];
    if (name.size() < 2 || name.size() > HeaderName::kInline || !IsCanonical(name)) throw "not a listed name";
    unsigned char bytes[HeaderName::kInline + 1] = {};
    for (std::size_t i = 0; i < name.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(name[i]);
      k.names[id].canonical[i] = name[i];
      k.names[id].letters[i] = IsAsciiLetter(name[i]) ? 0x20 : 0;
    }
    KnownNames::Slot& slot = k.slots[SlotOf(bytes, name.size())];
    if (slot.id != FieldId::kOther) throw "two listed names share a slot: choose SlotOf's factors anew";
    slot = {static_cast<FieldId>(id), static_cast<std::uint8_t>(name.size())};
  }
  return k;
}();

template <typename Word>
[[gnu::always_inline]] inline Word LoadWord(const void* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the `n` bytes at `p` spell `name` in any case: `n` is the name's length, 2 to kInline.
// Words of eight bytes (the last overlapping the one before), or two overlapping halves of four
// or two bytes for shorter names.
[[gnu::always_inline]] inline bool Spells(const unsigned char* p, std::size_t n, const KnownNames::Name& name) {
  const char* c = name.canonical;
  const unsigned char* l = name.letters;
  auto same = [&]<typename Word>(Word, std::size_t at) {
    const Word fold = LoadWord<Word>(l + at);
    return (LoadWord<Word>(p + at) | fold) == (LoadWord<Word>(c + at) | fold);
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) {
      if (!same(std::uint64_t{}, i)) return false;
    }
    return same(std::uint64_t{}, n - 8);
  }
  if (n >= 4) return same(std::uint32_t{}, 0) && same(std::uint32_t{}, n - 4);
  return same(std::uint16_t{}, 0) && same(std::uint16_t{}, n - 2);
}

[[gnu::always_inline]] inline FieldId Identify(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 2 || n > HeaderName::kInline) return FieldId::kOther;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const KnownNames::Slot slot = kKnown.slots[SlotOf(p, n)];
  if (slot.size != n || !Spells(p, n, kKnown.names[std::size_t(slot.id)])) return FieldId::kOther;
  return slot.id;
}

}  // namespace

FieldId FieldIdOf(std::string_view name) noexcept { return Identify(name); }

std::string_view FieldName(FieldId id) noexcept {
  return std::size_t(id) < kFieldNames.size() ? kFieldNames[std::size_t(id)] : std::string_view();
}

std::uint8_t ConnectionTokensOf(std::string_view list) noexcept {
  std::uint8_t tokens = 0;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view k = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    if (k.empty()) continue;
    const FieldId id = Identify(k);
    if (id == FieldId::kKeepAlive) {
      tokens |= kConnectionKeepAlive;
    } else if (id == FieldId::kUpgrade) {
      tokens |= kConnectionUpgrade;
    } else if (id == FieldId::kTe) {
      tokens |= kConnectionNamesTe;
    } else if (!IsHopByHop(id)) {
      tokens |= kConnectionNamesOther;
      if (EqualFold(k, "close")) tokens |= kConnectionClose;
    }
  }
  return tokens;
}

bool HeaderValuesContainToken(std::string_view value, std::string_view token) noexcept {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// Writes the canonical form of `key` to `p` (key.size() bytes, apart from the key's): a key
// holding a non-token character is written as given, any other gets the case of its letters
// fixed. One pass over the key copies and fixes at once (every field a request or answer
// carries comes through here).
void WriteCanonical(char* p, std::string_view key) {
  const std::size_t n = key.size();
  const auto* in = reinterpret_cast<const unsigned char*>(key.data());
  if (CanonicalWords(in, n, p)) return;
  std::size_t upper = kUpper;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = in[i];
    const unsigned char c = kKeyCase[upper + b];
    if (c == 0) {
      std::memcpy(p, key.data(), n);
      return;
    }
    p[i] = static_cast<char>(c);
    // From the input byte (a hyphen maps to itself): the next lookup need not wait for this one.
    upper = b == '-' ? kUpper : 0;
  }
}

// Stores the canonical form of `key` in `out`, reusing its storage; `key` may point into `out`.
void AssignCanonical(HeaderName& out, std::string_view key) {
  std::less_equal<const char*> le;
  if (!key.empty() && le(out.data(), key.data()) && le(key.data(), out.data() + out.size())) {
    // Resizing may move or free the bytes the key lies in.
    const std::string copy(key);
    WriteCanonical(out.ResizeForOverwrite(copy.size()), copy);
    return;
  }
  WriteCanonical(out.ResizeForOverwrite(key.size()), key);
}

}  // namespace

// Texts of kBlock bytes share one size, so their blocks go to and come from this thread's list
// of blocks of that size (the one the block allocator keeps for objects of that size).
using TextBlocks = platform::core::internal::FreeBlocks<HeaderName::kBlock + 1>;

template <std::size_t N>
char* HeaderText<N>::NewBlock(std::size_t capacity) {
  if (capacity == kBlock) {
    if (void* block = TextBlocks::Mine().Take()) return static_cast<char*>(block);
    return static_cast<char*>(::operator new(kBlock + 1));
  }
  return new char[capacity + 1];
}

template <std::size_t N>
void HeaderText<N>::FreeBlock(char* block, std::size_t capacity) noexcept {
  if (capacity == kBlock) {
    if (!TextBlocks::Mine().Keep(block)) ::operator delete(block);
  } else {
    delete[] block;
  }
}

template <std::size_t N>
char* HeaderText<N>::Resize(std::size_t n, std::string_view head) {
  if (n <= kInline) {
    if (heap_) {
      // `head` may lie in the heap block, which goes only once the bytes are in place.
      char* old = out_.ptr;
      const std::size_t capacity = out_.capacity;
      heap_ = false;
      std::memcpy(in_, head.data(), head.size());
      FreeBlock(old, capacity);
    } else if (!head.empty()) {
      std::memmove(in_, head.data(), head.size());
    }
    in_[n] = '\0';
    size_ = static_cast<std::uint32_t>(n);
    return in_;
  }
  if (heap_ && out_.capacity >= n) {
    if (!head.empty()) std::memmove(out_.ptr, head.data(), head.size());
  } else {
    std::size_t capacity = std::max(n, heap_ ? 2 * out_.capacity : std::size_t{2 * kInline});
    if (capacity <= kBlock) capacity = kBlock;  // one size, kept per thread
    char* block = NewBlock(capacity);
    if (!head.empty()) std::memcpy(block, head.data(), head.size());
    Free();
    out_.ptr = block;
    out_.capacity = capacity;
    heap_ = true;
  }
  out_.ptr[n] = '\0';
  size_ = static_cast<std::uint32_t>(n);
  return out_.ptr;
}

template class HeaderText<31>;
template class HeaderText<47>;

bool CanonicalToken(std::string_view name, HeaderName& out) {
  if (name.empty()) return false;
  const std::size_t n = name.size();
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  char* p = out.ResizeForOverwrite(n);
  if (CanonicalWords(in, n, p)) return true;
  std::size_t upper = kUpper;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = in[i];
    const unsigned char c = kKeyCase[upper + b];
    if (c == 0) return false;
    p[i] = static_cast<char>(c);
    // From the input byte (a hyphen maps to itself): the next lookup need not wait for this one.
    upper = b == '-' ? kUpper : 0;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key.size(), '\0');
  WriteCanonical(out.data(), key);
  return out;
}

namespace {

// The field storage that this thread's headers gave back, in two sizes: 16 fields (a parsed
// request or answer) and 32 (a proxy's copy of a request, with room for what it adds, or a
// header grown past 16). The lists keep at most 256 and 64 (some 400 KB and 200 KB a thread
// after a burst of requests): a loop's HTTP/2 streams in flight (some 320 under load, each
// with a few headers of 16) take and give back more than 64 at a time.
class FieldStorage {
 public:
  static constexpr std::size_t kSmall = 16;
  static constexpr std::size_t kLarge = 32;

  static FieldStorage& Mine() {
    thread_local FieldStorage storage;
    return storage;
  }
  FieldStorage() = default;
  FieldStorage(const FieldStorage&) = delete;
  FieldStorage& operator=(const FieldStorage&) = delete;
  // Headers that other thread-local objects drop afterwards, as the thread ends, free theirs.
  ~FieldStorage() {
    closed_ = true;
    small_.Free();
    large_.Free();
  }

  // Gives `fields` (without storage) room for `n` fields; false when `n` is larger than kLarge.
  bool Take(std::vector<HeaderField>& fields, std::size_t n) {
    if (n > kLarge) return false;
    if (closed_ || !(n <= kSmall ? small_.Take(fields) : large_.Take(fields)))
      fields.reserve(n <= kSmall ? kSmall : kLarge);
    return true;
  }
  // Keeps the storage of `fields` when it has one of the two sizes.
  void Keep(std::vector<HeaderField>& fields) noexcept {
    if (closed_) return;
    if (fields.capacity() == kSmall) {
      small_.Keep(fields);
    } else if (fields.capacity() == kLarge) {
      large_.Keep(fields);
    }
  }

 private:
  template <std::size_t kKept>
  struct List {
    std::array<std::vector<HeaderField>, kKept> kept;
    std::size_t count = 0;

    bool Take(std::vector<HeaderField>& fields) noexcept {
      if (count == 0) return false;
      fields.swap(kept[--count]);
      return true;
    }
    void Keep(std::vector<HeaderField>& fields) noexcept {
      if (count == kKept) return;
      fields.clear();
      kept[count++].swap(fields);
    }
    void Free() noexcept {
      for (std::size_t i = 0; i < count; ++i) std::vector<HeaderField>().swap(kept[i]);
      count = 0;
    }
  };
  List<256> small_;
  List<64> large_;
  bool closed_ = false;
};

}  // namespace

static_assert(sizeof(HeaderField) == 96, "a field's id lies in room its name's layout leaves free");

namespace {

// Whether `f` has the name `key`, whose id is `id`: fields of a listed name are told by their
// ids, the others by their names. A field's id is its name's, so a field whose name is listed
// never has the name of an unlisted key, nor the other way round.
[[gnu::always_inline]] inline bool Named(const HeaderField& f, FieldId id, std::string_view key) {
  return id != FieldId::kOther ? f.id() == id : f.id() == FieldId::kOther && EqualFold(f.name, key);
}

// Names `f` by the listed name `id`, `n` bytes long, from its canonical bytes and notes the id
// with it; the id's bit for the header's set.
[[gnu::always_inline]] inline std::uint64_t NameListed(HeaderField& f, FieldId id, std::size_t n) {
  f.name.AssignRoom(kKnown.names[std::size_t(id)].canonical, n);
  f.name.SetTag(static_cast<std::uint8_t>(id));
  return FieldBit(id);
}

}  // namespace

Header::Header(const Header& other) : known_(other.known_) {
  // An empty header (a request's trailer, mostly) stays without storage.
  if (other.fields_.empty()) return;
  Reserve(other.fields_.size() + 8);
  fields_ = other.fields_;
}

void Header::GiveBack() noexcept { FieldStorage::Mine().Keep(fields_); }

void Header::Reserve(std::size_t n) {
  if (fields_.capacity() == 0 && n != 0 && FieldStorage::Mine().Take(fields_, n)) return;
  fields_.reserve(n);
}

std::string_view Header::Get(std::string_view key) const noexcept {
  auto v = Lookup(key);
  return v ? *v : std::string_view();
}

std::string_view Header::Get(FieldId id) const noexcept {
  auto v = Lookup(id);
  return v ? *v : std::string_view();
}

std::optional<std::string_view> Header::Lookup(std::string_view key) const noexcept {
  const FieldId id = Identify(key);
  if (id != FieldId::kOther) return Lookup(id);
  for (const auto& f : fields_) {
    if (f.id() == FieldId::kOther && EqualFold(f.name, key)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Header::Lookup(FieldId id) const noexcept {
  if ((known_ & FieldBit(id)) == 0) return std::nullopt;
  for (const auto& f : fields_) {
    if (f.id() == id) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  const FieldId id = Identify(key);
  if (id != FieldId::kOther && (known_ & FieldBit(id)) == 0) return out;
  for (const auto& f : fields_) {
    if (Named(f, id, key)) out.emplace_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view key) const noexcept { return Lookup(key).has_value(); }

void Header::Name(HeaderField& f, std::string_view key, bool canonical) {
  const FieldId id = Identify(key);
  if (canonical && id != FieldId::kOther) {
    known_ |= NameListed(f, id, key.size());
    return;
  }
  if (canonical) {
    AssignCanonical(f.name, key);
  } else {
    f.name.assign(key);
  }
  f.name.SetTag(static_cast<std::uint8_t>(id));
  known_ |= FieldBit(id);
}

void Header::Append(std::string_view key, std::string_view value, bool canonical) {
  // With room left, the field is written in place: nothing moves, so `key` and `value` stay
  // valid even when they point into this header's fields.
  if (fields_.size() < fields_.capacity()) {
    HeaderField& f = fields_.emplace_back();
    Name(f, key, canonical);
    f.value.assign(value);
    return;
  }
  // Otherwise it is built before it is stored: a growing vector moves the fields.
  HeaderField f;
  Name(f, key, canonical);
  f.value.assign(value);
  fields_.push_back(std::move(f));
}

void Header::Add(std::string_view key, std::string_view value) { Append(key, value, true); }

void Header::Add(FieldId id, std::string_view value) {
  const std::size_t n = kFieldNames[std::size_t(id)].size();
  // As Append: in place with room left (a proxy adds its forwarding fields so, some six a
  // request), a value that fits in place copied without a call.
  static_assert(HeaderValue::kInline <= core::kCopyShortMax);
  if (fields_.size() < fields_.capacity() && value.size() <= HeaderValue::kInline) [[likely]] {
    HeaderField& f = fields_.emplace_back();
    known_ |= NameListed(f, id, n);
    core::CopyShort(f.value.ResizeForOverwrite(value.size()), value.data(), value.size());
    return;
  }
  // Otherwise built before it is stored, out of the path above.
  [&] [[gnu::noinline, gnu::cold]] () {
    HeaderField f;
    known_ |= NameListed(f, id, n);
    f.value.assign(value);
    fields_.push_back(std::move(f));
  }();
}

void Header::AddRaw(std::string_view key, std::string_view value) { Append(key, value, false); }

HeaderField* Header::AddToken(std::string_view name) {
  // Written in its place in the vector: a field built aside and moved in copies both texts.
  HeaderField& f = fields_.emplace_back();
  // A listed name (most are) is written from its canonical bytes, after one comparison.
  const FieldId id = Identify(name);
  if (id != FieldId::kOther) {
    known_ |= NameListed(f, id, name.size());
    return &f;
  }
  if (!CanonicalToken(name, f.name)) {
    fields_.pop_back();
    return nullptr;
  }
  return &f;
}

// Set and SetRaw compare without regard to case, so the canonical form is needed only for
// the name that is stored.
void Header::Set(std::string_view key, std::string_view value) { SetField(key, value, true); }

void Header::SetRaw(std::string_view key, std::string_view value) { SetField(key, value, false); }

void Header::SetField(std::string_view key, std::string_view value, bool canonical) {
  const FieldId id = Identify(key);
  auto first = fields_.end();
  if (id == FieldId::kOther || (known_ & FieldBit(id)) != 0) {
    first = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return Named(f, id, key); });
  }
  if (first == fields_.end()) {
    Append(key, value, canonical);
    return;
  }
  // The same name in another spelling, perhaps: the id stays.
  if (canonical) {
    AssignCanonical(first->name, key);
  } else {
    first->name.assign(key);
  }
  first->value.assign(value);
  first->value.SetTag(0);  // what was noted of the value before
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const HeaderField& f) { return Named(f, id, key); });
  fields_.erase(rest, fields_.end());
}

void Header::Del(std::string_view key) {
  const FieldId id = Identify(key);
  if (id != FieldId::kOther) {
    DelIds(FieldBit(id));
    return;
  }
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return Named(f, id, key); }),
                fields_.end());
}

void Header::DelIds(std::uint64_t ids) {
  if ((known_ & ids) == 0) return;
  std::uint64_t kept = 0;
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const HeaderField& f) {
                                 const std::uint64_t bit = FieldBit(f.id());
                                 kept |= bit & ~ids;
                                 return (bit & ids) != 0;
                               }),
                fields_.end());
  known_ = kept;
}

}  // namespace platform::http
