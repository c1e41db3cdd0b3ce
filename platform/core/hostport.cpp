#include "platform/core/hostport.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace platform::core {

namespace {

// Host and port of `address` as views, or why it does not split.
struct Split {
  std::string_view host;
  std::string_view port;
  std::string_view why;  // empty when it splits
};

// What SplitAddress needs of an address's colons and brackets, noted byte by byte in order.
struct Marks {
  static constexpr std::size_t npos = std::string_view::npos;
  std::size_t last_colon = npos, colons = 0, first_close = npos, closes = 0, opens_after_first = 0;

  // The byte `c` at `i`.
  [[gnu::always_inline]] void Byte(char c, std::size_t i) noexcept {
    // ':', '[' and ']' lie in one range with the capital letters: digits, dots and small
    // letters leave it by one comparison.
    if (static_cast<unsigned char>(c - ':') > static_cast<unsigned char>(']' - ':')) [[likely]]
      return;
    if (c == ':') {
      last_colon = i;
      ++colons;
    } else if (c == '[') {
      opens_after_first += i > 0;
    } else if (c == ']') {
      if (closes++ == 0) first_close = i;
    }
  }

  // The eight bytes of `word` (little-endian) from `at`, those with 0x80 in `keep` only: those
  // in the range of ':' to ']' are noted, found a word at a time where no byte has bit 7 set.
  [[gnu::always_inline]] void Word(std::uint64_t word, std::size_t at, std::uint64_t keep) noexcept {
    constexpr std::uint64_t k01 = 0x0101010101010101, k80 = 0x80 * k01;
    std::uint64_t look = keep;
    if ((word & k80) == 0) [[likely]] {
      // No sum carries into the next byte: every byte is below 0x80, as is each addend.
      look &= (word + (0x80 - ':') * k01) & ~(word + (0x80 - ']' - 1) * k01);
    }
    while (look != 0) {
      const auto byte = std::size_t(std::countr_zero(look)) / 8;
      Byte(static_cast<char>(word >> (8 * byte)), at + byte);
      look &= look - 1;
    }
  }
};

// One pass notes the colons and brackets (an address is read for every proxied request), eight
// bytes at a time where there are eight.
Marks MarksOf(std::string_view address) noexcept {
  Marks m;
  const std::size_t n = address.size();
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      constexpr std::uint64_t k80 = 0x8080808080808080;
      std::uint64_t word;
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        std::memcpy(&word, address.data() + i, 8);
        m.Word(word, i, k80);
      }
      if (i < n) {
        // The last eight bytes, of which those the word before read do not count again.
        std::memcpy(&word, address.data() + n - 8, 8);
        m.Word(word, n - 8, k80 << (8 * (8 - (n - i))));
      }
      return m;
    }
  }
  for (std::size_t i = 0; i < n; ++i) m.Byte(address[i], i);
  return m;
}

Split SplitAddress(std::string_view address) noexcept {
  auto fail = [](std::string_view why) { return Split{{}, {}, why}; };
  // The checks below are net.SplitHostPort's, in its order, so each address fails as there.
  constexpr auto npos = std::string_view::npos;
  const Marks marks = MarksOf(address);
  const std::size_t last_colon = marks.last_colon, colons = marks.colons, first_close = marks.first_close,
                    closes = marks.closes, opens_after_first = marks.opens_after_first;
  if (last_colon == npos) return fail("missing port in address");

  std::string_view host;
  if (address.starts_with('[')) {
    const std::size_t close = first_close;
    if (close == npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != last_colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    if (opens_after_first > 0) return fail("unexpected '[' in address");
    if (closes > 1) return fail("unexpected ']' in address");
  } else {
    host = address.substr(0, last_colon);
    if (colons > 1) return fail("too many colons in address");
    if (opens_after_first > 0) return fail("unexpected '[' in address");
    if (closes > 0) return fail("unexpected ']' in address");
  }
  return Split{host, address.substr(last_colon + 1), {}};
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  Split s = SplitAddress(address);
  if (!s.why.empty()) return Failf("address {}: {}", address, s.why);
  return std::pair{std::string(s.host), std::string(s.port)};
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPortView(std::string_view address) noexcept {
  Split s = SplitAddress(address);
  if (!s.why.empty()) return std::nullopt;
  return std::pair{s.host, s.port};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace platform::core
