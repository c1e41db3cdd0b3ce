#include "platform/http/read_chunk.h"

#include <vector>

namespace platform::http {
namespace {

// Enough for the connections of one loop that read at the same moment.
constexpr std::size_t kKeptChunks = 64;

std::vector<std::unique_ptr<char[]>>& Chunks() {
  thread_local std::vector<std::unique_ptr<char[]>> chunks;
  return chunks;
}

}  // namespace

std::unique_ptr<char[]> TakeReadChunk() {
  auto& chunks = Chunks();
  if (chunks.empty()) return std::make_unique_for_overwrite<char[]>(kReadChunkSize);
  std::unique_ptr<char[]> chunk = std::move(chunks.back());
  chunks.pop_back();
  return chunk;
}

void KeepReadChunk(std::unique_ptr<char[]> chunk) {
  auto& chunks = Chunks();
  if (chunks.size() < kKeptChunks) chunks.push_back(std::move(chunk));
}

}  // namespace platform::http
