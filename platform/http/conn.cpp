#include "platform/http/conn.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/core/block_allocator.h"
#include "platform/core/frame_blocks.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/socket_calls.h"
#include "platform/http/tcp_conn.h"

namespace platform::http {

asio::awaitable<IoResult> Conn::Write(std::string_view data) {
  std::string_view one[1] = {data};
  co_return co_await Write(std::span<const std::string_view>(one));
}

namespace {

// Ends at once, its frame from blocks: a TLS session with records already read (a request that
// came with its handshake's end) answers its server's first wait this way.
asio::awaitable<ErrorCode> ReadableNow(core::FramesFromBlocks) { co_return ErrorCode{}; }

}  // namespace

asio::awaitable<ErrorCode> Conn::WaitReadable() { return ReadableNow({}); }

void Conn::WatchReadable(std::shared_ptr<ReadableListener> listener) {
  asio::post(GetExecutor(), [listener = std::move(listener)] { listener->OnReadable(ErrorCode{}); });
}

IoResult Conn::TryReadSome(std::span<char>) { return IoResult{asio::error::would_block, 0}; }

IoResult Conn::TryWrite(std::span<const std::string_view>) { return IoResult{asio::error::would_block, 0}; }

std::shared_ptr<const TLSConnectionState> Conn::SharedTLS() const {
  const TLSConnectionState* state = TLS();
  return state ? std::make_shared<const TLSConnectionState>(*state) : nullptr;
}

std::span<const std::string_view> Unwritten(std::span<std::string_view> buffers, std::size_t n) {
  std::size_t first = 0;
  while (first < buffers.size() && n >= buffers[first].size()) n -= buffers[first++].size();
  if (first < buffers.size()) buffers[first].remove_prefix(n);
  return buffers.subspan(first);
}

void CompactLayers(ConnPtr& conn) {
  while (conn) {
    ConnPtr inner = conn->Unwrap();
    if (!inner) return;
    conn = std::move(inner);
  }
}

namespace {

// "a.b.c.d:port" from the address's bytes: Asio's to_string goes through inet_ntop, sprintf and
// a string of its own, some 2,500 instructions a connection.
std::string FormatV4(const asio::ip::address_v4::bytes_type& b, unsigned short port) {
  char buf[32];
  char* end = fmt::format_to(buf, FMT_COMPILE("{}.{}.{}.{}:{}"), b[0], b[1], b[2], b[3], port);
  return std::string(buf, end);
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return FormatV4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(), ep.port());
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  return FormatV4(addr.to_v4().to_bytes(), ep.port());
}

// A Unix socket's peer is named by its path (empty for an unnamed client socket).
std::string FormatEndpoint(const asio::local::stream_protocol::endpoint& ep) { return ep.path(); }

// Bytes read from a socket before its stream was made, which readers receive first. A loop
// socket's stream keeps none (a PrefixConn over it replays them), so that every connection an
// entry point accepts is smaller by the string.
class Peeked {
 public:
  explicit Peeked(std::string bytes) : bytes_(std::move(bytes)) {}
  bool Pending() const { return pos_ < bytes_.size(); }
  std::size_t Take(std::span<char> buffer) {
    std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    if (pos_ == bytes_.size()) {
      std::string().swap(bytes_);
      pos_ = 0;
    }
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};
struct NoPeeked {
  bool Pending() const { return false; }
  std::size_t Take(std::span<char>) { return 0; }
};

// The peer's address where the accept gave it (port 0: not known, asked of the socket): a loop
// socket's, so that a request's RemoteAddr costs no getpeername.
struct KnownPeer {
  asio::ip::tcp::endpoint address;
};
struct NoPeer {};

// A Conn over a connected stream socket: TCP (on any executor or on its loop's own), or a Unix
// socket (a local daemon's API). From blocks: one is made and dropped with every connection.
template <typename Socket>
class StreamConnImpl final : public Conn, public core::BlockAllocated<StreamConnImpl<Socket>> {
  static constexpr bool kOnLoop = std::is_same_v<Socket, LoopTCPSocket>;

 public:
  // `no_delay_set`: the socket has TCP_NODELAY already (inherited from its listener).
  StreamConnImpl(Socket socket, std::string peeked, bool no_delay_set = false) requires(!kOnLoop)
      : socket_(std::move(socket)), peeked_(std::move(peeked)) {
    SetOptions(no_delay_set);
  }
  // `peer`: the address the accept gave, when it did (port 0 otherwise).
  StreamConnImpl(Socket socket, const asio::ip::tcp::endpoint& peer, bool no_delay_set) requires kOnLoop
      : socket_(std::move(socket)),
        peer_{peer} {
    SetOptions(no_delay_set);
  }
  ~StreamConnImpl() override { Close(); }

  asio::any_io_executor GetExecutor() const override { return const_cast<Socket&>(socket_).get_executor(); }

  // A TLS session's handshake reads through here: the frame comes from blocks.
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override { return Read({}, buffer); }

  IoResult TryReadSome(std::span<char> buffer) override {
    if (peeked_.Pending()) return IoResult{asio::error::would_block, 0};
    ErrorCode ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    return IoResult{ec, n};
  }

  // A readiness wait takes no buffer and no speculative read (an EAGAIN recv for a client
  // that is still waiting for its answer); the reactor re-arms the socket instead.
  asio::awaitable<ErrorCode> WaitReadable() override {
    if (peeked_.Pending()) co_return ErrorCode{};
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, Awaited());
    co_return ec;
  }
  void WatchReadable(std::shared_ptr<ReadableListener> listener) override {
    if (peeked_.Pending()) return Conn::WatchReadable(std::move(listener));
    // The wait's operation comes from this thread's blocks of exactly its size: a parked
    // connection starts and ends one on every request and keeps it pending while it idles;
    // from Asio's recycling it would hold whatever larger block the loop's last operation
    // left there, and every park would displace a block that the recycling then misses.
    socket_.async_wait(Socket::wait_read, asio::bind_allocator(core::BlockAllocator<void>(),
                                                               [listener = std::move(listener)](const ErrorCode& ec) {
                                                                 listener->OnReadable(ec);
                                                               }));
  }

  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override {
    IoResult r;
    if (buffers.size() == 1) {
      std::tie(r.ec, r.n) =
          co_await asio::async_write(socket_, asio::buffer(buffers[0].data(), buffers[0].size()), Awaited());
    } else if (buffers.size() <= kGathered) {
      std::array<asio::const_buffer, kGathered> bufs;
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        bufs[i] = asio::buffer(buffers[i].data(), buffers[i].size());
      }
      std::tie(r.ec, r.n) = co_await asio::async_write(socket_, std::span(bufs.data(), buffers.size()), Awaited());
    } else {
      std::vector<asio::const_buffer> bufs;
      bufs.reserve(buffers.size());
      for (auto b : buffers) bufs.push_back(asio::buffer(b.data(), b.size()));
      std::tie(r.ec, r.n) = co_await asio::async_write(socket_, bufs, Awaited());
    }
    co_return r;
  }

  // One non-blocking send of what a Write would send first (the socket is non-blocking).
  IoResult TryWrite(std::span<const std::string_view> buffers) override {
    if (buffers.size() == 1) {
      // Most writes (an answer, a request head) are one buffer: sent without the array below
      // and the copy Asio makes of it into an iovec array.
      if (buffers[0].empty()) return IoResult{};
      ErrorCode ec;
      // A socket that Asio does not know to be non-blocking would wait in write_some.
      std::size_t n = socket_.non_blocking()
                          ? SendOnce(socket_.native_handle(), buffers[0], ec)
                          : socket_.write_some(asio::buffer(buffers[0].data(), buffers[0].size()), ec);
      if (!ec && n < buffers[0].size()) ec = asio::error::would_block;
      return IoResult{ec, n};
    }
    if (buffers.size() > kGathered) return IoResult{asio::error::would_block, 0};
    std::array<asio::const_buffer, kGathered> bufs;
    std::size_t total = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      bufs[i] = asio::buffer(buffers[i].data(), buffers[i].size());
      total += buffers[i].size();
    }
    if (total == 0) return IoResult{};
    ErrorCode ec;
    std::size_t n = socket_.write_some(std::span(bufs.data(), buffers.size()), ec);
    if (!ec && n < total) ec = asio::error::would_block;
    return IoResult{ec, n};
  }

  asio::awaitable<ErrorCode> CloseWrite() override {
    ErrorCode ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return ec;
  }
  void Cancel() override {
    ErrorCode ec;
    socket_.cancel(ec);
  }
  void Close() override {
    ErrorCode ec;
    socket_.close(ec);
  }
  std::string RemoteAddr() const override {
    if constexpr (kOnLoop) {
      if (peer_.address.port() != 0) return FormatEndpoint(peer_.address);
    }
    ErrorCode ec;
    auto ep = socket_.remote_endpoint(ec);
    return ec ? std::string() : FormatEndpoint(ep);
  }
  std::string LocalAddr() const override {
    ErrorCode ec;
    auto ep = socket_.local_endpoint(ec);
    return ec ? std::string() : FormatEndpoint(ep);
  }
  bool PeerClosed() const override {
    auto& s = const_cast<Socket&>(socket_);
    if (!s.is_open()) return true;
    // POLLRDHUP reports the peer's FIN even when bytes (a TLS alert, say) are still unread.
    pollfd p{.fd = s.native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The socket, when reads and writes of this stream are its own (no peeked bytes left).
  Socket* Direct() { return peeked_.Pending() ? nullptr : &socket_; }

 private:
  // The completion token of a coroutine's operation. On a loop's own socket it is bound to
  // that executor: a handler whose executor differs in type from the socket's completes
  // through the type-erased executor (an allocation and a dispatch per operation). Deferred,
  // so that co_await starts the operation from the awaiting frame: use_awaitable would start
  // it from a coroutine frame of its own.
  // The operation completes with a tuple of its results.
  auto Awaited() {
    if constexpr (std::is_same_v<typename Socket::executor_type, asio::any_io_executor>) {
      return asio::as_tuple(asio::deferred);
    } else {
      return asio::bind_executor(socket_.get_executor(), asio::as_tuple(asio::deferred));
    }
  }

  asio::awaitable<IoResult> Read(core::FramesFromBlocks, std::span<char> buffer) {
    if (peeked_.Pending()) co_return IoResult{{}, peeked_.Take(buffer)};
    IoResult r;
    if constexpr (kOnLoop) {
      // Nothing to read into: at once, as Asio's read completes then (the emptying read would
      // receive nothing and take it for the end).
      if (buffer.empty()) co_return r;
      // A short read leaves the socket known empty: the read or receive after it (a TLS
      // handshake's next, the request's watch after the handshake) waits for readiness instead
      // of an EAGAIN recvfrom. Still an operation, even with bytes there: a loop of reads yields
      // to the loop's other work as it did.
      std::tie(r.ec, r.n) =
          co_await AsyncReadSomeEmptying(socket_, asio::buffer(buffer.data(), buffer.size()), Awaited());
    } else {
      std::tie(r.ec, r.n) = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), Awaited());
    }
    co_return r;
  }

  // Buffers gathered into one system call without an allocation.
  static constexpr std::size_t kGathered = 16;

  void SetOptions(bool no_delay_set) {
    ErrorCode ec;
    if constexpr (std::is_same_v<typename Socket::protocol_type, asio::ip::tcp>) {
      if (!no_delay_set) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    // Synchronous reads (TryReadSome) must return at once instead of polling; the
    // asynchronous operations run the same either way. A socket opened non-blocking is
    // marked so already (AdoptLoopSocket): no ioctl.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  }

  Socket socket_;
  [[no_unique_address]] std::conditional_t<kOnLoop, NoPeeked, Peeked> peeked_;
  [[no_unique_address]] std::conditional_t<kOnLoop, KnownPeer, NoPeer> peer_;
};

// Replays `prefix` first. Once it has been read, the prefix's storage is released (the peek
// buffer it came from is as large as the peek allowed, and the connection may stay open for
// hours), and reads, writes and CloseWrite return the inner stream's own operations: no
// coroutine frame of this layer per call.
class PrefixConn final : public Conn {
 public:
  PrefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override {
    if (pos_ < prefix_.size()) return Replay(buffer);
    return inner_->ReadSome(buffer);
  }
  asio::awaitable<ErrorCode> WaitReadable() override {
    if (pos_ < prefix_.size()) return Conn::WaitReadable();
    return inner_->WaitReadable();
  }
  void WatchReadable(std::shared_ptr<ReadableListener> listener) override {
    if (pos_ < prefix_.size()) return Conn::WatchReadable(std::move(listener));
    inner_->WatchReadable(std::move(listener));
  }
  // The prefix is there without waiting: a reader that TryReadSome serves needs no frame of
  // Replay's for it.
  IoResult TryReadSome(std::span<char> buffer) override {
    if (pos_ < prefix_.size()) return IoResult{{}, Take(buffer)};
    return inner_->TryReadSome(buffer);
  }
  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override { return inner_->Write(buffers); }
  IoResult TryWrite(std::span<const std::string_view> buffers) override { return inner_->TryWrite(buffers); }
  void MarkLastWrite() override { inner_->MarkLastWrite(); }
  asio::awaitable<ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  const TLSConnectionState* TLS() const override { return inner_->TLS(); }
  std::shared_ptr<const TLSConnectionState> SharedTLS() const override { return inner_->SharedTLS(); }
  bool PeerClosed() const override { return inner_->PeerClosed(); }
  void ClearDeadlines() override { inner_->ClearDeadlines(); }
  Conn* PassThroughTo() override { return pos_ < prefix_.size() ? nullptr : inner_.get(); }
  ConnPtr Unwrap() override {
    if (pos_ < prefix_.size()) {
      CompactLayers(inner_);
      return nullptr;
    }
    return std::move(inner_);
  }

 private:
  std::size_t Take(std::span<char> buffer) {
    std::size_t n = std::min(buffer.size(), prefix_.size() - pos_);
    std::memcpy(buffer.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      std::string().swap(prefix_);
      pos_ = 0;
    }
    return n;
  }
  asio::awaitable<IoResult> Replay(std::span<char> buffer) { co_return IoResult{{}, Take(buffer)}; }

  ConnPtr inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

}  // namespace

ConnPtr NewTCPConn(TCPSocket socket, std::string peeked) {
  return std::make_unique<StreamConnImpl<TCPSocket>>(std::move(socket), std::move(peeked));
}

ConnPtr NewTCPConn(LoopTCPSocket socket, std::string peeked) {
  return NewPrefixConn(std::make_unique<StreamConnImpl<LoopTCPSocket>>(std::move(socket), asio::ip::tcp::endpoint(),
                                                                       /*no_delay_set=*/false),
                       std::move(peeked));
}

ConnPtr NewAcceptedTCPConn(LoopTCPSocket socket, const asio::ip::tcp::endpoint& peer) {
  return std::make_unique<StreamConnImpl<LoopTCPSocket>>(std::move(socket), peer, /*no_delay_set=*/true);
}

LoopTCPSocket* LoopSocketOf(Conn& conn) {
  Conn* layer = &conn;
  while (Conn* inner = layer->PassThroughTo()) layer = inner;
  // The stream class is final: its type alone says what the layer is, without dynamic_cast's
  // walk of the class hierarchy (some 150 instructions, more when the cast fails, a few times a
  // request).
  if (typeid(*layer) != typeid(StreamConnImpl<LoopTCPSocket>)) return nullptr;
  return static_cast<StreamConnImpl<LoopTCPSocket>*>(layer)->Direct();
}

ConnPtr NewUnixConn(UnixSocket socket) {
  return std::make_unique<StreamConnImpl<UnixSocket>>(std::move(socket), std::string());
}

ConnPtr NewPrefixConn(ConnPtr inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixConn>(std::move(inner), std::move(prefix));
}

}  // namespace platform::http
