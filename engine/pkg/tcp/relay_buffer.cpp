#include "engine/pkg/tcp/relay_buffer.h"

#include <new>
#include <utility>

#include "platform/core/block_allocator.h"

namespace engine::tcp {

namespace {

// The free buffers of this thread. A few: a loop's connections that move bytes at the same
// moment are few, and every buffer kept is memory no idle connection needs; past the limit
// they go back to the allocator.
using FreeChunks = platform::core::internal::FreeBlocks<RelayBuffer::kSize, 16>;

// This thread's scratch chunk. Its own operator delete at the thread's end: the list may be gone.
struct ScratchChunk {
  ScratchChunk() = default;
  ScratchChunk(const ScratchChunk&) = delete;
  ScratchChunk& operator=(const ScratchChunk&) = delete;
  ~ScratchChunk() { ::operator delete(chunk); }
  char* chunk = nullptr;
};
thread_local ScratchChunk scratch;

}  // namespace

char* RelayBuffer::Scratch() noexcept {
  if (!scratch.chunk) {
    void* chunk = FreeChunks::Mine().Take();
    if (!chunk) chunk = ::operator new(kSize, std::nothrow);
    scratch.chunk = static_cast<char*>(chunk);
  }
  return scratch.chunk;
}

void RelayBuffer::AdoptScratch() noexcept { chunk_ = std::exchange(scratch.chunk, nullptr); }

char* RelayBuffer::Take() {
  if (void* chunk = FreeChunks::Mine().Take()) return static_cast<char*>(chunk);
  // Not zeroed: its bytes are written before they are read.
  return static_cast<char*>(::operator new(kSize));
}

void RelayBuffer::Keep(char* chunk) noexcept { FreeChunks::Mine().KeepOrRelease(chunk); }

}  // namespace engine::tcp
