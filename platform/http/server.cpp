#include "platform/http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/block_allocator.h"
#include "platform/core/context_asio.h"
#include "platform/core/frame_blocks.h"
#include "platform/http/server_impl.h"
#include "platform/http/tls_config.h"

namespace platform::http {
namespace internal {

void ServerState::Register(ConnEntry& e) {
  std::lock_guard lock(mu_);
  conns_.push_back(e);
}

void ServerState::Unregister(ConnEntry& e) {
  std::lock_guard lock(mu_);
  if (e.is_linked()) conns_.erase(conns_.iterator_to(e));
}

void ServerState::Replace(ConnEntry& from, ConnEntry& to) {
  std::lock_guard lock(mu_);
  if (from.is_linked()) conns_.erase(conns_.iterator_to(from));
  conns_.push_back(to);
}

void ServerState::Attach(ConnEntry& e, ControlledConn* conn) {
  std::lock_guard lock(mu_);
  e.conn = conn;
}

void ServerState::Broadcast(bool hard) {
  // A registered connection's executor stays valid while it is registered: it is asked here,
  // under the lock that its unregistration takes.
  std::vector<std::pair<const void*, asio::any_io_executor>> loops;
  {
    std::lock_guard lock(mu_);
    for (const ConnEntry& e : conns_) {
      if (!e.conn || std::ranges::find(loops, e.loop, &decltype(loops)::value_type::first) != loops.end()) continue;
      loops.emplace_back(e.loop, e.conn->Executor());
    }
  }
  for (const auto& [loop, ex] : loops) {
    // An init-capture: clang 14 cannot capture a structured binding.
    asio::post(ex, [self = shared_from_this(), loop = loop, hard] { self->TellLoop(loop, hard); });
  }
}

void ServerState::TellLoop(const void* loop, bool hard) {
  // Collected under the lock, told after it (a connection may unregister as it is told). No
  // connection of this loop ends in between: a loop runs on one thread, and telling one only
  // closes or cancels, what that completes runs later.
  std::vector<ControlledConn*> told;
  {
    std::lock_guard lock(mu_);
    for (const ConnEntry& e : conns_) {
      if (e.loop == loop && e.conn) told.push_back(e.conn);
    }
  }
  for (ControlledConn* conn : told) {
    if (hard) {
      conn->OnClose();
    } else {
      conn->OnShutdown();
    }
  }
}

std::size_t ServerState::Count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void AppendTrailerKeys(std::string_view list, std::vector<std::string>& keys) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view k = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    if (!k.empty()) keys.push_back(CanonicalHeaderKey(k));
  }
}

std::string_view HTTPDate() {
  thread_local std::time_t cached = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return std::string_view(buf, len);
}

}  // namespace internal

Server::Server(HandlerPtr handler, ServerOptions options)
    : state_(std::make_shared<internal::ServerState>(handler ? std::move(handler) : NotFoundHandler(),
                                                     std::move(options))) {}

Server::~Server() { Close(); }

namespace {

// A connection served over TLS: registered while the handshake runs, which decides the protocol
// (ALPN); an HTTP/1.1 connection then takes its place with an entry of its own (ServeH1), one
// served over HTTP/2 keeps it for as long as this frame lasts. The frame comes from blocks.
// `session` is `conn` itself when its handshake is to run here, else null (done already, or
// left to the first read of a layer above it).
asio::awaitable<void> ServeTLS(core::FramesFromBlocks, std::shared_ptr<internal::ServerState> state, ConnPtr conn,
                               TLSConn* session) {
  internal::ConnEntry entry(conn->GetExecutor());
  state->Register(entry);
  struct Unregister {
    internal::ServerState& s;
    internal::ConnEntry& e;
    ~Unregister() { s.Unregister(e); }
  } unregister{*state, entry};
  // A Shutdown that began before the registration would not have seen this connection.
  if (state->shutting_down.load()) {
    conn->Close();
    co_return;
  }
  if (TLSConn* t = session) {
    // The handshake runs before anything is read; the read timeout bounds it. Without one, no
    // timer (its service is looked up under the loop's registry lock).
    std::optional<asio::steady_timer> timer;
    // A handler queued as the handshake ends may run after the connection is gone: it closes
    // the connection only while the handshake is still pending.
    std::shared_ptr<bool> pending;
    if (state->options.read_timeout.count() > 0) {
      pending = std::allocate_shared<bool>(core::BlockAllocator<bool>(), true);
      timer.emplace(conn->GetExecutor(), state->options.read_timeout);
      timer->async_wait([t, pending](const ErrorCode& ec) {
        if (!ec && *pending) t->Close();
      });
    }
    ErrorCode ec = co_await t->Handshake();
    if (timer) {
      *pending = false;
      timer->cancel();
    }
    if (ec) {
      state->Log(fmt::format("http: TLS handshake error from {}: {}", t->RemoteAddr(), t->LastError()));
      t->Close();
      co_return;
    }
  }
  const TLSConnectionState* tls = conn->TLS();
  if (tls && tls->negotiated_protocol == "h2") {
    co_await internal::ServeH2(state, entry, std::move(conn), {});
  } else {
    // The HTTP/1.1 connection outlives this call when it parks between requests, and leaves
    // the registry itself.
    co_await internal::ServeH1(state, entry, std::move(conn));
  }
}

}  // namespace

// Not a coroutine: a clear-text connection is served by ServeH1's coroutine alone.
asio::awaitable<void> Server::ServeConn(ConnPtr conn, ReadAhead ahead) {
  if (state_->shutting_down.load() || state_->closed.load()) {
    conn->Close();
    return internal::Unserved();
  }
  const bool handshaken = conn->TLS() != nullptr;
  TLSConn* session = handshaken ? nullptr : dynamic_cast<TLSConn*>(conn.get());
  if (handshaken || session) {
    // Bytes read ahead of a TLS stream are its plaintext: replayed above it, and the handshake
    // left to the first read through them.
    if (!ahead.Empty()) {
      conn = NewPrefixConn(std::move(conn), std::string(ahead.Bytes()));
      session = nullptr;
    }
    return ServeTLS({}, state_, std::move(conn), session);
  }
  return internal::ServeH1(state_, std::move(conn), std::move(ahead));
}

asio::awaitable<core::Status> Server::Shutdown(core::Context ctx) {
  std::shared_ptr<internal::ServerState> state = state_;
  state->shutting_down.store(true);
  state->Broadcast(false);
  bool done = true;
  while (state->Count() > 0) {
    bool slept = co_await core::AsyncSleep(ctx, std::chrono::milliseconds(20));
    if (!slept) {
      done = false;
      break;
    }
  }
  if (done) co_return core::Ok();
  std::optional<core::Error> err = ctx.Err();
  core::Status failed = core::Failure(err ? *err : core::Error(std::string(core::kContextCanceled)));
  co_return failed;
}

void Server::Close() {
  state_->shutting_down.store(true);
  state_->closed.store(true);
  state_->Broadcast(true);
}

std::size_t Server::ActiveConnections() const { return state_->Count(); }
const ServerOptions& Server::Options() const { return state_->options; }
const HandlerPtr& Server::GetHandler() const { return state_->handler; }

}  // namespace platform::http
