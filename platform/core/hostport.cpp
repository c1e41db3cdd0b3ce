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
  auto last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return fail("missing port in address");

  std::string_view host;
  std::size_t brackets_from = 0;  // where '[' may no longer stand
  std::size_t closing_from = 0;   // where ']' may no longer stand
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != last_colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    brackets_from = 1;
    closing_from = close + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', brackets_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', closing_from) != std::string_view::npos) return fail("unexpected ']' in address");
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
