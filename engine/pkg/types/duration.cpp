/*
 * Converts a nanosecond count to and from text, JSON and the configuration's type-erased field
 * description. ParseDuration holds the unit grammar and the other readers build on it: Set tries a
 * bare integer of seconds first, while the JSON readers take an integer as nanoseconds and hand
 * strings straight to ParseDuration. String works the other way, filling a buffer from its right
 * end. A failed Set zeroes the value, whereas a failed JSON read leaves it as it was.
 */
#include "engine/pkg/types/duration.h"

#include <charconv>
#include <limits>

#include "platform/core/quote.h"
#include "platform/json/json.h"

namespace engine::types {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// A whole base-10 number, optionally signed.
bool ParseWholeNumber(std::string_view text, std::int64_t& out) {
  // from_chars accepts a leading minus but no plus, so the plus is dropped here; "+-3" is refused,
  // as it would otherwise read as -3.
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return false;
  }
  if (t.empty()) return false;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, out);
  // The whole text must be consumed, so "90s" fails here although its digits were read. An integer
  // outside 64 bits also returns false.
  return ec == std::errc() && ptr == end;
}

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1000 * kNs;
constexpr std::uint64_t kMs = 1000 * kUs;
constexpr std::uint64_t kS = 1000 * kMs;
constexpr std::uint64_t kM = 60 * kS;
constexpr std::uint64_t kH = 60 * kM;

bool UnitOf(std::string_view u, std::uint64_t& out) {
  if (u == "ns")
    out = kNs;
  else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
    out = kUs;  // U+00B5, U+03BC
  else if (u == "ms")
    out = kMs;
  else if (u == "s")
    out = kS;
  else if (u == "m")
    out = kM;
  else if (u == "h")
    out = kH;
  else
    return false;
  return true;
}

using platform::core::Quote;

// Writes v/10^prec with the fraction's trailing zeros removed, from the right end of buf.
int FormatFrac(char* buf, int w, std::uint64_t v, int prec, std::uint64_t& rest) {
  // Digits leave v lowest first and nothing is written until one is non-zero: v = 1500 with prec 3
  // skips two zeros, writes "5", then ".", and leaves rest = 1. With prec 0 or an all-zero
  // fraction the buffer stays as it is. v is a copy, so a caller may pass the same variable as
  // rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

int FormatInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    // The digit loop writes nothing for zero, yet "2h0m0s" needs its zeros.
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone zero needs no unit; as the sign is already gone, "-0" and "+0" pass as well.
  if (text == "0") return Duration(0);
  if (text.empty()) return Failf("time: invalid duration {}", Quote(orig));
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text.front() == '.' || (text.front() >= '0' && text.front() <= '9'))) {
      return Failf("time: invalid duration {}", Quote(orig));
    }
    // The integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    // Magnitudes may reach 2^63, one more than the largest positive result, so that the most
    // negative value can be read. The flag is sticky: once set, the remaining digits are only
    // skipped.
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (!overflow) {
        if (v > (static_cast<std::uint64_t>(1) << 63) / 10) overflow = true;
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (v > static_cast<std::uint64_t>(1) << 63) overflow = true;
      }
      ++i;
    }
    if (overflow) return Failf("time: invalid duration {}", Quote(orig));
    bool pre = i > 0;
    text.remove_prefix(i);
    // The fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      std::size_t j = 0;
      bool fover = false;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        if (!fover) {
          // Digits past this bound are dropped without an error, and scale stops growing with them
          // so that f / scale keeps its meaning.
          if (f > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            fover = true;  // further digits do not change the value that matters
          } else {
            f = f * 10 + static_cast<std::uint64_t>(text[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j > 0;
      text.remove_prefix(j);
    }
    if (!pre && !post) return Failf("time: invalid duration {}", Quote(orig));
    // The unit.
    std::size_t k = 0;
    while (k < text.size() && text[k] != '.' && !(text[k] >= '0' && text[k] <= '9')) ++k;
    if (k == 0) return Failf("time: missing unit in duration {}", Quote(orig));
    // The unit runs to the next digit or dot, so a sign or space inside the text becomes part of
    // it: "1h-5m" fails on the unit "h-".
    std::string_view u = text.substr(0, k);
    text.remove_prefix(k);
    std::uint64_t unit = 0;
    if (!UnitOf(u, unit)) return Failf("time: unknown unit {} in duration {}", Quote(u), Quote(orig));
    // Dividing the limit by the unit tests the product before it is formed, as the multiplication
    // itself could wrap.
    if (v > (static_cast<std::uint64_t>(1) << 63) / unit) return Failf("time: invalid duration {}", Quote(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10, so 5 * (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of the
      // whole hour. The cast drops any part below one nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > static_cast<std::uint64_t>(1) << 63) return Failf("time: invalid duration {}", Quote(orig));
    }
    total += v;
    if (total > static_cast<std::uint64_t>(1) << 63) return Failf("time: invalid duration {}", Quote(orig));
  }
  // Negating while unsigned lets a magnitude of 2^63 become the smallest int64; the positive path
  // has to refuse that same magnitude.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Failf("time: invalid duration {}", Quote(orig));
  }
  return Duration(static_cast<std::int64_t>(total));
}

Status Duration::Set(std::string_view text) {
  std::int64_t secs = 0;
  // Seconds must be tried first, since ParseDuration rejects "90" for its missing unit. An integer
  // too large for 64 bits falls through and gets ParseDuration's error.
  if (ParseWholeNumber(text, secs)) {
    if (__builtin_mul_overflow(secs, static_cast<std::int64_t>(kS), &ns_)) {
      // The builtin has already stored the wrapped product, so it is cleared: 9223372036 seconds
      // fit, 9223372037 do not.
      ns_ = 0;
      return Failf("duration {} out of range: more than 2^63-1 nanoseconds", Quote(text));
    }
    return Ok();
  }
  auto d = ParseDuration(text);
  if (!d) {
    ns_ = 0;
    return Failure(d.error());
  }
  ns_ = d->ns_;
  return Ok();
}

std::string Duration::String() const {
  char buf[32];
  int w = sizeof(buf);
  std::uint64_t u = static_cast<std::uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Unsigned negation also yields the right magnitude for the smallest int64, whose positive
  // counterpart does not fit in ns_.
  if (neg) u = 0 - u;
  if (u < kS) {
    int prec = 0;
    buf[--w] = 's';
    // Holds one byte for the letter before "s"; zero returns early and discards the buffer.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < kUs) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      // U+00B5 'µ' micro sign, two bytes.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // After nine fraction digits u counts whole seconds: 3723.5s writes "3.5", then 62 minutes
    // give "2m" and the remaining 1 gives "1h".
    w = FormatFrac(buf, w, u, 9, u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<std::size_t>(w));
}

std::string Duration::MarshalJSON() const { return std::to_string(ns_); }

Status Duration::UnmarshalJSON(std::string_view raw) {
  std::int64_t n = 0;
  const char* end = raw.data() + raw.size();
  // Only a plain integer that fills the whole input is taken here; "1.5" stops at the dot and goes
  // on to the JSON parser, where it fails for not being a string.
  if (auto [ptr, ec] = std::from_chars(raw.data(), end, n); ec == std::errc() && ptr == end && !raw.empty()) {
    ns_ = n;
    return Ok();
  }
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(raw.data(), raw.size()), ec);
  if (ec) return Failf("invalid character in duration JSON {}: {}", raw, ec.message());
  if (!v.is_string()) return Failf("json: cannot unmarshal {} into a duration string", raw);
  // Not Set: the JSON string "90" is an error here, although the same characters as text mean 90
  // seconds.
  auto d = ParseDuration(std::string_view(v.get_string()));
  if (!d) return Failure(d.error());
  ns_ = d->ns_;
  return Ok();
}

const config::parser::TypeInfo& DescribeType(const Duration*) {
  // Built once on the first call and shared from then on. Its function pointers cast without a
  // check, so each void* must point to a Duration.
  static const config::parser::TypeInfo t = [] {
    config::parser::TypeInfo t;
    t.kind = config::parser::Kind::kInt64;
    t.name = "types.Duration";
    t.is_zero = [](const void* p) { return static_cast<const Duration*>(p)->Nanoseconds() == 0; };
    t.get_int = [](const void* p) { return static_cast<const Duration*>(p)->Nanoseconds(); };
    t.set_int = [](void* p, std::int64_t v) { *static_cast<Duration*>(p) = Duration(v); };
    t.format_text = [](const void* p) { return static_cast<const Duration*>(p)->String(); };
    t.parse_text = [](void* p, std::string_view s) { return static_cast<Duration*>(p)->Set(s); };
    t.to_json = [](const void* p, json::value& out) { out = static_cast<const Duration*>(p)->Nanoseconds(); };
    t.from_json = [](void* p, const json::value& v) -> Status {
      auto* d = static_cast<Duration*>(p);
      // Both branches assign only after a successful read, so a rejected value leaves the target
      // untouched.
      if (v.is_int64()) {
        *d = Duration(v.get_int64());
        return Ok();
      }
      if (v.is_string()) {
        auto r = ParseDuration(std::string_view(v.get_string()));
        if (!r) return Failure(r.error());
        *d = *r;
        return Ok();
      }
      return Failf("json: cannot unmarshal {} into a duration", json::serialize(v));
    };
    return t;
  }();
  return t;
}

}  // namespace engine::types
