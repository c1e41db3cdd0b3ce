/*
 * Checks that the heap hands out elements by ascending priority while others are updated or
 * removed in place. The elements live in each test's own container and the heap gets pointers to
 * them, so a test can compare addresses and read Index() afterwards.
 */
#include "platform/minheap/minheap.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace platform::minheap {
namespace {

TEST(MinHeapTest, PushUpdateRemovePopKeepOrder) {
  MinHeap<int> heap;
  std::array<Element<int>, 5> els{{{0, 5}, {1, 3}, {2, 8}, {3, 3}, {4, 6}}};
  for (auto& el : els) heap.PushEl(&el);
  EXPECT_EQ(heap.PeekEl()->Priority, 3);

  heap.UpdateEl(&els[2], 1);  // the 8 becomes the first
  EXPECT_EQ(heap.PeekEl(), &els[2]);

  heap.RemoveEl(&els[0]);  // the 5, somewhere in the middle
  EXPECT_EQ(els[0].Index(), -1);
  EXPECT_EQ(heap.Len(), 4u);

  std::vector<int64_t> popped;
  while (heap.Len() > 0) {
    Element<int>* el = heap.PopEl();
    EXPECT_EQ(el->Index(), -1);
    popped.push_back(el->Priority);
  }
  // Of 5, 3, 8, 3, 6 the 5 was removed and the 8 became 1; both equal 3s still come out.
  EXPECT_EQ(popped, (std::vector<int64_t>{1, 3, 3, 6}));
}

TEST(MinHeapTest, RandomOperationsMatchSortedOrder) {
  std::mt19937 rng(7);
  std::vector<Element<int>> els(200);
  MinHeap<int> heap;
  for (int i = 0; i < 200; ++i) {
    els[i].Value = i;
    els[i].Priority = rng() % 50;
    heap.PushEl(&els[i]);
  }
  for (int i = 0; i < 200; i += 3) heap.UpdateEl(&els[i], rng() % 50);
  for (int i = 1; i < 200; i += 7) heap.RemoveEl(&els[i]);
  std::size_t left = 0;
  // Removal sets the index to -1, so the 29 removals leave 171 to count.
  for (auto& el : els) left += el.Index() >= 0;
  EXPECT_EQ(heap.Len(), left);
  int64_t last = -1;
  while (heap.Len() > 0) {
    Element<int>* el = heap.PopEl();
    EXPECT_GE(el->Priority, last);
    last = el->Priority;
  }
}

}  // namespace
}  // namespace platform::minheap
