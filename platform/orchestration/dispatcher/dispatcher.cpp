/*
 * Serves the leader's end of each node's connection: a node opens Session, gets a session ID in
 * the first message and quotes it in Heartbeat, Assignments and UpdateTaskStatus. Both streams
 * rebuild their message from the store, send it only when it differs from the last one, then sleep
 * in WaitChange until the store watch bumps generation_ or the poll interval passes. Records
 * change through proposals that carry the version read. mu_ guards generation_, stopping_,
 * sessions_ and seen_, and is not held during store reads, proposals or stream writes.
 */
#include "platform/orchestration/dispatcher/dispatcher.h"

#include <algorithm>
#include <set>

#include "platform/orchestration/logsink/logsink.h"
#include "platform/orchestration/manager/reconciler.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::dispatcher {
namespace {

using core::Failf;
using core::Failure;

// How long a stream waits for a store change before it looks at its session again.
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr int kStaleVersion = 9;  // FAILED_PRECONDITION: the record moved on; read it again

// "ipv4:10.0.0.1:5000" / "ipv6:[::1]:5000" -> the host part.
std::string PeerHost(std::string s) {
  // Both prefixes are five characters long. The port is cut at the last colon because an IPv6 host
  // has colons of its own: "[::1]:5000" becomes "[::1]" and then "::1".
  if (s.starts_with("ipv4:") || s.starts_with("ipv6:")) s = s.substr(5);
  if (auto colon = s.rfind(':'); colon != std::string::npos) s = s.substr(0, colon);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

bool Same(const google::protobuf::Message& a, const google::protobuf::Message& b) { return store::SameContent(a, b); }

grpc::Status Unavailable(std::string_view what) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(what));
}

}  // namespace

Dispatcher::Dispatcher(Host& host, std::chrono::nanoseconds heartbeat_period, tunnel::Admission* admission)
    : host_(host), period_(heartbeat_period), admission_(admission) {
  // Each stream compares the counter with its own copy, so one change wakes them all and none can
  // consume it for the others.
  watch_ = host_.Store().Watch([this](const store::Event&) {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  });
}

Dispatcher::~Dispatcher() { Shutdown(); }

grpc::Status Dispatcher::Admit(const grpc::ServerContext& ctx) {
  if (admission_ == nullptr) return grpc::Status::OK;
  return admission_->Admit(ctx, tunnel::Caller::kNode);
}

void Dispatcher::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  watch_.Reset();
}

std::optional<manager::SteadyClock::time_point> Dispatcher::LastSeen(std::string_view node_id) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(std::string(node_id));
  // No entry means this dispatcher has not heard from the node. Entries outlive sessions, so a
  // silence can still be measured.
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

void Dispatcher::Seen(const std::string& node_id) {
  std::lock_guard lock(mu_);
  seen_[node_id] = manager::SteadyClock::now();
}

core::Result<std::string> Dispatcher::SessionNode(const grpc::ServerContext& ctx, const std::string& session_id) {
  auto who = tunnel::PeerIdentity(ctx);
  if (!who) return Failure(who.error());
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  // The session must belong to the node named by the caller's certificate; an unknown ID and
  // another node's ID get the same error. Session erases the ID when it ends.
  if (it == sessions_.end() || it->second != who->node_id) return Failf("session invalid");
  return it->second;
}

Status Dispatcher::WriteNode(const std::string& node_id, const std::function<void(api::Node&)>& change) {
  // One deadline covers all attempts. The context is not the call's, so Session can still record
  // DISCONNECTED after its caller has gone.
  auto [ctx, cancel] = core::WithTimeout(Context(), kWriteTimeout);
  Status st;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto node = host_.Store().GetNode(node_id);
    if (!node) {
      st = Failure(core::Error(fmt::format("node {} not found", node_id))
                       .WithCode(static_cast<int>(grpc::StatusCode::NOT_FOUND)));
      break;
    }
    // `change` gets a fresh copy in each attempt, so it must tolerate being run up to five times.
    // The old meta is put back before the comparison, and updated_at is set only after it, since a
    // new time would make any record look changed.
    api::Node next = *node;
    change(next);
    *next.mutable_meta() = node->meta();
    if (Same(next, *node)) {
      st = core::Ok();
      break;
    }
    *next.mutable_meta()->mutable_updated_at() = store::Now();
    st = host_.Propose(ctx, store::UpdateCommand(next, node->meta().version().index()));
    if (st || st.error().Code() != kStaleVersion) break;
  }
  cancel();
  return st;
}

bool Dispatcher::WaitChange(std::uint64_t& generation, const grpc::ServerContext& ctx) {
  std::unique_lock lock(mu_);
  // Callers read the store after their previous wait, so a change made while they were building or
  // sending already differs from their copy and ends this wait at once. A timeout also returns
  // true unless the stream must end.
  cv_.wait_for(lock, kPoll, [&] { return stopping_ || generation_ != generation; });
  generation = generation_;
  return !stopping_ && !ctx.IsCancelled() && host_.IsLeader();
}

void Dispatcher::ManagerPeers(api::SessionMessage& msg) const {
  for (const auto& n : host_.Store().ListNodes()) {
    if (n.role() != api::MANAGER || n.manager_status().addr().empty()) continue;
    if (n.status().state() == api::NodeStatus::DOWN) continue;
    auto* p = msg.add_managers();
    p->set_node_id(n.id());
    p->set_addr(n.manager_status().addr());
  }
}

grpc::Status Dispatcher::Session(grpc::ServerContext* ctx, const api::SessionRequest* req,
                                 grpc::ServerWriter<api::SessionMessage>* writer) {
  auto who = tunnel::PeerIdentity(*ctx);
  if (!who) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, who.error().What());
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Unavailable("the dispatcher is stopping");
  }
  if (auto st = Admit(*ctx); !st.ok()) return st;
  if (!host_.IsLeader()) {
    // A follower sends one message without a session ID and closes normally. The leader address
    // may be empty; the peers come from the follower's own store.
    api::SessionMessage redirect;
    redirect.set_leader_addr(host_.LeaderAddress());
    ManagerPeers(redirect);
    writer->Write(redirect);
    return grpc::Status::OK;
  }
  const std::string node_id = who->node_id;
  const std::string addr = PeerHost(ctx->peer());
  auto st = WriteNode(node_id, [&](api::Node& n) {
    if (!req->description().hostname().empty()) n.mutable_description()->set_hostname(req->description().hostname());
    *n.mutable_description()->mutable_engine() = req->description().engine();
    n.mutable_status()->set_state(api::NodeStatus::READY);
    n.mutable_status()->set_message("");
    n.mutable_status()->set_addr(addr);
  });
  if (!st) {
    auto code = st.error().Code() ? static_cast<grpc::StatusCode>(*st.error().Code()) : grpc::StatusCode::UNAVAILABLE;
    return grpc::Status(code, st.error().What());
  }
  const std::string session_id = store::NewId();
  {
    std::lock_guard lock(mu_);
    sessions_[session_id] = node_id;
    seen_[node_id] = manager::SteadyClock::now();
  }
  logsink::Log(logsink::Level::kDebug, "session opened", {{"node_id", node_id}, {"addr", addr}});

  std::uint64_t generation = 0;
  api::SessionMessage last;
  bool first = true;
  grpc::Status ended = grpc::Status::OK;
  for (;;) {
    api::SessionMessage msg;
    auto n = host_.Store().GetNode(node_id);
    if (!n) {
      // Removed while its session was open: the node must hear it, not just lose the stream.
      ended = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                           fmt::format("node {} was removed from the cluster", node_id));
      break;
    }
    *msg.mutable_node() = std::move(*n);
    ManagerPeers(msg);
    if (first || !Same(msg, last)) {
      // The copy is taken before the session ID and period go in, so these first-message fields do
      // not count as a difference on the next pass.
      last = msg;
      if (first) {
        msg.set_session_id(session_id);
        msg.set_heartbeat_period_ns(period_.count());
      }
      first = false;
      if (!writer->Write(msg)) break;
    }
    if (!WaitChange(generation, *ctx)) break;
  }

  bool others = false;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(session_id);
    // A node may have reconnected before its old stream ended. With another session still open,
    // closing this one must not mark it DISCONNECTED.
    for (const auto& [_, n] : sessions_) others |= n == node_id;
  }
  logsink::Log(logsink::Level::kDebug, "session closed", {{"node_id", node_id}});
  if (!ended.ok()) return ended;
  if (!host_.IsLeader()) return Unavailable("not the leader");
  if (!others && ctx->IsCancelled()) {
    // The node went away: DISCONNECTED until it comes back or is declared DOWN.
    (void)WriteNode(node_id, [](api::Node& n) {
      // Only READY is replaced, so a DOWN written in the meantime stands.
      if (n.status().state() == api::NodeStatus::READY) n.mutable_status()->set_state(api::NodeStatus::DISCONNECTED);
    });
  }
  return grpc::Status::OK;
}

grpc::Status Dispatcher::Heartbeat(grpc::ServerContext* ctx, const api::HeartbeatRequest* req,
                                   api::HeartbeatResponse* resp) {
  if (!host_.IsLeader()) return Unavailable("not the leader");
  if (auto st = Admit(*ctx); !st.ok()) return st;
  auto node_id = SessionNode(*ctx, req->session_id());
  if (!node_id) return grpc::Status(grpc::StatusCode::NOT_FOUND, node_id.error().What());
  Seen(*node_id);
  // A node declared down while its heartbeats were late is back.
  auto node = host_.Store().GetNode(*node_id);
  // The result is ignored: if the write fails, the state is still not READY and the next heartbeat
  // tries again.
  if (node && node->status().state() != api::NodeStatus::READY) {
    (void)WriteNode(*node_id, [](api::Node& n) {
      n.mutable_status()->set_state(api::NodeStatus::READY);
      n.mutable_status()->set_message("");
    });
  }
  resp->set_period_ns(period_.count());
  return grpc::Status::OK;
}

grpc::Status Dispatcher::Assignments(grpc::ServerContext* ctx, const api::AssignmentsRequest* req,
                                     grpc::ServerWriter<api::AssignmentsMessage>* writer) {
  if (!host_.IsLeader()) return Unavailable("not the leader");
  if (auto st = Admit(*ctx); !st.ok()) return st;
  auto node_id = SessionNode(*ctx, req->session_id());
  if (!node_id) return grpc::Status(grpc::StatusCode::NOT_FOUND, node_id.error().What());

  std::set<std::string> sent;  // records this stream has carried
  std::string last;
  std::uint64_t generation = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Closing a session does not notify cv_, so an idle stream learns of it after one poll
      // interval at most.
      if (!sessions_.contains(req->session_id())) break;
    }
    api::AssignmentsMessage msg;
    std::set<std::string> needed;
    auto tasks = host_.Store().TasksByNode(*node_id);
    // A fixed order gives equal task sets equal keys, whatever order the store returns them in.
    std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.id() < b.id(); });
    for (auto& t : tasks) {
      // A task is left out once its desired state is past RUNNING and it is terminal. One still to
      // be stopped stays, so the node sees the order to end it. Config IDs come only from tasks
      // that are wanted and not yet terminal.
      bool running = t.desired_state() <= api::RUNNING;
      bool ends = !manager::IsTerminal(t.status().state());
      if (!running && !ends) continue;
      if (running && ends) {
        for (const auto& ref : t.spec().configs()) needed.insert(ref.config_id());
      }
      *msg.add_tasks() = std::move(t);
    }
    for (const auto& id : needed) msg.add_config_ids(id);
    // The key covers tasks and config IDs but not the records added below, so leaving out records
    // already sent does not look like a change.
    std::string key = store::Canonical(msg);
    if (key != last) {
      for (const auto& id : needed) {
        if (sent.contains(id)) continue;
        if (auto c = host_.Store().GetConfig(id)) *msg.add_configs() = std::move(*c);
      }
      if (!writer->Write(msg)) break;
      last = std::move(key);
      // The set is replaced, not merged. After a message needing {a, b}, one needing {b, c}
      // carries only c; if a is needed again later, it is carried again.
      sent = std::move(needed);
    }
    if (!WaitChange(generation, *ctx)) break;
  }
  if (!host_.IsLeader()) return Unavailable("not the leader");
  return grpc::Status::OK;
}

grpc::Status Dispatcher::UpdateTaskStatus(grpc::ServerContext* ctx, const api::UpdateTaskStatusRequest* req,
                                          api::UpdateTaskStatusResponse*) {
  if (!host_.IsLeader()) return Unavailable("not the leader");
  if (auto st = Admit(*ctx); !st.ok()) return st;
  auto node_id = SessionNode(*ctx, req->session_id());
  if (!node_id) return grpc::Status(grpc::StatusCode::NOT_FOUND, node_id.error().What());
  Seen(*node_id);
  auto [cctx, cancel] = core::WithTimeout(Context(), kWriteTimeout);
  Status st;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Rebuilt in each attempt, because the versions and state checks must come from the records as
    // they now stand.
    api::StoreCommand cmd;
    for (const auto& u : req->updates()) {
      auto t = host_.Store().GetTask(u.task_id());
      // A node reports only its own tasks, and a task's state never goes back.
      if (!t || t->node_id() != *node_id || u.status().state() < t->status().state()) continue;
      api::TaskStatus next = u.status();
      // Times are left out of the comparison, so a report repeated with only a newer timestamp
      // writes nothing.
      next.clear_timestamp();
      api::TaskStatus cur = t->status();
      cur.clear_timestamp();
      if (Same(next, cur)) continue;
      // The leader's clock: restart delays are measured against it.
      *next.mutable_timestamp() = store::Now();
      std::uint64_t expected = t->meta().version().index();
      *t->mutable_status() = std::move(next);
      auto* a = cmd.add_actions();
      a->set_kind(api::StoreAction::UPDATE);
      a->set_expected_version(expected);
      *a->mutable_task() = std::move(*t);
    }
    if (cmd.actions_size() == 0) {
      st = core::Ok();
      break;
    }
    st = host_.Propose(cctx, cmd);
    if (st || st.error().Code() != kStaleVersion) break;
  }
  cancel();
  if (!st) return Unavailable(st.error().What());
  return grpc::Status::OK;
}

}  // namespace platform::orchestration::dispatcher
