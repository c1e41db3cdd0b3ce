#include "platform/http/h2_memory.h"

#include <nghttp2/nghttp2.h>

#include <bit>
#include <cstring>
#include <new>

#include "platform/core/block_allocator.h"

namespace platform::http {

namespace internal {
namespace {

// Each block starts with its capacity (what the caller may use), padded so that what follows
// is aligned as malloc's memory is.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) BlockHeader {
  std::size_t capacity;
};
constexpr std::size_t kHeader = sizeof(BlockHeader);

// Block sizes (header included) kept in per-thread lists; larger blocks go straight to the
// allocator. nghttp2's streams, outbound items and header buffers fit in the first classes.
constexpr std::size_t kSmallest = 64;
constexpr std::size_t kLargest = 4096;

// The smallest class that holds `size` bytes after the header, or just enough beyond the largest.
constexpr std::size_t BlockSizeFor(std::size_t size) {
  const std::size_t need = size + kHeader;
  if (need <= kSmallest) return kSmallest;
  return need > kLargest ? need : std::bit_ceil(need);
}
static_assert(BlockSizeFor(0) == 64 && BlockSizeFor(48) == 64 && BlockSizeFor(49) == 128 &&
              BlockSizeFor(4080) == 4096 && BlockSizeFor(4081) == 4097);

// Calls `use` with this thread's list of blocks of size `block`; a size without a list gets the
// result type's empty value (no block, not kept).
template <typename Use>
auto WithList(std::size_t block, Use&& use) {
  using core::internal::FreeBlocks;
  switch (block) {
    case 64:
      return use(FreeBlocks<64>::Mine());
    case 128:
      return use(FreeBlocks<128>::Mine());
    case 256:
      return use(FreeBlocks<256>::Mine());
    case 512:
      return use(FreeBlocks<512>::Mine());
    case 1024:
      return use(FreeBlocks<1024>::Mine());
    case 2048:
      return use(FreeBlocks<2048>::Mine());
    case 4096:
      return use(FreeBlocks<4096>::Mine());
    default:
      return decltype(use(FreeBlocks<64>::Mine())){};
  }
}

void* TakeKeptBlock(std::size_t block) {
  return WithList(block, [](auto& list) { return list.Take(); });
}
bool KeepBlock(void* p, std::size_t block) {
  return WithList(block, [p](auto& list) { return list.Keep(p); });
}

BlockHeader* HeaderOf(void* p) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader); }

}  // namespace

void* H2Malloc(std::size_t size) {
  if (size > (std::size_t(-1) >> 1)) return nullptr;
  std::size_t block = BlockSizeFor(size);
  void* raw = TakeKeptBlock(block);
  if (!raw) raw = ::operator new(block, std::nothrow);
  if (!raw) return nullptr;
  auto* header = ::new (raw) BlockHeader{block - kHeader};
  return header + 1;
}

void H2Free(void* p) {
  if (!p) return;
  BlockHeader* header = HeaderOf(p);
  if (KeepBlock(header, header->capacity + kHeader)) return;
  ::operator delete(header);
}

void* H2Calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::size_t(-1) / size) return nullptr;
  void* p = H2Malloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* H2Realloc(void* p, std::size_t size) {
  if (!p) return H2Malloc(size);
  if (size == 0) {
    H2Free(p);
    return nullptr;
  }
  std::size_t capacity = HeaderOf(p)->capacity;
  if (size <= capacity) return p;
  void* grown = H2Malloc(size);
  if (!grown) return nullptr;  // the old block stays the caller's
  std::memcpy(grown, p, capacity);
  H2Free(p);
  return grown;
}

}  // namespace internal

nghttp2_mem* PooledH2Memory() {
  // Never written: nghttp2 copies it into each session.
  static nghttp2_mem memory{
      nullptr,
      [](std::size_t size, void*) { return internal::H2Malloc(size); },
      [](void* p, void*) { internal::H2Free(p); },
      [](std::size_t count, std::size_t size, void*) { return internal::H2Calloc(count, size); },
      [](void* p, std::size_t size, void*) { return internal::H2Realloc(p, size); },
  };
  return &memory;
}

}  // namespace platform::http
