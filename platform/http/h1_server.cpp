// HTTP/1.1 serving of one connection: requests are read and answered one after the other
// (pipelined requests wait in the read buffer, so answers leave in order).
#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <charconv>
#include <cstring>

#include "platform/core/block_allocator.h"
#include "platform/core/copy_into.h"
#include "platform/core/frame_blocks.h"
#include "platform/http/deadline_queue.h"
#include "platform/http/h1_parser.h"
#include "platform/http/read_chunk.h"
#include "platform/http/server_impl.h"
#include "platform/http/signal.h"
#include "platform/http/sniff.h"
#include "platform/http/spawn_here.h"
#include "platform/http/status.h"
#include "platform/http/tcp_conn.h"

namespace platform::http::internal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

constexpr std::size_t kReadChunk = kReadChunkSize;
// A handler's first body bytes wait this long for the handler to finish, so that a short
// answer gets a Content-Length instead of chunks.
constexpr std::size_t kBufferBeforeChunking = 4096;
constexpr std::size_t kOutFlushSize = 32 * 1024;
// Body writes of this size and more go out from the caller's bytes, without a copy.
constexpr std::size_t kDirectWrite = 8192;
// What chunked framing adds to a body write below kDirectWrite: the size line and the end.
constexpr std::size_t kChunkFraming = 8;
// Unread request body that is discarded to keep a connection; more closes it.
constexpr int64_t kMaxDiscard = 256 * 1024;

ErrorCode BadMessage() { return make_error_code(boost::system::errc::bad_message); }

class H1Conn;

// The connection's read buffer. Its storage is a read chunk, taken when a read needs it and
// given back to the thread's list once nothing is buffered, so a connection waiting for its next
// request holds none; storage grown past a chunk (a long head) is freed instead.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer() { Release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  void Acquire() {
    if (data_) return;
    data_ = TakeReadChunk();
    size_ = kReadChunk;
  }
  // Takes on the chunk of bytes read ahead (see ReadAhead); returns how many there are.
  std::size_t Adopt(ReadAhead ahead) {
    const std::size_t n = ahead.Bytes().size();
    std::unique_ptr<char[]> chunk = ahead.Release();
    if (!chunk) return 0;
    Release();
    data_ = std::move(chunk);
    size_ = kReadChunk;
    return n;
  }
  // Doubles the storage, keeping its first `keep` bytes.
  void Grow(std::size_t keep) {
    auto bigger = std::make_unique_for_overwrite<char[]>(size_ * 2);
    std::memcpy(bigger.get(), data_.get(), keep);
    const std::size_t size = size_ * 2;
    Release();
    data_ = std::move(bigger);
    size_ = size;
  }
  void Release() {
    if (!data_) return;
    if (size_ == kReadChunk) KeepReadChunk(std::move(data_));
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// A connection hijacked while the server still had a read pending on it: its first read
// waits for that read to end and yields what it brought.
struct HijackShared {
  explicit HijackShared(const asio::any_io_executor& ex) : sig(ex) {}
  bool pending = true;
  std::string leftover;
  Signal sig;
};

class HijackedConn final : public Conn {
 public:
  HijackedConn(ConnPtr inner, std::shared_ptr<HijackShared> sh) : inner_(std::move(inner)), sh_(std::move(sh)) {}
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override {
    if (sh_) {
      while (sh_->pending) co_await sh_->sig.Wait();
      prefix_ = std::move(sh_->leftover);
      sh_.reset();
    }
    if (pos_ < prefix_.size()) {
      std::size_t n = std::min(buffer.size(), prefix_.size() - pos_);
      std::memcpy(buffer.data(), prefix_.data() + pos_, n);
      pos_ += n;
      co_return IoResult{{}, n};
    }
    co_return co_await inner_->ReadSome(buffer);
  }
  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override {
    co_return co_await inner_->Write(buffers);
  }
  void MarkLastWrite() override { inner_->MarkLastWrite(); }
  asio::awaitable<ErrorCode> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  const TLSConnectionState* TLS() const override { return inner_->TLS(); }
  std::shared_ptr<const TLSConnectionState> SharedTLS() const override { return inner_->SharedTLS(); }

 private:
  ConnPtr inner_;
  std::shared_ptr<HijackShared> sh_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

// The body of the request being served, read from the connection as the handler asks.
class H1Body final : public Body {
 public:
  H1Body(H1Conn* conn, const RequestFraming& f, std::size_t max_trailer)
      : conn_(conn),
        chunked_(f.chunked),
        remaining_(f.length),
        decoder_(max_trailer),
        done_(!f.chunked && f.length == 0) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override;
  int64_t Remaining() const override { return chunked_ ? -1 : remaining_; }
  const Header& Trailer() const override { return decoder_.Trailer(); }
  void Detach() { conn_ = nullptr; }
  void Reattach(H1Conn* c) { conn_ = c; }
  bool Done() const { return done_; }
  bool Broken() const { return broken_; }
  Request* request = nullptr;

 private:
  H1Conn* conn_;
  bool chunked_;
  int64_t remaining_;
  ChunkedDecoder decoder_;
  bool done_;
  bool broken_ = false;
};

class H1Writer final : public ResponseWriter {
 public:
  H1Writer(H1Conn& c, Request& r, const RequestFraming& f) : c_(c), req_(r), framing_(f) {
    head_ = r.method == kMethodHead;
  }
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  asio::awaitable<IoResult> Write(std::string_view data) override;
  std::optional<IoResult> TryWrite(std::string_view data) override;
  asio::awaitable<ErrorCode> Flush() override;
  core::Result<ConnPtr> Hijack() override;

  // Completes the answer after the handler returned (queues the rest in the output buffer).
  asio::awaitable<ErrorCode> Finish();
  // Finish without a coroutine frame, where nothing is held back (the header is out); false
  // when Finish must run.
  bool FinishCommitted() {
    if (hijacked_) return true;
    if (!committed_) return false;
    Complete();
    return true;
  }
  bool Hijacked() const { return hijacked_; }
  bool Committed() const { return committed_; }
  bool CloseAfter() const { return close_after_; }

 private:
  // `next` is the body write that commits the header, when that write is not held back.
  void Commit(bool final, std::string_view next = {});
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  // A body write: queued in the output buffer, or (when the output must go out now) the
  // buffers to write after what is queued. Large data goes out without a copy.
  struct BodyWrite {
    bool flush = false;
    std::string_view extra[3];
    char size[20];  // a chunk's size line, which `extra` may name
  };
  void QueueBody(std::string_view data, BodyWrite& bw);
  asio::awaitable<ErrorCode> WriteBody(std::string_view data);
  // The part of Finish once the header and the held-back body are queued.
  void Complete();

  H1Conn& c_;
  Request& req_;
  const RequestFraming& framing_;
  http::Header header_;
  int status_ = 0;
  bool head_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // body bytes written before the header was committed
  std::vector<std::string> trailer_keys_;
};

// One HTTP/1.1 connection. It is shared: the coroutine serving it holds it while a request is
// read or served; between requests it parks (no coroutine at all) and the readiness wait that
// will wake it is its only owner. It leaves the server's registry when it is destroyed.
class H1Conn final : public ReadableListener,
                     public ReceiveListener,
                     public ControlledConn,
                     public DeadlineQueue::Entry,
                     public std::enable_shared_from_this<H1Conn> {
 public:
  // Takes the place of `registered` (the entry the connection was registered with) in the
  // server's registry, or registers itself (null). `ahead`: bytes read from `conn` already,
  // which become the read buffer's first.
  H1Conn(std::shared_ptr<ServerState> s, ConnEntry* registered, ConnPtr conn, ReadAhead ahead = {})
      : state_(std::move(s)),
        conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        entry_(ex_),
        deadlines_(DeadlineQueue::Of(ex_)) {
    if (registered) {
      state_->Replace(*registered, entry_);
    } else {
      state_->Register(entry_);
    }
    rend_ = rbuf_.Adopt(std::move(ahead));
  }
  ~H1Conn() override { state_->Unregister(entry_); }

  // Hands the registry this connection and arms the watchdog; once, before the first Serve.
  void Start();
  // The registry's requests: close when idle, close now.
  void OnShutdown() override;
  void OnClose() override;
  asio::any_io_executor Executor() const override { return ex_; }
  // Serves requests until the connection ends or parks between two of them; `self` is this
  // connection, kept while the coroutine runs. T: void for the first one, which ServeH1's
  // caller awaits; EntryPointTag for a woken connection's, the bottom frame of its own coroutine
  // thread (LaunchHere: a frame fewer a request), which ends quietly on what it cannot catch.
  // Its frame comes from blocks.
  template <typename T>
  asio::awaitable<T> Serve(core::FramesFromBlocks, std::shared_ptr<H1Conn> self);
  // The readiness wait's completion: the background watch's, or the parked connection's wake.
  void OnReadable(ErrorCode ec) override { Woken(ec, /*received=*/false); }
  // The same wait on a loop socket, which receives as it ends (ReceiveWhenReadable): the bytes
  // go into the read buffer, which is taken from the pool only for the receive.
  std::span<char> ReceiveSpace() override { return FreeSpace(); }
  void Received(const IoResult& r) override;
  void OnReceiveDone(ErrorCode ec) override { Woken(ec, /*received=*/true); }

  // Read buffer: bytes [rbeg_, rend_) of rbuf_ are read but not consumed.
  std::string_view Buffered() const { return {rbuf_.data() + rbeg_, rend_ - rbeg_}; }
  void Consume(std::size_t n) {
    rbeg_ += n;
    if (rbeg_ == rend_) rbeg_ = rend_ = 0;
  }
  // Reads more bytes into the buffer. With `when_readable` and nothing buffered, the buffer
  // goes back to the pool while the connection waits for bytes (between requests).
  asio::awaitable<ErrorCode> Fill(bool when_readable = false) {
    // A background wait that ended after the handler announced bytes: no second wait.
    bool readable = std::exchange(bg_readable_, false);
    if (when_readable && !readable && rbeg_ == rend_) {
      rbeg_ = rend_ = 0;
      rbuf_.Release();
      if (auto ec = co_await conn_->WaitReadable()) co_return ec;
      // A hijack may have taken the connection while the wait's completion was queued.
      if (!conn_) co_return make_error_code(asio::error::operation_aborted);
      readable = true;
    }
    const std::span<char> free_space = FreeSpace();
    IoResult r{asio::error::would_block, 0};
    if (readable) r = conn_->TryReadSome(free_space);
    if (r.ec == asio::error::would_block) r = co_await conn_->ReadSome(free_space);
    co_return Filled(r);
  }
  // The buffer's unused end, made room for (the storage taken from the pool, consumed bytes
  // moved out, or the storage grown).
  std::span<char> FreeSpace() {
    rbuf_.Acquire();
    if (rend_ == rbuf_.size()) {
      if (rbeg_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
        rend_ -= rbeg_;
        rbeg_ = 0;
      } else {
        rbuf_.Grow(rend_);
      }
    }
    return {rbuf_.data() + rend_, rbuf_.size() - rend_};
  }
  // Keeps what a read into FreeSpace brought; the end of the stream when it brought nothing.
  ErrorCode Filled(const IoResult& r) {
    rend_ += r.n;
    if (r.n > 0) return ErrorCode{};
    return r.ec ? r.ec : make_error_code(asio::error::eof);
  }
  asio::awaitable<IoResult> ReadDirect(std::span<char> buf) { return conn_->ReadSome(buf); }

  // Output: queued bytes go out on Flush, when they exceed kOutFlushSize, or with `extra`. The
  // storage comes from a per-loop pool and goes back to it when the connection parks.
  std::string& Out() {
    if (out_.empty() && out_.capacity() < kPooledOut) {
      auto& pool = OutPool();
      if (pool.empty()) {
        out_.reserve(kPooledOut);
      } else {
        // Moved rather than swapped: a string's swap is a call that weighs both rooms.
        out_ = std::move(pool.back());
        pool.pop_back();
      }
    }
    return out_;
  }
  void ReleaseOut() {
    auto& pool = OutPool();
    if (out_.empty() && out_.capacity() >= kPooledOut && out_.capacity() <= 4 * kPooledOut && pool.size() < 64) {
      pool.push_back(std::move(out_));
      out_.clear();  // left in its own room by the move
      return;
    }
    std::string().swap(out_);
  }
  asio::awaitable<ErrorCode> FlushOut(std::string_view extra1 = {}, std::string_view extra2 = {},
                                      std::string_view extra3 = {}) {
    if (broken_) co_return make_error_code(asio::error::broken_pipe);
    std::string_view bufs[4] = {out_, extra1, extra2, extra3};
    std::size_t n = 0;
    for (auto b : bufs) {
      if (!b.empty()) bufs[n++] = b;
    }
    if (n == 0) co_return ErrorCode{};
    IoResult r = conn_->TryWrite(std::span<const std::string_view>(bufs, n));
    if (r.ec == asio::error::would_block) r = co_await conn_->Write(Unwritten(std::span(bufs, n), r.n));
    co_return Flushed(r);
  }
  // After a write of the queued output: a failed one breaks the connection.
  ErrorCode Flushed(const IoResult& r) {
    out_.clear();
    if (r.ec) {
      broken_ = true;
      if (cancel_) cancel_();
    }
    return r.ec;
  }

  asio::awaitable<ErrorCode> SendContinue() {
    if (!expect_continue_) co_return ErrorCode{};
    expect_continue_ = false;
    out_ += "HTTP/1.1 100 Continue\r\n\r\n";
    co_return co_await FlushOut();
  }
  void ContinueSent() { expect_continue_ = false; }

  // Called when the request body has been read to its end.
  void BodyDone();
  ConnPtr TakeConn() {
    if (bg_running_ && !bg_reading_) StopBackgroundWait();
    if (bg_running_) {
      // The pending read ends at once; what it read reaches the new owner.
      conn_->Cancel();
      hijack_ = std::make_shared<HijackShared>(ex_);
      return std::make_unique<HijackedConn>(std::move(conn_), hijack_);
    }
    std::string rest(Buffered());
    rbeg_ = rend_ = 0;
    return NewPrefixConn(std::move(conn_), std::move(rest));
  }
  bool BackgroundReading() const { return bg_running_; }
  void MarkReadFailed() { read_failed_ = true; }
  bool ReadFailed() const { return read_failed_; }
  bool Broken() const { return broken_; }
  bool ShuttingDown() const { return state_->shutting_down.load(std::memory_order_relaxed); }
  const ServerState& State() const { return *state_; }

 private:
  void SetReadDeadline(std::chrono::nanoseconds d) {
    read_dl_ = d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
    Rearm();
  }
  void SetWriteDeadline(std::chrono::nanoseconds d) {
    write_dl_ = d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
    Rearm();
  }
  // A later deadline waits for the scheduled one to pass (OnWatchdog schedules again then): a
  // request moves its deadlines a few times, and only an earlier one costs the queue's work.
  void Rearm() {
    auto dl = std::min(read_dl_, write_dl_);
    if (Scheduled() && dl < When()) deadlines_.Schedule(*this, dl, ex_);
  }
  // The connection's watchdog closes it once the read or write deadline has passed: an entry
  // of its loop's deadline queue, so that an idle connection keeps no timer of its own.
  void ArmWatchdog() { deadlines_.Schedule(*this, std::min(read_dl_, write_dl_), ex_); }
  void OnDeadline() override { OnWatchdog(); }
  void OnWatchdog();
  // The background watch: a readiness wait with a plain handler (OnReadable) while the handler
  // runs, and a coroutine read (BackgroundRead) only where the stream cannot read without one.
  void StartBackgroundWait();
  // Starts the readiness wait that StartBackgroundWait and Park hand the connection to.
  void Watch();
  // The wait's end: with `received`, what there was to read is in the buffer already.
  void Woken(ErrorCode ec, bool received);
  void StopBackgroundWait();
  void EndBackground(ErrorCode ec);
  asio::awaitable<void> BackgroundRead();
  asio::awaitable<void> StopBackgroundRead();
  // Answers a request that cannot be served with `status`; cold, out of the serving loop's hot code.
  [[gnu::cold]] asio::awaitable<void> Reject(int status, std::string_view message);
  // Hands the connection to the HTTP/2 server (after the preface, or after the answer to an h2c
  // upgrade of `upgraded`); cold as Reject.
  [[gnu::cold]] asio::awaitable<void> ToH2(Request* upgraded = nullptr, std::string settings = {});
  // Between requests with nothing buffered: hands the connection to a readiness wait and
  // returns true, so that the serving coroutine can end. False when it must read on at once.
  bool Park();
  asio::awaitable<void> End();
  // End without a coroutine: false (and nothing done) when End must send queued output or wait
  // for a background read.
  bool EndAtOnce();

  std::shared_ptr<ServerState> state_;
  ConnPtr conn_;
  asio::any_io_executor ex_;
  ConnEntry entry_;
  ReadBuffer rbuf_;
  std::size_t rbeg_ = 0, rend_ = 0;
  std::string out_;
  bool broken_ = false;
  bool idle_ = true;
  bool expect_continue_ = false;
  bool upgrade_ = false;
  bool hijacked_ = false;
  bool in_handler_ = false;
  bool first_request_ = true;
  bool read_failed_ = false;
  core::CancelHandle cancel_;

  DeadlineQueue& deadlines_;
  Clock::time_point read_dl_ = Clock::time_point::max();
  Clock::time_point write_dl_ = Clock::time_point::max();

  // Wakes a coroutine that waits for the background watch to end; made when first needed, as a
  // connection that parks between requests never waits for it.
  std::unique_ptr<asio::steady_timer> bg_wait_;
  asio::steady_timer& BackgroundWaiter() {
    if (!bg_wait_) bg_wait_ = std::make_unique<asio::steady_timer>(ex_);
    bg_wait_->expires_at(Clock::time_point::max());
    return *bg_wait_;
  }
  static constexpr std::size_t kPooledOut = 1024;
  static std::vector<std::string>& OutPool() {
    thread_local std::vector<std::string> pool;
    return pool;
  }
  bool bg_running_ = false;   // a background wait or read is pending
  bool bg_reading_ = false;   // ... and it is the coroutine read
  bool bg_stop_ = false;      // the coroutine read, not yet started, is to end at once
  bool bg_readable_ = false;  // the last wait ended after the handler: the next Fill need not wait
  // Beside the other flags: an idle connection's size decides its allocation's size class.
  bool watchdog_stop_ = false;
  bool peer_gone_ = false;
  bool parked_ = false;  // no coroutine runs: the pending readiness wait wakes the connection
  bool woken_ = false;   // ... and it has: Serve takes the wait's outcome as a background wait's
  int bg_stale_ = 0;     // stopped waits whose completions are still to come (and ignored)
  ErrorCode bg_result_;  // the outcome of the last background read
  std::shared_ptr<HijackShared> hijack_;
  std::string remote_addr_;
  std::shared_ptr<const TLSConnectionState> tls_;
};

asio::awaitable<IoResult> H1Body::Read(std::span<char> buffer) {
  if (done_) co_return IoResult{asio::error::eof, 0};
  if (!conn_ || broken_) co_return IoResult{asio::error::operation_aborted, 0};
  if (buffer.empty()) co_return IoResult{};
  if (auto ec = co_await conn_->SendContinue()) co_return IoResult{ec, 0};
  if (!chunked_) {
    std::size_t want = std::size_t(std::min<int64_t>(remaining_, int64_t(buffer.size())));
    std::size_t n = 0;
    auto buffered = conn_->Buffered();
    if (!buffered.empty()) {
      n = std::min(want, buffered.size());
      std::memcpy(buffer.data(), buffered.data(), n);
      conn_->Consume(n);
    } else {
      auto r = co_await conn_->ReadDirect(buffer.subspan(0, want));
      if (r.n == 0) {
        broken_ = true;
        conn_->MarkReadFailed();
        co_return IoResult{r.ec == asio::error::eof ? BadMessage() : r.ec, 0};
      }
      n = r.n;
    }
    remaining_ -= int64_t(n);
    if (remaining_ == 0) {
      done_ = true;
      conn_->BodyDone();
      co_return IoResult{asio::error::eof, n};
    }
    co_return IoResult{{}, n};
  }
  for (;;) {
    auto buffered = conn_->Buffered();
    if (!buffered.empty()) {
      auto out = decoder_.Feed(buffered, buffer.size());
      if (!out.data.empty()) std::memcpy(buffer.data(), out.data.data(), out.data.size());
      conn_->Consume(out.consumed);
      if (decoder_.Failed()) {
        broken_ = true;
        conn_->MarkReadFailed();
        co_return IoResult{BadMessage(), 0};
      }
      if (decoder_.Done()) {
        done_ = true;
        if (request) request->trailer = decoder_.Trailer();
        conn_->BodyDone();
        co_return IoResult{asio::error::eof, out.data.size()};
      }
      if (!out.data.empty()) co_return IoResult{{}, out.data.size()};
      if (out.consumed < buffered.size()) continue;
    }
    if (auto ec = co_await conn_->Fill()) {
      broken_ = true;
      conn_->MarkReadFailed();
      co_return IoResult{ec == asio::error::eof ? BadMessage() : ec, 0};
    }
  }
}

void H1Writer::WriteHeader(int code) {
  if (hijacked_) return;
  if (committed_ || status_ != 0) {
    c_.State().Log(fmt::format("http: superfluous response.WriteHeader call with status {}", code));
    return;
  }
  if (code < 100 || code > 999) {
    c_.State().Log(fmt::format("http: invalid WriteHeader code {}", code));
    code = 500;
  }
  if (code >= 100 && code < 200 && code != 101) {
    // Informational answers go out ahead of the final one.
    auto& out = c_.Out();
    out += fmt::format("HTTP/1.1 {} {}\r\n", code, StatusText(code));
    for (const auto& f : header_) {
      if (f.name.starts_with(kTrailerPrefix)) continue;
      AppendFieldLine(out, f.name, f.value);
    }
    out += "\r\n";
    if (code == 100) c_.ContinueSent();
    return;
  }
  status_ = code;
}

void H1Writer::Commit(bool final, std::string_view next) {
  if (committed_) return;
  committed_ = true;
  if (status_ == 0) status_ = 200;
  // One pass finds the fields the steps below ask about, instead of a lookup or a pass each.
  // Nothing below adds or removes a Date, Connection or Trailer field, or a prefixed one.
  bool has_type = false, has_te = false, has_trailer = false, has_prefixed = false, has_unset_type = false;
  bool has_date = false, has_conn = false, conn_close = false;
  std::string_view encoding;  // the first Content-Encoding's, as Get reads it
  bool has_encoding = false;
  std::size_t length_at = header_.Len();
  for (std::size_t i = 0; i < header_.Len(); ++i) {
    const HeaderField& f = header_.Fields()[i];
    // By the fields' ids: a prefixed name is not a listed one.
    switch (f.id()) {
      case FieldId::kDate:
        has_date = true;
        break;
      case FieldId::kTrailer:
        has_trailer = true;
        break;
      case FieldId::kConnection:
        has_conn = true;
        conn_close |= (f.ConnectionTokens() & kConnectionClose) != 0;
        break;
      case FieldId::kContentType:
        has_type = true;
        has_unset_type |= f.value.empty();
        break;
      case FieldId::kContentLength:
        if (length_at == header_.Len()) length_at = i;
        break;
      case FieldId::kContentEncoding:
        if (!has_encoding) {
          has_encoding = true;
          encoding = f.value;
        }
        break;
      case FieldId::kTransferEncoding:
        has_te = true;
        break;
      case FieldId::kOther:
        has_prefixed |= f.name.starts_with(kTrailerPrefix);
        break;
      default:
        break;
    }
  }
  // DetectedContentType's rule, from what the pass found.
  if (BodyAllowed() && !has_type && !has_te && encoding.empty()) {
    std::string_view first = pending_.empty() ? next : std::string_view(pending_);
    if (!first.empty()) header_.Add(FieldId::kContentType, DetectContentType(first));
  }
  // Trailers: declared in "Trailer", or set under the prefix.
  if (has_trailer) {
    for (const auto& f : header_) {
      if (f.id() == FieldId::kTrailer) AppendTrailerKeys(f.value, trailer_keys_);
    }
  }
  bool wants_trailers = !trailer_keys_.empty() || has_prefixed;

  close_after_ = !framing_.keep_alive || c_.ShuttingDown() || req_.close || c_.ReadFailed();
  bool body = BodyAllowed();
  bool has_length = length_at < header_.Len();
  if (has_length && body) {
    std::string_view cl = header_.Fields()[length_at].value;
    int64_t n = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) {
      declared_ = n;
    } else {
      header_.Del(FieldId::kContentLength);
      has_length = false;
    }
  }
  if (has_te) header_.Del(FieldId::kTransferEncoding);
  if (!body && has_length) {
    header_.Del(FieldId::kContentLength);
    has_length = false;
  }
  if (body && declared_ < 0) {
    if (final && !wants_trailers && !(head_ && pending_.empty())) {
      declared_ = int64_t(pending_.size());
      char length[24];
      auto [length_end, length_ec] = std::to_chars(length, length + sizeof length, declared_);
      (void)length_ec;
      // No Content-Length is left here (a valid one would have set declared_).
      header_.Add(FieldId::kContentLength, std::string_view(length, length_end));
    } else if (!head_ && req_.ProtoAtLeast(1, 1)) {
      chunked_ = true;
    } else if (!head_) {
      close_after_ = true;  // the end of the stream ends the body
    }
  }
  if (status_ == 101) close_after_ = false;
  if (conn_close) close_after_ = true;  // the handler's own "Connection: close"

  auto& out = c_.Out();
  out.reserve(out.size() + 256);
  // The status line in one write: appends of its five parts are a call each.
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status_);
  (void)ec;
  const std::string_view digits(code, std::size_t(end - code));
  std::string_view text = StatusText(status_);
  if (text.empty()) text = "status code"sv;
  constexpr std::string_view kVersion = "HTTP/1.1 "sv;
  const std::size_t at = out.size();
  const std::size_t line = kVersion.size() + digits.size() + 1 + text.size() + 2;
  out.resize_and_overwrite(at + line, [&](char* buf, std::size_t) {
    char* p = buf + at;
    std::memcpy(p, kVersion.data(), kVersion.size());
    p += kVersion.size();
    std::memcpy(p, digits.data(), digits.size());
    p += digits.size();
    *p++ = ' ';
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = '\r';
    *p = '\n';
    return at + line;
  });
  if (has_prefixed || has_unset_type) {
    AppendFieldLines(out, header_, [](const HeaderField& f) {
      return !f.name.starts_with(kTrailerPrefix) && !IsUnsetContentType(f);
    });
  } else {
    AppendFieldLines(out, header_, [](const HeaderField&) { return true; });
  }
  if (!has_date) AppendFieldLine(out, "Date", HTTPDate());
  if (chunked_) out += "Transfer-Encoding: chunked\r\n"sv;
  if (close_after_ && !has_conn) out += "Connection: close\r\n"sv;
  out += "\r\n"sv;
}

void H1Writer::QueueBody(std::string_view data, BodyWrite& bw) {
  if (data.empty()) return;
  auto& out = c_.Out();
  if (chunked_) {
    auto n = fmt::format_to_n(bw.size, sizeof bw.size, "{:x}\r\n", data.size()).size;
    if (data.size() >= kDirectWrite) {
      bw.flush = true;
      bw.extra[0] = std::string_view(bw.size, n);
      bw.extra[1] = data;
      bw.extra[2] = "\r\n";
      return;
    }
    out.append(bw.size, n);
    out += data;
    out += "\r\n";
  } else {
    if (data.size() >= kDirectWrite) {
      bw.flush = true;
      bw.extra[0] = data;
      return;
    }
    out += data;
  }
  bw.flush = out.size() >= kOutFlushSize;
}

asio::awaitable<ErrorCode> H1Writer::WriteBody(std::string_view data) {
  BodyWrite bw;
  QueueBody(data, bw);
  if (!bw.flush) co_return ErrorCode{};
  co_return co_await c_.FlushOut(bw.extra[0], bw.extra[1], bw.extra[2]);
}

std::optional<IoResult> H1Writer::TryWrite(std::string_view data) {
  if (hijacked_) return IoResult{asio::error::operation_not_supported, 0};
  if (c_.Broken()) return IoResult{asio::error::broken_pipe, 0};
  if (!committed_ && status_ == 0) status_ = 200;
  if (!BodyAllowed()) return IoResult{make_error_code(boost::system::errc::operation_not_permitted), 0};
  if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_) {
    return IoResult{make_error_code(boost::system::errc::message_size), 0};
  }
  if (!committed_) {
    if (!header_.Has(FieldId::kContentLength)) {
      // Past the room for held-back bytes Write commits and sends them.
      if (pending_.size() + data.size() > kBufferBeforeChunking) return std::nullopt;
      pending_ += data;
      written_ += int64_t(data.size());
      return IoResult{{}, data.size()};
    }
    Commit(false, data);
    if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_) {
      return IoResult{make_error_code(boost::system::errc::message_size), 0};
    }
  }
  if (head_) {
    written_ += int64_t(data.size());
    return IoResult{{}, data.size()};
  }
  // Only what QueueBody keeps in the output buffer without a flush.
  if (data.size() >= kDirectWrite || c_.Out().size() + data.size() + kChunkFraming >= kOutFlushSize) {
    return std::nullopt;
  }
  written_ += int64_t(data.size());
  BodyWrite bw;
  QueueBody(data, bw);
  return IoResult{{}, data.size()};
}

asio::awaitable<IoResult> H1Writer::Write(std::string_view data) {
  if (auto now = TryWrite(data)) co_return *now;
  // TryWrite made its checks and left one of two writes that wait: the held-back bytes
  // overflow (the header goes out with them), or this write fills the output buffer.
  if (!committed_) {
    Commit(false, data);
    std::string pending = std::move(pending_);
    pending_.clear();
    if (!head_) {
      if (auto ec = co_await WriteBody(pending)) co_return IoResult{ec, 0};
    }
  }
  written_ += int64_t(data.size());
  if (head_) co_return IoResult{{}, data.size()};
  // WriteBody, written out.
  BodyWrite bw;
  QueueBody(data, bw);
  if (bw.flush) {
    if (auto ec = co_await c_.FlushOut(bw.extra[0], bw.extra[1], bw.extra[2])) co_return IoResult{ec, 0};
  }
  co_return IoResult{{}, data.size()};
}

asio::awaitable<ErrorCode> H1Writer::Flush() {
  if (hijacked_) co_return ErrorCode{};
  if (!committed_) {
    Commit(false);
    std::string pending = std::move(pending_);
    pending_.clear();
    if (!head_) {
      if (auto ec = co_await WriteBody(pending)) co_return ec;
    }
  }
  co_return co_await c_.FlushOut();
}

asio::awaitable<ErrorCode> H1Writer::Finish() {
  if (hijacked_) co_return ErrorCode{};
  if (!committed_) {
    Commit(true);
    std::string pending = std::move(pending_);
    if (!head_ && BodyAllowed()) {
      if (auto ec = co_await WriteBody(pending)) co_return ec;
    }
  }
  Complete();
  co_return ErrorCode{};
}

void H1Writer::Complete() {
  if (declared_ >= 0 && written_ < declared_ && !head_) {
    // The handler wrote less than it declared: the client cannot tell where the body ends.
    close_after_ = true;
    c_.State().Log(fmt::format("http: handler wrote {} of {} declared bytes", written_, declared_));
  }
  if (chunked_) {
    auto& out = c_.Out();
    out += "0\r\n";
    for (const auto& k : trailer_keys_) {
      for (auto v : header_.Values(k)) AppendFieldLine(out, k, v);
    }
    for (const auto& f : header_) {
      if (!f.name.starts_with(kTrailerPrefix)) continue;
      AppendFieldLine(out, CanonicalHeaderKey(std::string_view(f.name).substr(kTrailerPrefix.size())), f.value);
    }
    out += "\r\n";
  }
}

core::Result<ConnPtr> H1Writer::Hijack() {
  if (hijacked_) return core::Failf("http: connection has been hijacked");
  if (committed_) return core::Failf("http: cannot hijack after the response header was sent");
  hijacked_ = true;
  return c_.TakeConn();
}

void H1Conn::BodyDone() {
  read_dl_ = Clock::time_point::max();
  if (!in_handler_ || upgrade_ || bg_running_ || broken_ || !conn_) return;
  // Started here rather than from the loop: the wait costs what the parked connection's would
  // (a handler that answers at once leaves it pending as the wait for the next request), and a
  // post cost an operation and a dispatch per request.
  StartBackgroundWait();
}

// Watches the connection while the handler runs, so that the request's context ends when
// the client goes away. What it reads (a pipelined request) stays in the buffer. A wait that
// is still pending when the handler ends becomes the wait for the next request.
void H1Conn::StartBackgroundWait() {
  bg_result_ = {};
  if (rend_ == rbuf_.size() && rbeg_ == 0 && rbuf_.size() >= state_->options.max_header_bytes + kReadChunk) {
    return;  // enough is buffered already
  }
  if (rbeg_ == rend_) {
    // Nothing buffered: the storage goes back to the pool while the connection waits.
    rbeg_ = rend_ = 0;
    rbuf_.Release();
  }
  bg_running_ = true;
  Watch();
}

void H1Conn::Watch() {
  // Straight on the socket, a wait that receives as it ends: Asio re-registers a plain
  // readiness wait with the kernel every time (an epoll_ctl a request), while a read that emptied
  // the socket leaves it registered as it is.
  if (LoopTCPSocket* socket = LoopSocketOf(*conn_)) {
    ReceiveWhenReadable(*socket, shared_from_this());
  } else {
    conn_->WatchReadable(shared_from_this());
  }
}

void H1Conn::Received(const IoResult& r) {
  if (r.ec == asio::error::would_block) {
    // Nothing yet: a connection that waits holds no buffer.
    if (rbeg_ == rend_) {
      rbeg_ = rend_ = 0;
      rbuf_.Release();
    }
    return;
  }
  rend_ += r.n;
}

void H1Conn::Woken(ErrorCode ec, bool received) {
  if (bg_stale_ > 0) {
    --bg_stale_;
    return;
  }
  if (!bg_running_ || bg_reading_) return;
  if (!ec && !conn_) ec = make_error_code(asio::error::operation_aborted);
  if (parked_) {
    // Bytes (or the end, or a close) for a parked connection: a coroutine serves it again.
    parked_ = false;
    woken_ = true;
    bg_running_ = false;
    if (received && !ec && (broken_ || ShuttingDown())) {
      // Closed (a timeout, a shutdown) since the bytes came: they are not served, as they
      // would not have been read.
      rbeg_ = rend_ = 0;
      rbuf_.Release();
      ec = make_error_code(asio::error::operation_aborted);
    }
    bg_result_ = ec;
    bg_readable_ = !ec && !received;
    // An error (the client's close, most often) ends the connection as Serve would, at once,
    // without a coroutine when nothing is left to send.
    if (ec && Buffered().empty() && EndAtOnce()) return;
    LaunchHere(ex_, Serve<EntryPointTag>({}, shared_from_this()));
    return;
  }
  if (!ec && !in_handler_) {
    // The wait for the next request: Serve reads, unless the wait has.
    bg_readable_ = !received;
  } else if (!ec && !received) {
    IoResult r = conn_->TryReadSome(FreeSpace());
    if (r.ec == asio::error::would_block) {
      // The stream must read through a coroutine (TLS), or the readiness was spurious.
      bg_reading_ = true;
      bg_stop_ = false;
      asio::co_spawn(ex_, BackgroundRead(), asio::detached);
      return;
    }
    ec = Filled(r);
  }
  EndBackground(ec);
}

void H1Conn::EndBackground(ErrorCode ec) {
  bg_result_ = ec;
  if (ec && ec != asio::error::operation_aborted && !hijack_) {
    peer_gone_ = true;
    if (cancel_) cancel_();
  }
  bg_running_ = false;
  if (bg_wait_) bg_wait_->cancel();
}

// A wait has no bytes in flight: stopping it is cancelling it (its completion, still to come,
// is ignored).
void H1Conn::StopBackgroundWait() {
  ++bg_stale_;
  bg_running_ = false;
  bg_readable_ = false;
  if (conn_) conn_->Cancel();
}

asio::awaitable<void> H1Conn::BackgroundRead() {
  // Spawned coroutines start from the loop: a stop or a hijack may have come first.
  auto ec = make_error_code(asio::error::operation_aborted);
  if (!bg_stop_ && conn_) ec = co_await Fill();
  bg_reading_ = false;
  if (hijack_) {
    hijack_->leftover.assign(Buffered());
    rbeg_ = rend_ = 0;
    hijack_->pending = false;
    hijack_->sig.Notify();
  }
  EndBackground(ec);
}

asio::awaitable<void> H1Conn::StopBackgroundRead() {
  if (!bg_running_) co_return;
  if (!bg_reading_) {
    StopBackgroundWait();
    co_return;
  }
  bg_stop_ = true;
  if (conn_) conn_->Cancel();
  while (bg_running_) {
    ErrorCode ec;
    co_await BackgroundWaiter().async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Runs when the scheduled time has passed: schedules again for a deadline that moved on, closes
// the connection at one that has passed.
void H1Conn::OnWatchdog() {
  if (watchdog_stop_) return;
  if (Clock::now() < std::min(read_dl_, write_dl_)) {
    ArmWatchdog();
    return;
  }
  broken_ = true;
  if (cancel_) cancel_();
  if (conn_) conn_->Close();
}

asio::awaitable<void> H1Conn::ToH2(Request* upgraded, std::string settings) {
  watchdog_stop_ = true;
  deadlines_.Cancel(*this);
  std::string preread(Buffered());
  rbeg_ = rend_ = 0;
  if (!upgraded) return ServeH2(state_, entry_, std::move(conn_), std::move(preread));
  upgraded->header.Del("Upgrade");
  upgraded->header.Del("HTTP2-Settings");
  upgraded->header.Del("Connection");
  return ServeH2(state_, entry_, std::move(conn_), std::move(preread), upgraded, std::move(settings));
}

asio::awaitable<void> H1Conn::Reject(int status, std::string_view message) {
  state_->Log(fmt::format("http: {} {} from {}: {}", status, StatusText(status), conn_->RemoteAddr(), message));
  std::string text = fmt::format("{} {}", status, StatusText(status));
  out_ += fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
  co_await FlushOut();
  co_await conn_->CloseWrite();
  // Read on for a moment so that closing with unread input does not reset the connection
  // before the client has read the answer.
  SetReadDeadline(std::chrono::milliseconds(500));
  for (std::size_t drained = 0; drained < (4u << 20);) {
    rbeg_ = rend_ = 0;
    if (co_await Fill()) break;
    drained += rend_;
  }
}

void H1Conn::Start() {
  state_->Attach(entry_, this);
  ArmWatchdog();
}

void H1Conn::OnShutdown() {
  if (idle_ && conn_) conn_->Close();
}

void H1Conn::OnClose() {
  broken_ = true;
  if (cancel_) cancel_();
  if (conn_) conn_->Close();
}

template <typename T>
asio::awaitable<T> H1Conn::Serve(core::FramesFromBlocks, std::shared_ptr<H1Conn> /*self*/) {
  const auto& opt = state_->options;
  bool dropped = false;
  try {
    for (;;) {
      // Waits until the next request's head is buffered (in this frame: a connection is woken
      // for every request after the first, and a frame fewer is an allocation fewer).
      idle_ = Buffered().empty();
      SetReadDeadline(idle_ && !first_request_ ? (opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_timeout)
                                               : opt.read_timeout);
      std::size_t head_end = 0;
      HeadLines head_lines;
      bool started = !idle_;
      bool too_large = false;
      for (;;) {
        head_end = FindHeadEnd(Buffered(), &head_lines);
        if (head_end > 0) break;
        if (Buffered().size() > opt.max_header_bytes) {
          too_large = true;
          break;
        }
        if (ShuttingDown() && Buffered().empty()) break;
        // Fill(when_readable), written out. A background wait or read still pending (or the
        // parked connection's wait that woke it) is taken over instead of starting another one.
        ErrorCode ec;
        bool fill = true;
        if (bg_running_ || std::exchange(woken_, false)) {
          while (bg_running_) {
            ErrorCode ignored;
            co_await BackgroundWaiter().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          }
          ec = bg_result_;
          fill = !ec && bg_readable_;
        }
        if (fill) {
          // A background wait that ended after the handler announced bytes: no second wait.
          bool readable = std::exchange(bg_readable_, false);
          if (!readable && rbeg_ == rend_) {
            rbeg_ = rend_ = 0;
            rbuf_.Release();
            ec = co_await conn_->WaitReadable();
            // A hijack may have taken the connection while the wait's completion was queued.
            if (!ec && !conn_) ec = make_error_code(asio::error::operation_aborted);
            readable = true;
          }
          if (!ec) {
            const std::span<char> free_space = FreeSpace();
            IoResult r{asio::error::would_block, 0};
            if (readable) r = conn_->TryReadSome(free_space);
            if (r.ec == asio::error::would_block) r = co_await conn_->ReadSome(free_space);
            ec = Filled(r);
          }
        }
        if (ec) break;  // the client went away (or a timeout closed it)
        if (!started) {
          started = true;
          idle_ = false;
          SetReadDeadline(opt.read_timeout);
        }
      }
      if (too_large) {
        co_await Reject(kStatusRequestHeaderFieldsTooLarge, "request head too large");
        break;
      }
      if (head_end == 0) break;
      idle_ = false;
      first_request_ = false;
      // The request whose head is the first `head_end` buffered bytes, served in this frame
      // (a frame fewer a request); `break` where the connection is done.
      {
        if (head_end > opt.max_header_bytes + 4) {
          co_await Reject(kStatusRequestHeaderFieldsTooLarge, "request head too large");
          break;
        }

        Request req;
        RequestFraming framing;
        HeadError err;
        if (!ParseRequestHead(Buffered().substr(0, head_end), req, framing, err, &head_lines)) {
          co_await Reject(err.status, err.message);
          break;
        }
        if (req.method == "PRI" && req.proto_major == 2) {
          if (!opt.h2c) {
            co_await Reject(kStatusHTTPVersionNotSupported, "HTTP/2 preface on an HTTP/1.1 server");
            break;
          }
          co_await ToH2();
          break;
        }
        Consume(head_end);

        auto [ctx, cancel] = core::WithCancelHandle(core::Context());
        cancel_ = std::move(cancel);
        req.SetContext(ctx);
        if (remote_addr_.empty()) remote_addr_ = conn_->RemoteAddr();
        core::CopyInto(req.remote_addr, remote_addr_);
        if (!tls_) tls_ = conn_->SharedTLS();
        if (tls_) req.tls = SharedTLSState(tls_);
        auto body = std::allocate_shared<H1Body>(core::BlockAllocator<H1Body>(), this, framing, opt.max_header_bytes);
        body->request = &req;
        req.body = body;
        expect_continue_ = framing.expect_continue && !body->Done();
        upgrade_ = framing.upgrade;

        if (framing.upgrade_h2c && opt.h2c && body->Done() && !conn_->TLS()) {
          std::string settings(req.header.Get("HTTP2-Settings"));
          out_ += "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
          if (co_await FlushOut()) break;
          co_await ToH2(&req, std::move(settings));
          break;
        }

        SetWriteDeadline(opt.write_timeout);
        H1Writer w(*this, req, framing);
        in_handler_ = true;
        if (body->Done()) BodyDone();
        auto handler = state_->handler;
        bool failed = false;
        try {
          // The layers that only hand the request on (forwarded headers, the switcher, the
          // decorator, the recovery as the scope's guard) run here, without frames of their own.
          DispatchScope scope(w, req, /*guards=*/true);
          std::exception_ptr raised;
          try {
            if (Handler* serving = Resolve(*handler, scope)) co_await serving->ServeHTTP(scope.Writer(), req);
          } catch (...) {
            if (!scope.Guarded()) throw;
            raised = std::current_exception();
          }
          if (raised) [[unlikely]]
            co_await scope.Recover(std::move(raised));
        } catch (const std::exception& e) {
          failed = true;
          state_->Log(fmt::format("http: panic serving {}: {}", req.remote_addr, e.what()));
        }
        in_handler_ = false;
        body->Detach();
        std::exchange(cancel_, {})();
        // A background read still waiting with nothing buffered is the read of the next request:
        // it goes on (a kept-alive connection would start that read next anyway). Anything else
        // stops it, as the buffer is about to be used.
        if (!(bg_running_ && Buffered().empty() && body->Done() && !w.Hijacked() && !failed)) {
          co_await StopBackgroundRead();
        }
        if (w.Hijacked()) {
          hijacked_ = true;
          break;
        }
        if (failed || broken_ || peer_gone_ || read_failed_) {
          if (!failed && !broken_ && !w.FinishCommitted()) co_await w.Finish();
          break;
        }
        if (!w.FinishCommitted()) {
          if (co_await w.Finish()) break;
        }
        bool keep = !w.CloseAfter() && !ShuttingDown();
        // A body the handler left unread must be skipped before the next request can be read.
        if (keep && !body->Done()) {
          if (expect_continue_) {
            keep = false;  // the client never sent it
          } else if (body->Remaining() > kMaxDiscard || body->Broken()) {
            keep = false;
          } else {
            body->Reattach(this);
            // On the heap: a buffer in the frame would be held by every connection for the whole
            // request.
            std::vector<char> sink(8192);
            int64_t discarded = 0;
            while (!body->Done() && discarded <= kMaxDiscard) {
              auto r = co_await body->Read(sink);
              discarded += int64_t(r.n);
              if (r.ec && r.ec != asio::error::eof) break;
            }
            body->Detach();
            keep = body->Done();
          }
        }
        write_dl_ = Clock::time_point::max();
        if (!keep) {
          // The answer is the connection's last: a TLS session sends its close_notify with it.
          conn_->MarkLastWrite();
          co_await FlushOut();
          break;
        }
        // Pipelined requests already buffered get their answers in one write. FlushOut, written
        // out: one frame fewer for every answer.
        if (FindHeadEnd(Buffered()) == 0 || out_.size() > kOutFlushSize) {
          if (broken_) break;
          if (!out_.empty()) {
            // Most answers go out at once, without the stream's frame and operation.
            std::string_view bufs[1] = {out_};
            IoResult r = conn_->TryWrite(bufs);
            if (r.ec == asio::error::would_block) r = co_await conn_->Write(Unwritten(bufs, r.n));
            if (Flushed(r)) break;
          }
        }
        // An idle kept-alive connection holds small buffers only (its read buffer goes back to the
        // pool as the connection waits for the next request).
        if (out_.empty() && out_.capacity() > 2 * kOutFlushSize) std::string().swap(out_);
      }
      if (Park()) co_return;
    }
  } catch (const std::exception& e) {
    broken_ = true;
    state_->Log(fmt::format("http: serving {}: {}", remote_addr_, e.what()));
  } catch (...) {
    // The first Serve's caller gets it; at the bottom of a thread it would leave the loop's run,
    // and ends the coroutine as SpawnHere's entry frame did.
    if constexpr (std::is_void_v<T>) throw;
    dropped = true;
  }
  if (dropped) co_return;
  if (!EndAtOnce()) co_await End();
}

bool H1Conn::Park() {
  if (!conn_ || broken_ || bg_reading_ || bg_readable_ || !Buffered().empty() || ShuttingDown()) return false;
  const auto& opt = state_->options;
  idle_ = true;
  SetReadDeadline(opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_timeout);
  rbeg_ = rend_ = 0;
  rbuf_.Release();
  ReleaseOut();
  CompactLayers(conn_);
  parked_ = true;
  // A background wait still pending is the wake-up already.
  if (!bg_running_) {
    bg_result_ = {};
    bg_running_ = true;
    Watch();
  }
  return true;
}

bool H1Conn::EndAtOnce() {
  // FlushOut sends nothing when nothing is queued or the connection is broken.
  if (bg_reading_ || (conn_ && !hijacked_ && !out_.empty() && !broken_)) return false;
  state_->Attach(entry_, nullptr);
  watchdog_stop_ = true;
  deadlines_.Cancel(*this);
  if (conn_ && !hijacked_) {
    conn_->MarkLastWrite();
    conn_->Close();
  }
  bg_stop_ = true;
  if (bg_running_ && conn_) conn_->Cancel();
  return true;
}

asio::awaitable<void> H1Conn::End() {
  state_->Attach(entry_, nullptr);
  watchdog_stop_ = true;
  deadlines_.Cancel(*this);
  if (conn_ && !hijacked_) {
    conn_->MarkLastWrite();
    co_await FlushOut();
    conn_->Close();
  }
  // A background read still refers to this object until it has ended (a wait's completion
  // finds the connection stopped and ignores it).
  bg_stop_ = true;
  if (bg_running_ && conn_) conn_->Cancel();
  while (bg_reading_) {
    ErrorCode ec;
    co_await BackgroundWaiter().async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<void> Unserved() { co_return; }

// The first Serve runs in the caller's coroutine; it returns when the connection ends or parks.
asio::awaitable<void> ServeH1(std::shared_ptr<ServerState> state, ConnEntry& entry, ConnPtr conn) {
  auto c = std::allocate_shared<H1Conn>(core::BlockAllocator<H1Conn>(), std::move(state), &entry, std::move(conn));
  c->Start();
  H1Conn* raw = c.get();
  return raw->Serve<void>({}, std::move(c));
}

asio::awaitable<void> ServeH1(std::shared_ptr<ServerState> state, ConnPtr conn, ReadAhead ahead) {
  // From blocks, as the other objects every connection makes and drops.
  auto c = std::allocate_shared<H1Conn>(core::BlockAllocator<H1Conn>(), std::move(state), nullptr, std::move(conn),
                                        std::move(ahead));
  // A Shutdown that began before the registration would not have seen this connection.
  if (c->State().shutting_down.load()) {
    c->OnClose();
    return Unserved();
  }
  c->Start();
  H1Conn* raw = c.get();
  return raw->Serve<void>({}, std::move(c));
}

}  // namespace platform::http::internal
