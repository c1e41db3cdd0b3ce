#include "platform/core/hostport.h"

namespace platform::core {

namespace {

// Host and port of `address` as views, or why it does not split.
struct Split {
  std::string_view host;
  std::string_view port;
  std::string_view why;  // empty when it splits
};

Split SplitAddress(std::string_view address) noexcept {
  auto fail = [](std::string_view why) { return Split{{}, {}, why}; };
  // One pass notes the colons and brackets (an address is read for every proxied request);
  // the checks below are net.SplitHostPort's, in its order, so each address fails as there.
  constexpr auto npos = std::string_view::npos;
  std::size_t last_colon = npos, colons = 0, first_close = npos, closes = 0, opens_after_first = 0;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    // ':', '[' and ']' lie in one range with the capital letters: digits, dots and small
    // letters leave it by one comparison.
    if (static_cast<unsigned char>(c - ':') > static_cast<unsigned char>(']' - ':')) [[likely]]
      continue;
    if (c == ':') {
      last_colon = i;
      ++colons;
    } else if (c == '[') {
      opens_after_first += i > 0;
    } else if (c == ']') {
      if (closes++ == 0) first_close = i;
    }
  }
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
