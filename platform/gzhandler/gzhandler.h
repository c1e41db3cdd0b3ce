// Gzip response handler: compresses answers for clients that accept gzip, once the answer is
// known to reach the minimum size, and leaves alone answers that already carry a
// Content-Encoding. Every answer gets "Vary: Accept-Encoding".
//
//   auto h = gzhandler::New(next, {.level = Z_DEFAULT_COMPRESSION, .min_size = 1400});
//
// The handler holds back the status and up to min_size body bytes until it can decide.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::gzhandler {

struct Options {
  int level = -1;               // zlib level; -1 the default
  std::size_t min_size = 1400;  // smaller answers are sent plain
};

http::HandlerPtr New(http::HandlerPtr next, Options options = {});

// True when the Accept-Encoding value lists gzip (any letter case) with a quality above 0.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace platform::gzhandler
