#include "platform/http/server.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/core/context_asio.h"
#include "platform/http/server_impl.h"
#include "platform/http/tls_config.h"

namespace platform::http {
namespace internal {

void ServerState::Register(const std::shared_ptr<ConnControl>& c) {
  std::lock_guard lock(mu_);
  conns_.insert(c);
}

void ServerState::Unregister(const std::shared_ptr<ConnControl>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

void ServerState::Broadcast(bool hard) {
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    asio::post(c->executor, [c, hard] {
      if (!c->alive || !c->conn) return;
      if (hard) {
        c->conn->OnClose();
      } else {
        c->conn->OnShutdown();
      }
    });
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

asio::awaitable<void> Server::ServeConn(ConnPtr conn) {
  auto state = state_;
  if (state->shutting_down.load() || state->closed.load()) {
    conn->Close();
    co_return;
  }
  auto control = std::make_shared<internal::ConnControl>();
  control->executor = conn->GetExecutor();
  state->Register(control);
  struct Unregister {
    std::shared_ptr<internal::ServerState> s;
    std::shared_ptr<internal::ConnControl> c;
    bool armed = true;
    ~Unregister() {
      if (!armed) return;
      c->alive = false;
      s->Unregister(c);
    }
  } unregister{state, control};
  // A Shutdown that began before the registration would not have seen this connection.
  if (state->shutting_down.load()) {
    conn->Close();
    co_return;
  }
  if (auto* t = dynamic_cast<TLSConn*>(conn.get()); t && !t->TLS()) {
    // The handshake decides the protocol (ALPN), so it runs before anything is read; the read
    // timeout bounds it.
    asio::steady_timer timer(conn->GetExecutor());
    // A handler queued as the handshake ends may run after the connection is gone: it closes
    // the connection only while the handshake is still pending.
    auto pending = std::make_shared<bool>(true);
    if (state->options.read_timeout.count() > 0) {
      timer.expires_after(state->options.read_timeout);
      timer.async_wait([t, pending](const ErrorCode& ec) {
        if (!ec && *pending) t->Close();
      });
    }
    ErrorCode ec = co_await t->Handshake();
    *pending = false;
    timer.cancel();
    if (ec) {
      state->Log(fmt::format("http: TLS handshake error from {}: {}", t->RemoteAddr(), t->LastError()));
      t->Close();
      co_return;
    }
  }
  const TLSConnectionState* tls = conn->TLS();
  if (tls && tls->negotiated_protocol == "h2") {
    co_await internal::ServeH2(state, control, std::move(conn), {});
  } else {
    // The HTTP/1.1 connection outlives this call when it parks between requests, and leaves
    // the registry itself.
    unregister.armed = false;
    co_await internal::ServeH1(state, control, std::move(conn));
  }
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
