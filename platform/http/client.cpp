// The HTTP client: per-loop pools of kept-alive HTTP/1.1 connections and shared HTTP/2
// connections, dialling with timeouts, TLS, proxies from the environment.
#include "platform/http/client.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/core/block_allocator.h"
#include "platform/core/copy_into.h"
#include "platform/core/frame_blocks.h"
#include "platform/http/client_impl.h"
#include "platform/http/h1_parser.h"
#include "platform/http/loop_socket.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/status.h"
#include "platform/http/tcp_conn.h"
#include "platform/httptrace/httptrace.h"

namespace platform::http {
namespace internal {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

core::Error ClientError(ClientErrorKind kind, std::string text) {
  return core::Error(std::move(text)).WithCode(int(kind));
}

namespace {

// A coroutine's completion token for an operation of a loop socket: bound to the loop's own
// executor, so that the completion needs no trip through the type-erased one, and deferred,
// so that co_await starts it without a coroutine frame of use_awaitable's.
// The operation completes with a tuple of its results.
auto Awaited(LoopTCPSocket& socket) {
  return asio::bind_executor(socket.get_executor(), asio::as_tuple(asio::deferred));
}

// Whether a request may go out a second time after a first attempt on a reused connection got
// no answer: no body to send again, and a method that does not act twice (or an idempotency key
// the server deduplicates by).
bool IsReplayable(const Request& r) {
  if (r.body) return false;
  std::string_view m = r.method.empty() ? kMethodGet : std::string_view(r.method);
  if (m == kMethodGet || m == kMethodHead || m == kMethodOptions || m == kMethodTrace) return true;
  return r.header.Has("Idempotency-Key") || r.header.Has("X-Idempotency-Key");
}

std::string Base64(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Closes a connection when a deadline passes or the request's context ends. The callbacks
// hold only this shared target and run on the connection's loop; the connection is reachable
// through it only while an AbortArm of its owner exists, so a callback queued before the
// owner ended finds nothing to close.
struct AbortTarget {
  asio::any_io_executor ex;
  Conn* conn = nullptr;
  bool timed_out = false;
  bool canceled = false;
  // Set while waiting for "100 Continue": the deadline then only stops the read, since the
  // body goes out on the same connection next.
  bool interrupt_only = false;
  void Fire(bool timeout) {
    if (!conn) return;
    (timeout ? timed_out : canceled) = true;
    if (timeout && interrupt_only) {
      conn->Cancel();
    } else {
      conn->Close();
    }
  }
  // A connection closed by its abort: the request may still have got its whole answer (the
  // bytes came in before the abort ran), but the connection is not reused.
  bool Fired() const { return timed_out || canceled; }
};

// Points an abort target at the connection of its owner (a round trip, then the response
// body) and takes it away when the owner ends, on every path out.
class AbortArm {
 public:
  explicit AbortArm(std::shared_ptr<AbortTarget> target, Conn* conn = nullptr) : target_(std::move(target)) {
    target_->conn = conn;
  }
  AbortArm(AbortArm&& other) noexcept = default;
  AbortArm& operator=(AbortArm&&) = delete;
  ~AbortArm() {
    if (target_) target_->conn = nullptr;
  }
  void Set(Conn* conn) { target_->conn = conn; }
  bool Fired() const { return target_->Fired(); }

 private:
  std::shared_ptr<AbortTarget> target_;
};

// The timer is made when first armed: without the timeouts (the usual case) a round trip
// makes no timer at all (constructing and destroying one looks up the timer service under
// the execution context's lock).
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, const std::shared_ptr<AbortTarget>& target) : ex_(ex), target_(target) {}
  ~Deadline() { Disarm(); }
  void Arm(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return;
    if (!timer_) timer_.emplace(ex_);
    timer_->expires_after(d);
    timer_->async_wait([t = target_](const ErrorCode& ec) {
      if (!ec) t->Fire(true);
    });
  }
  void Disarm() {
    if (timer_) timer_->cancel();
  }

 private:
  const asio::any_io_executor& ex_;             // the round trip's, which outlives this
  const std::shared_ptr<AbortTarget>& target_;  // the round trip frame's, declared before this
  std::optional<asio::steady_timer> timer_;
};

std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

struct H1ClientConn {
  static constexpr std::size_t kFirstRead = 4096;
  ConnPtr conn;
  // Left uninitialised: every dial would zero 4 KiB (some 4,000 instructions on a new upstream
  // connection's first request) that reads overwrite before anything looks at them.
  std::unique_ptr<char[]> rbuf = std::make_unique_for_overwrite<char[]>(kFirstRead);
  std::size_t rsize = kFirstRead;
  std::size_t rbeg = 0, rend = 0;
  Clock::time_point idle_since{};
  bool reused = false;
  std::shared_ptr<const TLSConnectionState> tls;
  std::string head;  // the request head being written

  std::string_view Buffered() const { return {rbuf.get() + rbeg, rend - rbeg}; }
  void Consume(std::size_t n) {
    rbeg += n;
    if (rbeg == rend) rbeg = rend = 0;
  }
  // Reads more bytes into the buffer: Filled(co_await conn->ReadSome(FreeSpace())), the
  // read's own frame the only one.
  std::span<char> FreeSpace() {
    if (rend == rsize) {
      if (rbeg > 0) {
        std::memmove(rbuf.get(), rbuf.get() + rbeg, rend - rbeg);
        rend -= rbeg;
        rbeg = 0;
      } else {
        auto bigger = std::make_unique_for_overwrite<char[]>(rsize * 2);
        std::memcpy(bigger.get(), rbuf.get(), rend);
        rbuf = std::move(bigger);
        rsize *= 2;
      }
    }
    return std::span(rbuf.get() + rend, rsize - rend);
  }
  ErrorCode Filled(const IoResult& r) {
    rend += r.n;
    if (r.n > 0) return ErrorCode{};
    return r.ec ? r.ec : make_error_code(asio::error::eof);
  }
};

}  // namespace

void CanonicalAddr(std::string& out, const URL& u, std::string_view host, std::string_view scheme) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string_view port = u.Port();
  const std::size_t n = host.size() + (port.empty() ? DefaultPort(scheme).size() : port.size()) + (v6 ? 3 : 1);
  // A host with its port ("127.0.0.1:8080", "[::1]:80") is the address when it is as long:
  // it is the name, the brackets where the name has a colon, and the port around the last
  // colon, with nothing else between them.
  if (!port.empty() && n == u.host.size()) {
    core::CopyInto(out, u.host);
    return;
  }
  if (port.empty()) port = DefaultPort(scheme);
  // Written at once, in the string's room.
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    char* at = p;
    if (v6) *at++ = '[';
    at = std::copy(host.begin(), host.end(), at);
    if (v6) *at++ = ']';
    *at++ = ':';
    std::copy(port.begin(), port.end(), at);
    return n;
  });
}

class LoopPool;

// Whether an event loop still exists, for the pools of every client on it. A client may be
// destroyed after a loop it ran on (on another thread, later in a test, at exit): it must then
// neither post to that loop nor close sockets that belong to it. The loop's LoopPoolService
// ends its LoopLife while the loop is being destroyed, before its scheduler and reactor go.
class LoopLife {
 public:
  void Add(std::weak_ptr<LoopPool> pool) {
    std::lock_guard lock(mu_);
    std::erase_if(pools_, [](const std::weak_ptr<LoopPool>& w) { return w.expired(); });
    if (alive_.load(std::memory_order_relaxed)) pools_.push_back(std::move(pool));
  }
  // Without the lock: every round trip asks (on the loop, which cannot end meanwhile), and a
  // loop once ended stays so.
  bool Alive() const noexcept { return alive_.load(std::memory_order_acquire); }
  // Runs `post` (which hands work to the loop) only while the loop exists, under the lock that
  // End takes, so the loop cannot go in between.
  template <typename F>
  void PostIfAlive(F&& post) {
    std::lock_guard lock(mu_);
    if (alive_.load(std::memory_order_relaxed)) post();
  }
  // The loop is going: every pool on it closes its connections now, while their sockets'
  // services still exist, and is never posted to again.
  void End();

 private:
  std::mutex mu_;
  std::atomic<bool> alive_ = true;  // written under mu_
  std::vector<std::weak_ptr<LoopPool>> pools_;
};

// One per event loop that any client used; Asio shuts it down when the loop is destroyed
// (services are shut down in the reverse order of their creation, so before the scheduler).
class LoopPoolService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LoopPoolService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), life_(std::make_shared<LoopLife>()) {}
  const std::shared_ptr<LoopLife>& Life() const { return life_; }

 private:
  void shutdown() override { life_->End(); }
  std::shared_ptr<LoopLife> life_;
};
asio::execution_context::id LoopPoolService::id;

// The key of a pool ("http|127.0.0.1:8080"), made on every round trip: kept in place like a
// header value (a std::string keeps 15 bytes in place, fewer than most keys).
using PoolKey = HeaderValue;

// The pools of one client on one event loop.
class LoopPool : public std::enable_shared_from_this<LoopPool> {
 public:
  LoopPool(asio::any_io_executor ex, const ClientOptions& o)
      : ex_(std::move(ex)),
        options_(o),
        life_(asio::use_service<LoopPoolService>(asio::query(ex_, asio::execution::context)).Life()) {}

  // `retryable`: a request that RoundTrip sends again on a new connection when a reused one
  // turns out closed (no body). Only the others pay for asking the socket (PeerClosed, a
  // system call) before the connection is handed out.
  std::unique_ptr<H1ClientConn> TakeIdle(std::string_view key, bool retryable) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      bool expired =
          options_.idle_conn_timeout.count() > 0 && Clock::now() - c->idle_since > options_.idle_conn_timeout;
      // A server that ended the connection while it idled: a request sent on it would fail
      // after the fact, and one with a body could not be sent again.
      if (expired || (!retryable && c->conn->PeerClosed())) {
        c->conn->Close();
        continue;
      }
      c->reused = true;
      return c;
    }
    return nullptr;
  }

  void PutIdle(std::string_view key, std::unique_ptr<H1ClientConn> c) {
    if (closed_) {
      c->conn->Close();
      return;
    }
    std::size_t max = options_.max_idle_conns_per_host ? options_.max_idle_conns_per_host : kDefaultMaxIdleConnsPerHost;
    auto it = idle_.find(key);
    if (it == idle_.end()) it = idle_.emplace(std::string(key), std::vector<std::unique_ptr<H1ClientConn>>()).first;
    auto& list = it->second;
    if (list.size() >= max) {
      c->conn->Close();
      return;
    }
    c->idle_since = Clock::now();
    list.push_back(std::move(c));
    if (!reaper_running_ && options_.idle_conn_timeout.count() > 0) {
      reaper_running_ = true;
      asio::co_spawn(ex_, Reap(shared_from_this()), asio::detached);
    }
  }

  std::shared_ptr<H2ClientConn> H2For(std::string_view key) {
    if (h2_.empty()) return nullptr;  // without hashing the key (HTTP/1.1 upstreams)
    auto it = h2_.find(key);
    if (it == h2_.end()) return nullptr;
    if (!it->second->Usable()) {
      h2_.erase(it);
      return nullptr;
    }
    return it->second;
  }
  void PutH2(std::string_view key, std::shared_ptr<H2ClientConn> c) {
    h2_.insert_or_assign(std::string(key), std::move(c));
  }

  void CloseIdle() {
    for (auto& [k, list] : idle_) {
      for (auto& c : list) c->conn->Close();
    }
    idle_.clear();
    for (auto& [k, c] : h2_) c->Close();
    h2_.clear();
  }
  void Shutdown() {
    closed_ = true;
    CloseIdle();
  }
  const asio::any_io_executor& Executor() const { return ex_; }
  LoopLife& Life() const { return *life_; }

 private:
  static asio::awaitable<void> Reap(std::shared_ptr<LoopPool> self) {
    asio::steady_timer t(self->ex_);
    while (!self->closed_) {
      t.expires_after(std::max<std::chrono::nanoseconds>(self->options_.idle_conn_timeout / 2, 1s));
      ErrorCode ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      bool any = false;
      auto now = Clock::now();
      for (auto& [k, list] : self->idle_) {
        std::erase_if(list, [&](const std::unique_ptr<H1ClientConn>& c) {
          if (now - c->idle_since > self->options_.idle_conn_timeout) {
            c->conn->Close();
            return true;
          }
          return false;
        });
        any |= !list.empty();
      }
      if (!any) break;
    }
    self->reaper_running_ = false;
  }

  asio::any_io_executor ex_;
  const ClientOptions options_;  // a copy: pools and bodies may outlive the client
  // Looked up by a round trip's key in place (PoolKey), without a string made for it: ordered,
  // since a pool holds few keys and comparing two costs less than hashing one.
  std::map<std::string, std::vector<std::unique_ptr<H1ClientConn>>, std::less<>> idle_;
  std::map<std::string, std::shared_ptr<H2ClientConn>, std::less<>> h2_;
  bool reaper_running_ = false;
  bool closed_ = false;
  std::shared_ptr<LoopLife> life_;
};

void LoopLife::End() {
  std::vector<std::weak_ptr<LoopPool>> pools;
  std::lock_guard lock(mu_);
  alive_ = false;
  pools.swap(pools_);
  // The loop no longer runs, so nothing else touches its pools now.
  for (auto& w : pools) {
    if (auto p = w.lock()) p->Shutdown();
  }
}

class ClientState {
 public:
  explicit ClientState(ClientOptions o) : options(std::move(o)) {
    static std::atomic<uint64_t> next_id{1};
    id = next_id++;
    ClientTLSConfig h1 = options.tls;
    h1.next_protos = {"http/1.1"};
    auto c1 = ClientTLSContext::New(h1);
    if (!c1) {
      tls_error = c1.error();
      return;
    }
    tls_h1 = *c1;
    if (options.enable_http2) {
      ClientTLSConfig h2 = options.tls;
      h2.next_protos = {"h2", "http/1.1"};
      auto c2 = ClientTLSContext::New(h2);
      if (!c2) {
        tls_error = c2.error();
        return;
      }
      tls_h2 = *c2;
    }
  }
  ~ClientState() {
    std::lock_guard lock(mu);
    for (auto& w : pools) {
      if (auto p = w.lock()) p->Life().PostIfAlive([&] { asio::post(p->Executor(), [p] { p->Shutdown(); }); });
    }
  }

  std::shared_ptr<LoopPool> PoolFor(const asio::any_io_executor& ex) {
    struct Key {
      uint64_t id;
      const void* ctx;
      bool operator==(const Key&) const = default;
    };
    struct Hash {
      std::size_t operator()(const Key& k) const {
        return std::hash<uint64_t>()(k.id) ^ std::hash<const void*>()(k.ctx);
      }
    };
    thread_local std::unordered_map<Key, std::weak_ptr<LoopPool>, Hash> t_pools;
    Key key{id, &asio::query(ex, asio::execution::context)};
    auto it = t_pools.find(key);
    // A loop created where a destroyed one stood has the same address: the old loop's pool
    // is gone with it.
    if (it != t_pools.end()) {
      if (auto p = it->second.lock(); p && p->Life().Alive()) return p;
    }
    auto p = std::make_shared<LoopPool>(ex, options);
    p->Life().Add(p);
    {
      std::lock_guard lock(mu);
      std::erase_if(pools, [](const std::weak_ptr<LoopPool>& w) { return w.expired(); });
      std::erase_if(owned, [](const std::shared_ptr<LoopPool>& o) { return !o->Life().Alive(); });
      pools.push_back(p);
      owned.push_back(p);
    }
    t_pools[key] = p;
    return p;
  }

  void CloseIdle() {
    std::lock_guard lock(mu);
    for (auto& w : pools) {
      if (auto p = w.lock()) p->Life().PostIfAlive([&] { asio::post(p->Executor(), [p] { p->CloseIdle(); }); });
    }
  }

  ClientOptions options;
  uint64_t id = 0;
  ClientTLSContextPtr tls_h1, tls_h2;
  std::optional<core::Error> tls_error;
  std::mutex mu;
  std::vector<std::weak_ptr<LoopPool>> pools;
  std::vector<std::shared_ptr<LoopPool>> owned;
};

namespace {

// The body of a response, read from the connection; the connection goes back to the pool
// once the body has been read to its end.
class H1ClientBody final : public Body {
 public:
  H1ClientBody(std::unique_ptr<H1ClientConn> c, const ResponseHead& head, std::weak_ptr<LoopPool> pool, PoolKey key,
               AbortArm arm, core::CancelRegistration reg)
      : c_(std::move(c)),
        chunked_(head.chunked),
        remaining_(head.length),
        keep_(!head.close),
        pool_(std::move(pool)),
        key_(std::move(key)),
        arm_(std::move(arm)),
        reg_(std::move(reg)) {}
  ~H1ClientBody() override {
    arm_.Set(nullptr);
    if (c_) c_->conn->Close();
  }

  std::optional<IoResult> TryRead(std::span<char> buffer) override {
    if (done_) return IoResult{asio::error::eof, 0};
    if (!c_) return IoResult{asio::error::operation_aborted, 0};
    if (buffer.empty()) return IoResult{};
    if (!chunked_) {
      if (remaining_ == 0) {
        Finish();
        return IoResult{asio::error::eof, 0};
      }
      auto buffered = c_->Buffered();
      if (buffered.empty()) return std::nullopt;
      std::size_t n = std::min(Want(buffer), buffered.size());
      std::memcpy(buffer.data(), buffered.data(), n);
      c_->Consume(n);
      return Took(n);
    }
    for (;;) {
      auto buffered = c_->Buffered();
      if (buffered.empty()) return std::nullopt;
      auto out = decoder_.Feed(buffered, buffer.size());
      if (!out.data.empty()) std::memcpy(buffer.data(), out.data.data(), out.data.size());
      c_->Consume(out.consumed);
      if (decoder_.Failed()) {
        Fail();
        return IoResult{make_error_code(boost::system::errc::bad_message), 0};
      }
      if (decoder_.Done()) {
        std::size_t n = out.data.size();
        Finish();
        return IoResult{asio::error::eof, n};
      }
      if (!out.data.empty()) return IoResult{{}, out.data.size()};
      if (out.consumed == buffered.size()) return std::nullopt;
    }
  }
  asio::awaitable<IoResult> Read(std::span<char> buffer) override {
    for (;;) {
      if (auto now = TryRead(buffer)) co_return *now;
      if (!chunked_) {
        // Nothing buffered: straight into the caller's buffer.
        auto r = co_await c_->conn->ReadSome(buffer.subspan(0, Want(buffer)));
        if (r.n == 0) {
          if (remaining_ < 0 && r.ec == asio::error::eof) {
            keep_ = false;
            Finish();
            co_return IoResult{asio::error::eof, 0};
          }
          Fail();
          co_return IoResult{r.ec == asio::error::eof ? make_error_code(boost::system::errc::bad_message) : r.ec, 0};
        }
        co_return Took(r.n);
      }
      if (auto ec = c_->Filled(co_await c_->conn->ReadSome(c_->FreeSpace()))) {
        Fail();
        co_return IoResult{ec == asio::error::eof ? make_error_code(boost::system::errc::bad_message) : ec, 0};
      }
    }
  }
  int64_t Remaining() const override { return chunked_ ? -1 : remaining_; }
  const Header& Trailer() const override { return decoder_.Trailer(); }
  void Close() override {
    if (!done_ && c_) Fail();
  }

 private:
  void Finish() {
    done_ = true;
    reg_.Reset();
    bool aborted = arm_.Fired();
    arm_.Set(nullptr);
    if (!c_) return;
    auto pool = pool_.lock();
    if (keep_ && !aborted && pool && c_->Buffered().empty()) {
      pool->PutIdle(key_, std::move(c_));
    } else {
      c_->conn->Close();
      c_.reset();
    }
  }
  // How much of `buffer` an unchunked body may fill.
  std::size_t Want(std::span<char> buffer) const {
    return remaining_ < 0 ? buffer.size() : std::size_t(std::min<int64_t>(remaining_, int64_t(buffer.size())));
  }
  // Counts `n` bytes of an unchunked body read; the last ones end it.
  IoResult Took(std::size_t n) {
    if (remaining_ > 0) remaining_ -= int64_t(n);
    if (remaining_ == 0) {
      Finish();
      return IoResult{asio::error::eof, n};
    }
    return IoResult{{}, n};
  }
  void Fail() {
    done_ = true;
    reg_.Reset();
    arm_.Set(nullptr);
    if (c_) c_->conn->Close();
    c_.reset();
  }

  std::unique_ptr<H1ClientConn> c_;
  bool chunked_;
  int64_t remaining_;
  bool keep_;
  std::weak_ptr<LoopPool> pool_;
  PoolKey key_;
  AbortArm arm_;
  core::CancelRegistration reg_;
  ChunkedDecoder decoder_;
  bool done_ = false;
};

}  // namespace

struct Target {
  std::string scheme;  // "http", "https" or "h2c"
  std::string addr;    // host:port of the server
  std::string server_name;
  std::optional<ProxyURL> proxy;
  bool upgrade = false;
  // Makes `k` the key of the target's pool ("http|127.0.0.1:8080"), in its own room.
  void Key(PoolKey& k) const {
    const std::size_t plain = scheme.size() + 1 + addr.size();
    if (!proxy && !upgrade && plain <= PoolKey::kInline) {
      // Most keys: two short texts and the bar between them, moved without a call.
      static_assert(PoolKey::kInline <= core::kCopyShortMax);
      char* p = k.ResizeForOverwrite(plain);
      core::CopyShort(p, scheme.data(), scheme.size());
      p[scheme.size()] = '|';
      core::CopyShort(p + scheme.size() + 1, addr.data(), addr.size());
      return;
    }
    std::string via;  // rare: only requests through a proxy
    if (proxy) via = "|" + proxy->scheme + "://" + proxy->user_info + "@" + proxy->host;
    const std::string_view parts[] = {scheme, "|", addr, via, upgrade ? std::string_view("|h1") : std::string_view()};
    std::size_t n = 0;
    for (auto part : parts) n += part.size();
    // Written at once: appending piece by piece moves what is there each time.
    char* p = k.ResizeForOverwrite(n);
    for (auto part : parts) {
      if (part.empty()) continue;
      std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
  }
};

class RoundTrip {
 public:
  RoundTrip(ClientState& s, std::shared_ptr<LoopPool> pool, asio::any_io_executor ex, Request& req)
      : s_(s), opt_(s.options), pool_(std::move(pool)), ex_(std::move(ex)), req_(req) {}

  // Client::RoundTrip: the round trip's state and every attempt's exchange (the request head
  // out, the response head in) in this one frame, which comes from this thread's blocks (one a
  // request). `state` is held: the call may outlive the Client.
  static asio::awaitable<core::Result<Response>> Run(core::FramesFromBlocks, std::shared_ptr<ClientState> state,
                                                     Request& req);

 private:
  asio::awaitable<core::Result<ConnPtr>> Dial(const std::string& addr);
  asio::awaitable<core::Result<ConnPtr>> DialLoop(const asio::io_context::executor_type& loop, const std::string& addr,
                                                  const std::string& host, const std::string& port);
  asio::awaitable<core::Result<ConnPtr>> DialUnix();
  // Sets the target and its pool key from the request's URL and fields.
  void Aim();
  // The keep-alive options of a dialled socket.
  void SetKeepAlive(int fd);
  // A new connection (or an HTTP/2 one in `h2`); cold, as the keep-alive round trip's path takes
  // a pooled one.
  [[gnu::cold]] asio::awaitable<core::Result<std::unique_ptr<H1ClientConn>>> Connect(std::shared_ptr<H2ClientConn>& h2);
  // Cold, as ClientError.
  [[gnu::cold]] core::Error IoError(const ErrorCode& ec, const AbortTarget& t, bool got_bytes, std::string_view what);

  ClientState& s_;
  const ClientOptions& opt_;
  std::shared_ptr<LoopPool> pool_;
  asio::any_io_executor ex_;
  Request& req_;
  Target target_;
  PoolKey key_;  // target_'s pool key, made once per round trip
};

void RoundTrip::Aim() {
  core::CopyInto(target_.scheme, req_.url.scheme);
  // Compared as views: a string's == with a literal is a call that measures the literal first.
  const bool h2c = std::string_view(target_.scheme) == "h2c";
  const std::string_view hostname = req_.url.Hostname();
  CanonicalAddr(target_.addr, req_.url, hostname, h2c ? std::string_view("http") : std::string_view(target_.scheme));
  core::CopyInto(target_.server_name, hostname);
  target_.upgrade = HeaderValuesContainToken(req_.header.Get(FieldId::kConnection), "upgrade");
  if (opt_.proxy && !h2c) target_.proxy = opt_.proxy(req_);
  target_.Key(key_);
}

core::Error RoundTrip::IoError(const ErrorCode& ec, const AbortTarget& t, bool got_bytes, std::string_view what) {
  if (t.canceled || req_.Ctx().Done())
    return ClientError(ClientErrorKind::kCanceled, std::string(core::kContextCanceled));
  if (t.timed_out) return ClientError(ClientErrorKind::kTimeout, fmt::format("net/http: timeout {}", what));
  if (!got_bytes && (ec == asio::error::eof || ec == asio::error::connection_reset)) {
    return ClientError(ClientErrorKind::kEOF, "EOF");
  }
  return ClientError(ClientErrorKind::kNetwork, fmt::format("{} {}: {}", what, target_.addr, ec.message()));
}

namespace {

// A dial's state that its timeout reaches: the socket under the connect, and a resolve where
// there is one. The timer's handler may run after the dial's frame has ended (it was queued as
// the connect finished): it reaches the dial only through a weak handle, and only while the
// dial is pending.
template <typename Socket>
struct PendingDial {
  explicit PendingDial(const typename Socket::executor_type& ex) : sock(ex) {}
  std::optional<asio::ip::tcp::resolver> resolver;
  Socket sock;
  bool timed_out = false;
  bool done = false;
};

template <typename Socket>
void ArmDialTimeout(asio::steady_timer& timer, std::chrono::nanoseconds timeout,
                    const std::shared_ptr<PendingDial<Socket>>& pending) {
  if (timeout.count() <= 0) return;
  timer.expires_after(timeout);
  timer.async_wait([weak = std::weak_ptr<PendingDial<Socket>>(pending)](const ErrorCode& ec) {
    auto p = weak.lock();
    if (ec || !p || p->done) return;
    p->timed_out = true;
    if (p->resolver) p->resolver->cancel();
    ErrorCode ignored;
    p->sock.close(ignored);
  });
}

// The dial's end: the timer stopped, and its failure named by the network and the target
// ("dial tcp 10.0.0.1:80: ..."), or nothing when it connected.
template <typename Socket>
std::optional<core::Error> EndDial(PendingDial<Socket>& pending, asio::steady_timer& timer, const ErrorCode& ec,
                                   std::string_view network, std::string_view target) {
  pending.done = true;
  timer.cancel();
  if (pending.timed_out) {
    return ClientError(ClientErrorKind::kTimeout, fmt::format("dial {} {}: i/o timeout", network, target));
  }
  if (ec) return ClientError(ClientErrorKind::kNetwork, fmt::format("dial {} {}: {}", network, target, ec.message()));
  return std::nullopt;
}

}  // namespace

asio::awaitable<core::Result<ConnPtr>> RoundTrip::Dial(const std::string& addr) {
  if (opt_.dial) co_return co_await opt_.dial(ex_, addr);
  if (!opt_.unix_socket.empty()) co_return co_await DialUnix();
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (const auto* loop = ex_.target<asio::io_context::executor_type>())
    co_return co_await DialLoop(*loop, addr, host, port);
  auto pending = std::make_shared<PendingDial<TCPSocket>>(ex_);
  auto& resolver = pending->resolver.emplace(ex_);
  asio::steady_timer timer(ex_);
  ArmDialTimeout(timer, opt_.dial_timeout, pending);
  ErrorCode ec;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_connect(pending->sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (auto failed = EndDial(*pending, timer, ec, "tcp", addr)) co_return core::Failure(std::move(*failed));
  SetKeepAlive(pending->sock.native_handle());
  co_return NewTCPConn(std::move(pending->sock));
}

void RoundTrip::SetKeepAlive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (opt_.keep_alive_period.count() > 0) {
    int secs = int(std::chrono::duration_cast<std::chrono::seconds>(opt_.keep_alive_period).count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// On an event loop (the proxy's round trips) the socket is the loop's own (its operations
// complete without a trip through the type-erased executor), opened non-blocking and registered
// with the loop once (AsyncConnectLoopSocket); an address, with its port as a number, needs no
// resolver (its thread, its copy of the results). Each resolved address is tried in turn, as
// asio::async_connect does, and the dial timeout closes the socket under the connect.
asio::awaitable<core::Result<ConnPtr>> RoundTrip::DialLoop(const asio::io_context::executor_type& loop,
                                                           const std::string& addr, const std::string& host,
                                                           const std::string& port) {
  auto pending = std::make_shared<PendingDial<LoopTCPSocket>>(loop);
  asio::steady_timer timer(ex_);
  ArmDialTimeout(timer, opt_.dial_timeout, pending);
  ErrorCode ec;
  unsigned short number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  const auto address = asio::ip::make_address(host, ec);
  std::vector<asio::ip::tcp::endpoint> targets;
  if (!ec && parsed == std::errc() && end == port.data() + port.size()) {
    targets.emplace_back(address, number);
  } else {
    ec = {};
    pending->resolver.emplace(ex_);
    auto results = co_await pending->resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    for (const auto& entry : results) targets.push_back(entry.endpoint());
    if (!ec && targets.empty()) ec = asio::error::host_not_found;
  }
  for (const auto& target : targets) {
    if (pending->timed_out) break;
    ErrorCode ignored;
    pending->sock.close(ignored);
    std::tie(ec) = co_await AsyncConnectLoopSocket(pending->sock, target, {},
                                                   asio::bind_executor(loop, asio::as_tuple(asio::deferred)));
    if (!ec) break;
  }
  if (auto failed = EndDial(*pending, timer, ec, "tcp", addr)) co_return core::Failure(std::move(*failed));
  SetKeepAlive(pending->sock.native_handle());
  co_return NewTCPConn(std::move(pending->sock));
}

asio::awaitable<core::Result<ConnPtr>> RoundTrip::DialUnix() {
  const std::string& path = opt_.unix_socket;
  auto pending = std::make_shared<PendingDial<UnixSocket>>(ex_);
  asio::steady_timer timer(ex_);
  ArmDialTimeout(timer, opt_.dial_timeout, pending);
  ErrorCode ec;
  co_await pending->sock.async_connect(asio::local::stream_protocol::endpoint(path),
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (auto failed = EndDial(*pending, timer, ec, "unix", path)) co_return core::Failure(std::move(*failed));
  co_return NewUnixConn(std::move(pending->sock));
}

asio::awaitable<core::Result<std::unique_ptr<H1ClientConn>>> RoundTrip::Connect(std::shared_ptr<H2ClientConn>& h2) {
  const std::string& dial_addr = target_.proxy ? target_.proxy->host : target_.addr;
  auto dialed = co_await Dial(dial_addr);
  if (!dialed) co_return core::Failure(dialed.error());
  ConnPtr conn = std::move(*dialed);
  auto target = std::make_shared<AbortTarget>();
  target->ex = ex_;
  AbortArm arm(target);
  Deadline deadline(ex_, target);
  if (target_.proxy && target_.scheme == "https") {
    // A tunnel through the proxy, then TLS end to end.
    arm.Set(conn.get());
    deadline.Arm(opt_.dial_timeout);
    std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target_.addr);
    if (!target_.proxy->user_info.empty()) {
      auto decoded = PathUnescape(target_.proxy->user_info);
      head += "Proxy-Authorization: Basic " + Base64(decoded ? *decoded : target_.proxy->user_info) + "\r\n";
    }
    head += "\r\n";
    auto w = co_await conn->Write(head);
    if (w.ec) co_return core::Failure(IoError(w.ec, *target, false, "proxyconnect tcp"));
    H1ClientConn tmp;
    tmp.conn = std::move(conn);
    std::size_t end = 0;
    while ((end = FindHeadEnd(tmp.Buffered())) == 0) {
      if (tmp.Buffered().size() > 64 * 1024) co_return core::Failf("proxy answer too large");
      auto ec = tmp.Filled(co_await tmp.conn->ReadSome(tmp.FreeSpace()));
      if (ec) co_return core::Failure(IoError(ec, *target, false, "proxyconnect tcp"));
    }
    ResponseHead rh;
    std::string err;
    if (!ParseResponseHead(tmp.Buffered().substr(0, end), true, rh, err)) co_return core::Failf("proxy: {}", err);
    if (rh.status != 200) {
      co_return core::Failure(
          ClientError(ClientErrorKind::kNetwork, fmt::format("proxyconnect tcp: {} {}", rh.status, rh.reason)));
    }
    tmp.Consume(end);
    conn = NewPrefixConn(std::move(tmp.conn), std::string(tmp.Buffered()));
    deadline.Disarm();
  }
  if (target_.scheme == "https") {
    bool h2_ok = opt_.enable_http2 && !target_.upgrade && s_.tls_h2;
    auto tls = NewTLSClientConn(std::move(conn), h2_ok ? s_.tls_h2 : s_.tls_h1, target_.server_name);
    arm.Set(tls.get());
    deadline.Arm(opt_.tls_handshake_timeout);
    ErrorCode ec = co_await tls->Handshake();
    deadline.Disarm();
    arm.Set(nullptr);
    if (ec) {
      if (target->timed_out)
        co_return core::Failure(ClientError(ClientErrorKind::kTimeout, "net/http: TLS handshake timeout"));
      co_return core::Failure(ClientError(ClientErrorKind::kNetwork, fmt::format("tls: {}", tls->LastError())));
    }
    if (tls->TLS() && tls->TLS()->negotiated_protocol == "h2") {
      ConnPtr c = std::move(tls);
      h2 = StartH2ClientConn(std::move(c), opt_);
      co_return nullptr;
    }
    conn = std::move(tls);
  } else if (target_.scheme == "h2c") {
    h2 = StartH2ClientConn(std::move(conn), opt_);
    co_return nullptr;
  }
  auto c = std::make_unique<H1ClientConn>();
  c->tls = conn->SharedTLS();
  c->conn = std::move(conn);
  co_return c;
}

namespace {

// Writes the request head of `r` for `target` to `head` (the connection's buffer, kept from one
// request to the next) and returns the body's length (-1: chunked, 0: none). Out of the round
// trip's coroutine: its locals there would all live in the frame.
[[gnu::noinline]] int64_t WriteRequestHead(std::string& head, const Request& r, const Target& target) {
  head.clear();
  head.reserve(512);
  head += r.method;
  head += ' ';
  if (target.proxy && target.scheme == "http") {
    head += "http://" + std::string(r.url.host) + r.url.RequestURI();
  } else if (r.method == kMethodConnect) {
    head += r.url.host;
  } else {
    head += r.url.RequestURI();
  }
  head += " HTTP/1.1\r\nHost: "sv;
  head += r.EffectiveHost();
  head += "\r\n"sv;
  AppendFieldLines(head, r.header, [](const HeaderField& f) {
    switch (f.id()) {
      case FieldId::kContentLength:
      case FieldId::kTransferEncoding:
      case FieldId::kHost:
        return false;
      case FieldId::kUserAgent:
        return !f.value.empty();
      default:
        return true;
    }
  });
  if (target.proxy && target.scheme == "http" && !target.proxy->user_info.empty()) {
    auto decoded = PathUnescape(target.proxy->user_info);
    head += "Proxy-Authorization: Basic " + Base64(decoded ? *decoded : target.proxy->user_info) + "\r\n";
  }
  int64_t length = r.body ? (r.content_length != 0 ? r.content_length : r.body->Remaining()) : 0;
  if (r.body && length < 0) {
    head += "Transfer-Encoding: chunked\r\n"sv;
  } else if (length > 0 || (r.method == kMethodPost || r.method == kMethodPut || r.method == kMethodPatch)) {
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  if (r.close) head += "Connection: close\r\n"sv;
  head += "\r\n"sv;
  return length;
}

// The response that the parsed head `rh` starts (its fields moved out of it), without its body.
[[gnu::noinline]] Response ResponseOf(ResponseHead& rh, const std::shared_ptr<const TLSConnectionState>& tls) {
  Response res;
  res.status_code = rh.status;
  std::string_view reason = rh.reason.empty() ? StatusText(rh.status) : std::string_view(rh.reason);
  char code[16];
  auto [code_end, code_ec] = std::to_chars(code, code + sizeof code, rh.status);
  (void)code_ec;
  // "200 OK" in one write, and the protocol only when it is not the default HTTP/1.1: an
  // assignment or append is a call each.
  const std::size_t digits = std::size_t(code_end - code);
  const std::size_t n = digits + 1 + reason.size();
  res.status.resize_and_overwrite(n, [&](char* p, std::size_t) {
    std::memcpy(p, code, digits);
    p[digits] = ' ';
    std::memcpy(p + digits + 1, reason.data(), reason.size());
    return n;
  });
  if (rh.minor == 0) res.proto = "HTTP/1.0";
  res.proto_major = 1;
  res.proto_minor = rh.minor;
  res.header = std::move(rh.header);
  res.content_length = rh.chunked ? -1 : rh.length;
  if (tls) res.tls = SharedTLSState(tls);
  return res;
}

}  // namespace

asio::awaitable<core::Result<Response>> RoundTrip::Run(core::FramesFromBlocks, std::shared_ptr<ClientState> state,
                                                       Request& r) {
  auto ex = co_await asio::this_coro::executor;
  RoundTrip self(*state, state->PoolFor(ex), ex, r);
  if (state->tls_error) co_return core::Failure(*state->tls_error);
  if (r.url.host.empty()) co_return core::Failf("http: no Host in request URL");
  if (const std::string_view scheme = r.url.scheme; scheme != "http" && scheme != "https" && scheme != "h2c") {
    co_return core::Failf("unsupported protocol scheme \"{}\"", r.url.scheme);
  }
  if (r.Ctx().Done())
    co_return core::Failure(ClientError(ClientErrorKind::kCanceled, std::string(core::kContextCanceled)));
  self.Aim();
  Target& target = self.target_;
  LoopPool& pool = *self.pool_;

  // A request goes again as long as the connection that failed it was a reused one: each
  // attempt takes another pooled connection (or a new one, which ends the attempts), so the
  // loop ends with the pool. Pooled connections that the server ends together (its idle timer,
  // a restart) fail one request after another otherwise, also those that the server closed
  // while the request was on its way and that asking the socket could not tell.
  //
  // Only a request that may be sent twice goes again: a written request whose answer never came
  // may have been acted on, so one that is not idempotent (a POST without a body included) is
  // sent once, unless it carries an idempotency key.
  const bool replayable = IsReplayable(r);
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<H2ClientConn> h2 = target.upgrade ? nullptr : pool.H2For(self.key_);
    std::unique_ptr<H1ClientConn> c;
    // Only the first attempt goes out without asking the socket whether the server closed it.
    if (!h2) c = pool.TakeIdle(self.key_, /*retryable=*/replayable && attempt == 0);
    if (!h2 && !c) {
      auto made = co_await self.Connect(h2);
      if (!made) co_return core::Failure(made.error());
      c = std::move(*made);
      if (h2) pool.PutH2(self.key_, h2);
    }
    if (h2) co_return co_await h2->RoundTrip(r);
    // The attempt on `c`, in this frame: a failure that the server's closing a kept-alive
    // connection explains (an EOF before any byte of the answer) goes to the next attempt.
    const bool reused = c->reused;
    // The per-request objects (the abort target, the response body) take blocks of this loop that
    // earlier round trips gave back.
    auto abort_target = std::allocate_shared<AbortTarget>(core::BlockAllocator<AbortTarget>());
    abort_target->ex = self.ex_;
    // Every way out of here (an error, a cancelled body read) ends the connection `c` holds:
    // the arm goes with it, or with the body that takes the connection over.
    AbortArm arm(abort_target, c->conn.get());
    Deadline deadline(self.ex_, abort_target);
    auto reg = r.Ctx().OnCancel(
        [abort_target] { asio::post(abort_target->ex, [abort_target] { abort_target->Fire(false); }); });

    // Request head, built in the connection's buffer (kept from one request to the next).
    const int64_t length = WriteRequestHead(c->head, r, target);
    std::string& head = c->head;
    const bool chunked = r.body && length < 0;

    bool expect = r.body && length != 0 && EqualFold(r.header.Get(FieldId::kExpect), "100-continue");
    bool send_body = r.body && length != 0;
    bool got_bytes = false;

    // Most heads go out at once (TryWrite); the rest from a buffer array of this frame, as
    // Conn::Write(std::string_view) would add a frame.
    std::string_view head_buffers[1] = {head};
    IoResult w = c->conn->TryWrite(head_buffers);
    if (w.ec == asio::error::would_block) w = co_await c->conn->Write(Unwritten(head_buffers, w.n));
    if (w.ec) {
      core::Error failed = self.IoError(w.ec, *abort_target, false, "write tcp");
      if (reused && replayable && KindOf(failed) == ClientErrorKind::kEOF) continue;  // see above
      co_return core::Failure(std::move(failed));
    }
    httptrace::NotifyWroteHeaders(r.Ctx());

    // Reads until a whole head is buffered (its length in `end`). A loop in this frame, written
    // at both places that wait for a head, rather than a coroutine of its own per request.
    std::size_t end = 0;
    HeadLines lines;
    auto head_step = [&](ErrorCode& ec) {
      if ((end = FindHeadEnd(c->Buffered(), &lines)) != 0) return false;
      if (c->Buffered().size() > (1u << 20)) {
        ec = make_error_code(boost::system::errc::message_size);
        return false;
      }
      return true;
    };

    ResponseHead rh;
    bool have_head = false;
    if (expect) {
      // Wait a moment for the server's interim answer before sending the body.
      abort_target->interrupt_only = true;
      deadline.Arm(self.opt_.expect_continue_timeout);
      ErrorCode ec;
      while (head_step(ec)) {
        IoResult got;
        const std::span<char> space = c->FreeSpace();
        if (LoopTCPSocket* socket = LoopSocketOf(*c->conn)) {
          std::tie(got.ec, got.n) =
              co_await AsyncReadSomeEmptying(*socket, asio::buffer(space.data(), space.size()), Awaited(*socket));
        } else {
          got = co_await c->conn->ReadSome(space);
        }
        if ((ec = c->Filled(got))) break;
        got_bytes = true;
      }
      deadline.Disarm();
      abort_target->interrupt_only = false;
      if (!ec) {
        std::string err;
        if (!ParseResponseHead(c->Buffered().substr(0, end), r.method == kMethodHead, rh, err, &lines)) {
          co_return core::Failf("net/http: {}", err);
        }
        c->Consume(end);
        if (rh.status == 100) {
          rh = ResponseHead{};
        } else {
          have_head = true;
          send_body = false;
          rh.close = true;
        }
      } else if (abort_target->timed_out && !abort_target->canceled) {
        abort_target->timed_out = false;  // no interim answer: send the body anyway
      } else {
        co_return core::Failure(self.IoError(ec, *abort_target, got_bytes, "read tcp"));
      }
    }
    if (send_body) {
      std::vector<char> buf(32 * 1024);
      for (;;) {
        auto [ec, n] = co_await r.body->Read(buf);
        if (n > 0) {
          std::string_view data(buf.data(), n);
          IoResult wr;
          if (chunked) {
            std::string size = fmt::format("{:x}\r\n", n);
            std::string_view parts[3] = {size, data, "\r\n"};
            wr = co_await c->conn->Write(std::span<const std::string_view>(parts));
          } else {
            wr = co_await c->conn->Write(data);
          }
          if (wr.ec) co_return core::Failure(self.IoError(wr.ec, *abort_target, false, "write tcp"));
        }
        if (ec == asio::error::eof) break;
        if (ec) {
          // A body that breaks off (a malformed chunk, a client gone) is the caller's fault.
          if (r.Ctx().Done())
            co_return core::Failure(ClientError(ClientErrorKind::kCanceled, std::string(core::kContextCanceled)));
          co_return core::Failure(ClientError(ClientErrorKind::kRequestBody,
                                              fmt::format("net/http: unable to read request body: {}", ec.message())));
        }
      }
      if (chunked) {
        std::string tail = "0\r\n";
        for (const auto& f : r.trailer) tail += f.name + ": " + f.value + "\r\n";
        for (const auto& f : r.body->Trailer()) tail += f.name + ": " + f.value + "\r\n";
        tail += "\r\n";
        auto wr = co_await c->conn->Write(tail);
        if (wr.ec) co_return core::Failure(self.IoError(wr.ec, *abort_target, false, "write tcp"));
      }
    }
    if (!have_head) httptrace::NotifyWroteRequest(r.Ctx());

    deadline.Arm(self.opt_.response_header_timeout);
    bool again = false;  // the connection was a kept-alive one that the server had closed
    while (!have_head) {
      ErrorCode ec;
      while (head_step(ec)) {
        // A plain socket underneath is read here, without the stream's frame. The answer is
        // seldom there yet: the last short read left the socket marked empty, so the read waits
        // for readiness instead of trying an EAGAIN recvfrom first.
        IoResult got;
        const std::span<char> space = c->FreeSpace();
        if (LoopTCPSocket* socket = LoopSocketOf(*c->conn)) {
          std::tie(got.ec, got.n) =
              co_await AsyncReadSomeEmptying(*socket, asio::buffer(space.data(), space.size()), Awaited(*socket));
        } else {
          got = co_await c->conn->ReadSome(space);
        }
        if ((ec = c->Filled(got))) break;
        got_bytes = true;
      }
      if (ec) {
        if (abort_target->timed_out) {
          co_return core::Failure(
              ClientError(ClientErrorKind::kTimeout, "net/http: timeout awaiting response headers"));
        }
        core::Error failed = self.IoError(ec, *abort_target, got_bytes, "read tcp");
        if (reused && replayable && KindOf(failed) == ClientErrorKind::kEOF) {
          again = true;
          break;
        }
        co_return core::Failure(std::move(failed));
      }
      std::string err;
      rh = ResponseHead{};
      if (!ParseResponseHead(c->Buffered().substr(0, end), r.method == kMethodHead, rh, err, &lines)) {
        co_return core::Failf("net/http: {}", err);
      }
      c->Consume(end);
      if (rh.status >= 100 && rh.status < 200 && rh.status != 101) continue;  // interim answers
      have_head = true;
    }
    if (again) continue;
    deadline.Disarm();

    Response res = ResponseOf(rh, c->tls);
    if (rh.status == 101) {
      arm.Set(nullptr);
      std::string rest(c->Buffered());
      res.upgraded = NewPrefixConn(std::move(c->conn), std::move(rest));
      res.body = NoBody();
      res.content_length = 0;
      co_return res;
    }
    if (r.close || (r.body && !send_body && !r.body->Remaining())) rh.close = true;
    if (!rh.chunked && rh.length == 0) {
      arm.Set(nullptr);
      if (!rh.close && !abort_target->Fired() && c->Buffered().empty()) {
        self.pool_->PutIdle(self.key_, std::move(c));
      } else {
        c->conn->Close();
      }
      res.body = NoBody();
      co_return res;
    }
    // The key is no longer needed here: a round trip that got an answer ends with it.
    auto body = std::allocate_shared<H1ClientBody>(core::BlockAllocator<H1ClientBody>(), std::move(c), rh, self.pool_,
                                                   std::move(self.key_), std::move(arm), std::move(reg));
    res.body = body;
    co_return res;
  }
}

}  // namespace internal

ClientErrorKind KindOf(const core::Error& err) noexcept {
  for (const core::Error* e = &err; e; e = e->Cause()) {
    if (auto c = e->Code(); c && *c >= int(ClientErrorKind::kEOF) && *c <= int(ClientErrorKind::kRequestBody)) {
      return ClientErrorKind(*c);
    }
  }
  return ClientErrorKind::kOther;
}

Client::Client(ClientOptions options) : state_(std::make_shared<internal::ClientState>(std::move(options))) {}
Client::~Client() = default;

asio::awaitable<core::Result<Response>> Client::RoundTrip(Request& req) {
  return internal::RoundTrip::Run({}, state_, req);
}

void Client::CloseIdleConnections() { state_->CloseIdle(); }
const ClientOptions& Client::Options() const { return state_->options; }

namespace {

std::optional<ProxyURL> ParseProxy(std::string text) {
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  if (!u || u->host.empty()) return std::nullopt;
  ProxyURL p;
  p.scheme = u->scheme;
  p.user_info = u->user;
  p.host = u->host;
  if (u->Port().empty()) p.host += p.scheme == "https" ? ":443" : ":80";
  return p;
}

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

bool NoProxyMatches(const std::string& no_proxy, std::string_view host, std::string_view port) {
  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view e = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string_view e_port;
    if (auto c = e.rfind(':');
        c != std::string_view::npos && e.find(']') == std::string_view::npos && e.find(':') == c) {
      e_port = e.substr(c + 1);
      e = e.substr(0, c);
    }
    if (!e_port.empty() && e_port != port) continue;
    if (e.starts_with('.')) e.remove_prefix(1);
    if (e.starts_with("*.")) e.remove_prefix(2);
    if (EqualFold(host, e)) return true;
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        EqualFold(host.substr(host.size() - e.size()), e)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyFunc ProxyFromEnvironment() {
  auto http = ParseProxy(Env("HTTP_PROXY", "http_proxy"));
  auto https = ParseProxy(Env("HTTPS_PROXY", "https_proxy"));
  std::string no_proxy = Env("NO_PROXY", "no_proxy");
  // Without a proxy to choose (as most servers run) there is nothing to look at a request for.
  if (!http && !https) return [](const Request&) -> std::optional<ProxyURL> { return std::nullopt; };
  return [http, https, no_proxy](const Request& r) -> std::optional<ProxyURL> {
    std::string_view host = r.url.Hostname();
    // Requests to this machine never go through a proxy.
    if (EqualFold(host, "localhost") || host.starts_with("127.") || host == "::1") return std::nullopt;
    if (NoProxyMatches(no_proxy, host, r.url.Port())) return std::nullopt;
    return r.url.scheme == "https" ? https : http;
  };
}

}  // namespace platform::http
