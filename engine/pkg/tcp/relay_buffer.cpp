#include "engine/pkg/tcp/relay_buffer.h"

#include <new>

#include "platform/core/block_allocator.h"

namespace engine::tcp {

namespace {

// The free buffers of this thread. A few: a loop's connections that move bytes at the same
// moment are few, and every buffer kept is memory no idle connection needs; past the limit
// they go back to the allocator.
using FreeChunks = platform::core::internal::FreeBlocks<RelayBuffer::kSize, 16>;

}  // namespace

char* RelayBuffer::Take() {
  if (void* chunk = FreeChunks::Mine().Take()) return static_cast<char*>(chunk);
  // Not zeroed: its bytes are written before they are read.
  return static_cast<char*>(::operator new(kSize));
}

void RelayBuffer::Keep(char* chunk) noexcept { FreeChunks::Mine().KeepOrRelease(chunk); }

}  // namespace engine::tcp
