// Coroutine frames from this thread's blocks: a coroutine that every connection starts and ends
// (its entry frame, the router's, the HTTP/1.1 server's) takes its frame from a per-thread list
// of blocks of its size class instead of the process's allocator. It opts in with a first
// parameter (after the object, for a member) of type FramesFromBlocks:
//
//   asio::awaitable<void> Serve(core::FramesFromBlocks, ConnPtr conn);   // frame from blocks
//   co_await Serve({}, std::move(conn));
//
// Asio's own frame recycling is off for every target (platform/asio: it kept two blocks a thread
// and sent the rest to aligned_alloc); this serves the few frames that opt in, from lists of
// 64-byte size classes up to 4 KiB (larger frames come from the allocator). The promise is
// Asio's, with an operator new and delete of its own: it adds no member, so the frame's layout is
// Asio's, and Asio finds the frame from its own promise type as it always does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/version.hpp>
#include <coroutine>
#include <cstddef>
#include <utility>

// The promise below derives from Asio's internal frame type and hands its handle on as one of
// that type: a build on another Asio must check both again.
static_assert(BOOST_ASIO_VERSION == 102600, "the frame promise below is written against Asio 1.81's (Boost 1.81)");

namespace platform::core {

// The tag that selects frames from blocks.
struct FramesFromBlocks {};

namespace internal {

// A block of the frame's size class from this thread's list, or from the allocator; and back.
// The lists are made on a thread when its first frame ends (only the data-plane loops' threads
// keep many), off the static thread-local storage that every thread of the process would carry.
void* TakeFrame(std::size_t size);
void KeepFrame(void* p, std::size_t size) noexcept;

template <typename T, typename Executor>
class BlockFrame : public boost::asio::detail::awaitable_frame<T, Executor> {
  using Base = boost::asio::detail::awaitable_frame<T, Executor>;

 public:
  // An awaited coroutine takes its caller's handle as one of Asio's promise type, which this
  // frame's is (the same object at the same address): Asio's other awaiters take any handle.
  using Base::await_transform;
  template <typename U>
  auto await_transform(boost::asio::awaitable<U, Executor> a) const {
    struct Awaiter {
      boost::asio::awaitable<U, Executor> inner;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<BlockFrame> h) {
        inner.await_suspend(std::coroutine_handle<Base>::from_address(h.address()));
      }
      U await_resume() { return inner.await_resume(); }
    };
    return Awaiter{Base::await_transform(std::move(a))};
  }

  static void* operator new(std::size_t size) {
    static_assert(sizeof(BlockFrame) == sizeof(Base) && alignof(BlockFrame) == alignof(Base),
                  "Asio's promise, as Asio's coroutine handles name it");
    return TakeFrame(size);
  }
  static void operator delete(void* p, std::size_t size) noexcept { KeepFrame(p, size); }
};

}  // namespace internal
}  // namespace platform::core

template <typename T, typename Executor, typename... Args>
struct std::coroutine_traits<boost::asio::awaitable<T, Executor>, platform::core::FramesFromBlocks, Args...> {
  using promise_type = platform::core::internal::BlockFrame<T, Executor>;
};

template <typename T, typename Executor, typename Object, typename... Args>
struct std::coroutine_traits<boost::asio::awaitable<T, Executor>, Object&, platform::core::FramesFromBlocks, Args...> {
  using promise_type = platform::core::internal::BlockFrame<T, Executor>;
};
