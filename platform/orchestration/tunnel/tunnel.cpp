/*
 * Carries libraft's connections between managers over gRPC streams. Each connection is bridged by
 * a socketpair: libraft gets one end as a uv stream, and two blocking pumps copy between the other
 * end and the gRPC stream. Outgoing connections start in the transport's connect callback and run
 * on a dialer thread, while incoming ones arrive in the stream handler. Both hand libraft its end
 * by queueing work for the Raft loop, since uv handles may not be used from other threads. The
 * shared Hub holds that queue, and its generation number exposes work meant for a transport that
 * has since closed.
 */
#include "platform/orchestration/tunnel/tunnel.h"

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}
#include <grpcpp/client_context.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/orchestration/api/node.grpc.pb.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::tunnel {
namespace {

// The most one message carries. Longer output is split, for instance 150000 bytes into 65536,
// 65536 and 18928 when reads fill the buffer; the split does not matter, as the receiver writes
// the bytes back into a stream.
constexpr std::size_t kChunk = 64 * 1024;

// The greeting is the id in eight bytes, lowest first, then the address up to the end. Id 0x0102
// starts with bytes 02 01 followed by six zeros, whatever the machine's byte order.
std::string EncodeHello(std::uint64_t id, const std::string& address) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(id >> (8 * i));
  return out + address;
}

bool DecodeHello(const std::string& data, std::uint64_t& id, std::string& address) {
  if (data.size() < 8) return false;
  id = 0;
  // The cast to unsigned char matters: a negative char such as 0xFF would be sign-extended and set
  // every higher bit of the id.
  for (int i = 0; i < 8; ++i) id |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
  address = data.substr(8);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies what libraft writes on its end of the socketpair into the stream, until libraft
// closes its end or the stream fails.
template <typename Stream>
void PumpOut(int fd, Stream* stream) {
  std::string buf(kChunk, '\0');
  api::RaftBytes msg;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means the other end was closed and a negative value is a real error; both end the pump.
    if (n <= 0) return;
    msg.set_data(buf.data(), static_cast<std::size_t>(n));
    if (!stream->Write(msg)) return;
  }
}

// The opposite direction: copies messages from the stream into the socket until the stream ends or
// the socket takes no more.
template <typename Stream>
void PumpIn(int fd, Stream* stream) {
  api::RaftBytes msg;
  while (stream->Read(&msg)) {
    if (!WriteAll(fd, msg.data())) return;
  }
}

}  // namespace

// What the transport (on the Raft thread), the dialers and the stream handlers share.
struct Tunnel::Hub {
  std::uint64_t id;
  std::string address;
  Dial dial;
  Admission* admission = nullptr;  // set before the server starts

  // Guards the changing fields below. Work that calls into libraft must not hold it, because
  // libraft may call straight back into the transport, which locks it again.
  std::mutex mu;
  // Set while a transport is open on a Raft loop.
  uv_async_t* async = nullptr;
  std::deque<std::function<void()>> queue;
  raft_uv_accept_cb accept_cb = nullptr;
  raft_uv_transport* transport = nullptr;
  // Blocking can be undone through SetBlocked, whereas shut stays set once Shutdown has run.
  bool blocked = false;
  bool shut = false;
  // These contexts belong to running calls. Each call removes its own entry under mu before the
  // context dies, so CancelAll sees only live ones.
  std::set<grpc::ClientContext*> clients;
  std::set<grpc::ServerContext*> servers;
  std::condition_variable idle;
  int active = 0;                // dialer threads and server streams still running
  std::uint64_t generation = 0;  // of the open transport; posted work checks it

  // Runs fn on the Raft loop; false when no transport is open.
  bool Post(std::function<void()> fn) {
    // Close clears async under the same lock before closing the handle, so the handle cannot go
    // away between the check and the send. Several sends may merge into one wake-up, which is
    // enough because Drain takes the whole queue.
    std::lock_guard lock(mu);
    if (async == nullptr) return false;
    queue.push_back(std::move(fn));
    uv_async_send(async);
    return true;
  }

  // The caller must hold mu.
  void CancelAll() {
    for (auto* c : clients) c->TryCancel();
    for (auto* s : servers) s->TryCancel();
  }
};

namespace {

// Makes a uv stream of fd for libraft, which closes and frees it (raft_free) when done.
uv_stream_t* OpenStream(uv_loop_t* loop, int fd) {
  // Allocated with raft_malloc to match libraft's raft_free. When nullptr is returned the
  // descriptor still belongs to the caller, who closes it.
  auto* pipe = static_cast<uv_pipe_t*>(raft_malloc(sizeof(uv_pipe_t)));
  if (pipe == nullptr) return nullptr;
  uv_pipe_init(loop, pipe, 0);
  if (uv_pipe_open(pipe, fd) != 0) {
    raft_free(pipe);
    return nullptr;
  }
  return reinterpret_cast<uv_stream_t*>(pipe);
}

class TunnelTransport final : public raftnode::Transport {
 public:
  TunnelTransport(std::shared_ptr<Tunnel::Hub> hub, uv_loop_s* loop) : hub_(std::move(hub)), loop_(loop) {
    // libraft calls plain function pointers, so the lambdas capture nothing and find their object
    // through impl.
    t_.impl = this;
    t_.init = [](raft_uv_transport*, raft_id, const char*) { return 0; };
    // No port is opened here; the callback is only stored, and PipeService uses it for streams
    // that arrive on the gRPC server.
    t_.listen = [](raft_uv_transport* t, raft_uv_accept_cb cb) {
      auto* self = static_cast<TunnelTransport*>(t->impl);
      std::lock_guard lock(self->hub_->mu);
      self->hub_->accept_cb = cb;
      return 0;
    };
    t_.connect = [](raft_uv_transport* t, raft_uv_connect* req, raft_id id, const char* address,
                    raft_uv_connect_cb cb) {
      static_cast<TunnelTransport*>(t->impl)->Connect(req, id, address, cb);
      return 0;
    };
    t_.close = [](raft_uv_transport* t, raft_uv_transport_close_cb cb) {
      auto* self = static_cast<TunnelTransport*>(t->impl);
      {
        std::lock_guard lock(self->hub_->mu);
        self->hub_->accept_cb = nullptr;
      }
      // Pending connects are cancelled, as libraft expects of a closing transport.
      auto pending = std::move(self->pending_);
      for (auto& [req, pcb] : pending) pcb(req, nullptr, RAFT_CANCELED);
      cb(t);
    };
    uv_async_init(loop, &async_, [](uv_async_t* h) { static_cast<TunnelTransport*>(h->data)->Drain(); });
    async_.data = this;
    // The async handle is published only after it is initialised, so Post cannot signal a
    // half-made one.
    std::lock_guard lock(hub_->mu);
    hub_->async = &async_;
    hub_->transport = &t_;
    // Opening and closing each advance the number: the first transport gets 1, closing it makes 2,
    // and the next one gets 3, so work stamped 1 no longer matches.
    generation_ = ++hub_->generation;
  }

  raft_uv_transport* Get() override { return &t_; }

  void Close() override {
    {
      std::lock_guard lock(hub_->mu);
      // Makes a second Close do nothing, and keeps an old transport from detaching a newer one.
      if (hub_->async != &async_) return;
      hub_->async = nullptr;
      hub_->transport = nullptr;
      hub_->accept_cb = nullptr;
    }
    // Work queued before async was cleared still runs under the current generation, so descriptors
    // in it are handed over or closed rather than lost. Later posts are refused.
    Drain();
    {
      std::lock_guard lock(hub_->mu);
      ++hub_->generation;  // what is still in flight is for a transport that is gone
    }
    // libuv finishes closing on a later loop turn, so this object, which contains the handle, must
    // outlive that.
    uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
  }

 private:
  void Drain() {
    std::deque<std::function<void()>> work;
    {
      // The queue is swapped out and run unlocked, because the work itself takes mu and may lead
      // libraft to call Connect, which does too.
      std::lock_guard lock(hub_->mu);
      work.swap(hub_->queue);
    }
    for (auto& fn : work) fn();
  }

  void Connect(raft_uv_connect* req, raft_id /*id*/, std::string address, raft_uv_connect_cb cb) {
    // Registered before the dialer starts, so its result can find the request. The map needs no
    // lock because it is used from libraft's callbacks and drained work, on the Raft loop.
    pending_[req] = cb;
    auto hub = hub_;
    std::lock_guard lock(hub->mu);
    if (hub->shut) {
      // The failure is queued rather than reported at once, so libraft's callback does not run
      // inside its own connect call with mu held.
      hub->queue.push_back([this, req] { Fail(req); });
      uv_async_send(&async_);
      return;
    }
    // Counted before the thread exists, so Shutdown cannot see zero while a dialer is about to
    // start. The thread only passes self along and never dereferences it, as the transport may be
    // gone by then.
    ++hub->active;
    std::thread([self = this, hub, gen = generation_, req, address] {
      DialPeer(self, hub, gen, req, address);
      std::lock_guard lock(hub->mu);
      --hub->active;
      hub->idle.notify_all();
    }).detach();
  }

  // Runs fn(self) on the loop if the transport that asked is still the open one.
  static void PostTo(const std::shared_ptr<Tunnel::Hub>& hub, std::uint64_t gen, TunnelTransport* self,
                     std::function<void(TunnelTransport*)> fn, std::function<void()> otherwise) {
    bool ok = hub->Post([hub, gen, self, fn, otherwise] {
      // The generation is compared before self is used, because a mismatch means self may already
      // be destroyed. In that case, or when nothing could be posted, otherwise runs instead and
      // releases what fn would have taken over.
      if (hub->generation == gen) {
        fn(self);
      } else if (otherwise) {
        otherwise();
      }
    });
    if (!ok && otherwise) otherwise();
  }

  void Fail(raft_uv_connect* req) {
    auto it = pending_.find(req);
    // A request cancelled by close is no longer in the map, so its callback is not run twice.
    if (it == pending_.end()) return;
    auto cb = it->second;
    pending_.erase(it);
    cb(req, nullptr, RAFT_NOCONNECTION);
  }

  // On a thread of its own: opens the stream, hands libraft its end once the peer accepted,
  // then pumps until either side ends.
  static void DialPeer(TunnelTransport* self, const std::shared_ptr<Tunnel::Hub>& hub, std::uint64_t gen,
                       raft_uv_connect* req, const std::string& address) {
    auto fail = [req](TunnelTransport* t) { t->Fail(req); };
    grpc::ClientContext ctx;
    {
      std::lock_guard lock(hub->mu);
      if (hub->blocked || hub->shut) {
        if (hub->async) {
          // Pushed directly because mu is already held here and Post would lock it again.
          hub->queue.push_back([hub, gen, self, fail] {
            if (hub->generation == gen) fail(self);
          });
          uv_async_send(hub->async);
        }
        return;
      }
      // Registering the context lets SetBlocked and Shutdown break a greeting or pump that is
      // blocked on the peer.
      hub->clients.insert(&ctx);
    }
    auto forget = [&] {
      std::lock_guard lock(hub->mu);
      hub->clients.erase(&ctx);
    };
    auto stub = api::RaftPipe::NewStub(hub->dial(address));
    auto stream = stub->Stream(&ctx);
    api::RaftBytes hello;
    hello.set_data(EncodeHello(hub->id, hub->address));
    api::RaftBytes ack;
    int fds[2] = {-1, -1};
    // The order matters: the ack arrives only after the peer has checked this node and queued the
    // connection, and the socketpair comes last so that a refused greeting leaves no descriptors
    // to close.
    if (!stream->Write(hello) || !stream->Read(&ack) ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ctx.TryCancel();
      stream->Finish();
      forget();
      PostTo(hub, gen, self, fail, nullptr);
      return;
    }
    int theirs = fds[0], ours = fds[1];
    PostTo(
        hub, gen, self,
        [req, theirs](TunnelTransport* t) {
          auto it = t->pending_.find(req);
          if (it == t->pending_.end()) {  // cancelled meanwhile
            ::close(theirs);
            return;
          }
          auto cb = it->second;
          t->pending_.erase(it);
          // On success the uv stream owns theirs; on the other paths it is closed here. Closing it
          // also ends the pumps, since ours then reads end of file.
          uv_stream_t* s = OpenStream(t->loop_, theirs);
          if (s == nullptr) {
            ::close(theirs);
            cb(req, nullptr, RAFT_NOCONNECTION);
            return;
          }
          cb(req, s, 0);
        },
        [theirs] { ::close(theirs); });
    // Both directions block, so each needs a thread: output gets this one and input stays on the
    // dialer's own.
    std::thread out([&] {
      PumpOut(ours, stream.get());
      stream->WritesDone();
    });
    // Once input ends, the shutdown wakes a PumpOut waiting in read and the cancel wakes one
    // waiting in Write, so the join can finish. The descriptor is closed only after that, or its
    // number could be reused while PumpOut still reads it.
    PumpIn(ours, stream.get());
    ::shutdown(ours, SHUT_RDWR);
    ctx.TryCancel();
    out.join();
    stream->Finish();
    ::close(ours);
    forget();
  }

  std::shared_ptr<Tunnel::Hub> hub_;
  uv_loop_s* loop_;
  raft_uv_transport t_{};
  uv_async_t async_{};
  std::map<raft_uv_connect*, raft_uv_connect_cb> pending_;
  std::uint64_t generation_ = 0;
};

class PipeService final : public api::RaftPipe::Service {
 public:
  explicit PipeService(std::shared_ptr<Tunnel::Hub> hub) : hub_(std::move(hub)) {}

  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<api::RaftBytes, api::RaftBytes>* stream) override {
    if (auto st = RequireManager(*ctx); !st.ok()) return st;
    if (hub_->admission != nullptr) {
      if (auto st = hub_->admission->Admit(*ctx, Caller::kRaftPeer); !st.ok()) return st;
    }
    // Not checked for failure, because RequireManager has already parsed the same certificate
    // successfully.
    auto who = PeerIdentity(*ctx);
    api::RaftBytes hello;
    if (!stream->Read(&hello)) return grpc::Status(grpc::StatusCode::CANCELLED, "stream ended");
    std::uint64_t id = 0;
    std::string address;
    if (!DecodeHello(hello.data(), id, address)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed raft stream greeting");
    }
    // The id in the greeting is only a claim, so it must equal the one derived from the
    // certificate's node. A manager that sends another member's id is refused before libraft hears
    // of it.
    if (raftnode::RaftIdFor(who->node_id) != id) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          fmt::format("node {} may not speak for raft member {:x}", who->node_id, id));
    }
    {
      std::lock_guard lock(hub_->mu);
      // The check and the registration share one lock, so a later SetBlocked or Shutdown finds
      // this stream in servers and cancels it. A null accept_cb means no transport is listening.
      if (hub_->blocked || hub_->shut || hub_->accept_cb == nullptr) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "raft is not running here");
      }
      hub_->servers.insert(ctx);
      ++hub_->active;
    }
    struct Forget {
      Tunnel::Hub* hub;
      grpc::ServerContext* ctx;
      // Runs on every return below, keeping the active count that Shutdown waits on exact.
      ~Forget() {
        std::lock_guard lock(hub->mu);
        hub->servers.erase(ctx);
        --hub->active;
        hub->idle.notify_all();
      }
    } forget{hub_.get(), ctx};

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "unable to create socket pair");
    }
    int theirs = fds[0], ours = fds[1];
    auto hub = hub_;
    std::uint64_t gen;
    {
      std::lock_guard lock(hub_->mu);
      // Remembered so that a descriptor meant for this transport is closed, not given to its
      // successor, if Raft restarts before the work runs.
      gen = hub_->generation;
    }
    bool handed = hub_->Post([hub, gen, theirs, id, address] {
      if (hub->generation != gen) {
        ::close(theirs);
        return;
      }
      raft_uv_accept_cb cb;
      raft_uv_transport* t;
      uv_loop_t* loop = nullptr;
      {
        // The callback and transport are copied under the lock but called after it is released,
        // since accepting may call back into the transport.
        std::lock_guard lock(hub->mu);
        cb = hub->accept_cb;
        t = hub->transport;
        if (hub->async) loop = hub->async->loop;
      }
      uv_stream_t* s = (cb && loop) ? OpenStream(loop, theirs) : nullptr;
      if (s == nullptr) {
        ::close(theirs);
        return;
      }
      cb(t, id, address.c_str(), s);
    });
    // The work was never queued, so both ends are still this function's to close.
    if (!handed) {
      ::close(theirs);
      ::close(ours);
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "raft is not running here");
    }
    api::RaftBytes ack;
    // The ack is empty; the dialer waits for its arrival and does not look at its content.
    stream->Write(ack);
    std::thread out([&] { PumpOut(ours, stream); });
    PumpIn(ours, stream);
    ::shutdown(ours, SHUT_RDWR);
    out.join();
    ::close(ours);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Tunnel::Hub> hub_;
};

}  // namespace

Tunnel::Tunnel(std::uint64_t raft_id, std::string address, Dial dial) : hub_(std::make_shared<Hub>()) {
  hub_->id = raft_id;
  hub_->address = std::move(address);
  hub_->dial = std::move(dial);
  service_ = std::make_unique<PipeService>(hub_);
}

Tunnel::~Tunnel() { Shutdown(); }

raftnode::TransportFactory Tunnel::Factory() {
  // Captures the hub rather than the Tunnel, so the factory stays usable independently of it. Each
  // call makes a fresh transport with its own generation.
  return [hub = hub_](uv_loop_s* loop) -> core::Result<std::unique_ptr<raftnode::Transport>> {
    return std::unique_ptr<raftnode::Transport>(std::make_unique<TunnelTransport>(hub, loop));
  };
}

// The Tunnel keeps ownership and gRPC does not take it, so the Tunnel must outlive a server that
// registered this service.
grpc::Service* Tunnel::Service() { return service_.get(); }

void Tunnel::SetAdmission(Admission* admission) { hub_->admission = admission; }

// Blocking cancels current streams and refuses new ones. Unblocking restores nothing by itself;
// libraft has to connect again.
void Tunnel::SetBlocked(bool blocked) {
  std::lock_guard lock(hub_->mu);
  hub_->blocked = blocked;
  if (blocked) hub_->CancelAll();
}

void Tunnel::Shutdown() {
  // The wait needs a unique_lock because it releases mu while sleeping, and ending streams need mu
  // to lower the count. It gives up after ten seconds. A second call, as from the destructor after
  // an explicit Shutdown, finds shut already set and just waits again.
  std::unique_lock lock(hub_->mu);
  hub_->shut = true;
  hub_->CancelAll();
  // Cancelled streams end promptly; wait for their threads to let go of the hub.
  hub_->idle.wait_for(lock, std::chrono::seconds(10), [&] { return hub_->active == 0; });
}

}  // namespace platform::orchestration::tunnel
