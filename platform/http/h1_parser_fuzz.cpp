// libFuzzer target for the HTTP/1.1 request parser: the head and the chunked coding.
//   build with clang and -DOMBRIX_FUZZ=ON; run: ./h1_parser_fuzz -max_len=65536
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/h1_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  internal::HeadLines lines;
  std::size_t end = internal::FindHeadEnd(in, &lines);
  if (end > 0) {
    Request req;
    internal::RequestFraming framing;
    internal::HeadError err;
    const bool parsed = internal::ParseRequestHead(in.substr(0, end), req, framing, err, &lines);
    if (parsed) {
      (void)req.url.EscapedPath();
      (void)req.url.RequestURI();
    }
    // Split by FindHeadEnd's line ends or by the parser's own scan, a head reads the same.
    Request again;
    internal::HeadError err_again;
    if (internal::ParseRequestHead(in.substr(0, end), again, framing, err_again) != parsed ||
        err_again.message != err.message || again.header != req.header || again.host != req.host) {
      __builtin_trap();
    }
    in.remove_prefix(end);
  }
  // Whatever follows is fed as a chunked body, in pieces of varying size.
  internal::ChunkedDecoder decoder(4096);
  std::size_t step = 1;
  while (!in.empty() && !decoder.Done() && !decoder.Failed()) {
    std::string_view piece = in.substr(0, step);
    while (!piece.empty() && !decoder.Done() && !decoder.Failed()) {
      auto out = decoder.Feed(piece, 7);
      if (out.consumed == 0) break;
      piece.remove_prefix(out.consumed);
    }
    in.remove_prefix(std::min(step, in.size()) - piece.size());
    if (!piece.empty() && !decoder.Done() && !decoder.Failed()) break;
    step = step * 3 % 61 + 1;
  }
  internal::ResponseHead head;
  std::string err;
  internal::ParseResponseHead(std::string_view(reinterpret_cast<const char*>(data), size), false, head, err);
  return 0;
}
