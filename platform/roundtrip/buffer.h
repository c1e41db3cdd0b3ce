// Buffer: reads the whole request body before the request goes on and keeps the whole answer
// before it goes back, each in memory up to a limit and in a temporary file beyond, and can
// send the request again while a retry condition holds.
//
//   BufferOptions o{.max_request_body_bytes = 10 << 20, .retry = "IsNetworkError() && Attempts() < 3"};
//   auto handler = NewBuffer(next, o);   // fails for a negative limit or a bad retry expression
//
// Answers of its own: 413 "Request Entity Too Large" for a request body over its maximum; for
// another failure reading the body 504 (time-out), 499 "Client Closed Request" (the client went
// away), 502 (another network failure) or 500; and 500 when an answer exceeds its maximum, in
// place of a cut-short body.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace platform::roundtrip {

struct BufferOptions {
  int64_t mem_request_body_bytes = 0;   // 0: 1 MiB
  int64_t max_request_body_bytes = 0;   // 0: no maximum
  int64_t mem_response_body_bytes = 0;  // 0: every body byte goes to the file
  int64_t max_response_body_bytes = 0;  // 0: no maximum
  std::string retry{};                  // retry expression; empty: never retried
  // Told of failures the handler answers itself (body too large, read failures).
  std::function<void(const http::Request&, std::string_view)> error_log{};
};

// Requests are sent at most this many times in all.
inline constexpr int kMaxBufferAttempts = 11;

core::Result<http::HandlerPtr> NewBuffer(http::HandlerPtr next, BufferOptions options);

}  // namespace platform::roundtrip
