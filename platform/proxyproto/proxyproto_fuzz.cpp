// libFuzzer target for the PROXY protocol header parser, which reads the first bytes any peer
// of a trusting entry point sends: whatever the bytes, the verdict is one of the four and a
// header never claims more bytes than were given.
//   build with clang and -DOMBRIX_FUZZ=ON; run: ./proxyproto_fuzz -max_len=1024
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proxyproto/proxyproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::proxyproto;
  if (size == 0) return 0;
  // The first byte puts a header's signature in front of the rest, so that the fuzzer spends its
  // time past the signatures, which it would rarely guess.
  static constexpr std::string_view kStarts[] = {"", "PROXY ", std::string_view("\r\n\r\n\0\r\nQUIT\n", 12)};
  std::string bytes(kStarts[data[0] % 3]);
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view in(bytes);
  ParseResult r = Parse(in);
  if (r.status == ParseStatus::kHeader && (r.header.length == 0 || r.header.length > in.size())) std::abort();
  if (r.status == ParseStatus::kMalformed && r.error.empty()) std::abort();
  // A header that needs more bytes must still be a prefix of one: none of the shorter prefixes
  // of a complete header may be taken for a stream without a header.
  if (r.status == ParseStatus::kHeader) {
    for (std::size_t n = 1; n < r.header.length; ++n) {
      if (Parse(in.substr(0, n)).status == ParseStatus::kNoHeader) std::abort();
    }
  }
  return 0;
}
