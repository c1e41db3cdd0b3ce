#include "platform/core/frame_blocks.h"

#include <memory>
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

// This thread's lists, made when its first frame ends, and whether the thread has let them go
// (as it ends). Both plain thread-locals, so that the frames' way in and out reads them without
// the guard of an object with a destructor; that object (ListsOwner) is made with the lists.
thread_local constinit FrameLists* lists = nullptr;
thread_local constinit bool closed = false;

// Frees this thread's lists and what they keep as the thread ends. Frames that other
// thread-local objects free after it go straight back to the allocator.
struct ListsOwner {
  std::unique_ptr<FrameLists> owned;
  ~ListsOwner() {
    for (FrameList& l : owned->lists) {
      for (std::size_t i = 0; i < l.count; ++i) ::operator delete(l.blocks[i]);
    }
    lists = nullptr;
    closed = true;
  }
};

std::size_t ClassOf(std::size_t size) { return (size + kFrameClass - 1) / kFrameClass - 1; }

// A frame that ends on a thread without lists: the thread's first, or one after the thread let
// them go.
[[gnu::noinline]] void KeepFirst(void* p, std::size_t size) noexcept {
  if (!closed) {
    // Its blocks uninitialised: the pages of lists a thread never fills are never touched.
    if (std::unique_ptr<FrameLists> made(new (std::nothrow) FrameLists); made) {
      thread_local ListsOwner owner;
      owner.owned = std::move(made);
      lists = owner.owned.get();
      FrameList& l = lists->lists[ClassOf(size)];
      l.blocks[l.count++] = p;
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace

void* TakeFrame(std::size_t size) {
  if (size > kMaxBlockFrame) return ::operator new(size);
  const std::size_t c = ClassOf(size);
  if (FrameLists* mine = lists) {
    FrameList& l = mine->lists[c];
    if (l.count > 0) return l.blocks[--l.count];
  }
  return ::operator new((c + 1) * kFrameClass);
}

void KeepFrame(void* p, std::size_t size) noexcept {
  if (size <= kMaxBlockFrame) {
    if (FrameLists* mine = lists) {
      FrameList& l = mine->lists[ClassOf(size)];
      if (l.count < kKeptFrames) {
        l.blocks[l.count++] = p;
        return;
      }
    } else {
      KeepFirst(p, size);
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace platform::core::internal
