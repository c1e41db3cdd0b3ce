#include "platform/http/h2_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace platform::http::internal {
namespace {

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

// Every size around the classes' edges (a block's usable part is its class less the header) and
// beyond the largest class: the whole size is usable, and growing keeps the contents, also when
// the block moves to another class or out of the lists. A block handed out too small for its
// size shows under AddressSanitizer.
TEST(H2Memory, SizesAroundTheClassesKeepTheirContentsWhenGrown) {
  for (std::size_t size : {std::size_t(1), std::size_t(47), std::size_t(48), std::size_t(49), std::size_t(112),
                           std::size_t(113), std::size_t(4080), std::size_t(4081), std::size_t(70000)}) {
    SCOPED_TRACE(size);
    std::string want = Pattern(size);
    void* p = H2Malloc(size);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, want.data(), size);
    for (std::size_t grown : {size, size + 1, 2 * size + 100}) {
      p = H2Realloc(p, grown);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(static_cast<char*>(p), size), want);
      std::memset(static_cast<char*>(p) + size, 'z', grown - size);
    }
    H2Free(p);
  }
}

// calloc zeroes a block that an earlier allocation of its class wrote and gave back.
TEST(H2Memory, CallocZeroesAReusedBlock) {
  for (std::size_t size : {std::size_t(40), std::size_t(300), std::size_t(5000)}) {
    SCOPED_TRACE(size);
    void* used = H2Malloc(size);
    std::memset(used, 0xff, size);
    H2Free(used);
    auto* p = static_cast<unsigned char*>(H2Calloc(1, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(p, p + size), std::vector<unsigned char>(size, 0));
    H2Free(p);
  }
}

TEST(H2Memory, TheCLibrarysEdgeCases) {
  H2Free(nullptr);
  EXPECT_EQ(H2Calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(H2Malloc(SIZE_MAX), nullptr);
  void* p = H2Realloc(nullptr, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(H2Realloc(p, 0), nullptr);  // freed
}

// A block freed on another thread joins that thread's list and serves its allocations there.
TEST(H2Memory, ABlockMayBeFreedOnAnotherThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(H2Malloc(200));
  std::thread([&] {
    for (void* p : blocks) H2Free(p);
    for (int i = 0; i < 100; ++i) {
      void* p = H2Malloc(200);
      std::memset(p, 1, 200);
      H2Free(p);
    }
  }).join();
}

}  // namespace
}  // namespace platform::http::internal
