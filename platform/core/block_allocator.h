// BlockAllocator: an allocator for objects that every request makes and drops (its context's
// nodes, its bodies, a parked connection's wait): a block given back is kept in a list of this
// thread for the next object of the same size, instead of a call into the process's allocator.
// A loop's requests make and drop the same objects over and over, so the lists stay short.
//
//   auto node = std::allocate_shared<Node>(platform::core::BlockAllocator<Node>(), args...);
//
// Any thread may give a block back (it joins that thread's list); a list keeps at most
// kKeptBlocks blocks, and a thread's blocks go back to the allocator when the thread ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace platform::core {

namespace internal {

// As many as a loop's HTTP/2 streams hold at once under load (32 connections of 10 streams on
// two loops: 160 each); with 64, each wave of streams gave most of its blocks back to the
// allocator and took new ones.
inline constexpr std::size_t kKeptBlocks = 256;

// How a list's blocks go back to the process's allocator: operator new's blocks, or malloc's
// (for a library's memory functions, whose blocks meet realloc and free too).
struct OperatorDelete {
  static void Release(void* p) noexcept { ::operator delete(p); }
};
struct MallocFree {
  static void Release(void* p) noexcept { std::free(p); }
};

// The free blocks of one size on this thread, at most Kept of them.
template <std::size_t Size, std::size_t Kept = kKeptBlocks, typename Releaser = OperatorDelete>
class FreeBlocks {
 public:
  static FreeBlocks& Mine() {
    thread_local FreeBlocks blocks;
    return blocks;
  }
  FreeBlocks() = default;
  FreeBlocks(const FreeBlocks&) = delete;
  FreeBlocks& operator=(const FreeBlocks&) = delete;
  // Objects that other thread-local objects release afterwards, as the thread ends, go
  // straight back to the allocator.
  ~FreeBlocks() {
    for (std::size_t i = 0; i < count_; ++i) Releaser::Release(blocks_[i]);
    count_ = 0;
    closed_ = true;
  }

  void* Take() noexcept { return count_ == 0 ? nullptr : blocks_[--count_]; }
  bool Keep(void* p) noexcept {
    if (closed_ || count_ == blocks_.size()) return false;
    blocks_[count_++] = p;
    return true;
  }
  // Keeps `p`, or gives it back to the allocator when the list is full.
  void KeepOrRelease(void* p) noexcept {
    if (!Keep(p)) Releaser::Release(p);
  }

 private:
  std::array<void*, Kept> blocks_{};
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace internal

template <typename T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator() = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the default operator new");
    if (n == 1) {
      if (void* p = internal::FreeBlocks<sizeof(T)>::Mine().Take()) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && internal::FreeBlocks<sizeof(T)>::Mine().Keep(p)) return;
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A base that gives class T its own operator new and delete from this thread's blocks of T's
// size: for objects that every connection makes and drops and that a pointer to another base
// owns (a stream layer behind a std::unique_ptr<Conn>, whose virtual destructor finds T's
// operator delete).
//
//   class Layer final : public Conn, public core::BlockAllocated<Layer> { ... };
template <typename T>
struct BlockAllocated {
  static void* operator new(std::size_t size) {
    if (size == sizeof(T)) {
      if (void* p = internal::FreeBlocks<sizeof(T)>::Mine().Take()) return p;
    }
    return ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) noexcept {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the default operator new");
    if (size == sizeof(T) && internal::FreeBlocks<sizeof(T)>::Mine().Keep(p)) return;
    ::operator delete(p);
  }
};

}  // namespace platform::core
