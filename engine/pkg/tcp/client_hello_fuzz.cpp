// Feeds arbitrary bytes to the ClientHello peek as a client would send them, split into reads
// by the first input byte, and checks that the peek ends, within the buffer, with the bytes
// intact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/pkg/tcp/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using engine::tcp::PeekStep;
  engine::tcp::ParseClientHelloServerName(std::span(data, size));
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 64 + 1;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string buffered;
  std::optional<std::string> err;
  std::size_t pos = 0;
  for (int steps = 0;; ++steps) {
    if (steps > 10000) std::abort();  // the peek must end
    PeekStep step = engine::tcp::NextPeekStep(buffered, err, false);
    if (step.kind != PeekStep::kNeedMore) break;
    if (step.want <= buffered.size() || step.want > engine::tcp::kPeekBufferSize) std::abort();
    while (buffered.size() < step.want && !err) {
      if (pos >= stream.size()) {
        err = "EOF";
        break;
      }
      std::size_t n = std::min({chunk, stream.size() - pos, engine::tcp::kPeekBufferSize - buffered.size()});
      buffered.append(stream, pos, n);
      pos += n;
    }
  }
  if (buffered != stream.substr(0, buffered.size())) std::abort();
  return 0;
}
