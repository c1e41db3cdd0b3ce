/*
 * Runs one manager node: a Raft member over a sealed store, a peer server for other nodes, a
 * control server on a local socket, and the node's own agent. Start restarts, joins or bootstraps
 * according to the saved state and the settings; in each flow the credentials come before the peer
 * server and the peer server before Raft. A write is sealed in Propose, travels through Raft, and
 * is opened and applied to the store by SealedMachine; the services and the admission check read
 * that store. Shutdown takes the parts down once, whether a caller, a failed start or the watcher
 * asks for it.
 */
#include "platform/orchestration/node/manager.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/json/json.h"
#include "platform/orchestration/agent/agent.h"
#include "platform/orchestration/agent/join.h"
#include "platform/orchestration/agent/renew.h"
#include "platform/orchestration/api/node.grpc.pb.h"
#include "platform/orchestration/ca/ca.h"
#include "platform/orchestration/controlapi/controlapi.h"
#include "platform/orchestration/crypto/crypto.h"
#include "platform/orchestration/dispatcher/dispatcher.h"
#include "platform/orchestration/logsink/logsink.h"
#include "platform/orchestration/manager/manager.h"
#include "platform/orchestration/node/state.h"
#include "platform/orchestration/raftnode/raftnode.h"
#include "platform/orchestration/tunnel/tls.h"
#include "platform/orchestration/tunnel/tunnel.h"

namespace platform::orchestration::node {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Failf;
using core::Failure;
using core::Result;

// Sealing and opening must name the same label: Propose and Apply share kEntry, Snapshot and
// Restore share kSnapshot.
constexpr std::string_view kEntry = "raft-entry";
constexpr std::string_view kSnapshot = "raft-snapshot";
constexpr std::string_view kNodeKey = "node key";
constexpr std::string_view kDataKey = "raft data key";
// A join, from the certificate to a voter caught up, takes no longer than this.
constexpr auto kJoinTimeout = std::chrono::seconds(60);
// The watcher wants two unavailable readings in a row, so a stopped Raft ends the node roughly 200
// to 400 ms later.
constexpr auto kWatchPeriod = std::chrono::milliseconds(200);

// Error codes are gRPC status numbers held as integers. An error without one becomes UNKNOWN, so a
// refusal meant to be told apart has to set its code.
grpc::Status ToStatus(const Error& e) {
  auto code = e.Code() ? static_cast<grpc::StatusCode>(*e.Code()) : grpc::StatusCode::UNKNOWN;
  return grpc::Status(code, e.What());
}

// The reverse of ToStatus: the code is kept, so a caller can still tell a refusal from an
// unreachable peer after the message has been wrapped.
Error FromStatus(std::string_view what, const grpc::Status& st) {
  return Error(fmt::format("{}: {}", what, st.error_message())).WithCode(st.error_code());
}

// "ipv4:10.0.0.1:5000" / "ipv6:[::1]:5000" -> the host part.
std::string PeerHost(const std::string& peer) {
  std::string s = peer;
  // The scheme is cut at the first colon, and only for the two IP forms, so "ipv6:[::1]:5000"
  // becomes "[::1]:5000".
  if (auto c = s.find(':'); c != std::string::npos && (s.starts_with("ipv4:") || s.starts_with("ipv6:"))) {
    s = s.substr(c + 1);
  }
  // The port follows the last colon; an IPv6 host holds colons of its own. "[::1]:5000" becomes
  // "[::1]", and the next step takes the brackets off to give "::1".
  auto colon = s.rfind(':');
  if (colon != std::string::npos) s = s.substr(0, colon);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

// The store behind Raft: entries and snapshots arrive sealed under the DEK.
class SealedMachine final : public raftnode::StateMachine {
 public:
  // Keeps references, not copies: the store and the key must stay in place for as long as Raft can
  // call in here. For the key that means Impl::dek is not replaced once StartRaft has run.
  SealedMachine(store::Store& store, const crypto::Aead& dek) : store_(store), dek_(dek) {}
  // Called by Raft for a committed entry. One that doesn't open or doesn't parse returns an error
  // before the store is touched.
  Status Apply(std::string_view command) override {
    auto plain = dek_.Open(command, kEntry);
    if (!plain) return Failure(plain.error());
    api::StoreCommand cmd;
    if (!cmd.ParseFromString(*plain)) return Failf("malformed store command of {} bytes", plain->size());
    return store_.Apply(cmd);
  }
  // The whole store is sealed as one piece, so neither a snapshot on disk nor one sent to another
  // member holds plain records.
  Result<std::string> Snapshot() override { return dek_.Seal(store_.Snapshot(), kSnapshot); }
  Status Restore(std::string_view snapshot) override {
    auto plain = dek_.Open(snapshot, kSnapshot);
    if (!plain) return Failure(plain.error());
    return store_.Restore(*plain);
  }

 private:
  store::Store& store_;
  const crypto::Aead& dek_;
};

}  // namespace

// The executor of a manager given none: it reports the settings' labels and runs nothing.
class LabelsOnlyExecutor final : public exec::Executor {
 public:
  explicit LabelsOnlyExecutor(std::map<std::string, std::string> labels) : labels_(std::move(labels)) {}
  Result<api::EngineDescription> Describe(const Context&) override {
    api::EngineDescription d;
    for (const auto& [k, v] : labels_) (*d.mutable_labels())[k] = v;
    return d;
  }
  Status Configure(const Context&, const api::Node&) override { return core::Ok(); }
  // Refuses a task with the error for an unknown kind, so a manager without an executor never runs
  // one.
  Result<std::unique_ptr<exec::TaskController>> Controller(const api::Task&, const exec::ConfigGetter&) override {
    return Failure(Error(std::string(exec::kUnknownTaskKind)));
  }

 private:
  std::map<std::string, std::string> labels_;
};

// Ties the parts together by being their host: the control services, the dispatcher, the leader
// loop and the admission check call back into this object. They hold plain references to it, so it
// must outlive them all.
struct Manager::Impl final : controlapi::Backend, dispatcher::Host, manager::Host, tunnel::Admission {
  ManagerSettings settings;
  fs::path dir;
  SavedState state;
  tunnel::Credentials creds;                          // replaced under mu when renewed
  std::unique_ptr<tunnel::ServingIdentity> identity;  // what both servers present
  // Empty until a bootstrap makes it, a join receives it or a restart loads it. Propose refuses to
  // write while it is missing.
  std::optional<crypto::Aead> dek;
  std::string unlock_key;
  store::Store store_;
  // Raft gets a bare pointer to this. It is declared before raft and so destroyed after it.
  std::unique_ptr<SealedMachine> machine;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::unique_ptr<raftnode::RaftNode> raft;
  std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
  std::unique_ptr<manager::Manager> leader_loop;
  LabelsOnlyExecutor default_executor;
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<agent::CertificateRenewer> renewer;
  std::unique_ptr<grpc::Server> peer_server;
  std::unique_ptr<grpc::Server> local_server;
  // Owns the handlers of both servers. gRPC keeps only pointers to them, so they have to live
  // until both servers have finished, which Shutdown waits for.
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::atomic<bool> serving_local{false};
  std::atomic<bool> closing{false};
  // Calls now inside Raft. Shutdown watches this fall to zero before it closes Raft.
  std::atomic<int> inflight{0};

  // Taken for the channel cache, for swapping renewed credentials, and for final_error and
  // stopped.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels;
  // Set only when the node ends by itself; after an ordinary stop it stays empty.
  std::optional<Error> final_error;
  // Set at the beginning of a shutdown so that a second one turns back, whereas ended is set at
  // its very end.
  bool stopped = false;
  std::atomic<bool> ended{false};

  // What a bootstrap or join made, so that a failed one can take it back.
  fs::path made_dir;
  fs::path made_socket_dir;
  bool joined_cluster = false;  // the cluster holds a record (and maybe a member) for us

  // Ends the node by itself when it can no longer serve (see Watch).
  std::mutex watch_mu;
  std::thread watcher;
  core::Context watch_life;
  // Does nothing until StartWatch replaces it, so Shutdown can call it after a start that failed
  // early.
  core::CancelFunc end_watch = [] {};

  // Background promotions of joined managers.
  std::mutex bg_mu;
  std::list<std::thread> background;
  // Parent of the timeouts for background and server work. Cancelling it makes promotions and
  // pending Raft calls give up instead of running out their own limits.
  core::Context life;
  core::CancelFunc end_life;

  explicit Impl(ManagerSettings s) : settings(std::move(s)), default_executor(settings.engine_labels) {
    logsink::RouteGrpc();
    tunnel::KeepGrpcInitialized();
    // Other nodes dial the advertised address, which is the bind address unless the settings say
    // otherwise.
    if (settings.advertise.empty()) settings.advertise = settings.bind;
    dir = settings.state_dir;
    std::tie(life, end_life) = core::WithCancel(Context());
  }

  // Derived from the node id alone, so any manager can work out another's Raft id without a
  // lookup. It means something only once state.node_id is set.
  std::uint64_t RaftId() const { return raftnode::RaftIdFor(state.node_id); }

  // controlapi::Backend
  bool IsLeader() const override { return raft && raft->State().role == raftnode::Role::kLeader; }
  std::shared_ptr<grpc::Channel> LeaderChannel() override {
    if (!raft) return nullptr;
    auto info = raft->State();
    // Id 0 stands for no known leader, as during an election. The result is then null, and the
    // services here answer UNAVAILABLE.
    if (info.leader_id == 0 || info.leader_address.empty()) return nullptr;
    return Channel(info.leader_address);
  }
  // Keeps one channel for each address. Dialling happens under the lock, so a channel is made with
  // the credentials that are current at that moment, and UseCredentials can empty the cache
  // without an old one slipping back in.
  std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
    std::lock_guard lock(mu);
    auto& ch = channels[address];
    if (!ch) ch = tunnel::DialManager(address, creds);
    return ch;
  }
  // Counts a call into Raft, refused once the node is closing: libraft 0.15 can crash when it
  // is closed with requests still in flight, so Shutdown lets them finish first.
  class InFlight {
   public:
    // The decision is taken once and kept in ok_, so the destructor takes back exactly what was
    // counted, also when closing is set in between.
    explicit InFlight(Impl& m) : m_(m), ok_(!m.closing) {
      if (ok_) ++m_.inflight;
    }
    ~InFlight() {
      if (ok_) --m_.inflight;
    }
    bool ok() const { return ok_; }

   private:
    Impl& m_;
    bool ok_;
  };

  // The guard lives until Raft has answered, so a shutdown that begins in the middle waits for
  // this write. Only sealed bytes reach Raft, and with them its log and the other members.
  Status Propose(const Context& ctx, const api::StoreCommand& command) override {
    InFlight call(*this);
    if (!call.ok() || !raft || !dek) return Failf("unable to write: the manager is not running");
    std::string plain;
    command.SerializeToString(&plain);
    return raft->Propose(ctx, dek->Seal(plain, kEntry));
  }
  // After success the local store reflects what had been committed, which is why services on the
  // leader call it before they decide anything from the store.
  Status Barrier(const Context& ctx) override {
    InFlight call(*this);
    if (!call.ok() || !raft) return Failf("unable to read: the manager is not running");
    return raft->Barrier(ctx);
  }
  const store::Store& Store() const override { return store_; }
  // dispatcher::Host
  std::string LeaderAddress() const override {
    if (!raft) return {};
    auto info = raft->State();
    return info.leader_id == 0 ? std::string() : info.leader_address;
  }
  // manager::Host
  std::uint64_t SelfMember() const override { return RaftId(); }
  // The members as Raft counts them, not the manager records in the store; before Raft has started
  // the list is empty.
  std::vector<std::uint64_t> OtherMembers() const override {
    std::vector<std::uint64_t> out;
    if (!raft) return out;
    for (const auto& m : raft->State().members) {
      if (m.id != RaftId()) out.push_back(m.id);
    }
    return out;
  }
  Status RemoveMember(const Context& ctx, std::uint64_t raft_id) override {
    InFlight call(*this);
    if (!call.ok() || !raft) return Failf("unable to remove a member: the manager is not running");
    return raft->RemoveMember(ctx, raft_id);
  }
  Status RemoveManager(const Context& ctx, const api::Node& node) override {
    // A record gets its Raft id only when the node joins Raft. For a manager that holds a
    // certificate but never came that far it is 0, and the id is derived from the node id instead.
    std::uint64_t id =
        node.manager_status().raft_id() ? node.manager_status().raft_id() : raftnode::RaftIdFor(node.id());
    if (id == RaftId()) {
      return Failure(Error(fmt::format("node {} is the leader and can't be removed", node.id()))
                         .WithCode(static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION)));
    }
    return raft->RemoveMember(ctx, id);
  }
  // Adds what only the running Raft knows, the leader and who can be reached, to a copy about to
  // be sent. Workers have no manager status and pass through unchanged.
  void Decorate(api::Node& node) const override {
    if (!node.has_manager_status() || !raft) return;
    auto info = raft->State();
    auto* ms = node.mutable_manager_status();
    ms->set_leader(ms->raft_id() == info.leader_id);
    ms->set_reachability(api::UNREACHABLE);
    for (const auto& m : info.members) {
      // Only the leader follows whether the others answer, so a follower reports all current
      // members as reachable. A manager that is no member keeps the UNREACHABLE set above.
      if (m.id == ms->raft_id() && (m.reachable || info.role != raftnode::Role::kLeader)) {
        ms->set_reachability(api::REACHABLE);
      }
    }
  }

  // tunnel::Admission: the caller's rights come from the store, not only its certificate.
  grpc::Status Admit(const grpc::ServerContext& sctx, tunnel::Caller needed) override {
    auto who = tunnel::PeerIdentity(sctx);
    if (!who) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, who.error().What());
    // Any cluster node may make a kNode call; the other kinds need a manager, first by certificate
    // and further down by the store.
    bool manager_call = needed != tunnel::Caller::kNode;
    if (manager_call && who->role != api::MANAGER) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, fmt::format("node {} is not a manager", who->node_id));
    }
    auto node = store_.GetNode(who->node_id);
    // A node missing here may only be new. The leader therefore catches up and looks again before
    // it says that the node was removed, as the node takes that answer as final.
    if (!node && IsLeader()) {
      // The leader answers for the cluster once it has applied every committed entry.
      auto [ctx, cancel] = core::WithTimeout(life, std::chrono::seconds(5));
      auto st = Barrier(ctx);
      cancel();
      // A failed barrier proves nothing about the node, so the answer is one that can be retried,
      // not a denial.
      if (!st) return grpc::Status(grpc::StatusCode::UNAVAILABLE, st.error().What());
      node = store_.GetNode(who->node_id);
      if (!node) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                            fmt::format("node {} was removed from the cluster", who->node_id));
      }
    }
    if (!node) {
      // A follower that is behind may not have the sender's record yet, and Raft traffic is what
      // would bring it. Refusing here could keep a newly joined manager, whose store is still
      // empty, from ever catching up.
      if (needed == tunnel::Caller::kRaftPeer) return grpc::Status::OK;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          fmt::format("node {} is not known to this manager yet", who->node_id));
    }
    // Both roles have to be manager. A demotion first changes the desired role, so the rights end
    // with that write and not when the role itself follows.
    if (manager_call && (node->role() != api::MANAGER || node->spec().desired_role() != api::MANAGER)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          fmt::format("node {} is no longer a manager", who->node_id));
    }
    return grpc::Status::OK;
  }

  // Applies `change` to a node's record at the version it was read, reading it again when a
  // concurrent write moved it on.
  Status UpdateNodeRecord(const Context& ctx, const std::string& id, const std::function<void(api::Node&)>& change) {
    // Makes at most five attempts, numbered 0 to 4, and the last error is returned as it is. Since
    // change runs again on a freshly read record each time, it must give the right result when
    // repeated.
    for (int attempt = 0;; ++attempt) {
      auto node = store_.GetNode(id);
      if (!node) return Failf("node {} is not known to the cluster", id);
      std::uint64_t version = node->meta().version().index();
      change(*node);
      *node->mutable_meta()->mutable_updated_at() = controlapi::Now();
      auto st = Propose(ctx, store::UpdateCommand(*node, version));
      // Only a version conflict is worth another try; any other failure, such as a manager
      // shutting down, goes straight back.
      if (st || attempt >= 4 || st.error().Code() != store::code::kFailedPrecondition) return st;
    }
  }

  // Directory layout.
  fs::path CertDir() const { return dir / "certs"; }
  fs::path RaftDir() const { return dir / "raft"; }

  // Needs dek to be set, so a join calls it only after the leader has sent the key. The
  // certificates are written in plain with owner-only access, while the node key and the DEK are
  // sealed under the unlock key.
  Status SaveCredentials() {
    if (auto made = CreatePrivateDirectories(CertDir()); !made) return Failure(made.error());
    if (auto st = WriteFile(CertDir() / "ca.crt", creds.ca_pem, fs::perms::owner_read | fs::perms::owner_write); !st)
      return st;
    if (auto st = WriteFile(CertDir() / "node.crt", creds.cert_pem, fs::perms::owner_read | fs::perms::owner_write);
        !st)
      return st;
    if (auto st = crypto::WriteSealedFile((CertDir() / "node.key").string(), creds.key_pem, unlock_key, kNodeKey); !st)
      return st;
    return crypto::WriteSealedFile((dir / "dek").string(), dek->Key(), unlock_key, kDataKey);
  }

  // Everything is read into locals first, so creds and dek change together or, when any file is
  // missing or doesn't open, not at all.
  Status LoadCredentials() {
    auto ca = ReadFile(CertDir() / "ca.crt");
    if (!ca) return Failure(ca.error());
    auto cert = ReadFile(CertDir() / "node.crt");
    if (!cert) return Failure(cert.error());
    auto key = crypto::ReadSealedFile((CertDir() / "node.key").string(), unlock_key, kNodeKey);
    if (!key) return Failure(key.error());
    auto raw = crypto::ReadSealedFile((dir / "dek").string(), unlock_key, kDataKey);
    if (!raw) return Failure(raw.error());
    auto aead = crypto::Aead::New(*raw);
    if (!aead) return Failure(aead.error());
    creds = {*ca, *cert, *key};
    dek = std::move(*aead);
    return core::Ok();
  }

  // The servers' certificate, swapped in place on renewal. gRPC rereads it a few times per
  // lifetime, so a renewed certificate is served long before the old one expires.
  Status MakeIdentity() {
    // Made once and then kept, since both servers present this same object and a renewal replaces
    // its contents.
    if (identity) return core::Ok();
    auto not_after = ca::NotAfter(creds.cert_pem);
    if (!not_after) return Failure(not_after.error());
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*not_after - std::chrono::system_clock::now());
    // A tenth of the time left, held between 1 s and 60 s: with 300 s left it is 30 s, with 90
    // days left it is 60 s. An expired certificate gives a negative value, which becomes 1 s.
    auto refresh = std::clamp(left / 10, std::chrono::seconds(1), std::chrono::seconds(60));
    auto made = tunnel::ServingIdentity::New(creds, refresh);
    if (!made) return Failure(made.error());
    identity = std::move(*made);
    return core::Ok();
  }

  // A manager renews its own certificate: it holds the CA in its store, and signs only while
  // the store still holds it as a manager.
  Result<tunnel::Credentials> SignOwnCertificate(const tunnel::Credentials& current) {
    auto clusters = store_.ListClusters();
    // The CA key sits in the cluster record, which a restarted manager lacks until Raft has loaded
    // its log or snapshot. A renewal tried before that fails with this error.
    if (clusters.size() != 1) return Failf("unable to renew the node certificate: the store holds no cluster yet");
    auto node = store_.GetNode(state.node_id);
    if (!node)
      return Failf("unable to renew the node certificate: node {} was removed from the cluster", state.node_id);
    if (node->role() != api::MANAGER)
      return Failf("unable to renew the node certificate: node {} is no longer a manager", state.node_id);
    // A new key for each renewal; the private half stays on this node and is never put in the
    // store.
    auto key = ca::NewPrivateKey();
    if (!key) return Failure(key.error());
    auto csr = ca::CreateCSR(*key);
    if (!csr) return Failure(csr.error());
    ca::RootCA root{clusters[0].root_ca().ca_cert(), clusters[0].root_ca().ca_key()};
    auto cert =
        ca::SignCSR(root, *csr, {.node_id = state.node_id, .cluster_id = state.cluster_id, .role = api::MANAGER},
                    settings.cert_lifetime);
    if (!cert) return Failure(cert.error());
    // The CA certificate is carried over from the current credentials; only the certificate and
    // its key are new.
    return tunnel::Credentials{current.ca_pem, *cert, *key};
  }

  // Takes renewed credentials into use: saved, served to new handshakes, and used for every
  // connection made from now on; open connections keep going.
  void UseCredentials(const tunnel::Credentials& next) {
    {
      // Credentials and cached channels change under one lock, so no thread can dial with the old
      // certificate and cache that channel after the clear. Calls that already hold a channel keep
      // it alive through their shared pointer.
      std::lock_guard lock(mu);
      creds = next;
      channels.clear();
    }
    // A failed save is logged and the node goes on with the new certificate in memory. The files
    // on disk may then still hold the old one, which a restart would load.
    if (auto st = SaveCredentials(); !st) {
      logsink::Log(logsink::Level::kError, "unable to save the renewed certificate",
                   {{"node", settings.name}, {"error", st.error().What()}});
    }
    if (auto st = identity->Replace(next); !st) {
      logsink::Log(logsink::Level::kError, st.error().What(), {{"node", settings.name}});
    }
    if (agent_) agent_->SetCredentials(next);
  }

  // Servers.
  Status StartPeerServer() {
    // Made before Raft, which takes its transport from it. The callback fetches a channel at the
    // time of use, so connections made after a renewal carry the new certificate.
    tunnel_ = std::make_unique<tunnel::Tunnel>(RaftId(), settings.advertise,
                                               [this](const std::string& a) { return Channel(a); });
    services.push_back(std::make_unique<NodeCAService>(*this));
    services.push_back(std::make_unique<MembershipService>(*this));
    // Passing this object as the admission has each caller checked against the store, in addition
    // to the manager role this access level asks for.
    services.push_back(std::make_unique<controlapi::ControlServer>(*this, controlapi::Access::kManagers, this));
    services.push_back(std::make_unique<controlapi::CAServer>(*this, controlapi::Access::kManagers, this));
    tunnel_->SetAdmission(this);
    dispatcher_ = std::make_unique<dispatcher::Dispatcher>(*this, settings.heartbeat_period, this);
    if (auto st = MakeIdentity(); !st) return st;
    grpc::ServerBuilder b;
    int port = 0;
    // gRPC shares a port with other SO_REUSEPORT listeners unless told not to: a second node
    // on a taken address must fail, not take half of the first one's connections.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort(settings.bind, identity->PeerServerCredentials(), &port);
    // gRPC refuses received messages above 4 MB by default, which a large Raft message could
    // exceed.
    b.SetMaxReceiveMessageSize(INT_MAX);
    b.SetMaxSendMessageSize(INT_MAX);
    b.RegisterService(tunnel_->Service());
    b.RegisterService(dispatcher_.get());
    for (auto& s : services) b.RegisterService(s.get());
    peer_server = b.BuildAndStart();
    // Either sign means failure: no server, or a port still at 0 because the bind didn't succeed.
    if (!peer_server || port == 0) return Failf("unable to listen on {}", settings.bind);
    return core::Ok();
  }

  Status StartLocalServer() {
    fs::path sock = settings.socket;
    // A directory of its own is made owner-only; a shared one (/run, /tmp) keeps its mode, and
    // the socket's own mode guards it.
    auto made = CreatePrivateDirectories(sock.parent_path());
    if (!made) return Failure(made.error());
    // Noted before anything else can fail, so that Undo knows which socket directories this start
    // created.
    made_socket_dir = *made;
    std::error_code ec;
    fs::remove(sock, ec);  // a stale socket from an earlier run
    services.push_back(std::make_unique<controlapi::ControlServer>(*this, controlapi::Access::kLocal));
    // The list already holds the peer server's services, so the two made here are picked out by
    // pointer; registering the whole list would put the node calls on the local socket as well.
    auto* control = services.back().get();
    services.push_back(std::make_unique<controlapi::CAServer>(*this, controlapi::Access::kLocal));
    auto* ca_service = services.back().get();
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + sock.string(), identity->LocalServerCredentials());
    b.SetMaxReceiveMessageSize(INT_MAX);
    b.SetMaxSendMessageSize(INT_MAX);
    b.RegisterService(control);
    b.RegisterService(ca_service);
    local_server = b.BuildAndStart();
    if (!local_server) return Failf("unable to listen on {}", sock.string());
    ::chmod(sock.c_str(), 0600);
    // Set last, as Ready counts on the socket taking calls by then.
    serving_local = true;
    return core::Ok();
  }

  // Expects the peer server and the DEK to exist already, since the transport comes from the
  // tunnel and the machine opens entries with the key.
  Status StartRaft(raftnode::StartMode mode) {
    machine = std::make_unique<SealedMachine>(store_, *dek);
    raftnode::Options o;
    o.id = RaftId();
    o.address = settings.advertise;
    o.dir = RaftDir().string();
    o.fsm = machine.get();
    o.transport = tunnel_->Factory();
    o.snapshot_threshold = settings.snapshot_interval;
    // A quarter of the interval, but at least one: 1000 gives 250, while 3 would round down to 0
    // and becomes 1.
    o.snapshot_trailing = std::max(1u, settings.snapshot_interval / 4);
    // The tracer is installed only when trace logging is on at this moment; raising the level
    // later doesn't add it.
    if (logsink::Enabled(logsink::Level::kTrace)) {
      o.tracer = [](std::string_view file, int line, std::string_view message) {
        logsink::Log(logsink::Level::kTrace, message,
                     {{"module", "raft"}, {"source", fmt::format("{}:{}", file, line)}});
      };
    }
    auto r = raftnode::RaftNode::Start(std::move(o), mode);
    if (!r) return Failure(r.error());
    raft = std::move(*r);
    return core::Ok();
  }

  // The record of a first manager, written by itself. A joining node's record is made by the
  // leader in Issue, as UNKNOWN, while this one is READY because the node is already running.
  api::Node SelfRecord(api::NodeRole role) const {
    api::Node n;
    n.set_id(state.node_id);
    *n.mutable_meta()->mutable_created_at() = controlapi::Now();
    auto* spec = n.mutable_spec();
    spec->mutable_annotations()->set_name(settings.name);
    spec->set_membership(api::NodeSpec::ACCEPTED);
    spec->set_availability(api::NodeSpec::ACTIVE);
    spec->set_desired_role(role);
    n.set_role(role);
    n.mutable_description()->set_hostname(settings.name);
    for (const auto& [k, v] : settings.engine_labels) {
      (*n.mutable_description()->mutable_engine()->mutable_labels())[k] = v;
    }
    n.mutable_status()->set_state(api::NodeStatus::READY);
    n.mutable_status()->set_addr(PeerHost("x:" + settings.advertise));
    n.set_certificate(creds.cert_pem);
    return n;
  }

  // Flows.
  Status Bootstrap(const Context& ctx) {
    // The ids come first, as the certificate carries both and the Raft id follows from the node
    // id.
    state.node_id = controlapi::NewId();
    state.cluster_id = controlapi::NewId();
    auto root = ca::CreateRootCA();
    if (!root) return Failure(root.error());
    auto key = ca::NewPrivateKey();
    if (!key) return Failure(key.error());
    auto csr = ca::CreateCSR(*key);
    if (!csr) return Failure(csr.error());
    auto cert =
        ca::SignCSR(*root, *csr, {.node_id = state.node_id, .cluster_id = state.cluster_id, .role = api::MANAGER},
                    settings.cert_lifetime);
    if (!cert) return Failure(cert.error());
    creds = {root->cert_pem, *cert, *key};
    // Without automatic locking the unlock key stays empty, and the files are sealed under that
    // empty key.
    unlock_key = settings.auto_lock_managers ? crypto::NewUnlockKey() : std::string();
    // The one key that seals all Raft data of this cluster. Managers that join later receive it in
    // the answer to their join.
    dek = *crypto::Aead::New(crypto::RandomBytes(crypto::kKeySize));
    if (auto st = SaveCredentials(); !st) return st;
    if (auto st = StartPeerServer(); !st) return st;
    if (auto st = StartRaft(raftnode::StartMode::kBootstrap); !st) return st;
    // A proposal needs a leader. The node is the only voter, so its own vote is enough and the
    // wait is short.
    if (auto st = WaitLeading(ctx); !st) return st;

    auto digest = ca::Digest(root->cert_pem);
    api::Cluster c;
    c.set_id(state.cluster_id);
    *c.mutable_meta()->mutable_created_at() = controlapi::Now();
    c.mutable_spec()->mutable_annotations()->set_name("default");
    c.mutable_spec()->mutable_encryption_config()->set_auto_lock_managers(settings.auto_lock_managers);
    c.mutable_root_ca()->set_ca_cert(root->cert_pem);
    // The CA's private key goes into the replicated store, which lets any manager sign
    // certificates and renew its own.
    c.mutable_root_ca()->set_ca_key(root->key_pem);
    c.mutable_root_ca()->set_ca_cert_hash(*digest);
    c.mutable_root_ca()->mutable_join_tokens()->set_manager(ca::NewJoinToken(api::MANAGER, *digest));
    c.mutable_root_ca()->mutable_join_tokens()->set_worker(ca::NewJoinToken(api::WORKER, *digest));
    c.set_unlock_key(unlock_key);
    api::Node self = SelfRecord(api::MANAGER);
    self.mutable_manager_status()->set_raft_id(RaftId());
    self.mutable_manager_status()->set_addr(settings.advertise);
    api::StoreCommand cmd = store::CreateCommand(c);
    // Both records travel in one command and so in one Raft entry. No member can then see a
    // cluster without its first manager, and a failed proposal leaves neither.
    cmd.MergeFrom(store::CreateCommand(self));
    return Propose(ctx, cmd);
  }

  // Bounded only by the caller's context; without a deadline it waits for as long as the election
  // takes.
  Status WaitLeading(const Context& ctx) {
    while (!IsLeader()) {
      if (auto err = ctx.Err()) return Failure(Error::Wrap("unable to become leader", *err));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return core::Ok();
  }

  Status Join(const Context& ctx) {
    auto token = ca::ParseJoinToken(settings.join_token);
    if (!token) return Failure(token.error());
    // Checked before anything is sent, so a wrong token creates no record in the cluster.
    if (token->role != api::MANAGER) return Failf("unable to join as a manager with a worker token");
    // The whole join is bounded, also without a deadline of the caller's.
    auto bound =
        std::min(ctx.Deadline().value_or(Context::Clock::time_point::max()), Context::Clock::now() + kJoinTimeout);
    // The limit is kept on the context's clock while gRPC wants system time, so the time left is
    // carried over. A caller with 10 s to go keeps 10 s; one with five minutes, or with no
    // deadline, gets 60 s.
    auto deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(bound - Context::Clock::now());
    auto issued = agent::RequestCertificate({.address = settings.join_address,
                                             .token = settings.join_token,
                                             .hostname = settings.name,
                                             .engine_labels = settings.engine_labels},
                                            deadline);
    if (!issued) return Failure(issued.error());
    state.node_id = issued->node_id;
    state.cluster_id = issued->cluster_id;
    creds = issued->creds;
    unlock_key = settings.unlock_key;
    // Set as soon as the leader has issued the certificate, because the node's record exists from
    // then on and any later failure has to take it back.
    joined_cluster = true;

    // The peer server must be up before the join request, since the leader starts to contact this
    // address once it has added the node. It can't wait for the DEK, which arrives only in the
    // answer.
    if (auto st = StartPeerServer(); !st) return st;
    api::JoinResponse joined;
    {
      grpc::ClientContext c;
      c.set_deadline(deadline);
      // Waits for a connection until the deadline instead of failing at the first refused attempt.
      c.set_wait_for_ready(true);
      api::JoinRequest req;
      req.set_addr(settings.advertise);
      auto st = api::RaftMembership::NewStub(Channel(settings.join_address))->Join(&c, req, &joined);
      if (!st.ok()) return Failure(FromStatus("unable to join raft", st));
    }
    auto aead = crypto::Aead::New(joined.dek());
    if (!aead) return Failure(aead.error());
    dek = std::move(*aead);
    // Saving comes after the answer because the DEK is written along with the certificate and key.
    if (auto st = SaveCredentials(); !st) return st;
    if (auto st = StartRaft(raftnode::StartMode::kJoin); !st) return st;
    // Joined once the leader counts this node a voter and its log has caught up.
    for (;;) {
      auto info = raft->State();
      bool voter = false;
      for (const auto& m : info.members) voter |= m.id == RaftId() && m.voter;
      // Three signs together: the leader counts this node as a voter, a leader is known, and the
      // cluster record has arrived, which shows that the log was applied here.
      if (voter && info.leader_id != 0 && !store_.ListClusters().empty()) return core::Ok();
      if (auto err = ctx.Err()) return Failure(Error::Wrap("unable to join raft as a voter", *err));
      if (Context::Clock::now() >= bound) {
        return Failf("unable to join raft as a voter within {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(kJoinTimeout).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Takes back what a failed bootstrap or join made, once everything it started has stopped:
  // the node's record and Raft member in the cluster, then the files and directories.
  void Undo() {
    // Uses the credentials still in memory, so it doesn't depend on files having been written.
    // When the cluster can't be reached, the failure is logged and the local files are removed all
    // the same.
    if (joined_cluster) {
      auto st = agent::LeaveCluster(settings.join_address, creds,
                                    std::chrono::system_clock::now() + std::chrono::seconds(10));
      if (!st) {
        logsink::Log(logsink::Level::kWarn, "a failed join left its node in the cluster",
                     {{"node", settings.name}, {"node_id", state.node_id}, {"error", st.error().What()}});
      }
    }
    // Errors are dropped on purpose: depending on the step that failed, some of these files were
    // never made.
    std::error_code ec;
    fs::remove(dir / kStateFile, ec);
    fs::remove(dir / "dek", ec);
    fs::remove_all(CertDir(), ec);
    fs::remove_all(RaftDir(), ec);
    // made_dir says which directories this start created, so a state directory that was there
    // before isn't taken for one of them.
    RemoveEmptyDirectories(dir, made_dir);
    if (!settings.socket.empty()) RemoveEmptyDirectories(fs::path(settings.socket).parent_path(), made_socket_dir);
  }

  Status Restart(const Context& ctx, bool recover) {
    auto text = ReadFile(dir / kStateFile);
    if (!text) return Failure(text.error());
    auto saved = SavedState::Decode(*text);
    if (!saved) return Failure(saved.error());
    // Both kinds of node use the same state file name, so the role in it keeps a manager from
    // starting on a worker's directory.
    if (saved->role == "worker") return Failf("{} holds a worker node, not a manager", (dir / kStateFile).string());
    // Has to be in place before the Raft id is used, as that is derived from the node id read
    // here.
    state = *saved;
    unlock_key = settings.unlock_key;
    if (auto st = LoadCredentials(); !st) return st;
    if (agent::Expired(creds) && !settings.join_token.empty()) {
      // Down past its certificate's expiry: its peers would refuse it, so the join token
      // renews the certificate first. (Without one, it renews from its own store once that
      // has loaded.)
      auto renewed = agent::RenewWithToken(settings.join_address, settings.join_token, state.node_id, creds.ca_pem,
                                           std::chrono::system_clock::now() + std::chrono::seconds(30));
      if (!renewed) return Failure(renewed.error());
      creds = *renewed;
      if (auto st = SaveCredentials(); !st) return st;
    }
    if (auto st = StartPeerServer(); !st) return st;
    // Recovery starts Raft as a new cluster from the data on this disk; a plain restart keeps the
    // membership it had.
    if (auto st = StartRaft(recover ? raftnode::StartMode::kRecover : raftnode::StartMode::kRestart); !st) return st;
    (void)ctx;
    return core::Ok();
  }

  Status Start(const Context& ctx) {
    auto made = CreatePrivateDirectories(dir);
    if (!made) return Failure(Error::Wrap("unable to start manager", made.error()));
    made_dir = *made;
    // The state file is written only after a bootstrap or join has gone through, so its presence
    // separates a restart from a first start.
    bool saved = fs::exists(dir / kStateFile);
    Status st;
    std::string_view how;
    // Saved state wins over a join address, so the same settings can be used again after a join
    // without joining twice.
    if (saved) {
      how = settings.force_new_cluster ? "recovered as a new cluster" : "restarted";
      st = Restart(ctx, settings.force_new_cluster);
    } else if (!settings.join_address.empty()) {
      how = "joined the cluster";
      st = Join(ctx);
    } else {
      how = "bootstrapped a new cluster";
      st = Bootstrap(ctx);
    }
    if (st && !saved)
      st = WriteFile(dir / kStateFile, state.Encode("manager"), fs::perms::owner_read | fs::perms::owner_write);
    // The socket comes after the state file. When it fails on a first start, Undo removes that
    // file too, and the next start begins afresh.
    if (st) st = StartLocalServer();
    if (st) StartOrchestration();
    if (!st) {
      // Everything has to be stopped before Undo deletes the files and directories that Raft and
      // the servers were using.
      Shutdown(false);
      // A half-made node would meet the next start: only a restart keeps what it found.
      if (!saved) Undo();
      auto err = Error::Wrap("unable to start manager", st.error());
      logsink::Log(logsink::Level::kError, err.What(), {{"node", settings.name}});
      return Failure(std::move(err));
    }
    logsink::Log(logsink::Level::kInfo, fmt::format("manager {}", how),
                 {{"node", settings.name}, {"node_id", state.node_id}, {"addr", settings.advertise}});
    // Started last, so the agent and Raft that the watcher reads exist for as long as it runs.
    StartWatch();
    return core::Ok();
  }

  // Ends the node by itself, with its error, when it can no longer serve: its Raft stopped
  // under it, or its agent learned that the cluster removed the node.
  void StartWatch() {
    std::lock_guard lock(watch_mu);
    // A child of life, so cancelling either one stops the watcher, while Shutdown can stop the
    // watcher alone first.
    std::tie(watch_life, end_watch) = core::WithCancel(life);
    watcher = std::thread([this] {
      int unavailable = 0;
      // WaitFor returns true once the context is cancelled, which ends the loop without waiting
      // out the period.
      while (!watch_life.WaitFor(kWatchPeriod)) {
        std::optional<Error> why;
        // The agent's error comes first, since it can say why: a removed node is reported as
        // removed and not merely as one whose Raft stopped.
        if (auto err = agent_->Err()) {
          why = Error::Wrap(fmt::format("manager {} ended", state.node_id), *err);
        } else if (raft->State().role != raftnode::Role::kUnavailable) {
          // Any usable reading starts the count again, so a single short gap doesn't end the node.
          unavailable = 0;
        } else if (++unavailable >= 2) {
          why = Error(fmt::format("manager {} ended: raft stopped", state.node_id));
        }
        if (why) {
          Fail(std::move(*why));
          return;
        }
      }
    });
  }

  void Fail(Error err) {
    logsink::Log(logsink::Level::kError, err.What(), {{"node", settings.name}});
    {
      std::lock_guard lock(mu);
      // An ordinary stop that got here first wins, and the node then reports no error.
      if (stopped) return;
      // Stored before the shutdown, so whoever sees ended as true can already read the reason.
      final_error = std::move(err);
    }
    Shutdown(false, /*from_watcher=*/true);
  }

  // The leader loop (idle on followers) and this node's own agent, which reaches the
  // dispatcher through its own peer port first.
  void StartOrchestration() {
    leader_loop = std::make_unique<manager::Manager>(
        *this, *dispatcher_,
        manager::Options{.heartbeat_period = settings.heartbeat_period, .restart_delay = settings.restart_delay});
    leader_loop->Start();
    // The agent starts with this node's own address as its only manager, which works because the
    // peer server is already listening.
    agent_ = std::make_unique<agent::Agent>(agent::AgentSettings{
        .node_id = state.node_id,
        .hostname = settings.name,
        .creds = creds,
        .managers = {settings.advertise},
        .executor = settings.executor != nullptr ? settings.executor : &default_executor,
    });
    agent_->Start();
    // Comes last because a renewal calls UseCredentials, which reaches into the identity and the
    // agent.
    renewer = std::make_unique<agent::CertificateRenewer>(
        creds, [this](const tunnel::Credentials& c) { return SignOwnCertificate(c); },
        [this](const tunnel::Credentials& c) { UseCredentials(c); });
    renewer->Start();
  }

  // Needs all of Raft, the socket, a known leader and the one cluster record. On a joined or
  // restarted node that record appears only once Raft has applied it.
  bool Ready() const {
    return raft && serving_local && raft->State().leader_id != 0 && store_.ListClusters().size() == 1;
  }

  // Can be called from any thread and more than once; only the first call does the work.
  void Shutdown(bool transfer, bool from_watcher = false) {
    if (!from_watcher) {
      std::lock_guard lock(watch_mu);
      end_watch();
      // If the watcher is already ending the node, this waits until it is done, so a Stop called
      // then returns only after the whole teardown. The watcher itself skips this block, as a
      // thread can't join itself.
      if (watcher.joinable()) watcher.join();  // it may be ending the node itself
    }
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    // Cancels the waits inside promotions and server calls, so the joins further down don't last
    // for their full timeouts.
    end_life();
    serving_local = false;
    // The renewer goes first because it would otherwise hand new credentials to an agent and
    // servers that are being stopped.
    if (renewer) renewer->Stop();
    // Tasks first, while the cluster can still hear about them; then the leader loop, and the
    // dispatcher's streams, which would hold the peer server open.
    if (agent_) agent_->Stop();
    if (leader_loop) leader_loop->Stop();
    if (dispatcher_) dispatcher_->Shutdown();
    auto soon = std::chrono::system_clock::now() + std::chrono::seconds(1);
    if (local_server) local_server->Shutdown(soon);
    // From here new calls into Raft are refused. It comes after the agent and the leader loop have
    // stopped, so their last writes still get through.
    closing = true;
    // Waits up to 150 times 20 ms, about 3 s, and then goes on even if a call is still counted.
    for (int i = 0; i < 150 && inflight > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (raft) {
      if (transfer) {
        raft->Stop();
      } else {
        raft->Kill();
      }
    }
    if (tunnel_) tunnel_->Shutdown();
    if (peer_server) peer_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    std::list<std::thread> bg;
    {
      std::lock_guard lock(bg_mu);
      // Taken out under the lock and joined outside it. PromoteLater adds no thread once life is
      // done, so none can be missed by this swap.
      bg.swap(background);
    }
    for (auto& t : bg) t.join();
    // Handlers may still be reading Raft's state, so both servers have to finish before Raft is
    // destroyed below.
    if (local_server) local_server->Wait();
    if (peer_server) peer_server->Wait();
    raft.reset();
    std::error_code ec;
    if (!settings.socket.empty()) fs::remove(settings.socket, ec);
    ended = true;
  }

  // Promotes a joined spare to voter in the background, retrying while it catches up.
  void PromoteLater(std::uint64_t id) {
    std::lock_guard lock(bg_mu);
    // Checked under the same lock that Shutdown takes to collect the threads, so a promotion
    // either is collected there or never starts.
    if (life.Done()) return;
    background.emplace_back([this, id] {
      // Up to 30 tries of at most 20 s each with half a second between them, a little over ten
      // minutes at worst. A shutdown ends it early, both in the call and in the pause.
      for (int attempt = 0; attempt < 30 && !life.Done(); ++attempt) {
        auto [ctx, cancel] = core::WithTimeout(life, std::chrono::seconds(20));
        auto st = raft->Promote(ctx, id);
        cancel();
        if (st) return;
        life.WaitFor(std::chrono::milliseconds(500));
      }
    });
  }

  // The CA on the peer port.
  class NodeCAService final : public api::NodeCA::Service {
   public:
    explicit NodeCAService(Impl& m) : m_(m) {}
    grpc::Status GetRootCA(grpc::ServerContext*, const api::GetRootCARequest*, api::GetRootCAResponse* resp) override {
      resp->set_certificate(m_.creds.ca_pem);
      return grpc::Status::OK;
    }
    grpc::Status IssueNodeCertificate(grpc::ServerContext* sctx, const api::IssueNodeCertificateRequest* req,
                                      api::IssueNodeCertificateResponse* resp) override {
      // A new record has to be written through the leader, so a follower passes the request on and
      // a joining node can use any manager's address.
      if (!m_.IsLeader()) {
        auto ch = m_.LeaderChannel();
        if (!ch) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no leader is known");
        grpc::ClientContext c;
        // The earlier of the caller's own deadline and 30 s from now, so a forwarded call never
        // outlasts its caller.
        c.set_deadline(std::min(sctx->deadline(), std::chrono::system_clock::now() + std::chrono::seconds(30)));
        c.set_wait_for_ready(true);
        return api::NodeCA::NewStub(ch)->IssueNodeCertificate(&c, *req, resp);
      }
      auto [ctx, cancel] = core::WithTimeout(m_.life, std::chrono::seconds(30));
      auto st = Issue(ctx, *sctx, *req, *resp);
      cancel();
      return st ? grpc::Status::OK : ToStatus(st.error());
    }
    // Answered by whichever manager is asked, without going through the leader: it only reads the
    // store and writes nothing.
    grpc::Status RenewNodeCertificate(grpc::ServerContext* sctx, const api::RenewNodeCertificateRequest* req,
                                      api::RenewNodeCertificateResponse* resp) override {
      auto who = tunnel::PeerIdentity(*sctx);
      if (!who) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, who.error().What());
      // Only a node the store still admits gets a new certificate, in the role it now holds.
      if (auto st = m_.Admit(*sctx, tunnel::Caller::kNode); !st.ok()) return st;
      auto node = m_.store_.GetNode(who->node_id);
      // The node can be removed between the check above and this read, so the lookup has to be
      // tested again.
      if (!node) return grpc::Status(grpc::StatusCode::UNAVAILABLE, fmt::format("node {} vanished", who->node_id));
      // The role comes from the store and not from the old certificate, so a manager whose role
      // has become worker gets a worker's certificate.
      who->role = node->role();
      auto clusters = m_.store_.ListClusters();
      if (clusters.size() != 1) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "unexpected number of clusters");
      ca::RootCA root{clusters[0].root_ca().ca_cert(), clusters[0].root_ca().ca_key()};
      auto cert = ca::SignCSR(root, req->csr(), *who, m_.settings.cert_lifetime);
      if (!cert) return ToStatus(cert.error());
      resp->set_certificate(*cert);
      return grpc::Status::OK;
    }

   private:
    Status Issue(const Context& ctx, const grpc::ServerContext& sctx, const api::IssueNodeCertificateRequest& req,
                 api::IssueNodeCertificateResponse& resp) {
      // Brings the store up to date first, so a replaced token or a removed node isn't judged by
      // old data.
      if (auto st = m_.Barrier(ctx); !st) return st;
      auto clusters = m_.store_.ListClusters();
      if (clusters.size() != 1) return Failf("unexpected number of clusters");
      const auto& c = clusters[0];
      api::NodeRole role;
      // The token alone decides the role; a request has no field by which it could ask for one.
      if (ca::SameToken(req.token(), c.root_ca().join_tokens().manager())) {
        role = api::MANAGER;
      } else if (ca::SameToken(req.token(), c.root_ca().join_tokens().worker())) {
        role = api::WORKER;
      } else {
        return Failure(Error("invalid join token").WithCode(static_cast<int>(grpc::StatusCode::PERMISSION_DENIED)));
      }
      ca::RootCA root{c.root_ca().ca_cert(), c.root_ca().ca_key()};
      // With a node id this is a renewal and the stored record stays as it is; without one a new
      // node is created below.
      if (!req.node_id().empty()) {
        // A known node whose certificate expired while it was down: the token renews it, for
        // the node the store still holds in the token's role.
        auto node = m_.store_.GetNode(req.node_id());
        if (!node) {
          return Failure(Error(fmt::format("node {} was removed from the cluster", req.node_id()))
                             .WithCode(static_cast<int>(grpc::StatusCode::PERMISSION_DENIED)));
        }
        // Both the role and the desired role must match the token, so a manager that is being
        // demoted can't renew as a manager, nor use the worker token before its role has changed.
        if (node->role() != role || node->spec().desired_role() != role) {
          return Failure(Error(fmt::format("the join token is not for node {}'s role", req.node_id()))
                             .WithCode(static_cast<int>(grpc::StatusCode::PERMISSION_DENIED)));
        }
        auto cert = ca::SignCSR(root, req.csr(), {.node_id = node->id(), .cluster_id = c.id(), .role = role},
                                m_.settings.cert_lifetime);
        if (!cert) return Failure(cert.error());
        resp.set_node_id(node->id());
        resp.set_role(role);
        resp.set_certificate(*cert);
        resp.set_root_ca(c.root_ca().ca_cert());
        return core::Ok();
      }
      std::string id = controlapi::NewId();
      auto cert =
          ca::SignCSR(root, req.csr(), {.node_id = id, .cluster_id = c.id(), .role = role}, m_.settings.cert_lifetime);
      if (!cert) return Failure(cert.error());
      api::Node n;
      n.set_id(id);
      *n.mutable_meta()->mutable_created_at() = controlapi::Now();
      n.mutable_spec()->mutable_annotations()->set_name(req.hostname());
      n.mutable_spec()->set_membership(api::NodeSpec::ACCEPTED);
      n.mutable_spec()->set_availability(api::NodeSpec::ACTIVE);
      n.mutable_spec()->set_desired_role(role);
      n.set_role(role);
      n.mutable_description()->set_hostname(req.hostname());
      *n.mutable_description()->mutable_engine()->mutable_labels() = req.engine_labels();
      n.mutable_status()->set_state(api::NodeStatus::UNKNOWN);
      n.mutable_status()->set_addr(PeerHost(sctx.peer()));
      n.set_certificate(*cert);
      // The certificate is handed out only after the record is committed; the admission check
      // would refuse a node that the store doesn't hold.
      if (auto st = m_.Propose(ctx, store::CreateCommand(n)); !st) return st;
      resp.set_node_id(id);
      resp.set_role(role);
      resp.set_certificate(*cert);
      resp.set_root_ca(c.root_ca().ca_cert());
      return core::Ok();
    }

    Impl& m_;
  };

  class MembershipService final : public api::RaftMembership::Service {
   public:
    explicit MembershipService(Impl& m) : m_(m) {}
    grpc::Status Join(grpc::ServerContext* sctx, const api::JoinRequest* req, api::JoinResponse* resp) override {
      if (auto st = tunnel::RequireManager(*sctx); !st.ok()) return st;
      // The joiner is taken from the certificate of the connection, or from a manager that
      // forwards for it.
      auto joiner = Joiner(*sctx, req->node_id());
      if (!joiner) return ToStatus(joiner.error());
      if (!m_.IsLeader()) {
        // The leader checks the joiner against its store, which may be ahead of ours.
        api::JoinRequest fwd = *req;
        // On the forwarded connection the leader sees this manager's certificate, so the real
        // joiner has to be named in the request.
        fwd.set_node_id(*joiner);
        return Forward(
            *sctx, [&](grpc::ClientContext& c, api::RaftMembership::Stub& stub) { return stub.Join(&c, fwd, resp); });
      }
      auto [ctx, cancel] = core::WithTimeout(m_.life, std::chrono::seconds(30));
      auto st = Add(ctx, *joiner, req->addr(), *resp);
      cancel();
      return st ? grpc::Status::OK : ToStatus(st.error());
    }
    // Open to workers as well, with no check for a manager's role: a worker whose first start
    // fails takes its record back through this call.
    grpc::Status Leave(grpc::ServerContext* sctx, const api::LeaveRequest* req, api::LeaveResponse*) override {
      auto leaving = Joiner(*sctx, req->node_id());
      if (!leaving) return ToStatus(leaving.error());
      if (!m_.IsLeader()) {
        api::LeaveRequest fwd = *req;
        fwd.set_node_id(*leaving);
        api::LeaveResponse ignored;
        return Forward(*sctx, [&](grpc::ClientContext& c, api::RaftMembership::Stub& stub) {
          return stub.Leave(&c, fwd, &ignored);
        });
      }
      auto [ctx, cancel] = core::WithTimeout(m_.life, std::chrono::seconds(30));
      auto st = Remove(ctx, *leaving);
      cancel();
      return st ? grpc::Status::OK : ToStatus(st.error());
    }

   private:
    // Shared by Join and Leave, which differ only in the stub method that the passed function
    // calls.
    template <typename Call>
    grpc::Status Forward(const grpc::ServerContext& sctx, Call call) {
      auto ch = m_.LeaderChannel();
      if (!ch) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no leader is known");
      grpc::ClientContext c;
      c.set_deadline(std::min(sctx.deadline(), std::chrono::system_clock::now() + std::chrono::seconds(30)));
      c.set_wait_for_ready(true);
      auto stub = api::RaftMembership::NewStub(ch);
      return call(c, *stub);
    }

    // The node a call is about: the caller itself, or the one a manager forwarding names
    // (which that manager verified; it must itself be a manager the store admits).
    Result<std::string> Joiner(const grpc::ServerContext& sctx, const std::string& forwarded) {
      auto who = tunnel::PeerIdentity(sctx);
      if (!who) return Failure(Error(who.error().What()).WithCode(static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)));
      // A node may always speak for itself. Naming another node takes the check below, which also
      // asks the store whether the caller is still a manager.
      if (forwarded.empty() || forwarded == who->node_id) return who->node_id;
      if (auto st = m_.Admit(sctx, tunnel::Caller::kManager); !st.ok()) {
        return Failure(Error(st.error_message()).WithCode(st.error_code()));
      }
      return forwarded;
    }

    Status Add(const Context& ctx, const std::string& node_id, const std::string& addr, api::JoinResponse& resp) {
      // The role check that follows guards the DEK, so it must not run on a store that is behind.
      if (auto st = m_.Barrier(ctx); !st) return st;
      // The DEK goes only to a node the store admits as a manager.
      auto node = m_.store_.GetNode(node_id);
      if (!node) {
        return Failure(Error(fmt::format("node {} is not known to the cluster", node_id))
                           .WithCode(static_cast<int>(grpc::StatusCode::PERMISSION_DENIED)));
      }
      if (node->role() != api::MANAGER || node->spec().desired_role() != api::MANAGER) {
        return Failure(Error(fmt::format("node {} is not a manager", node_id))
                           .WithCode(static_cast<int>(grpc::StatusCode::PERMISSION_DENIED)));
      }
      std::uint64_t id = raftnode::RaftIdFor(node_id);
      // A spare first: it gets no entries until promoted, by which time it holds the DEK.
      if (auto st = m_.raft->AddSpare(ctx, id, addr); !st) return st;
      // Goes through the retrying update because the leader loop or the joiner's own session may
      // change the same record meanwhile. The function sets fixed values, so running it twice does
      // no harm.
      auto st = m_.UpdateNodeRecord(ctx, node_id, [&](api::Node& n) {
        n.mutable_manager_status()->set_raft_id(id);
        n.mutable_manager_status()->set_addr(addr);
        n.mutable_status()->set_state(api::NodeStatus::READY);
      });
      if (!st) return st;
      // Can't be awaited here: the joiner starts its Raft only after it has this answer with the
      // DEK, and until then it can't catch up.
      m_.PromoteLater(id);
      resp.set_raft_id(id);
      for (const auto& m : m_.raft->State().members) {
        auto* out = resp.add_members();
        out->set_raft_id(m.id);
        out->set_addr(m.address);
      }
      resp.set_dek(m_.dek->Key());
      return core::Ok();
    }

    // A node leaving by itself: out of Raft when it is a member, then its record.
    Status Remove(const Context& ctx, const std::string& node_id) {
      std::uint64_t id = raftnode::RaftIdFor(node_id);
      // This runs on the leader, which can't take itself out this way; the caller gets
      // FAILED_PRECONDITION.
      if (id == m_.RaftId()) {
        return Failure(Error(fmt::format("node {} is the leader and can't leave", node_id))
                           .WithCode(static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION)));
      }
      bool member = false;
      for (const auto& m : m_.raft->State().members) member |= m.id == id;
      // A worker is never a Raft member, and a manager may fail before it becomes one; both skip
      // straight to the record.
      if (member) {
        if (auto st = m_.RemoveMember(ctx, id); !st) return st;
      }
      if (auto st = m_.Barrier(ctx); !st) return st;
      // A record that is already gone counts as success, so a repeated Leave does no harm. As the
      // member goes before the record, a call that failed in between can be repeated too.
      if (!m_.store_.GetNode(node_id)) return core::Ok();
      return m_.Propose(ctx, store::RemoveNodeCommand(node_id));
    }

    Impl& m_;
  };
};

Manager::Manager(ManagerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Ends a node that is still running without handing leadership over; after an earlier Stop or Kill
// it has nothing left to do.
Manager::~Manager() { impl_->Shutdown(false); }

Status Manager::Start(const Context& ctx) { return impl_->Start(ctx); }
bool Manager::Ready() const { return impl_->Ready(); }

Status Manager::WaitReady(const Context& ctx) const {
  while (!impl_->Ready()) {
    if (auto err = ctx.Err()) return Failure(Error::Wrap("manager not ready", *err));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return core::Ok();
}

// The context isn't used: the shutdown keeps its own time limits, and the result is always
// success.
Status Manager::Stop(const Context&) {
  impl_->Shutdown(true);
  return core::Ok();
}

void Manager::Kill() { impl_->Shutdown(false); }

// Stops only Raft and leaves the servers and the agent running, so the watcher finds it
// unavailable and ends the node with an error.
void Manager::KillRaft() {
  if (impl_->raft) impl_->raft->Kill();
}

// True only when the shutdown has finished, not already while it is under way.
bool Manager::Ended() const { return impl_->ended; }

// Has no effect before the start has created the tunnel.
void Manager::SetCutOff(bool cut) {
  if (impl_->tunnel_) impl_->tunnel_->SetBlocked(cut);
}

std::optional<core::Error> Manager::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->final_error;
}

std::string Manager::NodeId() const { return impl_->state.node_id; }
// Returns a copy made under the lock, so a renewal in progress can't mix old and new parts.
tunnel::Credentials Manager::Credentials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->creds;
}
std::string Manager::UnlockKey() const { return impl_->unlock_key; }
bool Manager::IsLeader() const { return impl_->IsLeader(); }
// A reference into this manager, valid only while the manager object lives.
const store::Store& Manager::Store() const { return impl_->store_; }

}  // namespace platform::orchestration::node
