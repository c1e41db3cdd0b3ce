#include "engine/pkg/tcp/relay_buffer.h"

#include <array>
#include <cstddef>
#include <utility>

namespace engine::tcp {

// The free buffers of this thread. A few: a loop's connections that move bytes at the same
// moment are few, and every buffer kept is memory no idle connection needs; past the limit
// they go back to the allocator.
class RelayBuffer::FreeList {
 public:
  static constexpr std::size_t kKept = 16;

  static FreeList& Mine() {
    thread_local FreeList list;
    return list;
  }
  FreeList() = default;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;
  // Buffers released by other thread-local objects as the thread ends go to the allocator.
  ~FreeList() { closed_ = true; }

  std::unique_ptr<Chunk> Take() noexcept { return count_ == 0 ? nullptr : std::move(chunks_[--count_]); }
  void Keep(std::unique_ptr<Chunk>& chunk) noexcept {
    if (!closed_ && count_ < chunks_.size()) chunks_[count_++] = std::move(chunk);
  }

 private:
  std::array<std::unique_ptr<Chunk>, kKept> chunks_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

std::unique_ptr<RelayBuffer::Chunk> RelayBuffer::Take() {
  if (auto chunk = FreeList::Mine().Take()) return chunk;
  // Not zeroed: its bytes are written before they are read.
  return std::make_unique_for_overwrite<Chunk>();
}

void RelayBuffer::Keep(std::unique_ptr<Chunk> chunk) noexcept { FreeList::Mine().Keep(chunk); }

}  // namespace engine::tcp
