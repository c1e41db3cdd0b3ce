// The part of every node that runs its tasks: a session with the leader's dispatcher
// (followers redirect; lost sessions are reopened with back-off, trying every manager the
// cluster named), heartbeats, the assignment stream whose tasks it runs through the executor
// (one TaskRunner each), and the status reports back. When the cluster refuses the node
// itself (it was removed), the agent ends by itself: its tasks stop and Err says why.
//
//   Agent a({.node_id = id, .hostname = "p1", .creds = creds, .managers = {"10.0.0.1:4242"},
//            .executor = &executor});
//   a.Start();  a.WaitReady(ctx);  ...  a.Stop();
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/exec/exec.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::api {
class AssignmentsMessage;
}

namespace platform::orchestration::agent {

using core::Context;
using core::Status;

struct AgentSettings {
  std::string node_id;
  std::string hostname;
  tunnel::Credentials creds;
  // Managers to try, in order, until a session names the cluster's managers.
  std::vector<std::string> managers;
  exec::Executor* executor = nullptr;
};

class TaskRunner;

class Agent {
 public:
  explicit Agent(AgentSettings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void Start();
  // Ready once a first session has opened.
  bool Ready() const;
  // Fails with the agent's error when it ended before a session opened.
  Status WaitReady(const Context& ctx) const;
  // The error that ended the agent by itself (the cluster refused the node); none otherwise.
  std::optional<core::Error> Err() const;
  // Whether the agent has ended: stopped, or ended from inside with its tasks stopped.
  bool Ended() const { return ended_; }
  // The managers it would try now, the ones the cluster last named first.
  std::vector<std::string> Managers() const { return Candidates(); }
  // New credentials for the connections made from now on; open sessions keep theirs.
  void SetCredentials(const tunnel::Credentials& creds);
  // Ends the session and every task: each Wait's context ends, then its controller is shut
  // down and closed. Idempotent.
  void Stop();

  struct Session;

 private:
  void SessionLoop();
  // One session through `addr`; returns the address a follower named, if any.
  std::string RunSession(const std::string& addr, bool& opened);
  void Apply(const api::AssignmentsMessage& msg);
  void Report(const std::string& task_id, const api::TaskStatus& status);
  void ReportLoop();
  std::vector<std::string> Candidates() const;
  std::shared_ptr<grpc::Channel> Channel(const std::string& addr);
  // Ends the agent from inside with `err`: the session loop stops and the tasks with it.
  void Fail(core::Error err);
  void StopRunners();

  AgentSettings settings_;
  std::shared_ptr<exec::ConfigSet> configs_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
  bool stopping_ = false;
  std::optional<core::Error> fatal_;
  std::vector<std::string> learned_;  // the managers the last session named
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;
  std::shared_ptr<Session> session_;                // the open session, if any
  std::map<std::string, api::TaskStatus> pending_;  // reports not yet sent, by task

  std::mutex runners_mu_;
  std::map<std::string, std::unique_ptr<TaskRunner>> runners_;

  Context life_;
  core::CancelFunc end_life_;
  std::atomic<bool> ended_{false};
  std::thread session_thread_;
  std::thread report_thread_;
};

}  // namespace platform::orchestration::agent
