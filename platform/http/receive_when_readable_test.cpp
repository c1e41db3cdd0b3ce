#include <gtest/gtest.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/tcp_conn.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Receives into a space of a fixed size and, after each wait that brought bytes, waits again,
// until a wait ends with an error.
struct ChainedReceiver final : ReceiveListener, std::enable_shared_from_this<ChainedReceiver> {
  ChainedReceiver(LoopTCPSocket& s, std::size_t space) : socket(s), buf(space) {}

  void Start() {
    in_call = true;
    ReceiveWhenReadable(socket, shared_from_this());
    in_call = false;
  }
  std::span<char> ReceiveSpace() override {
    held = true;
    return buf;
  }
  void Received(const IoResult& r) override {
    held = false;
    if (r.ec != asio::error::would_block) got.append(buf.data(), r.n);
  }
  void OnReceiveDone(ErrorCode ec) override {
    told_within_call |= in_call;
    ends.push_back(ec);
    if (!ec) Start();
  }

  LoopTCPSocket& socket;
  std::vector<char> buf;
  std::string got;
  std::vector<ErrorCode> ends;
  bool held = false;
  bool in_call = false;
  bool told_within_call = false;
};

// Both ends of a loopback TCP connection: the server's a loop socket, the client's blocking.
struct LoopSocketPair {
  asio::io_context io;
  LoopTCPSocket server{io.get_executor()};
  asio::ip::tcp::socket client{io};
  LoopSocketPair() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  void Run() {
    io.restart();
    io.run_for(150ms);
  }
};

// The wait receives what is there when it starts and what comes later, all of it even when it
// outgrows the space (the rest is there without a new readiness), and bytes that come after a
// read emptied the socket; the end of the stream ends it. Between receives it holds no space,
// and it never tells its listener from within the call.
TEST(ReceiveWhenReadable, ReceivesWhatComesAndHoldsNoSpaceMeanwhile) {
  struct Case {
    const char* name;
    std::string before;  // sent before the first wait starts
    std::size_t space;
    std::string after;  // sent once the wait has gone on for a while
    bool peer_closes;   // the client ends the stream after that
    std::size_t waits;  // waits that brought bytes (or the end)
  } cases[] = {
      {"bytes before the wait", "ping", 64, "", false, 1},
      {"bytes after the wait", "", 64, "ping", false, 1},
      {"more than the space", "abcdefghij", 4, "", false, 3},
      {"a short read, then more", "ab", 64, "cd", false, 2},
      {"the end of the stream", "", 64, "", true, 1},
      {"bytes, then the end", "ab", 64, "cd", true, 3},
      // The end right behind the bytes: the read that takes them comes back short, and still the
      // socket has more to tell.
      {"bytes and the end together", "", 64, "cd", true, 2},
  };
  for (const auto& c : cases) {
    LoopSocketPair pair;
    if (!c.before.empty()) asio::write(pair.client, asio::buffer(c.before));
    auto receiver = std::make_shared<ChainedReceiver>(pair.server, c.space);
    receiver->Start();
    pair.Run();
    EXPECT_EQ(receiver->got, c.before) << c.name;
    EXPECT_FALSE(receiver->held) << c.name << ": space held while waiting";
    if (!c.after.empty()) asio::write(pair.client, asio::buffer(c.after));
    if (c.peer_closes) pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
    pair.Run();
    EXPECT_EQ(receiver->got, c.before + c.after) << c.name;
    EXPECT_FALSE(receiver->held) << c.name << ": space held while waiting";
    pair.server.close();
    pair.Run();
    // After the end no wait is started again; otherwise the one still pending ends with the
    // socket.
    ASSERT_EQ(receiver->ends.size(), c.waits + (c.peer_closes ? 0 : 1)) << c.name;
    for (std::size_t i = 0; i + 1 < c.waits; ++i) EXPECT_FALSE(receiver->ends[i]) << c.name << ", wait " << i;
    EXPECT_EQ(receiver->ends[c.waits - 1], c.peer_closes ? ErrorCode(asio::error::eof) : ErrorCode()) << c.name;
    if (!c.peer_closes) {
      EXPECT_EQ(receiver->ends.back(), asio::error::operation_aborted) << c.name;
    }
    EXPECT_FALSE(receiver->told_within_call) << c.name;
  }
}

// How a reader takes the socket's bytes.
enum class ReadWay {
  kOperation,   // AsyncReadSomeEmptying
  kTriedFirst,  // TryReadSomeEmptying, then AsyncReadSomeEmptying when it found nothing (the peek)
  kConn,        // Conn::ReadSome of a stream over the loop socket
};

// Reads into a buffer of `space` bytes until a read fails.
struct EmptyingReader {
  std::string got;
  std::optional<ErrorCode> end;

  asio::awaitable<void> Run(LoopTCPSocket& socket, std::size_t space, ReadWay way, Conn* conn = nullptr) {
    std::vector<char> buf(space);
    while (true) {
      IoResult r;
      if (way == ReadWay::kConn) {
        r = co_await conn->ReadSome(buf);
      } else if (way == ReadWay::kOperation || !TryReadSomeEmptying(socket, buf, r)) {
        r.n =
            co_await AsyncReadSomeEmptying(socket, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, r.ec));
      }
      got.append(buf.data(), r.n);
      if (r.ec) {
        end = r.ec;
        co_return;
      }
    }
  }
};

// The same cases for the copy loop's read, the peek's try before it and a loop stream's
// ReadSome: a short read that empties the socket (or a try that finds it empty) leaves the next
// read waiting, and bytes or an end that come later (or came with the bytes) still end it.
TEST(AsyncReadSomeEmptying, ReadsWhatComesUntilTheEnd) {
  struct Case {
    const char* name;
    std::string before;  // sent before the first read starts
    std::size_t space;
    std::string after;  // sent once the read has waited for a while
    bool peer_closes;   // the client ends the stream after that
  } cases[] = {
      {"bytes before the read", "ping", 64, "", false},    {"bytes after the read", "", 64, "ping", false},
      {"more than the space", "abcdefghij", 4, "", false}, {"a short read, then more", "ab", 64, "cd", false},
      {"the end of the stream", "", 64, "", true},         {"bytes, then the end", "ab", 64, "cd", true},
      {"bytes and the end together", "", 64, "cd", true},
  };
  const std::pair<ReadWay, const char*> ways[] = {
      {ReadWay::kOperation, "operation"}, {ReadWay::kTriedFirst, "tried first"}, {ReadWay::kConn, "stream"}};
  for (const auto& [way, way_name] : ways) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + " (" + way_name + ")";
      LoopSocketPair pair;
      if (!c.before.empty()) asio::write(pair.client, asio::buffer(c.before));
      ConnPtr conn;
      if (way == ReadWay::kConn) conn = NewTCPConn(std::move(pair.server));
      EmptyingReader reader;
      asio::co_spawn(pair.io, reader.Run(pair.server, c.space, way, conn.get()), asio::detached);
      pair.Run();
      EXPECT_EQ(reader.got, c.before) << name;
      if (!c.after.empty()) asio::write(pair.client, asio::buffer(c.after));
      if (c.peer_closes) pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
      pair.Run();
      EXPECT_EQ(reader.got, c.before + c.after) << name;
      if (c.peer_closes) {
        EXPECT_EQ(reader.end, ErrorCode(asio::error::eof)) << name;
        continue;
      }
      EXPECT_FALSE(reader.end) << name;
      // A cancel of the socket ends the pending read.
      if (conn) {
        conn->Cancel();
      } else {
        pair.server.cancel();
      }
      pair.Run();
      EXPECT_EQ(reader.end, ErrorCode(asio::error::operation_aborted)) << name;
    }
  }
}

// A loop stream's read into no space ends at once with nothing, as Asio's does: no receive of
// nothing taken for the end of the stream. The bytes stay for the next read.
TEST(AsyncReadSomeEmptying, ALoopStreamsReadIntoNoSpaceEndsAtOnce) {
  LoopSocketPair pair;
  asio::write(pair.client, asio::buffer(std::string("ab")));
  ConnPtr conn = NewTCPConn(std::move(pair.server));
  std::optional<IoResult> empty;
  EmptyingReader reader;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        empty = co_await conn->ReadSome(std::span<char>());
        co_await reader.Run(pair.server, 64, ReadWay::kConn, conn.get());
      },
      asio::detached);
  pair.Run();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->ec);
  EXPECT_EQ(empty->n, 0u);
  EXPECT_EQ(reader.got, "ab");
  conn->Close();
  pair.Run();
}

// A try finds nothing while a read is pending, even with bytes there: they are that read's, in
// their order.
TEST(TryReadSomeEmptying, LeavesAPendingReadItsBytes) {
  LoopSocketPair pair;
  EmptyingReader reader;
  asio::co_spawn(pair.io, reader.Run(pair.server, 64, ReadWay::kOperation), asio::detached);
  pair.Run();
  asio::write(pair.client, asio::buffer(std::string("ab")));
  std::this_thread::sleep_for(20ms);
  char buf[64];
  IoResult r;
  EXPECT_FALSE(TryReadSomeEmptying(pair.server, buf, r)) << "took the pending read's bytes";
  pair.Run();
  EXPECT_EQ(reader.got, "ab");
  pair.server.close();
  pair.Run();
}

// A read whose handler has a cancellation slot ends when the slot is told (it is Asio's own
// read, which serves the slot), with what came before.
TEST(AsyncReadSomeEmptying, ACancellationSlotEndsTheRead) {
  LoopSocketPair pair;
  asio::write(pair.client, asio::buffer(std::string("ab")));
  EmptyingReader reader;
  asio::cancellation_signal cancel;
  asio::co_spawn(pair.io, reader.Run(pair.server, 64, ReadWay::kOperation),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  pair.Run();
  EXPECT_EQ(reader.got, "ab");
  EXPECT_FALSE(reader.end);
  cancel.emit(asio::cancellation_type::terminal);
  pair.Run();
  EXPECT_EQ(reader.end, ErrorCode(asio::error::operation_aborted));
}

// Counts what an operation takes from and gives back to it, by the standard allocator.
struct AllocationCounts {
  int taken = 0;
  int given_back = 0;
};
template <typename T>
struct CountingAllocator {
  using value_type = T;
  explicit CountingAllocator(AllocationCounts* c) : counts(c) {}
  template <typename U>
  CountingAllocator(const CountingAllocator<U>& other) : counts(other.counts) {}
  T* allocate(std::size_t n) {
    ++counts->taken;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    ++counts->given_back;
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CountingAllocator<U>& other) const {
    return counts == other.counts;
  }
  AllocationCounts* counts;
};

// A read whose handler names an allocator keeps its operation in that allocator's memory (a
// read with the default one takes a block of the thread's instead), and gives it back before
// the handler runs, whether the read completes or the loop goes with it pending.
TEST(AsyncReadSomeEmptying, TheHandlersAllocatorHoldsTheOperation) {
  for (const bool completes : {true, false}) {
    AllocationCounts counts;
    std::optional<AllocationCounts> at_handler;
    std::string got;
    {
      LoopSocketPair pair;
      if (completes) asio::write(pair.client, asio::buffer(std::string("ping")));
      char buf[16];
      AsyncReadSomeEmptying(pair.server, asio::buffer(buf),
                            asio::bind_allocator(CountingAllocator<void>(&counts), [&](ErrorCode, std::size_t n) {
                              at_handler = counts;
                              got.assign(buf, n);
                            }));
      pair.Run();
    }
    EXPECT_EQ(counts.taken, 1) << completes;
    EXPECT_EQ(counts.given_back, 1) << completes;
    if (completes) {
      ASSERT_TRUE(at_handler);
      EXPECT_EQ(at_handler->given_back, 1);
      EXPECT_EQ(got, "ping");
    } else {
      EXPECT_FALSE(at_handler);
    }
  }
}

// A loop destroyed with the wait pending lets go of the listener without telling it.
TEST(ReceiveWhenReadable, ALoopDestroyedReleasesTheListener) {
  std::weak_ptr<ChainedReceiver> weak;
  {
    LoopSocketPair pair;
    auto receiver = std::make_shared<ChainedReceiver>(pair.server, 64);
    weak = receiver;
    receiver->Start();
    pair.Run();
    EXPECT_TRUE(receiver->ends.empty());
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace platform::http
