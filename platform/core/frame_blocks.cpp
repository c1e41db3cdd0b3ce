#include "platform/core/frame_blocks.h"

#include <new>

namespace platform::core::internal {
namespace {

constexpr std::size_t kFrameClass = 64;
constexpr std::size_t kMaxBlockFrame = 4096;
constexpr std::size_t kFrameClasses = kMaxBlockFrame / kFrameClass;
// As many as a loop's connections that start at the same moment (BlockAllocator's lists keep as
// many).
constexpr std::size_t kKeptFrames = 256;

struct FrameList {
  std::size_t count = 0;
  void* blocks[kKeptFrames];  // the first `count` are kept
};
struct FrameLists {
  FrameList lists[kFrameClasses];
};

// This thread's lists. Frames that other thread-local objects free after it, as the thread
// ends, go straight back to the allocator.
struct ThreadFrames {
  FrameLists* lists = nullptr;
  bool closed = false;
  ~ThreadFrames() {
    if (lists) {
      for (FrameList& l : lists->lists) {
        for (std::size_t i = 0; i < l.count; ++i) ::operator delete(l.blocks[i]);
      }
      delete lists;
    }
    lists = nullptr;
    closed = true;
  }
};
thread_local ThreadFrames frames;

std::size_t ClassOf(std::size_t size) { return (size + kFrameClass - 1) / kFrameClass - 1; }

}  // namespace

void* TakeFrame(std::size_t size) {
  if (size > kMaxBlockFrame) return ::operator new(size);
  const std::size_t c = ClassOf(size);
  if (FrameLists* lists = frames.lists) {
    FrameList& l = lists->lists[c];
    if (l.count > 0) return l.blocks[--l.count];
  }
  return ::operator new((c + 1) * kFrameClass);
}

void KeepFrame(void* p, std::size_t size) noexcept {
  if (size <= kMaxBlockFrame && !frames.closed) {
    // Its blocks uninitialised: the pages of lists a thread never fills are never touched.
    if (!frames.lists) frames.lists = new (std::nothrow) FrameLists;
    if (FrameLists* lists = frames.lists) {
      FrameList& l = lists->lists[ClassOf(size)];
      if (l.count < kKeptFrames) {
        l.blocks[l.count++] = p;
        return;
      }
    }
  }
  ::operator delete(p);
}

}  // namespace platform::core::internal
