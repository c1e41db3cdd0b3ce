// RelayBuffer: a copy direction's chunk buffer, held only while the direction has bytes to move.
// It comes from a list of this thread's free buffers and goes back to it, so that a connection
// waiting for its peer holds none and a loop's busy connections share a few buffers instead of
// one per direction in each connection's coroutine frame.
//
//   RelayBuffer buffer;
//   std::span<char> space = buffer.Get();  // taken now, or the one held
//   buffer.Release();                      // back to the thread's list
#pragma once

#include <cstddef>
#include <span>
#include <utility>

namespace engine::tcp {

class RelayBuffer {
 public:
  // Bytes of one buffer: a large transfer over loopback moves 128 KiB in most reads (with 256 KiB,
  // 168 KB on average), a quarter of the system calls of 32 KiB chunks; an idle connection holds
  // none, a busy direction one.
  static constexpr std::size_t kSize = 128 * 1024;

  RelayBuffer() = default;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  ~RelayBuffer() { Release(); }

  // The held buffer, taken from the thread's free ones first if none is held.
  std::span<char> Get() {
    if (!chunk_) chunk_ = Take();
    return std::span<char>(chunk_, kSize);
  }
  void Release() noexcept {
    if (chunk_) Keep(std::exchange(chunk_, nullptr));
  }
  bool Held() const { return chunk_ != nullptr; }

  // This thread's scratch chunk, for reads whose bytes are passed on at once: the same one every
  // time (no take and give-back per chunk) until a buffer adopts it. Null without memory.
  static char* Scratch() noexcept;
  // Holds this thread's scratch chunk, bytes and all (this buffer holds none before); the next
  // Scratch takes another.
  void AdoptScratch() noexcept;

 private:
  static char* Take();
  static void Keep(char* chunk) noexcept;

  char* chunk_ = nullptr;  // kSize bytes of this object's own while held
};

}  // namespace engine::tcp
