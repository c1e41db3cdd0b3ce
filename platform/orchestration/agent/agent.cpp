/*
 * Keeps a node in contact with its cluster on two threads: one opens sessions and turns
 * assignments into runners, the other sends their statuses back. Apply creates or updates runners,
 * runners call Report, and ReportLoop sends what has gathered in pending_ through the current
 * session. mu_ guards the session, readiness and pending reports, while runners_mu_ guards the
 * runners. Stop and Fail both set stopping_, cancel life_ and end the session, which unblocks the
 * loops.
 */
#include "platform/orchestration/agent/agent.h"

#include <grpcpp/grpcpp.h>

#include <set>

#include "platform/backoff/backoff.h"
#include "platform/orchestration/agent/task_runner.h"
#include "platform/orchestration/api/dispatcher.grpc.pb.h"
#include "platform/orchestration/logsink/logsink.h"
#include "platform/orchestration/store/store.h"

namespace platform::orchestration::agent {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr auto kDefaultPeriod = std::chrono::seconds(5);
// Serves both as the report loop's longest wait between checks and as its pause after a failed
// send.
constexpr auto kRetryReports = std::chrono::milliseconds(200);
// A manager that takes the connection but never answers is given up after this long.
constexpr auto kAnswerTimeout = std::chrono::seconds(15);

std::chrono::system_clock::time_point In(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

// One open session: its stub, the contexts of its two streams (cancelled to end it), and
// whether it has ended.
struct Agent::Session {
  std::string id;
  std::unique_ptr<api::Dispatcher::Stub> stub;
  grpc::ClientContext session_ctx;
  grpc::ClientContext assignments_ctx;
  // Guards answered and ended; id is written under the agent's mu_ instead.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;  // the first message arrived
  bool ended = false;

  void Answered() {
    {
      std::lock_guard lock(mu);
      answered = true;
    }
    cv.notify_all();
  }

  // May be called repeatedly and from several threads. Cancelling makes blocked stream reads
  // return false, and the notification wakes the watchdog and heartbeat threads.
  void End() {
    session_ctx.TryCancel();
    assignments_ctx.TryCancel();
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

Agent::Agent(AgentSettings settings) : settings_(std::move(settings)), configs_(std::make_shared<exec::ConfigSet>()) {
  std::tie(life_, end_life_) = core::WithCancel(Context());
}

Agent::~Agent() { Stop(); }

void Agent::Start() {
  session_thread_ = std::thread([this] { SessionLoop(); });
  report_thread_ = std::thread([this] { ReportLoop(); });
}

bool Agent::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// ready_ is never cleared, so this succeeds even if the first session has since closed. The 20 ms
// wait is a poll: the end of ctx does not notify cv_.
Status Agent::WaitReady(const Context& ctx) const {
  std::unique_lock lock(mu_);
  while (!ready_) {
    if (fatal_) return core::Failure(*fatal_);
    if (auto err = ctx.Err()) return core::Failure(core::Error::Wrap("no session with a manager", *err));
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return core::Ok();
}

// The loops are joined before the runners are stopped, so no assignment is being applied by then.
// Anything a runner reports during that last step stays in pending_, as the report thread is gone.
void Agent::Stop() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    s = session_;
  }
  end_life_();
  if (s) s->End();
  cv_.notify_all();
  if (session_thread_.joinable()) session_thread_.join();
  if (report_thread_.joinable()) report_thread_.join();
  StopRunners();
  ended_ = true;
}

// The map is swapped out so that runners_mu_ is not held during the waits. Every runner is told to
// stop before the first is destroyed, so they wind down side by side.
void Agent::StopRunners() {
  std::map<std::string, std::unique_ptr<TaskRunner>> runners;
  {
    std::lock_guard lock(runners_mu_);
    runners.swap(runners_);
  }
  for (auto& [_, r] : runners) r->Stop();
  runners.clear();  // each waits for its thread
}

std::optional<core::Error> Agent::Err() const {
  std::lock_guard lock(mu_);
  return fatal_;
}

// The first error wins, and an agent already stopping records none. This runs on the session
// thread, which cannot join itself, so SessionLoop stops the runners once RunSession returns.
void Agent::Fail(core::Error err) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (fatal_ || stopping_) return;
    logsink::Log(logsink::Level::kError, err.What(), {{"node_id", settings_.node_id}});
    fatal_ = std::move(err);
    stopping_ = true;
    s = session_;
  }
  end_life_();
  if (s) s->End();
  cv_.notify_all();
}

void Agent::SetCredentials(const tunnel::Credentials& creds) {
  std::lock_guard lock(mu_);
  settings_.creds = creds;
  // Emptying the cache makes the next Channel call dial again; a running session's stub keeps its
  // own channel alive.
  channels_.clear();
}

// Duplicates keep their first place: learned b, c and configured a, b give b, c, a.
std::vector<std::string> Agent::Candidates() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto* list : {&learned_, &settings_.managers}) {
    for (const auto& a : *list) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

std::shared_ptr<grpc::Channel> Agent::Channel(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto& ch = channels_[addr];
  if (!ch) ch = tunnel::DialManager(addr, settings_.creds);
  return ch;
}

void Agent::SessionLoop() {
  backoff::ExponentialBackOff b({.initial_interval = std::chrono::milliseconds(100),
                                 .randomization_factor = 0.2,
                                 .multiplier = 2,
                                 .max_interval = std::chrono::seconds(2),
                                 .max_elapsed_time = backoff::Duration::zero()});
  // Keeps counting across sessions, so each attempt without a redirect moves on to the next
  // candidate; the modulo copes with a list that changes length.
  std::size_t next = 0;
  int redirects = 0;
  std::string redirect;
  while (!life_.Done()) {
    std::string addr = std::exchange(redirect, {});
    if (addr.empty()) {
      auto candidates = Candidates();
      if (candidates.empty()) {
        life_.WaitFor(b.NextBackOff());
        continue;
      }
      addr = candidates[next++ % candidates.size()];
    }
    bool opened = false;
    // Three redirects in a row are followed at once. From the fourth on the loop backs off first,
    // but still goes to the address named, until a session opens and resets the count.
    redirect = RunSession(addr, opened);
    if (opened) {
      b.Reset();
      redirects = 0;
    }
    // Follow a redirect at once, unless followers keep pointing elsewhere (an election).
    if (!redirect.empty() && ++redirects <= 3) continue;
    if (!opened && logsink::Enabled(logsink::Level::kDebug)) {
      logsink::Log(logsink::Level::kDebug, "no session with the leader", {{"addr", addr}});
    }
    life_.WaitFor(b.NextBackOff());
  }
  // Ended from inside: nothing will assign or watch these tasks any more.
  if (Err()) StopRunners();
  ended_ = true;
}

// Blocks for the whole life of the session. opened turns true only when the first message carries
// a session ID; a non-empty result is an address to try next.
std::string Agent::RunSession(const std::string& addr, bool& opened) {
  auto s = std::make_shared<Session>();
  s->stub = api::Dispatcher::NewStub(Channel(addr));
  {
    // Checking stopping_ and publishing the session under one lock leaves no gap: either Stop
    // finds this session and ends it, or this call sees stopping_ and gives up.
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    session_ = s;
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    if (session_ == s) session_.reset();
  };

  api::SessionRequest req;
  req.mutable_description()->set_hostname(settings_.hostname);
  {
    // The engine description is optional: if Describe fails, the session is requested without it.
    auto [ctx, cancel] = core::WithTimeout(life_, kCallTimeout);
    if (auto d = settings_.executor->Describe(ctx)) *req.mutable_description()->mutable_engine() = std::move(*d);
    cancel();
  }
  auto reader = s->stub->Session(&s->session_ctx, req);
  // The first Read has no deadline of its own, so this thread cancels the session if nothing
  // arrives in time. It unlocks first because End takes the same mutex.
  std::thread watchdog([s] {
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_for(lock, kAnswerTimeout, [&] { return s->answered || s->ended; })) {
      lock.unlock();
      s->End();
    }
  });
  api::SessionMessage msg;
  bool first = reader->Read(&msg);
  // Called even when Read failed, so that the watchdog leaves at once and the join does not last
  // the full timeout.
  s->Answered();
  watchdog.join();
  auto learn = [&](const api::SessionMessage& m) {
    // A message without managers keeps the list already learned; otherwise the new list replaces
    // it whole.
    if (m.managers().empty()) return;
    std::lock_guard lock(mu_);
    learned_.clear();
    for (const auto& p : m.managers()) learned_.push_back(p.addr());
  };
  // The cluster refusing the node itself (removed, or no longer admitted) ends the agent;
  // anything else is retried.
  auto refused = [&](const grpc::Status& st) {
    if (st.error_code() != grpc::StatusCode::PERMISSION_DENIED) return;
    Fail(core::Error(fmt::format("node {} was refused by the cluster: {}", settings_.node_id, st.error_message()))
             .WithCode(st.error_code()));
  };
  if (!first || msg.session_id().empty()) {
    learn(msg);
    // The status is collected before End, so that refused sees the server's answer and not a local
    // cancellation.
    auto finished = reader->Finish();
    s->End();
    refused(finished);
    release();
    // A manager naming its own address as leader gives no redirect, which would only lead straight
    // back here.
    return msg.leader_addr() != addr ? msg.leader_addr() : std::string();
  }
  learn(msg);
  {
    std::lock_guard lock(mu_);
    // ReportLoop reads the ID under mu_, so it is set under it too. The heartbeat and assignment
    // threads start later and can read it without the lock.
    s->id = msg.session_id();
    ready_ = true;
  }
  cv_.notify_all();
  opened = true;
  logsink::Log(logsink::Level::kDebug, "session opened", {{"node_id", settings_.node_id}, {"addr", addr}});
  std::string configured;
  auto configure = [&](const api::Node& node) {
    // Only real changes: session messages also carry the managers' list.
    std::string now = store::Canonical(node);
    if (now == configured) return;
    configured = std::move(now);
    auto [ctx, cancel] = core::WithTimeout(life_, kCallTimeout);
    (void)settings_.executor->Configure(ctx, node);
    cancel();
  };
  if (msg.has_node()) configure(msg.node());
  std::chrono::nanoseconds period(msg.heartbeat_period_ns());
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultPeriod;

  // The first beat comes one period after opening, and each call may take one more period. With
  // the 5 s default, a silent leader is noticed about 10 s after the last good beat.
  std::thread heartbeat([s, period] {
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        if (s->cv.wait_for(lock, period, [&] { return s->ended; })) return;
      }
      grpc::ClientContext c;
      c.set_deadline(In(period));
      api::HeartbeatRequest hreq;
      hreq.set_session_id(s->id);
      api::HeartbeatResponse hresp;
      if (!s->stub->Heartbeat(&c, hreq, &hresp).ok()) {
        s->End();  // the leader forgot the session or went away: open a new one
        return;
      }
    }
  });
  // Needs its own thread because both streams block in Read. Losing this stream ends the whole
  // session, and the join below keeps Apply calls of successive sessions from overlapping.
  std::thread assignments([this, s] {
    api::AssignmentsRequest areq;
    areq.set_session_id(s->id);
    auto stream = s->stub->Assignments(&s->assignments_ctx, areq);
    api::AssignmentsMessage m;
    while (stream->Read(&m)) Apply(m);
    (void)stream->Finish();
    s->End();
  });

  while (reader->Read(&msg)) {
    learn(msg);
    if (msg.has_node()) configure(msg.node());
  }
  auto finished = reader->Finish();
  // Must precede the joins: it wakes the heartbeat thread and cancels the assignment stream, which
  // could otherwise block for as long as the leader keeps it open.
  s->End();
  heartbeat.join();
  assignments.join();
  refused(finished);
  release();
  logsink::Log(logsink::Level::kDebug, "session closed", {{"node_id", settings_.node_id}, {"addr", addr}});
  return {};
}

// Treats each message as the full set: a runner whose task is absent gets released. Configs are
// stored first, because new runners share configs_.
void Agent::Apply(const api::AssignmentsMessage& msg) {
  for (const auto& c : msg.configs()) configs_->Put(c);
  configs_->Retain(std::set<std::string, std::less<>>(msg.config_ids().begin(), msg.config_ids().end()));
  std::lock_guard lock(runners_mu_);
  // StopRunners takes this lock after life_ has ended, so a runner is either added before the swap
  // or not created at all.
  if (life_.Done()) return;
  std::set<std::string> assigned;
  for (const auto& t : msg.tasks()) {
    assigned.insert(t.id());
    if (auto it = runners_.find(t.id()); it != runners_.end()) {
      it->second->Update(t);
    } else if (t.status().state() < api::COMPLETE) {
      // Both tests rely on the order of the state values. A task already at COMPLETE or beyond is
      // not started again, and one wanted beyond RUNNING gets no runner.
      if (t.desired_state() <= api::RUNNING) {
        runners_[t.id()] =
            std::make_unique<TaskRunner>(t, *settings_.executor, configs_,
                                         [this](const std::string& id, const api::TaskStatus& st) { Report(id, st); });
      } else {
        // Told to stop a task this node is not running (it ran before a restart).
        api::TaskStatus st;
        st.set_state(api::SHUTDOWN);
        st.set_message("shutdown");
        // Report takes mu_ while runners_mu_ is held here, so code holding mu_ must not take
        // runners_mu_.
        Report(t.id(), st);
      }
    }
  }
  for (auto it = runners_.begin(); it != runners_.end();) {
    if (!assigned.contains(it->first)) it->second->Release();
    // A released runner that is still winding down stays in the map and is looked at again with
    // the next message.
    if (it->second->Done()) {
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
}

// Keeps only the latest status per task: if RUNNING is still unsent when COMPLETE arrives, only
// COMPLETE goes out.
void Agent::Report(const std::string& task_id, const api::TaskStatus& status) {
  {
    std::lock_guard lock(mu_);
    pending_[task_id] = status;
  }
  cv_.notify_all();
}

void Agent::ReportLoop() {
  for (;;) {
    std::map<std::string, api::TaskStatus> batch;
    std::shared_ptr<Session> s;
    {
      std::unique_lock lock(mu_);
      // The ID is tested as well because a session is published before its first message brings
      // one.
      cv_.wait_for(lock, kRetryReports,
                   [this] { return stopping_ || (!pending_.empty() && session_ && !session_->id.empty()); });
      if (stopping_) return;
      if (pending_.empty() || !session_ || session_->id.empty()) continue;
      // A copy, so that a failed call loses nothing and the next round sends the reports again.
      batch = pending_;
      s = session_;
    }
    api::UpdateTaskStatusRequest req;
    req.set_session_id(s->id);
    for (const auto& [id, st] : batch) {
      auto* u = req.add_updates();
      u->set_task_id(id);
      *u->mutable_status() = st;
    }
    grpc::ClientContext c;
    c.set_deadline(In(kCallTimeout));
    api::UpdateTaskStatusResponse resp;
    if (s->stub->UpdateTaskStatus(&c, req, &resp).ok()) {
      std::lock_guard lock(mu_);
      for (const auto& [id, st] : batch) {
        auto it = pending_.find(id);
        // Erases only what was delivered. If RUNNING was sent and COMPLETE came in during the
        // call, the entry differs and stays for the next round.
        if (it != pending_.end() && it->second.state() == st.state() && it->second.message() == st.message()) {
          pending_.erase(it);
        }
      }
    } else {
      life_.WaitFor(kRetryReports);
    }
  }
}

}  // namespace platform::orchestration::agent
