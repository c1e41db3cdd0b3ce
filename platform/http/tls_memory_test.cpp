#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/tls_memory_impl.h"

namespace platform::http::internal {
namespace {

// OpenSSL's source files as its calls name them: two copies of the packet code (libcrypto's and
// libssl's), the record buffers' file and another one.
constexpr char kPacketFile[] = "../crypto/packet.c";
constexpr char kSslPacketFile[] = "ssl/../crypto/packet.c";
constexpr char kRecordFile[] = "ssl/record/ssl3_buffer.c";
constexpr char kOtherFile[] = "crypto/bn/bn_lib.c";

constexpr unsigned long kOpenSSL30 = 0x30000070;  // 3.0.7
constexpr unsigned long kOpenSSL31 = 0x30100000;
constexpr unsigned long kOpenSSL32 = 0x30200000;

// The allocator under RecordBlocks here: real blocks, each noted with the size it was made for,
// and the library version it reports. A block released that it did not make (or is no longer
// live) is a fault.
struct Ledger {
  static void Reset(unsigned long v) {
    std::lock_guard lock(mu);
    EXPECT_TRUE(live.empty()) << "blocks left from the test before";
    live.clear();
    faults.clear();
    mallocs = 0;
    version = v;
  }

  static void* Malloc(std::size_t n) {
    void* p = std::malloc(n);
    std::lock_guard lock(mu);
    live[p] = n;
    ++mallocs;
    return p;
  }
  static void* Realloc(void* p, std::size_t n) {
    std::lock_guard lock(mu);
    if (p) live.erase(p);
    void* q = std::realloc(p, n);
    live[q] = n;
    return q;
  }
  static void Release(void* p) noexcept {
    std::lock_guard lock(mu);
    if (live.erase(p) == 0) {
      faults.push_back("released a block it does not hold");
      return;
    }
    std::free(p);
  }
  static std::size_t UsableSize(void* p) {
    std::lock_guard lock(mu);
    auto it = live.find(p);
    if (it == live.end()) {
      faults.push_back("asked the size of a block it does not hold");
      return 0;
    }
    return it->second;
  }
  static unsigned long LibraryVersion() { return version; }

  static std::size_t SizeOf(void* p) {
    std::lock_guard lock(mu);
    auto it = live.find(p);
    return it == live.end() ? 0 : it->second;
  }
  static int Mallocs() {
    std::lock_guard lock(mu);
    return mallocs;
  }

  static inline std::mutex mu;
  static inline std::map<void*, std::size_t> live;
  static inline std::vector<std::string> faults;
  static inline int mallocs = 0;
  static inline unsigned long version = kOpenSSL30;
};

// Stands for OpenSSL over the memory functions: checks every block as it is handed out (as large
// as asked at least, and not one that is held already) and forgets it as it is freed.
class Library {
 public:
  void* Allocate(std::size_t n, const char* file) {
    void* p = blocks_.Allocate(n, file);
    EXPECT_NE(p, nullptr);
    EXPECT_GE(Ledger::SizeOf(p), n) << "a block too small for " << n << " bytes from " << file;
    std::lock_guard lock(mu_);
    EXPECT_TRUE(held_.insert(p).second) << "a block handed out again while held, for " << file;
    return p;
  }
  void Free(void* p, const char* file) {
    if (p) {
      std::lock_guard lock(mu_);
      held_.erase(p);
    }
    blocks_.Free(p, file);
  }

 private:
  RecordBlocks<Ledger> blocks_;
  std::mutex mu_;
  std::set<void*> held_;
};

// A thread of its own whose lists live until it ends: Run performs `fn` there and waits for it.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Run(std::function<void()> fn) {
    bool done = false;
    {
      std::lock_guard lock(mu_);
      work_.push_back([&] {
        fn();
        std::lock_guard inner(mu_);
        done = true;
      });
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      auto fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      fn();
      cv_.notify_all();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread thread_;
};

// Every block went back to the allocator once the threads ended, and no call gave it one it
// had not made.
void ExpectAllReleased() {
  std::lock_guard lock(Ledger::mu);
  EXPECT_TRUE(Ledger::live.empty()) << Ledger::live.size() << " blocks never released";
  for (const auto& f : Ledger::faults) ADD_FAILURE() << f;
  Ledger::live.clear();
}

// OpenSSL 3.0's sub-packets are freed only by the packet code that allocated them, and a block
// it frees serves its next one; another version's packet code may free blocks it did not
// allocate (a smaller one here), which must reach the allocator rather than the list.
TEST(RecordBlocks, PacketBlocksComeBackOnlyFromOpenSSL30sPacketCode) {
  struct Case {
    const char* name;
    unsigned long version;
    bool reused;
  } cases[] = {
      {"3.0", kOpenSSL30, true},
      {"3.1", kOpenSSL31, false},
      {"3.2", kOpenSSL32, false},
  };
  for (const auto& c : cases) {
    Ledger::Reset(c.version);
    {
      Library openssl;
      Worker loop;
      loop.Run([&] {
        for (const char* file : {kPacketFile, kSslPacketFile}) {
          void* p = openssl.Allocate(40, file);
          openssl.Free(p, file);
          const int before = Ledger::Mallocs();
          void* q = openssl.Allocate(40, file);
          EXPECT_EQ(q == p && Ledger::Mallocs() == before, c.reused) << c.name << ", " << file;
          openssl.Free(q, file);
        }
        if (!c.reused) {
          void* small = openssl.Allocate(16, kOtherFile);
          openssl.Free(small, kPacketFile);
          openssl.Free(openssl.Allocate(48, kPacketFile), kPacketFile);
        }
      });
    }
    ExpectAllReleased();
  }
}

// A block goes to the list of the thread that frees it, of its own kind: a loop that frees
// another loop's sub-packets and record buffer hands them out again, sub-packets as sub-packets
// and the buffer as a buffer; the loop that allocated them gets new ones.
TEST(RecordBlocks, ABlockFreedOnAnotherThreadServesThatThread) {
  Ledger::Reset(kOpenSSL30);
  {
    Library openssl;
    Worker a, b;
    void *p1 = nullptr, *p2 = nullptr, *record = nullptr;
    a.Run([&] {
      p1 = openssl.Allocate(40, kPacketFile);
      p2 = openssl.Allocate(40, kPacketFile);
      record = openssl.Allocate(17000, kRecordFile);
    });
    b.Run([&] {
      openssl.Free(p1, kPacketFile);
      openssl.Free(record, kRecordFile);
      openssl.Free(p2, kPacketFile);
      const int before = Ledger::Mallocs();
      void* got_record = openssl.Allocate(17000, kRecordFile);
      void* first = openssl.Allocate(40, kPacketFile);
      void* second = openssl.Allocate(40, kPacketFile);
      EXPECT_EQ(Ledger::Mallocs(), before);
      EXPECT_EQ(got_record, record);
      EXPECT_EQ((std::set<void*>{first, second}), (std::set<void*>{p1, p2}));
      p1 = first;
      p2 = second;
    });
    a.Run([&] {
      const int before = Ledger::Mallocs();
      void* fresh = openssl.Allocate(40, kPacketFile);
      void* fresh_record = openssl.Allocate(17000, kRecordFile);
      EXPECT_EQ(Ledger::Mallocs(), before + 2);
      openssl.Free(fresh, kPacketFile);
      openssl.Free(fresh_record, kRecordFile);
    });
    b.Run([&] {
      openssl.Free(p1, kPacketFile);
      openssl.Free(p2, kPacketFile);
      openssl.Free(record, kRecordFile);
    });
  }
  ExpectAllReleased();
}

// Frees of null pointers (one with every WPACKET finished) return at once, from any file: they
// take no place in a list, so the blocks the list keeps still serve the allocations after them.
TEST(RecordBlocks, NullFreesTakeNoPlaceInTheLists) {
  Ledger::Reset(kOpenSSL30);
  {
    Library openssl;
    Worker loop;
    loop.Run([&] {
      openssl.Free(openssl.Allocate(17000, kRecordFile), kRecordFile);  // noted as the buffers' file
      std::vector<void*> packets;
      for (int i = 0; i < 8; ++i) packets.push_back(openssl.Allocate(40, kPacketFile));
      for (void* p : packets) openssl.Free(p, kPacketFile);
      for (const char* file : {kPacketFile, kSslPacketFile, kRecordFile, kOtherFile}) {
        for (int i = 0; i < 16; ++i) openssl.Free(nullptr, file);
      }
      openssl.Free(nullptr, nullptr);
      const int before = Ledger::Mallocs();
      for (void*& p : packets) p = openssl.Allocate(40, kPacketFile);
      void* record = openssl.Allocate(17000, kRecordFile);
      EXPECT_EQ(Ledger::Mallocs(), before);
      for (void* p : packets) openssl.Free(p, kPacketFile);
      openssl.Free(record, kRecordFile);
    });
  }
  ExpectAllReleased();
}

}  // namespace
}  // namespace platform::http::internal
