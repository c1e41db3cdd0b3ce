// One Raft member: libraft with its libuv backend on a thread of its own, replicating opaque
// commands into a StateMachine. Every call is thread-safe; proposals and barriers complete
// once applied locally, or fail when leadership is lost or the caller's context ends.
//
//   auto node = RaftNode::Start(options, StartMode::kBootstrap);
//   Status st = (*node)->Propose(ctx, sealed_command);   // on the leader
//   (*node)->Stop();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

struct raft_uv_transport;
struct uv_loop_s;

namespace platform::orchestration::raftnode {

using core::Context;
using core::Result;
using core::Status;

// What Raft replicates into. Called on the Raft thread only, in log order; Apply must be
// deterministic, since every member applies the same commands.
class StateMachine {
 public:
  virtual ~StateMachine() = default;
  // The outcome of one command; an error here is the proposer's answer, not a Raft failure.
  virtual Status Apply(std::string_view command) = 0;
  virtual Result<std::string> Snapshot() = 0;
  virtual Status Restore(std::string_view snapshot) = 0;
};

// Owns the raft_uv_transport libraft sends through. Created and closed on the Raft thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual raft_uv_transport* Get() = 0;
  // Called once libraft has let go of the transport, before the loop ends.
  virtual void Close() = 0;
};
using TransportFactory = std::function<Result<std::unique_ptr<Transport>>(uv_loop_s* loop)>;

// libraft's own TCP transport, in the clear: for tests of Raft itself only.
TransportFactory PlainTcpTransport();

enum class StartMode {
  kBootstrap,  // a new one-member cluster
  kJoin,       // an empty member waiting for the leader to add it
  kRestart,    // the existing state in the directory
  kRecover,    // the existing state, forced into a new one-member cluster
};

struct Options {
  std::uint64_t id = 0;
  std::string address;  // as the other members reach it
  std::string dir;      // created when missing
  StateMachine* fsm = nullptr;
  TransportFactory transport;
  unsigned election_timeout_ms = 1000;
  unsigned heartbeat_timeout_ms = 100;
  unsigned snapshot_threshold = 1024;
  unsigned snapshot_trailing = 256;
  // Gets libraft's trace lines when set.
  std::function<void(std::string_view)> tracer;
};

struct Member {
  std::uint64_t id = 0;
  std::string address;
  bool voter = false;
  bool reachable = false;  // known on the leader only: heard from within an election timeout
  friend bool operator==(const Member&, const Member&) = default;
};

enum class Role { kUnavailable, kFollower, kCandidate, kLeader };

struct Info {
  Role role = Role::kUnavailable;
  std::uint64_t leader_id = 0;
  std::string leader_address;
  std::uint64_t term = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t applied_index = 0;
  std::vector<Member> members;
};

class RaftNode {
 public:
  static Result<std::unique_ptr<RaftNode>> Start(Options options, StartMode mode);
  ~RaftNode();
  RaftNode(const RaftNode&) = delete;
  RaftNode& operator=(const RaftNode&) = delete;

  std::uint64_t Id() const;

  // Replicates `command` and applies it; the StateMachine's answer is returned. Fails with
  // "not the leader" on a follower.
  Status Propose(const Context& ctx, std::string command);
  // Returns once every entry committed before the call is applied here (leader only).
  Status Barrier(const Context& ctx);

  // Membership changes run one at a time, in the order asked. AddVoter adds the member as a
  // spare, then promotes it once it has caught up.
  Status AddVoter(const Context& ctx, std::uint64_t id, std::string address);
  Status RemoveMember(const Context& ctx, std::uint64_t id);
  // Hands leadership to another voter (any when id is 0).
  Status TransferLeadership(const Context& ctx, std::uint64_t id = 0);

  // The state as last sampled on the Raft thread (every heartbeat).
  Info State() const;
  // Blocks until a leader is known or ctx ends.
  Status WaitForLeader(const Context& ctx) const;
  // Called on the Raft thread whenever the sampled state changes role or leader.
  void OnStateChange(std::function<void(const Info&)> fn);

  // Hands leadership over when leading and others can take it, then closes Raft and joins
  // its thread. Idempotent.
  void Stop();
  // Closes at once, without handing leadership over, as a crash would.
  void Kill();

  struct Impl;
  explicit RaftNode(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The Raft ID a node ID maps to: stable, non-zero, and derivable by any peer from the node ID
// in a certificate.
std::uint64_t RaftIdFor(std::string_view node_id);

}  // namespace platform::orchestration::raftnode
