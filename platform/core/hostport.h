// Host and port of a network address, in the forms a listener or dialer accepts: "host:port",
// "[v6 address]:port", ":port" (no host).
//
//   auto hp = core::SplitHostPort("[::1]:8080");  // {"::1", "8080"}
//   if (!hp) log(hp.error().What());              // "address x: missing port in address"
//   core::JoinHostPort("::1", "8080");            // "[::1]:8080"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.h"

namespace platform::core {

// Splits `address` into host and port. Fails when the port is missing, when an address without
// brackets has more than one colon (an IPv6 address needs brackets), or when brackets stand
// elsewhere than around the host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// SplitHostPort's host and port as views into `address`, or none where it fails: for callers
// that only ask (a request's addresses, on every request) and need neither copies nor the
// error's text.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPortView(std::string_view address) noexcept;

// "host:port", the host in brackets when it holds a colon (an IPv6 literal, with or without a
// zone): the inverse of SplitHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace platform::core
