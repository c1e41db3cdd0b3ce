// MinHeap: a binary min-heap of elements ordered by priority, where the owner can also change
// an element's priority or take it out wherever it stands. Elements are owned by the caller and
// must outlive their time in the heap; each knows its own position, so updates need no search.
//
//   minheap::Element<std::string> el("key", expiry);
//   heap.PushEl(&el);
//   heap.UpdateEl(&el, later);       // O(log n)
//   Element<std::string>* first = heap.PopEl();
//
// Not safe for concurrent use: the owner guards the heap with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::minheap {

template <typename V>
class MinHeap;

template <typename V>
struct Element {
  Element() = default;
  Element(V value, int64_t priority) : Value(std::move(value)), Priority(priority) {}

  V Value{};
  int64_t Priority = 0;  // smaller comes first

  // The element's position in its heap; -1 when it is in none (never pushed, or popped).
  int Index() const noexcept { return index; }

 private:
  friend class MinHeap<V>;
  int index = -1;
};

template <typename V>
class MinHeap {
 public:
  MinHeap() = default;

  std::size_t Len() const noexcept { return els_.size(); }

  void PushEl(Element<V>* el) {
    Push(el);
    Up(static_cast<int>(els_.size()) - 1);
  }

  // The element with the smallest priority, taken out. The heap must not be empty.
  Element<V>* PopEl() {
    int n = static_cast<int>(els_.size()) - 1;
    Swap(0, n);
    Down(0, n);
    return Pop();
  }

  // The element with the smallest priority, left in place. The heap must not be empty.
  Element<V>* PeekEl() const { return els_.front(); }

  void UpdateEl(Element<V>* el, int64_t priority) {
    RemoveEl(el);
    el->Priority = priority;
    PushEl(el);
  }

  // Takes `el` out of the heap; it must be in this heap.
  void RemoveEl(Element<V>* el) {
    int i = el->index;
    int n = static_cast<int>(els_.size()) - 1;
    if (n != i) {
      Swap(i, n);
      if (!Down(i, n)) Up(i);
    }
    Pop();
  }

 private:
  bool Less(int i, int j) const { return els_[i]->Priority < els_[j]->Priority; }
  void Swap(int i, int j) {
    std::swap(els_[i], els_[j]);
    els_[i]->index = i;
    els_[j]->index = j;
  }
  void Push(Element<V>* el) {
    el->index = static_cast<int>(els_.size());
    els_.push_back(el);
  }
  Element<V>* Pop() {
    Element<V>* el = els_.back();
    els_.pop_back();
    el->index = -1;
    return el;
  }

  void Up(int j) {
    while (j > 0) {
      int parent = (j - 1) / 2;
      if (!Less(j, parent)) break;
      Swap(parent, j);
      j = parent;
    }
  }

  // Moves the element at i0 down within the first n positions; true when it moved.
  bool Down(int i0, int n) {
    int i = i0;
    for (;;) {
      int left = 2 * i + 1;
      if (left >= n || left < 0) break;
      int j = left;
      if (int right = left + 1; right < n && Less(right, left)) j = right;
      if (!Less(j, i)) break;
      Swap(i, j);
      i = j;
    }
    return i > i0;
  }

  std::vector<Element<V>*> els_;
};

}  // namespace platform::minheap
