// Read chunks: the 4 KiB blocks that connections read into, kept in a list of each thread, so
// that a connection takes one only while it holds unparsed bytes. ReadAhead carries the bytes
// somebody read from a connection before its server (the TCP router's peek) in such a chunk,
// which the server's read buffer takes on as it is: no copy, and no layer that replays them.
//
//   ReadAhead ahead;
//   auto space = ahead.Space();                // a chunk from the list, its free end
//   ahead.Filled(co_await read(space));        // bytes read into it
//   server.ServeConn(std::move(conn), std::move(ahead));
//
// A chunk goes back to the list of the thread that gives it back (at most 64 are kept).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace platform::http {

inline constexpr std::size_t kReadChunkSize = 4096;

// A chunk of kReadChunkSize bytes from this thread's list, or a new one.
std::unique_ptr<char[]> TakeReadChunk();
// Keeps `chunk` (of kReadChunkSize bytes) in this thread's list, or frees it when the list is full.
void KeepReadChunk(std::unique_ptr<char[]> chunk);

class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(ReadAhead&&) noexcept = default;
  ReadAhead& operator=(ReadAhead&&) noexcept = default;
  ~ReadAhead() {
    if (chunk_) KeepReadChunk(std::move(chunk_));
  }

  std::string_view Bytes() const { return {chunk_.get(), size_}; }
  bool Empty() const { return size_ == 0; }
  bool Full() const { return size_ == kReadChunkSize; }
  // The chunk's free end (the chunk taken first if there is none yet), and the bytes a read
  // into it brought.
  std::span<char> Space() {
    if (!chunk_) chunk_ = TakeReadChunk();
    return {chunk_.get() + size_, kReadChunkSize - size_};
  }
  void Filled(std::size_t n) { size_ += n; }
  // Hands the chunk over (null when nothing was ever read); Bytes() were its first bytes.
  std::unique_ptr<char[]> Release() {
    size_ = 0;
    return std::move(chunk_);
  }

 private:
  std::unique_ptr<char[]> chunk_;
  std::size_t size_ = 0;
};

}  // namespace platform::http
