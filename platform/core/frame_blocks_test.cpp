#include "platform/core/frame_blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/asio/asio.h"

namespace platform::core {
namespace {

// A plain coroutine that waits for the loop once, as a read would.
asio::awaitable<int> Plain(int v) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return v + 1;
}

// A coroutine whose frame comes from blocks; `where` records a local's address (the same when
// the block is taken again).
asio::awaitable<int> FromBlocks(FramesFromBlocks, int v, const void** where = nullptr) {
  int local = v;
  if (where) *where = &local;
  local = co_await Plain(local);
  co_return local;
}

asio::awaitable<std::string> Throws(FramesFromBlocks) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("thrown from a frame of blocks");
}

// A frame larger than the largest block class, alive across a wait.
asio::awaitable<int> Large(FramesFromBlocks) {
  std::array<char, 6000> big{};
  big[5999] = 7;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return big[5999];
}

class Member {
 public:
  asio::awaitable<int> Add(FramesFromBlocks, int v) { co_return base_ + co_await FromBlocks({}, v); }

 private:
  int base_ = 100;
};

asio::awaitable<int> PlainAwaitsBlocks(int v) { co_return co_await FromBlocks({}, v); }

// Frames from blocks await and are awaited by Asio's own, return values and exceptions, members
// and large frames included, and a block goes to the next frame of its class.
TEST(FramesFromBlocks, AwaitAndAreAwaitedLikeAsiosOwn) {
  asio::io_context io;
  Member member;
  std::string thrown;
  int results[4] = {};
  const void* first = nullptr;
  const void* second = nullptr;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        results[0] = co_await FromBlocks({}, 1, &first);
        results[1] = co_await PlainAwaitsBlocks(2);
        results[2] = co_await member.Add({}, 3);
        results[3] = co_await Large({});
        try {
          co_await Throws({});
        } catch (const std::runtime_error& e) {
          thrown = e.what();
        }
        co_await FromBlocks({}, 1, &second);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(results[0], 2);
  EXPECT_EQ(results[1], 3);
  EXPECT_EQ(results[2], 104);
  EXPECT_EQ(results[3], 7);
  EXPECT_EQ(thrown, "thrown from a frame of blocks");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
}

// A thread's lists are made when its first frame ends and go as the thread ends; a frame that a
// thread-local object made before them frees afterwards goes to the allocator (the sanitizer
// build sees a list used after it went, or one made again and leaked).
TEST(FramesFromBlocks, AFrameFreedAfterItsThreadsListsWentGoesToTheAllocator) {
  struct HeldFrame {
    std::optional<asio::awaitable<int>> frame;
  };
  int ran = 0;
  std::thread([&] {
    thread_local HeldFrame held;
    held.frame.emplace(FromBlocks({}, 1));
    asio::io_context io;
    asio::co_spawn(io, FromBlocks({}, 2), [&](std::exception_ptr, int v) { ran = v; });
    io.run();
  }).join();
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace platform::core
