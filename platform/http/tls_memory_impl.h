// RecordBlocks: the memory functions the TLS code gives OpenSSL (CRYPTO_set_mem_functions),
// which serve OpenSSL's blocks that last one record from lists of this thread. Only tls.cpp and
// its tests include this header.
//
//   constinit RecordBlocks<LibcMemory> blocks;
//   void* p = blocks.Allocate(n, OPENSSL_FILE);   // as OpenSSL's CRYPTO_malloc names its caller
//   blocks.Free(p, OPENSSL_FILE);
//
// OpenSSL's allocations all come through these functions (OpenSSL names the caller's source
// file), and a keep-alive request made six calls into the allocator and six out of it, some
// 1,000 instructions:
// - With SSL_MODE_RELEASE_BUFFERS (which keeps an idle session at its SSL object) a session
//   allocates a read buffer for every record it reads and a write buffer for every record it
//   writes, some 17 KB each, and frees them once the record is through. Those of a record
//   buffer's size take a block of this thread's list, and any block of that size freed goes
//   back to the list of the thread that frees it.
// - The record layer builds each record's header and additional data with WPACKETs, whose
//   sub-packets (40 bytes) it allocates and frees within the call, four a request. Allocations
//   of up to kPacketBlock bytes from OpenSSL's packet code take a block of that size from this
//   thread's list, and everything that code frees goes back to it without a look at its size:
//   OpenSSL 3.0's packet code frees only the sub-packets it allocated itself (so only blocks
//   from here or, above kPacketBlock, larger ones). Another version's library (which the
//   headers built against cannot rule out) keeps its sub-packets out of the list.
// Frees of null pointers (the packet code makes one with every WPACKET it finishes) return at
// once; the rest go back to the allocator.
//
// The state (the files noted) is the object's and is shared by all threads, through atomics;
// the lists are each thread's, one set for each System.
#pragma once

#include <malloc.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "platform/core/block_allocator.h"

namespace platform::http::internal {

// The process's allocator and the OpenSSL library in use: what RecordBlocks asks of them.
struct LibcMemory {
  static void* Malloc(std::size_t n) { return std::malloc(n); }
  static void* Realloc(void* p, std::size_t n) { return std::realloc(p, n); }
  // Also how the lists give their blocks back.
  static void Release(void* p) noexcept { std::free(p); }
  static std::size_t UsableSize(void* p) { return malloc_usable_size(p); }
  static unsigned long LibraryVersion() { return OpenSSL_version_num(); }
};

template <typename System>
class RecordBlocks {
 public:
  // Sizes up to kBlock beyond a TLS record's plaintext: OpenSSL's read and write buffers with
  // their headers, alignment and cipher overhead (jemalloc's size class of 20 KiB).
  static constexpr std::size_t kBlock = 20480;
  static constexpr std::size_t kSmallest = 16385;
  // A WPACKET sub-packet's size class (jemalloc's of 48 bytes).
  static constexpr std::size_t kPacketBlock = 48;

  constexpr RecordBlocks() = default;
  RecordBlocks(const RecordBlocks&) = delete;
  RecordBlocks& operator=(const RecordBlocks&) = delete;

  void* Allocate(std::size_t n, const char* file) {
    if (n <= kPacketBlock) return AllocateSmall(n, file);
    if (n < kSmallest || n > kBlock) return System::Malloc(n);
    if (file != file_.load(std::memory_order_relaxed)) NoteFile(file);
    if (void* p = Blocks::Mine().Take()) return p;
    void* p = System::Malloc(kBlock);
    if (p != nullptr) usable_.store(System::UsableSize(p), std::memory_order_relaxed);
    return p;
  }
  void* Reallocate(void* p, std::size_t n) { return System::Realloc(p, n); }
  // A record-sized block is kept, whoever allocated it: it can serve any request the list
  // serves. Only frees from the source file that asked for such blocks look the block's size
  // up: that look-up costs some 40 instructions, and most frees are of small objects.
  void Free(void* p, const char* file) {
    if (p == nullptr) return;
    if (IsPacketFile(file)) {
      PacketBlocks::Mine().KeepOrRelease(p);
      return;
    }
    if (FileNoted(file) && System::UsableSize(p) == usable_.load(std::memory_order_relaxed)) {
      Blocks::Mine().KeepOrRelease(p);
      return;
    }
    System::Release(p);
  }

 private:
  // At most eight a thread: a loop keeps the few its sessions have in flight at once.
  using Blocks = core::internal::FreeBlocks<kBlock, 8, System>;
  // A call nests a few WPACKETs' sub-packets at most.
  using PacketBlocks = core::internal::FreeBlocks<kPacketBlock, 16, System>;

  void* AllocateSmall(std::size_t n, const char* file) {
    if (!IsPacketFile(file) && (PacketFilesKnown() || !NotePacketFile(file))) return System::Malloc(n);
    if (void* p = PacketBlocks::Mine().Take()) return p;
    return System::Malloc(kPacketBlock);
  }
  bool PacketFilesKnown() const { return packet_files_.back().load(std::memory_order_relaxed) != nullptr; }
  bool IsPacketFile(const char* file) const {
    return file != nullptr && (file == packet_files_[0].load(std::memory_order_relaxed) ||
                               file == packet_files_[1].load(std::memory_order_relaxed));
  }
  // A copy of the packet code, found by its file's name at its first allocation; once both are
  // known, only by the addresses of their names. Each copy's allocations and frees give one
  // address (a third one's blocks would just go to the allocator as any other's).
  bool NotePacketFile(const char* file) {
    if (file == nullptr || !std::string_view(file).ends_with("crypto/packet.c")) return false;
    if ((System::LibraryVersion() >> 20) != 0x300) {
      // Another version's packet code may free what it did not allocate: its blocks stay out,
      // and the slots hold a name that no call gives, so that no name is looked at again.
      for (auto& slot : packet_files_) {
        const char* none = nullptr;
        slot.compare_exchange_strong(none, kOtherPacketCode, std::memory_order_relaxed);
      }
      return false;
    }
    for (auto& slot : packet_files_) {
      const char* seen = nullptr;
      if (slot.compare_exchange_strong(seen, file, std::memory_order_relaxed) || seen == file) return true;
    }
    return false;
  }

  // The first file is OpenSSL's record buffers' (both in one file); a second makes every
  // free ask.
  void NoteFile(const char* file) {
    const char* none = nullptr;
    if (!file_.compare_exchange_strong(none, file, std::memory_order_relaxed) && none != file) {
      any_file_.store(true, std::memory_order_relaxed);
    }
  }
  bool FileNoted(const char* file) const {
    return file == file_.load(std::memory_order_relaxed) || any_file_.load(std::memory_order_relaxed);
  }

  // A name that no call gives (by its address).
  static constexpr char kOtherPacketCode[] = "";

  // The source file of OpenSSL's calls for record-sized blocks (by the address of its name).
  std::atomic<const char*> file_{nullptr};
  std::atomic<bool> any_file_{false};
  // The usable size of a kBlock allocation (jemalloc's is kBlock, glibc's a little more).
  std::atomic<std::size_t> usable_{0};
  // The source file of OpenSSL's WPACKET code (by the address of its name), of the copy in
  // libcrypto and of the one in libssl; or kOtherPacketCode for a library whose packet code
  // keeps its blocks.
  static constexpr std::size_t kPacketCopies = 2;
  std::array<std::atomic<const char*>, kPacketCopies> packet_files_{};
};

}  // namespace platform::http::internal
