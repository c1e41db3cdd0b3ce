/*
 * Runs a worker node from join to shutdown. A start either loads the identity saved in the node's
 * directory or joins with the token and saves what it was issued; it then starts the agent and,
 * after it, the certificate renewer, whose callbacks use the agent. Each renewal passes the new
 * credentials to memory, disk and agent in that order. Shutdown goes the other way, renewer first,
 * and runs once however often it is asked for.
 */
#include "platform/orchestration/node/worker.h"

#include <filesystem>
#include <mutex>

#include "platform/orchestration/agent/agent.h"
#include "platform/orchestration/agent/join.h"
#include "platform/orchestration/agent/renew.h"
#include "platform/orchestration/ca/ca.h"
#include "platform/orchestration/crypto/crypto.h"
#include "platform/orchestration/logsink/logsink.h"
#include "platform/orchestration/node/state.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::node {
namespace {

namespace fs = std::filesystem;
using core::Failf;
using core::Failure;

// Workers have no unlock key: the key file is sealed under the key of an empty one, which
// keeps the format of managers' files; the file mode is what protects it.
constexpr std::string_view kNodeKey = "node key";
constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

// `agent` and `renewer` stay null until Start gets that far, which is why the public methods test
// for them. `mu` guards only `stopped`.
struct Worker::Impl {
  WorkerSettings settings;
  fs::path dir;
  SavedState state;
  tunnel::Credentials creds;
  mutable std::mutex credsMu;  // guards creds against readers off the renewer's thread
  std::unique_ptr<agent::Agent> agent;
  std::unique_ptr<agent::CertificateRenewer> renewer;
  fs::path made_dir;  // the topmost directory this start created, if any
  std::mutex mu;
  bool stopped = false;

  explicit Impl(WorkerSettings s) : settings(std::move(s)), dir(settings.state_dir) {
    logsink::RouteGrpc();
    tunnel::KeepGrpcInitialized();
  }

  fs::path CertDir() const { return dir / "certs"; }

  // state.json is written last, as its presence marks the saved state as complete. If a first save
  // breaks off earlier, the next start finds no such file and joins again. The first error ends
  // the sequence.
  Status Save() {
    if (auto made = CreatePrivateDirectories(CertDir()); !made) return Failure(made.error());
    if (auto st = WriteFile(CertDir() / "ca.crt", creds.ca_pem, kOwnerOnly); !st) return st;
    if (auto st = WriteFile(CertDir() / "node.crt", creds.cert_pem, kOwnerOnly); !st) return st;
    // Load must pass the same empty key and the same label to open this file again.
    if (auto st = crypto::WriteSealedFile((CertDir() / "node.key").string(), creds.key_pem, "", kNodeKey); !st)
      return st;
    return WriteFile(dir / kStateFile, state.Encode("worker"), kOwnerOnly);
  }

  Status Load() {
    auto text = ReadFile(dir / kStateFile);
    if (!text) return Failure(text.error());
    auto saved = SavedState::Decode(*text);
    if (!saved) return Failure(saved.error());
    // Checked before the other files are read, so a manager's directory is refused with a clear
    // message.
    if (saved->role != "worker")
      return Failf("{} holds a {} node, not a worker", (dir / kStateFile).string(), saved->role);
    state = *saved;
    auto ca = ReadFile(CertDir() / "ca.crt");
    if (!ca) return Failure(ca.error());
    auto cert = ReadFile(CertDir() / "node.crt");
    if (!cert) return Failure(cert.error());
    auto key = crypto::ReadSealedFile((CertDir() / "node.key").string(), "", kNodeKey);
    if (!key) return Failure(key.error());
    creds = {*ca, *cert, *key};
    // A certificate still valid needs no manager at this point. Renewal passes the saved node ID,
    // so the worker returns as the same node, and the result is saved before the agent ever uses
    // it.
    if (agent::Expired(creds)) {
      // Down past its certificate's expiry: the join token renews it.
      auto renewed = agent::RenewWithToken(settings.join_address, settings.join_token, state.node_id, creds.ca_pem,
                                           std::chrono::system_clock::now() + std::chrono::seconds(30));
      if (!renewed) return Failure(renewed.error());
      creds = *renewed;
      return Save();
    }
    return core::Ok();
  }

  // Needs `agent` to exist, as both callbacks use it. The first obtains new credentials and the
  // second puts them to use. Both capture `this`, so the renewer has to be stopped before this
  // object goes away.
  void StartRenewal() {
    renewer = std::make_unique<agent::CertificateRenewer>(
        creds,
        [this](const tunnel::Credentials& current) {
          auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
          // Expired before a manager could be reached: only the join token is left.
          if (agent::Expired(current)) {
            return agent::RenewWithToken(settings.join_address, settings.join_token, state.node_id, current.ca_pem,
                                         deadline);
          }
          // Asks the managers the agent knows of now, so renewal doesn't depend on the one at the
          // join address.
          return agent::RenewThroughManagers(agent->Managers(), current, deadline);
        },
        [this](const tunnel::Credentials& next) {
          {
            // The lock covers only the assignment, so readers never wait for the disk. Save can
            // read `creds` without it, because once the renewer runs nothing but this callback
            // changes them.
            std::lock_guard lock(credsMu);
            creds = next;
          }
          // A failed save is logged and no more: the agent still gets the new credentials below,
          // and the disk keeps the earlier ones.
          if (auto st = Save(); !st) {
            logsink::Log(logsink::Level::kError, "unable to save the renewed certificate",
                         {{"node", settings.name}, {"error", st.error().What()}});
          }
          agent->SetCredentials(next);
        });
    renewer->Start();
  }

  Status Join(const Context& ctx) {
    auto token = ca::ParseJoinToken(settings.join_token);
    if (!token) return Failure(token.error());
    // Decided from the token alone, before any manager is contacted.
    if (token->role != api::WORKER) return Failf("unable to join as a worker with a manager token");
    // The context's deadline is on another clock, so the time left is measured there and added to
    // the system time. With 5 seconds left this gives now + 5 s; without a deadline, now + 30 s.
    auto deadline =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            ctx.Deadline().value_or(Context::Clock::now() + std::chrono::seconds(30)) - Context::Clock::now());
    auto issued = agent::RequestCertificate(
        {.address = settings.join_address, .token = settings.join_token, .hostname = settings.name}, deadline);
    if (!issued) return Failure(issued.error());
    state = {issued->node_id, issued->cluster_id, "worker"};
    creds = issued->creds;
    if (auto st = Save(); !st) {
      // The cluster made a record for this node: take it back, so nothing is left behind.
      (void)agent::LeaveCluster(settings.join_address, creds,
                                std::chrono::system_clock::now() + std::chrono::seconds(10));
      // Reports why saving failed, whatever came of the attempt to leave the cluster.
      return st;
    }
    return core::Ok();
  }

  // Removes what a failed join wrote, and the directories this start made.
  void RemoveJoinState() {
    // Errors are dropped, since the caller reports the failed join itself. A directory that
    // existed before the start is kept, because `made_dir` is then empty.
    std::error_code ec;
    fs::remove_all(CertDir(), ec);
    fs::remove(dir / kStateFile, ec);
    RemoveEmptyDirectories(dir, made_dir);
  }

  Status Start(const Context& ctx) {
    if (settings.executor == nullptr) return Failf("unable to start worker: no executor");
    auto made = CreatePrivateDirectories(dir);
    if (!made) return Failure(core::Error::Wrap("unable to start worker", made.error()));
    made_dir = *made;
    // Looked up before Join, which creates this file. The answer also decides on the cleanup and
    // the log message below.
    bool saved = fs::exists(dir / kStateFile);
    Status st = saved ? Load() : Join(ctx);
    if (!st) {
      // Only a failed join is cleaned up. After a failed restart the files stay, so the node keeps
      // its identity and key for another try.
      if (!saved) RemoveJoinState();
      auto err = core::Error::Wrap("unable to start worker", st.error());
      logsink::Log(logsink::Level::kError, err.What(), {{"node", settings.name}});
      return Failure(std::move(err));
    }
    // Starts from the join address as the only manager. The saved node ID and the credentials are
    // settled by now, through either Load or Join.
    agent = std::make_unique<agent::Agent>(agent::AgentSettings{
        .node_id = state.node_id,
        .hostname = settings.name,
        .creds = creds,
        .managers = {settings.join_address},
        .executor = settings.executor,
    });
    agent->Start();
    StartRenewal();
    logsink::Log(logsink::Level::kInfo, saved ? "worker restarted" : "worker joined the cluster",
                 {{"node", settings.name}, {"node_id", state.node_id}});
    return core::Ok();
  }

  // The flag is set under the lock and the stopping done outside it, so a second caller returns at
  // once, possibly before the first has finished.
  void Shutdown() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    // Stopped before the agent, because its callbacks call into the agent. Either may be null if
    // Start failed or never ran.
    if (renewer) renewer->Stop();
    if (agent) agent->Stop();
  }
};

Worker::Worker(WorkerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Covers a worker dropped without Stop; after a Stop it does nothing more.
Worker::~Worker() { impl_->Shutdown(); }

Status Worker::Start(const Context& ctx) { return impl_->Start(ctx); }
bool Worker::Ready() const { return impl_->agent && impl_->agent->Ready(); }

// Without an agent there is nothing to wait for, so a call before a successful Start fails at
// once.
Status Worker::WaitReady(const Context& ctx) const {
  if (!impl_->agent) return Failf("worker not started");
  return impl_->agent->WaitReady(ctx);
}

// The context is not used: the call returns when the shutdown does, and reports success.
Status Worker::Stop(const Context&) {
  impl_->Shutdown();
  return core::Ok();
}

// No value also before the agent exists, so an empty result alone doesn't mean that the worker
// runs.
std::optional<core::Error> Worker::Err() const { return impl_->agent ? impl_->agent->Err() : std::nullopt; }

bool Worker::Ended() const { return impl_->agent && impl_->agent->Ended(); }
// Empty until Start has loaded or been issued an identity.
std::string Worker::NodeId() const { return impl_->state.node_id; }
// Returns a copy made under the lock, so certificate and key belong together even if a renewal
// replaces them right after.
tunnel::Credentials Worker::Credentials() const {
  std::lock_guard lock(impl_->credsMu);
  return impl_->creds;
}

}  // namespace platform::orchestration::node
