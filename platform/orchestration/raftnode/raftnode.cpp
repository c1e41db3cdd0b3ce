/*
 * Runs one libraft member on a libuv loop that has its own thread. Public calls wrap their work in
 * a closure, queue it with Post and wake the loop, and the answer comes back through a Completion,
 * either to a waiting caller or to a callback. A repeating timer copies libraft's state into an
 * Info under a mutex, which State, WaitForLeader and the listeners use without touching libraft.
 * Once the thread runs, libraft's structures belong to it alone. Shutdown takes the same queue,
 * closes libraft, the transport and the loop's handles in that order, and then joins the thread.
 */
#include "platform/orchestration/raftnode/raftnode.h"

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include <uv.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::orchestration::raftnode {
namespace {

using core::Error;
using core::Failure;

constexpr int kUnavailable = 14;  // gRPC UNAVAILABLE: the caller may retry elsewhere

// Builds "what: reason" and marks the errors that another member, or a later try, may not give.
// RAFT_NOTLEADER becomes "unable to propose: not the leader" with code 14, while RAFT_NOMEM
// carries no such code.
Error RaftError(std::string_view what, int rv) {
  const char* text = rv == RAFT_NOTLEADER ? "not the leader" : raft_strerror(rv);
  Error e(fmt::format("{}: {}", what, text));
  if (rv == RAFT_NOTLEADER || rv == RAFT_LEADERSHIPLOST || rv == RAFT_SHUTDOWN || rv == RAFT_NOCONNECTION) {
    return std::move(e).WithCode(kUnavailable);
  }
  return e;
}

// A one-shot answer handed from the Raft thread to a waiting caller. The caller may give up
// (its context ended) before the answer arrives; the Raft side then completes it unseen.
class Completion {
 public:
  Completion() = default;
  // Completes by calling `fn` (on the Raft thread) instead of waking a waiter.
  explicit Completion(std::function<void(Status)> fn) : fn_(std::move(fn)) {}

  // The first result wins and later ones are dropped. The callback is moved out and run after the
  // lock is released, so it may take its time or use other locks.
  void Complete(Status st) {
    std::function<void(Status)> fn;
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = st;
      fn = std::move(fn_);
      cv_.notify_all();
    }
    if (fn) fn(std::move(st));
  }
  // An answer that is already there wins over an ended context. The condition variable is not
  // signalled when ctx ends, so the wait wakes every 20 ms to look. Giving up does not withdraw
  // the work: a proposal may still be applied afterwards.
  Status Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!result_) {
      if (auto err = ctx.Err()) return Failure(*err);
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
  std::function<void(Status)> fn_;
};

// Owns libraft's TCP transport. open_ is set only after a successful init, so a failed Make
// destroys the object without closing anything.
class TcpTransport final : public Transport {
 public:
  static Result<std::unique_ptr<Transport>> Make(uv_loop_s* loop) {
    auto t = std::make_unique<TcpTransport>();
    if (int rv = raft_uv_tcp_init(&t->t_, loop); rv != 0) {
      return Failure(RaftError("unable to create the raft TCP transport", rv));
    }
    t->open_ = true;
    return std::unique_ptr<Transport>(std::move(t));
  }
  raft_uv_transport* Get() override { return &t_; }
  void Close() override {
    // Shutdown closes the transport explicitly and the destructor tries again; the exchange lets
    // just the first of them through.
    if (std::exchange(open_, false)) raft_uv_tcp_close(&t_);
  }
  ~TcpTransport() override { Close(); }

 private:
  raft_uv_transport t_{};
  bool open_ = false;
};

}  // namespace

TransportFactory PlainTcpTransport() { return &TcpTransport::Make; }

// Hashes the node ID, so every member derives the same raft ID without having to agree on it. The
// copy supplies the terminating NUL that raft_digest needs. 0 is mapped to 1 because 0 stands for
// "no leader" and Start refuses it.
std::uint64_t RaftIdFor(std::string_view node_id) {
  std::string text(node_id);
  std::uint64_t id = raft_digest(text.c_str(), 0);
  return id == 0 ? 1 : id;
}

// Everything the Raft thread works on. libuv and libraft keep pointers to these members and to the
// object itself through their data fields, so it must stay at one address until the thread has
// been joined.
struct RaftNode::Impl {
  // kAdd brings a member in and then promotes it to voter, while kAddSpare stops after the first
  // step. Only these two use the address.
  struct Change {
    enum Kind { kAdd, kAddSpare, kPromote, kRemove } kind;
    std::uint64_t id;
    std::string address;
    std::shared_ptr<Completion> done;
  };
  // Allocated on the heap because libraft keeps the request until its callback, long after DoApply
  // has returned.
  struct ApplyReq {
    struct raft_apply req {};
    std::shared_ptr<Completion> done;
  };
  struct BarrierReq {
    struct raft_barrier req {};
    std::shared_ptr<Completion> done;
  };

  Options options;
  uv_loop_t loop{};
  uv_async_t async{};
  uv_timer_t timer{};
  uv_timer_t close_timer{};
  raft_io io{};
  raft_fsm fsm{};
  struct raft raft {};
  raft_tracer tracer{};
  // One request is enough, since running_change lets a single change use it at a time.
  // transfer_req is shared in the same way, with transfer_done as its guard.
  raft_change change_req{};
  struct raft_transfer transfer_req {};
  std::unique_ptr<Transport> transport;
  std::thread thread;

  // Work for the Raft thread.
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool accepting = true;

  // Raft thread only.
  bool closing = false;
  // Set when raft_close is called, not when it has finished. closing comes earlier and may stay
  // set alone while leadership is handed over.
  bool raft_closed = false;
  // FsmApply gives libraft a pointer to this, and OnApplied copies the value from there for the
  // proposer.
  Status last_result;
  std::deque<Change> changes;
  std::optional<Change> running_change;
  std::shared_ptr<Completion> transfer_done;
  std::vector<std::shared_ptr<Completion>> stop_waiters;
  // When the leader last saw each follower's answer (the loop's clock, ms).
  std::unordered_map<std::uint64_t, std::uint64_t> last_heard;

  // Published state.
  mutable std::mutex state_mu;
  mutable std::condition_variable state_cv;
  Info info;
  std::vector<std::function<void(const Info&)>> listeners;

  std::mutex stop_mu;
  bool stopped = false;

  static Impl* From(uv_handle_t* h) { return static_cast<Impl*>(h->data); }

  // Runs fn on the Raft thread; false once the node is closing down.
  bool Post(std::function<void()> fn) {
    // OnRaftClosed clears accepting under this lock before it closes the async handle. Checking,
    // queueing and waking under the same lock therefore means that accepted work is always run and
    // the handle is open when signalled.
    std::lock_guard lock(mu);
    if (!accepting) return false;
    queue.push_back(std::move(fn));
    uv_async_send(&async);
    return true;
  }

  // libuv may merge several wake-ups into one, so each run takes the whole queue. The closures run
  // without the lock, which lets them post more work.
  static void OnAsync(uv_async_t* h) {
    auto* self = From(reinterpret_cast<uv_handle_t*>(h));
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(self->mu);
      work.swap(self->queue);
    }
    for (auto& fn : work) fn();
  }

  static void OnTimer(uv_timer_t* h) { From(reinterpret_cast<uv_handle_t*>(h))->Sample(); }

  // Runs once per heartbeat interval: builds a new Info from libraft, publishes it under state_mu
  // and then tells the listeners if the role or the leader changed.
  void Sample() {
    if (raft_closed) return;
    Info next;
    int state = raft_state(&raft);
    next.role = state == RAFT_LEADER      ? Role::kLeader
                : state == RAFT_CANDIDATE ? Role::kCandidate
                : state == RAFT_FOLLOWER  ? Role::kFollower
                                          : Role::kUnavailable;
    raft_id leader = 0;
    const char* address = nullptr;
    raft_leader(&raft, &leader, &address);
    next.leader_id = leader;
    next.leader_address = address ? address : "";
    next.term = raft.current_term;
    next.commit_index = raft.commit_index;
    next.applied_index = raft_last_applied(&raft);
    const std::uint64_t now = uv_now(&loop);
    // What a follower answered a former leadership says nothing of this one.
    if (state != RAFT_LEADER) last_heard.clear();
    for (unsigned i = 0; i < raft.configuration.n; ++i) {
      const raft_server& s = raft.configuration.servers[i];
      Member m{.id = s.id, .address = s.address ? s.address : "", .voter = s.role == RAFT_VOTER};
      // Only a leader can judge the others. On a follower, reachable is set for the member itself
      // and left at its default for the rest.
      if (s.id == raft.id) {
        m.reachable = true;
      } else if (state == RAFT_LEADER && raft.leader_state.progress != nullptr) {
        // libraft clears its flag at each of its contact checks (once an election timeout), so
        // until the next answer a follower that answers every heartbeat would read as silent:
        // reachable is heard from within an election timeout, as the flag means it.
        if (raft.leader_state.progress[i].recent_recv) last_heard[s.id] = now;
        // With an election timeout of 1000 ms and an answer last seen at 5000, the follower is
        // reachable at 5999 and no longer at 6000. One without an entry, as just after an
        // election, is not reachable.
        auto heard = last_heard.find(s.id);
        m.reachable = heard != last_heard.end() && now - heard->second < options.election_timeout_ms;
      }
      next.members.push_back(std::move(m));
    }
    std::vector<std::function<void(const Info&)>> notify;
    bool became_leader = false;
    {
      std::lock_guard lock(state_mu);
      // Terms and indexes move all the time, so they are published without calling the listeners.
      bool changed = next.role != info.role || next.leader_id != info.leader_id;
      Role info_role_before = info.role;
      info = next;
      if (changed) notify = listeners;
      became_leader = next.role == Role::kLeader && info_role_before != Role::kLeader;
      state_cv.notify_all();
    }
    // A new leader commits entries of earlier terms only with one of its own term: a barrier
    // makes a restarted or recovered member apply its whole log without waiting for a write.
    if (became_leader) DoBarrier(std::make_shared<Completion>());
    // The listeners were copied so that they run without state_mu and may call State(). They run
    // on the Raft thread, so a slow one holds up heartbeats.
    for (auto& fn : notify) fn(next);
  }

  // FSM callbacks.
  static int FsmApply(raft_fsm* fsm, const raft_buffer* buf, void** result) {
    // Undoes the framing of DoApply: a little-endian length in 8 bytes, the command, then padding
    // that is ignored. For "abc" the entry has 16 bytes, the length reads 3 and Apply gets just
    // those 3 bytes.
    auto* self = static_cast<Impl*>(fsm->data);
    const auto* p = static_cast<const unsigned char*>(buf->base);
    std::uint64_t len = 0;
    for (int i = 0; i < 8 && i < static_cast<int>(buf->len); ++i) len |= std::uint64_t{p[i]} << (8 * i);
    // The size test comes first, because buf->len - 8 would wrap around for an entry shorter than
    // 8 bytes.
    if (buf->len < 8 || len > buf->len - 8) {
      self->last_result = core::Failf("malformed raft entry of {} bytes", buf->len);
    } else {
      self->last_result = self->options.fsm->Apply(std::string_view(reinterpret_cast<const char*>(p) + 8, len));
    }
    *result = &self->last_result;
    // libraft is told of success even if the state machine refused the command. The refusal
    // travels to the proposer in last_result and the log moves on.
    return 0;
  }
  // Hands the state machine's snapshot to libraft as a single buffer, with both the array and its
  // contents from raft_malloc. FsmSnapshotFinalize frees them once libraft is done.
  static int FsmSnapshot(raft_fsm* fsm, raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(fsm->data);
    auto snap = self->options.fsm->Snapshot();
    if (!snap) return RAFT_IOERR;
    auto* arr = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    if (arr == nullptr) return RAFT_NOMEM;
    arr[0].len = snap->size();
    // An empty snapshot still gets one byte, because an allocation of size 0 may return null and
    // would look like a lack of memory.
    arr[0].base = raft_malloc(snap->size() == 0 ? 1 : snap->size());
    if (arr[0].base == nullptr) {
      raft_free(arr);
      return RAFT_NOMEM;
    }
    std::memcpy(arr[0].base, snap->data(), snap->size());
    *bufs = arr;
    *n = 1;
    return 0;
  }
  static int FsmSnapshotFinalize(raft_fsm*, raft_buffer* bufs[], unsigned* n) {
    for (unsigned i = 0; i < *n; ++i) raft_free((*bufs)[i].base);
    raft_free(*bufs);
    *bufs = nullptr;
    *n = 0;
    return 0;
  }
  static int FsmRestore(raft_fsm* fsm, raft_buffer* buf) {
    auto* self = static_cast<Impl*>(fsm->data);
    auto st = self->options.fsm->Restore(std::string_view(static_cast<const char*>(buf->base), buf->len));
    // On failure the buffer stays with libraft; it passes to this callback, and is freed here,
    // only after a successful restore.
    if (!st) return RAFT_CORRUPT;
    raft_free(buf->base);
    return 0;
  }

  static void Trace(raft_tracer* t, const char* file, int line, const char* message) {
    auto* self = static_cast<Impl*>(t->impl);
    self->options.tracer(file ? file : "", line, message ? message : "");
  }

  // Proposals.
  void DoApply(std::string command, std::shared_ptr<Completion> done) {
    if (closing) return done->Complete(Failure(RaftError("unable to propose", RAFT_SHUTDOWN)));
    auto req = std::make_unique<ApplyReq>();
    req->done = std::move(done);
    req->req.data = req.get();
    // libraft's segment files load back only entries whose size is a multiple of 8 bytes, so
    // every command is framed: its length in 8 bytes, the bytes, zero padding.
    std::size_t framed = 8 + (command.size() + 7) / 8 * 8;
    raft_buffer buf{raft_malloc(framed), framed};
    if (buf.base == nullptr) return req->done->Complete(Failure(RaftError("unable to propose", RAFT_NOMEM)));
    std::memset(buf.base, 0, framed);
    std::uint64_t len = command.size();
    // The length is written by shifts, lowest byte first, so the stored form does not depend on
    // the machine's byte order.
    for (int i = 0; i < 8; ++i) static_cast<unsigned char*>(buf.base)[i] = static_cast<unsigned char>(len >> (8 * i));
    std::memcpy(static_cast<char*>(buf.base) + 8, command.data(), command.size());
    int rv = raft_apply(&raft, &req->req, &buf, 1, &Impl::OnApplied);
    if (rv != 0) {
      raft_free(buf.base);
      return req->done->Complete(Failure(RaftError("unable to propose", rv)));
    }
    req.release();  // owned by libraft until OnApplied
  }
  // Takes the request back from libraft and frees it on return. A nonzero status, such as lost
  // leadership, does not prove that the command is gone: a later leader may still commit it. With
  // status 0, the result is the state machine's own and can be an error too.
  static void OnApplied(struct raft_apply* r, int status, void* result) {
    std::unique_ptr<ApplyReq> req(static_cast<ApplyReq*>(r->data));
    if (status != 0) return req->done->Complete(Failure(RaftError("unable to propose", status)));
    req->done->Complete(*static_cast<Status*>(result));
  }

  // Completes once the entries logged before the barrier have been applied on this member, so a
  // read made afterwards sees them. libraft accepts it only on the leader.
  void DoBarrier(std::shared_ptr<Completion> done) {
    if (closing) return done->Complete(Failure(RaftError("unable to read", RAFT_SHUTDOWN)));
    auto req = std::make_unique<BarrierReq>();
    req->done = std::move(done);
    req->req.data = req.get();
    int rv = raft_barrier(&raft, &req->req, &Impl::OnBarrier);
    if (rv != 0) return req->done->Complete(Failure(RaftError("unable to read", rv)));
    req.release();
  }
  static void OnBarrier(struct raft_barrier* r, int status) {
    std::unique_ptr<BarrierReq> req(static_cast<BarrierReq*>(r->data));
    if (status != 0) return req->done->Complete(Failure(RaftError("unable to read", status)));
    req->done->Complete(core::Ok());
  }

  // Membership: one change in flight; the next starts when it ends.
  void QueueChange(Change c) {
    if (closing) return c.done->Complete(Failure(RaftError("unable to change membership", RAFT_SHUTDOWN)));
    changes.push_back(std::move(c));
    NextChange();
  }
  void NextChange() {
    if (running_change || changes.empty() || closing) return;
    // Set before any call to libraft, because Promote, FinishChange and the callbacks all work on
    // running_change.
    running_change = std::move(changes.front());
    changes.pop_front();
    change_req.data = this;
    int rv;
    if (running_change->kind == Change::kAdd || running_change->kind == Change::kAddSpare) {
      rv = raft_add(&raft, &change_req, running_change->id, running_change->address.c_str(), &Impl::OnAdded);
      // The member is already there, perhaps from an earlier try that got no further. Adding a
      // voter goes on to the promotion, and adding a spare has nothing left to do, so repeating
      // either is harmless.
      if (rv == RAFT_DUPLICATEID) {
        rv = 0;
        if (running_change->kind == Change::kAdd) {
          rv = Promote();
        } else {
          FinishChange(core::Ok());
        }
      }
    } else if (running_change->kind == Change::kPromote) {
      rv = Promote();
    } else {
      rv = raft_remove(&raft, &change_req, running_change->id, &Impl::OnChangeDone);
      // Removing a member that is not there counts as done. rv is cleared because FinishChange may
      // already have started the next queued change, which the check below would otherwise end
      // with this one's error.
      if (rv == RAFT_BADID) rv = 0, FinishChange(core::Ok());
    }
    if (rv != 0) FinishChange(Failure(RaftError("unable to change membership", rv)));
  }
  // Completes the change itself if there is nothing to do and returns 0. Any other failure is
  // returned for the caller to finish, so that a change is finished once.
  int Promote() {
    int rv = raft_assign(&raft, &change_req, running_change->id, RAFT_VOTER, &Impl::OnChangeDone);
    if (rv == RAFT_BADROLE) {  // already a voter
      FinishChange(core::Ok());
      return 0;
    }
    return rv;
  }
  // The second half of kAdd: running_change stays set through the promotion, so no other change
  // gets in between. If the promotion fails the member remains a spare, and a repeated add picks
  // up from there.
  static void OnAdded(raft_change* req, int status) {
    auto* self = static_cast<Impl*>(req->data);
    if (status != 0) return self->FinishChange(Failure(RaftError("unable to add member", status)));
    if (self->running_change->kind == Change::kAddSpare) return self->FinishChange(core::Ok());
    if (int rv = self->Promote(); rv != 0) {
      self->FinishChange(Failure(RaftError("unable to promote member", rv)));
    }
  }
  static void OnChangeDone(raft_change* req, int status) {
    auto* self = static_cast<Impl*>(req->data);
    if (status != 0) {
      return self->FinishChange(Failure(RaftError("unable to change membership", status)));
    }
    self->FinishChange(core::Ok());
  }
  // Frees the slot before completing, then starts the next change. Calling it with no change
  // running does nothing, which lets shutdown call it whatever libraft has already finished.
  void FinishChange(Status st) {
    if (!running_change) return;
    auto done = std::move(running_change->done);
    running_change.reset();
    done->Complete(std::move(st));
    NextChange();
  }

  void DoTransfer(std::uint64_t id, std::shared_ptr<Completion> done) {
    if (closing) return done->Complete(Failure(RaftError("unable to transfer leadership", RAFT_SHUTDOWN)));
    // libraft reports the end through the one transfer_req, so a second transfer is refused as
    // busy instead of queued.
    if (transfer_done) return done->Complete(Failure(RaftError("unable to transfer leadership", RAFT_BUSY)));
    transfer_req.data = this;
    int rv = raft_transfer(&raft, &transfer_req, id, &Impl::OnTransferred);
    if (rv != 0) return done->Complete(Failure(RaftError("unable to transfer leadership", rv)));
    transfer_done = std::move(done);
  }
  // The callback carries no status, so the outcome is read from the role: a member that still
  // leads has failed to hand over. Taking transfer_done also frees the slot for the next transfer.
  static void OnTransferred(struct raft_transfer* req) {
    auto* self = static_cast<Impl*>(req->data);
    if (auto done = std::move(self->transfer_done)) {
      done->Complete(raft_state(&self->raft) == RAFT_LEADER
                         ? Status(Failure(Error("unable to transfer leadership: still the leader")))
                         : core::Ok());
    }
    // During shutdown the end of the transfer is what continues the close. raft_closed keeps it
    // from closing twice when the timer came first.
    if (self->closing && !self->raft_closed) self->CloseRaft();
  }

  // Shutdown: optionally hand leadership over first, bounded by a timer.
  void BeginClose(bool transfer) {
    if (closing) return;
    closing = true;
    while (!changes.empty()) {
      changes.front().done->Complete(Failure(RaftError("unable to change membership", RAFT_SHUTDOWN)));
      changes.pop_front();
    }
    // Only another voter can take over. Without one, a transfer would just delay the close.
    bool others = false;
    for (unsigned i = 0; i < raft.configuration.n; ++i) {
      if (raft.configuration.servers[i].id != raft.id && raft.configuration.servers[i].role == RAFT_VOTER)
        others = true;
    }
    if (transfer && others && raft_state(&raft) == RAFT_LEADER && !transfer_done) {
      transfer_req.data = this;
      // ID 0 lets libraft choose the successor.
      if (raft_transfer(&raft, &transfer_req, 0, &Impl::OnTransferred) == 0) {
        // Nobody waits for this one; it marks the transfer as running.
        transfer_done = std::make_shared<Completion>();
        // Whichever comes first closes raft: the end of the transfer or this single shot after 3
        // seconds, so an unresponsive successor cannot hold up the shutdown.
        uv_timer_start(
            &close_timer,
            [](uv_timer_t* h) {
              auto* self = From(reinterpret_cast<uv_handle_t*>(h));
              if (!self->raft_closed) self->CloseRaft();
            },
            3000, 0);
        return;
      }
    }
    CloseRaft();
  }
  // raft_closed is set first, so Sample stops reading libraft and no other path closes it again.
  // The published role and leader are cleared here because no later sample will do it.
  void CloseRaft() {
    raft_closed = true;
    uv_timer_stop(&close_timer);
    {
      std::lock_guard lock(state_mu);
      info.role = Role::kUnavailable;
      info.leader_id = 0;
      info.leader_address.clear();
      state_cv.notify_all();
    }
    raft_close(&raft, &Impl::OnRaftClosed);
  }
  // Runs when libraft has let go of its requests. Clearing accepting before the last drain
  // matters: work queued earlier is failed by that drain, and later work is refused by Post, so no
  // caller is left without an answer.
  static void OnRaftClosed(struct raft* r) {
    auto* self = static_cast<Impl*>(r->data);
    raft_uv_close(&self->io);
    self->transport->Close();
    if (self->running_change) self->FinishChange(Failure(RaftError("unable to change membership", RAFT_SHUTDOWN)));
    {
      std::lock_guard lock(self->mu);
      self->accepting = false;
    }
    OnAsync(&self->async);  // fail what is still queued
    // An open handle keeps uv_run from returning. Closing these three lets the loop run out, the
    // thread end and Stop finish its join.
    uv_close(reinterpret_cast<uv_handle_t*>(&self->async), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->timer), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->close_timer), nullptr);
  }

  // Builds the member on the caller's thread, in the order libraft needs: loop, transport,
  // storage, raft, stored configuration, start. The thread is created last, so each failure before
  // it can be undone here.
  Status Init(StartMode mode) {
    std::error_code ec;
    bool created = std::filesystem::create_directories(options.dir, ec);
    if (ec) return core::Failf("unable to create raft directory {}: {}", options.dir, ec.message());
    // Only a directory made here becomes owner-only; one the caller gave keeps its mode.
    if (created) {
      std::filesystem::permissions(options.dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
    if (int rv = uv_loop_init(&loop); rv != 0) {
      return core::Failf("unable to create raft loop: {}", uv_strerror(rv));
    }
    auto t = options.transport(&loop);
    if (!t) {
      uv_loop_close(&loop);
      return Failure(t.error());
    }
    transport = std::move(*t);
    uv_async_init(&loop, &async, &Impl::OnAsync);
    uv_timer_init(&loop, &timer);
    uv_timer_init(&loop, &close_timer);
    async.data = timer.data = close_timer.data = this;

    auto fail = [&](std::string_view what, int rv, const char* msg) -> Status {
      // The message is composed before the teardown, which also closes what it describes.
      Error e(fmt::format("{} in {}: {}", what, options.dir, msg && *msg ? msg : raft_strerror(rv)));
      // Tear the half-built loop down so nothing is left running: libraft's own close runs
      // on the loop, and the transport goes last.
      uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&close_timer), nullptr);
      uv_run(&loop, UV_RUN_DEFAULT);
      transport->Close();
      // The transport's close leaves callbacks on the loop, so it runs once more; uv_loop_close
      // refuses a loop that still has open handles.
      uv_run(&loop, UV_RUN_DEFAULT);
      uv_loop_close(&loop);
      return Failure(std::move(e));
    };

    if (int rv = raft_uv_init(&io, &loop, options.dir.c_str(), transport->Get()); rv != 0) {
      std::string msg = io.errmsg;
      return fail("unable to open raft storage", rv, msg.c_str());
    }
    // Version 2 is what makes libraft use snapshot_finalize.
    fsm.version = 2;
    fsm.data = this;
    fsm.apply = &Impl::FsmApply;
    fsm.snapshot = &Impl::FsmSnapshot;
    fsm.snapshot_finalize = &Impl::FsmSnapshotFinalize;
    fsm.restore = &Impl::FsmRestore;
    if (int rv = raft_init(&raft, &io, &fsm, options.id, options.address.c_str()); rv != 0) {
      std::string msg = raft_errmsg(&raft);
      raft_uv_close(&io);
      return fail("unable to start raft", rv, msg.c_str());
    }
    // OnRaftClosed and close_half find the node through this pointer.
    raft.data = this;
    if (options.tracer) {
      tracer.impl = this;
      tracer.enabled = true;
      tracer.emit = &Impl::Trace;
      raft.tracer = &tracer;
      raft_uv_set_tracer(&io, &tracer);
    }
    raft_set_election_timeout(&raft, options.election_timeout_ms);
    raft_set_heartbeat_timeout(&raft, options.heartbeat_timeout_ms);
    raft_set_snapshot_threshold(&raft, options.snapshot_threshold);
    raft_set_snapshot_trailing(&raft, options.snapshot_trailing);
    // A member that was cut off first asks whether it could win an election before it raises its
    // term, so its return does not unseat a working leader.
    raft_set_pre_vote(&raft, true);

    // For failures after raft_init: raft must be closed first and its storage from the close
    // callback. Both need a running loop, which fail provides on this thread.
    auto close_half = [&](std::string_view what, int rv) -> Status {
      std::string msg = raft_errmsg(&raft);
      closing = raft_closed = true;
      raft_close(&raft, [](struct raft* r) { raft_uv_close(&static_cast<Impl*>(r->data)->io); });
      return fail(what, rv, msg.c_str());
    };

    // Both modes store a configuration with this member as the only voter: bootstrap for a new
    // cluster, recover in place of the one an existing log holds. It has to happen before
    // raft_start. Other modes keep what is on disk.
    if (mode == StartMode::kBootstrap || mode == StartMode::kRecover) {
      raft_configuration conf;
      raft_configuration_init(&conf);
      raft_configuration_add(&conf, options.id, options.address.c_str(), RAFT_VOTER);
      int rv = mode == StartMode::kBootstrap ? raft_bootstrap(&raft, &conf) : raft_recover(&raft, &conf);
      raft_configuration_close(&conf);
      if (rv != 0) {
        return close_half(mode == StartMode::kBootstrap ? "unable to bootstrap raft" : "unable to recover raft", rv);
      }
    }
    if (int rv = raft_start(&raft); rv != 0) return close_half("unable to start raft", rv);
    // The first sample is due at once, so an Info is published as soon as the loop turns, and
    // later ones follow at the heartbeat interval.
    uv_timer_start(&timer, &Impl::OnTimer, 0, options.heartbeat_timeout_ms);
    thread = std::thread([this] {
      uv_run(&loop, UV_RUN_DEFAULT);
      uv_loop_close(&loop);
    });
    return core::Ok();
  }

  // The first call closes and joins; one that arrives meanwhile waits on stop_mu and returns when
  // the thread is gone. It must not be called on the Raft thread, for instance from a listener,
  // since that thread cannot join itself.
  void Stop(bool transfer) {
    std::lock_guard lock(stop_mu);
    if (stopped) return;
    stopped = true;
    Post([this, transfer] { BeginClose(transfer); });
    if (thread.joinable()) thread.join();
  }
};

RaftNode::RaftNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The closures in the queue hold a plain pointer to impl_, so the thread must be joined before it
// is destroyed. After an explicit Stop or Kill this does nothing.
RaftNode::~RaftNode() { Stop(); }

Result<std::unique_ptr<RaftNode>> RaftNode::Start(Options options, StartMode mode) {
  if (options.id == 0) return core::Failf("unable to start raft: the member ID must not be 0");
  if (options.fsm == nullptr || !options.transport) {
    return core::Failf("unable to start raft: a state machine and a transport are required");
  }
  // A peer that goes away mid-write must cost a failed write, not the process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (auto st = impl->Init(mode); !st) return Failure(st.error());
  return std::make_unique<RaftNode>(std::move(impl));
}

std::uint64_t RaftNode::Id() const { return impl_->options.id; }

namespace {
// Queues op and waits for its answer. The waiter and the closure share the Completion, because the
// caller may leave first. It must not be used on the Raft thread, which would wait for itself
// until ctx ends.
Status Run(RaftNode::Impl& impl, const Context& ctx, std::string_view what,
           std::function<void(std::shared_ptr<Completion>)> op) {
  auto done = std::make_shared<Completion>();
  if (!impl.Post([op = std::move(op), done] { op(done); })) {
    return Failure(RaftError(what, RAFT_SHUTDOWN));
  }
  return done->Wait(ctx);
}
}  // namespace

// Returns the state machine's own result for the command. If ctx ends first the outcome is open,
// as the command stays proposed.
Status RaftNode::Propose(const Context& ctx, std::string command) {
  return Run(*impl_, ctx, "unable to propose", [impl = impl_.get(), cmd = std::move(command)](auto done) mutable {
    impl->DoApply(std::move(cmd), std::move(done));
  });
}

// done runs on the Raft thread, or on the caller's before this returns if the node has closed, so
// it must not block. The same goes for BarrierAsync.
void RaftNode::ProposeAsync(std::string command, std::function<void(Status)> done) {
  auto c = std::make_shared<Completion>(std::move(done));
  if (!impl_->Post([impl = impl_.get(), cmd = std::move(command), c]() mutable { impl->DoApply(std::move(cmd), c); })) {
    c->Complete(Failure(RaftError("unable to propose", RAFT_SHUTDOWN)));
  }
}

void RaftNode::BarrierAsync(std::function<void(Status)> done) {
  auto c = std::make_shared<Completion>(std::move(done));
  if (!impl_->Post([impl = impl_.get(), c] { impl->DoBarrier(c); })) {
    c->Complete(Failure(RaftError("unable to read", RAFT_SHUTDOWN)));
  }
}

Status RaftNode::Barrier(const Context& ctx) {
  return Run(*impl_, ctx, "unable to read", [impl = impl_.get()](auto done) { impl->DoBarrier(std::move(done)); });
}

// Succeeds at once if the member already votes, so it can be repeated after a timeout.
Status RaftNode::AddVoter(const Context& ctx, std::uint64_t id, std::string address) {
  return Run(*impl_, ctx, "unable to change membership",
             [impl = impl_.get(), id, address = std::move(address)](auto done) mutable {
               impl->QueueChange({Impl::Change::kAdd, id, std::move(address), std::move(done)});
             });
}

// A member that is already in the configuration is left in its role, voter or not, and the call
// succeeds.
Status RaftNode::AddSpare(const Context& ctx, std::uint64_t id, std::string address) {
  return Run(*impl_, ctx, "unable to change membership",
             [impl = impl_.get(), id, address = std::move(address)](auto done) mutable {
               impl->QueueChange({Impl::Change::kAddSpare, id, std::move(address), std::move(done)});
             });
}

Status RaftNode::Promote(const Context& ctx, std::uint64_t id) {
  return Run(*impl_, ctx, "unable to change membership", [impl = impl_.get(), id](auto done) {
    impl->QueueChange({Impl::Change::kPromote, id, "", std::move(done)});
  });
}

Status RaftNode::RemoveMember(const Context& ctx, std::uint64_t id) {
  return Run(*impl_, ctx, "unable to change membership", [impl = impl_.get(), id](auto done) {
    impl->QueueChange({Impl::Change::kRemove, id, "", std::move(done)});
  });
}

// Success means that this member no longer leads, not that the given one does.
Status RaftNode::TransferLeadership(const Context& ctx, std::uint64_t id) {
  return Run(*impl_, ctx, "unable to transfer leadership",
             [impl = impl_.get(), id](auto done) { impl->DoTransfer(id, std::move(done)); });
}

// A copy of the last sample, so it can be about one heartbeat interval old.
Info RaftNode::State() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->info;
}

// Returns as soon as a sample shows any leader, this member or another. Once the node has closed
// the leader stays unset, so only ctx ends the wait.
Status RaftNode::WaitForLeader(const Context& ctx) const {
  std::unique_lock lock(impl_->state_mu);
  while (impl_->info.leader_id == 0) {
    if (auto err = ctx.Err()) return Failure(Error::Wrap("no raft leader", *err));
    impl_->state_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return core::Ok();
}

// fn hears of changes after this call and is not told the present state. It cannot be taken off
// again, so whatever it captures must last until the node has stopped.
void RaftNode::OnStateChange(std::function<void(const Info&)> fn) {
  std::lock_guard lock(impl_->state_mu);
  impl_->listeners.push_back(std::move(fn));
}

// Tries to hand leadership over before closing, which spares the others an election timeout; Kill
// closes without that step.
void RaftNode::Stop() { impl_->Stop(true); }
void RaftNode::Kill() { impl_->Stop(false); }

}  // namespace platform::orchestration::raftnode
