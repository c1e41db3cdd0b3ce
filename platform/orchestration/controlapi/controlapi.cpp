/*
 * Serves the control and CA calls on any manager, answering on the leader and forwarding from a
 * follower. HandleControl does this for the Control methods: it checks the caller, waits for a
 * known leader, then either passes the request to the leader's stub or runs the handler's lambda
 * under a time limit. Lambdas that read first pass Barrier; changes go through Propose, and most
 * of the create and update handlers then read the record back for the reply. Errors travel as
 * core::Error with an optional gRPC code, which ToStatus converts at the end.
 */
#include "platform/orchestration/controlapi/controlapi.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <thread>

#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::controlapi {
namespace {

using core::Error;
using core::Failf;
using core::Failure;

// Marks a call a follower forwarded, so it is forwarded at most once.
constexpr const char* kForwarded = "ombrix-forwarded";
// Calls that come without a deadline still end.
constexpr auto kDefaultDeadline = std::chrono::seconds(60);

grpc::Status ToStatus(const Error& e) {
  // The error's code is taken as a gRPC status code, as Coded sets it; an error without one
  // reaches the caller as UNKNOWN.
  auto code = e.Code() ? static_cast<grpc::StatusCode>(*e.Code()) : grpc::StatusCode::UNKNOWN;
  return grpc::Status(code, e.What());
}

Error Coded(grpc::StatusCode code, std::string text) { return Error(std::move(text)).WithCode(static_cast<int>(code)); }

std::pair<Context, core::CancelFunc> CallContext(const grpc::ServerContext& sctx) {
  auto remaining = sctx.deadline() - std::chrono::system_clock::now();
  auto limit = std::chrono::duration_cast<Context::Clock::duration>(remaining);
  // The caller's remaining time applies up to the default: 5 seconds left stay 5 seconds, while 10
  // minutes become 60 seconds.
  if (limit > kDefaultDeadline || limit.count() < 0) limit = kDefaultDeadline;
  return core::WithTimeout(Context(), limit);
}

bool WasForwarded(const grpc::ServerContext& sctx) { return sctx.client_metadata().count(kForwarded) > 0; }

// Waits, within the call's deadline and a few election timeouts, for this node to lead or to
// know who does: calls made during an election then go through instead of failing.
bool LeaderKnown(Backend& b, const grpc::ServerContext& s) {
  // Ten seconds is the upper limit, and a nearer call deadline shortens it.
  auto end = std::min(s.deadline(), std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Polls every 20 ms. The answer is a snapshot: leadership can move right after the return, so
  // callers must ask IsLeader and LeaderChannel again before acting on it.
  while (!b.IsLeader() && !b.LeaderChannel()) {
    if (std::chrono::system_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `local` on the leader, or forwards the call there. `m` is the same call on the
// Control stub, e.g. &api::Control::Stub::CreateConfig.
// On the peer port: a manager certificate, of a node the store still admits as a manager.
grpc::Status CheckCaller(Access a, tunnel::Admission* admission, const grpc::ServerContext& s) {
  // Other access modes skip both checks. For kManagers the certificate's role is tested first,
  // then the admission object; when that is null, the certificate alone decides.
  if (a != Access::kManagers) return grpc::Status::OK;
  if (auto st = tunnel::RequireManager(s); !st.ok()) return st;
  if (admission != nullptr) return admission->Admit(s, tunnel::Caller::kManager);
  return grpc::Status::OK;
}

// The order matters: a refused caller is turned away before it can wait for an election or have
// its request forwarded. The method pointer is used on the forwarding path and the lambda on the
// leader's own path, so a call runs one or the other.
template <typename Req, typename Resp, typename Method, typename Local>
grpc::Status HandleControl(Backend& b, Access a, tunnel::Admission* admission, grpc::ServerContext* s, const Req* req,
                           Resp* resp, Method m, Local local) {
  if (auto st = CheckCaller(a, admission, *s); !st.ok()) return st;
  if (!LeaderKnown(b, *s)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no leader is known");
  if (!b.IsLeader()) {
    // Two nodes with outdated views could each take the other for the leader and pass a call back
    // and forth; the mark makes the second one refuse it.
    if (WasForwarded(*s)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not the leader");
    auto channel = b.LeaderChannel();
    // Tested again because the leader may have been lost since LeaderKnown returned.
    if (!channel) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no leader is known");
    grpc::ClientContext cctx;
    auto cap = std::chrono::system_clock::now() + kDefaultDeadline;
    // The earlier of the two times wins: a caller with 5 seconds left keeps them, and one without
    // a deadline gets 60 seconds.
    cctx.set_deadline(s->deadline() < cap ? s->deadline() : cap);
    cctx.AddMetadata(kForwarded, "1");
    // A leader just elected may not be connected yet; the deadline still bounds the wait.
    cctx.set_wait_for_ready(true);
    auto stub = api::Control::NewStub(channel);
    // The leader's status is returned unchanged and the response is filled in directly, so the
    // caller sees the same codes and messages as if it had asked the leader.
    return ((*stub).*m)(&cctx, *req, resp);
  }
  auto [ctx, cancel] = CallContext(*s);
  Status st = local(ctx);
  // Releases the timed context once the lambda is done; no handler may keep it for later work.
  cancel();
  return st ? grpc::Status::OK : ToStatus(st.error());
}

// The cluster object as callers may see it: never the CA key.
api::Cluster Public(api::Cluster c) {
  // Works on its own by-value copy. The unlock key is removed as well; CAServer::GetUnlockKey is
  // the call that returns it.
  c.mutable_root_ca()->clear_ca_key();
  c.clear_unlock_key();
  return c;
}

}  // namespace

grpc::Status ControlServer::ListClusters(grpc::ServerContext* sctx, const api::ListClustersRequest* req,
                                         api::ListClustersResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::ListClusters,
                       [&](const Context& ctx) -> Status {
                         // If Barrier fails, its error ends the call and the store is not read.
                         // The other handlers that read before answering or changing a record
                         // follow the same order.
                         if (auto st = backend_.Barrier(ctx); !st) return st;
                         for (auto& c : backend_.Store().ListClusters()) *resp->add_clusters() = Public(std::move(c));
                         return core::Ok();
                       });
}

grpc::Status ControlServer::CreateConfig(grpc::ServerContext* sctx, const api::CreateConfigRequest* req,
                                         api::CreateConfigResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::CreateConfig,
                       [&](const Context& ctx) -> Status {
                         // A bad spec is refused here, before an ID is drawn or anything is
                         // proposed.
                         if (auto st = store::ValidateConfigSpec(req->spec()); !st) return st;
                         api::Config c;
                         // ID and creation time are settled before Propose, so the command carries
                         // finished values and nothing has to be generated when it is applied.
                         c.set_id(NewId());
                         *c.mutable_spec() = req->spec();
                         *c.mutable_meta()->mutable_created_at() = Now();
                         if (auto st = backend_.Propose(ctx, store::CreateCommand(c)); !st) return st;
                         // The reply is the record as the store holds it, not the local draft. If
                         // it is already gone, for example through a removal in between, the call
                         // fails without a code and so ends as UNKNOWN.
                         auto stored = backend_.Store().GetConfig(c.id());
                         if (!stored) return Failf("config {} vanished after its creation", c.id());
                         *resp->mutable_config() = std::move(*stored);
                         return core::Ok();
                       });
}

grpc::Status ControlServer::GetConfig(grpc::ServerContext* sctx, const api::GetConfigRequest* req,
                                      api::GetConfigResponse* resp) {
  return HandleControl(
      backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::GetConfig,
      [&](const Context& ctx) -> Status {
        // An empty ID is a malformed request, so it gets INVALID_ARGUMENT without waiting for
        // Barrier; an ID that matches nothing gets NOT_FOUND below.
        if (req->config_id().empty())
          return Failure(Coded(grpc::StatusCode::INVALID_ARGUMENT, "config ID must be provided"));
        if (auto st = backend_.Barrier(ctx); !st) return st;
        auto c = backend_.Store().GetConfig(req->config_id());
        if (!c)
          return Failure(Coded(grpc::StatusCode::NOT_FOUND, fmt::format("config {} not found", req->config_id())));
        *resp->mutable_config() = std::move(*c);
        return core::Ok();
      });
}

grpc::Status ControlServer::ListConfigs(grpc::ServerContext* sctx, const api::ListConfigsRequest* req,
                                        api::ListConfigsResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::ListConfigs,
                       [&](const Context& ctx) -> Status {
                         if (auto st = backend_.Barrier(ctx); !st) return st;
                         const auto& f = req->filters();
                         // Copies the repeated and map fields into the store's own filter type; a
                         // field the request leaves out becomes an empty container.
                         store::ConfigFilter filter{
                             .names = {f.names().begin(), f.names().end()},
                             .name_prefixes = {f.name_prefixes().begin(), f.name_prefixes().end()},
                             .id_prefixes = {f.id_prefixes().begin(), f.id_prefixes().end()},
                             .labels = {f.labels().begin(), f.labels().end()},
                         };
                         for (auto& c : backend_.Store().FindConfigs(filter)) *resp->add_configs() = std::move(c);
                         return core::Ok();
                       });
}

grpc::Status ControlServer::RemoveConfig(grpc::ServerContext* sctx, const api::RemoveConfigRequest* req,
                                         api::RemoveConfigResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::RemoveConfig,
                       [&](const Context& ctx) -> Status {
                         // There is no lookup beforehand, so what happens with an unknown ID is
                         // decided by Propose.
                         return backend_.Propose(ctx, store::RemoveConfigCommand(req->config_id()));
                       });
}

grpc::Status ControlServer::ReplaceConfig(grpc::ServerContext* sctx, const api::ReplaceConfigRequest* req,
                                          api::ReplaceConfigResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::ReplaceConfig,
                       [&](const Context& ctx) -> Status {
                         if (auto st = store::ValidateConfigSpec(req->spec()); !st) return st;
                         api::Config c;
                         // The replacement has an ID of its own, returned in the response, so
                         // holders of the old ID have to switch to it.
                         c.set_id(NewId());
                         *c.mutable_spec() = req->spec();
                         *c.mutable_meta()->mutable_created_at() = Now();
                         // One command, so a refused creation (a taken name, bad data) leaves the old record.
                         api::StoreCommand command = store::RemoveConfigCommand(req->config_id());
                         *command.add_actions() = store::CreateCommand(c).actions(0);
                         // The command holds two actions, the removal first and then the creation,
                         // which was taken out of a command built by CreateCommand.
                         if (auto st = backend_.Propose(ctx, command); !st) return st;
                         auto stored = backend_.Store().GetConfig(c.id());
                         if (!stored) return Failf("config {} vanished after its creation", c.id());
                         *resp->mutable_config() = std::move(*stored);
                         return core::Ok();
                       });
}

grpc::Status ControlServer::ListNodes(grpc::ServerContext* sctx, const api::ListNodesRequest* req,
                                      api::ListNodesResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::ListNodes,
                       [&](const Context& ctx) -> Status {
                         if (auto st = backend_.Barrier(ctx); !st) return st;
                         for (auto& n : backend_.Store().ListNodes()) {
                           // Must run before the move below, since it changes the node that goes
                           // into the reply.
                           backend_.Decorate(n);
                           *resp->add_nodes() = std::move(n);
                         }
                         return core::Ok();
                       });
}

grpc::Status ControlServer::GetNode(grpc::ServerContext* sctx, const api::GetNodeRequest* req,
                                    api::GetNodeResponse* resp) {
  return HandleControl(
      backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::GetNode, [&](const Context& ctx) -> Status {
        if (auto st = backend_.Barrier(ctx); !st) return st;
        auto n = backend_.Store().GetNode(req->node_id());
        if (!n) return Failure(Coded(grpc::StatusCode::NOT_FOUND, fmt::format("node {} not found", req->node_id())));
        // The same step as in ListNodes, so a node looks alike in both answers.
        backend_.Decorate(*n);
        *resp->mutable_node() = std::move(*n);
        return core::Ok();
      });
}

grpc::Status ControlServer::UpdateNode(grpc::ServerContext* sctx, const api::UpdateNodeRequest* req,
                                       api::UpdateNodeResponse* resp) {
  return HandleControl(
      backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::UpdateNode,
      [&](const Context& ctx) -> Status {
        if (auto st = backend_.Barrier(ctx); !st) return st;
        auto n = backend_.Store().GetNode(req->node_id());
        if (!n) return Failure(Coded(grpc::StatusCode::NOT_FOUND, fmt::format("node {} not found", req->node_id())));
        // Guards against lost updates: if the caller read index 7 and another write has since
        // moved the record to 9, the request is refused. It has to come before the demotion below,
        // because a failed Propose would not put the manager back.
        if (req->node_version().index() != n->meta().version().index()) {
          return Failure(Coded(grpc::StatusCode::FAILED_PRECONDITION, "update out of sequence"));
        }
        // Demoting a manager takes it out of Raft first, so the record never names a worker that
        // still votes.
        if (n->role() == api::MANAGER && req->spec().desired_role() == api::WORKER) {
          // On failure the call ends with the record untouched, still naming a manager.
          if (auto st = backend_.RemoveManager(ctx, *n); !st) return st;
          // Role and manager status change in the same write as the new spec. A promotion does not
          // pass through here: it stores the desired role and leaves the current role as it is.
          n->set_role(api::WORKER);
          n->clear_manager_status();
        }
        *n->mutable_spec() = req->spec();
        *n->mutable_meta()->mutable_updated_at() = Now();
        // The caller's index goes along with the command, as the record may have changed since the
        // check above.
        if (auto st = backend_.Propose(ctx, store::UpdateCommand(*n, req->node_version().index())); !st) return st;
        auto stored = backend_.Store().GetNode(n->id());
        // The update has already been accepted, so a node that has gone by now still gives OK,
        // with the response left empty.
        if (stored) *resp->mutable_node() = std::move(*stored);
        return core::Ok();
      });
}

grpc::Status ControlServer::RemoveNode(grpc::ServerContext* sctx, const api::RemoveNodeRequest* req,
                                       api::RemoveNodeResponse* resp) {
  return HandleControl(
      backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::RemoveNode,
      [&](const Context& ctx) -> Status {
        if (auto st = backend_.Barrier(ctx); !st) return st;
        auto n = backend_.Store().GetNode(req->node_id());
        if (!n) return Failure(Coded(grpc::StatusCode::NOT_FOUND, fmt::format("node {} not found", req->node_id())));
        // Comes before the tests below, so that they judge the decorated node and not the bare
        // stored record.
        backend_.Decorate(*n);
        // A manager the leader cannot reach is down whatever its last report said.
        bool unreachable_manager = n->has_manager_status() && n->manager_status().reachability() == api::UNREACHABLE;
        // A READY worker is refused, and so is a READY manager that can be reached. A READY
        // manager marked UNREACHABLE passes, as does a node in another state, and force skips the
        // test.
        if (!req->force() && n->status().state() == api::NodeStatus::READY && !unreachable_manager) {
          return Failure(Coded(grpc::StatusCode::FAILED_PRECONDITION,
                               fmt::format("node {} is not down and can't be removed", req->node_id())));
        }
        // Either sign is enough, so a node whose role is not manager but which still has a manager
        // status is taken out too. This precedes the record's removal: if it fails, the record
        // stays and the call can be repeated.
        if (n->role() == api::MANAGER || n->has_manager_status()) {
          if (auto st = backend_.RemoveManager(ctx, *n); !st) return st;
        }
        return backend_.Propose(ctx, store::RemoveNodeCommand(n->id()));
      });
}

grpc::Status ControlServer::CreateService(grpc::ServerContext* sctx, const api::CreateServiceRequest* req,
                                          api::CreateServiceResponse* resp) {
  return HandleControl(
      backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::CreateService,
      [&](const Context& ctx) -> Status {
        // Checks the name and the mode before anything is built, so a refused spec leaves no trace
        // in the store.
        if (auto st = store::ValidateName(req->spec().annotations().name()); !st) return st;
        // The mode is a protobuf oneof, and this case means that the request set none of its
        // members.
        if (req->spec().mode_case() == api::ServiceSpec::MODE_NOT_SET) {
          return Failure(Coded(grpc::StatusCode::INVALID_ARGUMENT, "service mode must be replicated or global"));
        }
        api::Service s;
        s.set_id(NewId());
        *s.mutable_spec() = req->spec();
        // Counts changes of the spec, starting at 1 and raised by UpdateService. It is separate
        // from the version in the metadata, which callers send back when they update.
        s.set_spec_version(1);
        *s.mutable_meta()->mutable_created_at() = Now();
        if (auto st = backend_.Propose(ctx, store::CreateCommand(s)); !st) return st;
        // Read back for the same reason as in CreateConfig: the response must show the stored
        // record.
        auto stored = backend_.Store().GetService(s.id());
        if (!stored) return Failf("service {} vanished after its creation", s.id());
        *resp->mutable_service() = std::move(*stored);
        return core::Ok();
      });
}

grpc::Status ControlServer::GetService(grpc::ServerContext* sctx, const api::GetServiceRequest* req,
                                       api::GetServiceResponse* resp) {
  return HandleControl(
      backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::GetService,
      [&](const Context& ctx) -> Status {
        if (auto st = backend_.Barrier(ctx); !st) return st;
        // Looks the service up by ID; a name given here is treated as an ID and is not resolved.
        auto s = backend_.Store().GetService(req->service_id());
        if (!s)
          return Failure(Coded(grpc::StatusCode::NOT_FOUND, fmt::format("service {} not found", req->service_id())));
        *resp->mutable_service() = std::move(*s);
        return core::Ok();
      });
}

grpc::Status ControlServer::ListServices(grpc::ServerContext* sctx, const api::ListServicesRequest* req,
                                         api::ListServicesResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::ListServices,
                       [&](const Context& ctx) -> Status {
                         if (auto st = backend_.Barrier(ctx); !st) return st;
                         // FindServices takes a plain vector, which is empty when the request
                         // names nothing.
                         std::vector<std::string> names(req->filters().names().begin(), req->filters().names().end());
                         for (auto& s : backend_.Store().FindServices(names)) *resp->add_services() = std::move(s);
                         return core::Ok();
                       });
}

grpc::Status ControlServer::UpdateService(grpc::ServerContext* sctx, const api::UpdateServiceRequest* req,
                                          api::UpdateServiceResponse* resp) {
  return HandleControl(
      backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::UpdateService,
      [&](const Context& ctx) -> Status {
        if (auto st = backend_.Barrier(ctx); !st) return st;
        auto s = backend_.Store().GetService(req->service_id());
        if (!s)
          return Failure(Coded(grpc::StatusCode::NOT_FOUND, fmt::format("service {} not found", req->service_id())));
        // Compares which oneof member is set, so a request that leaves the mode out is refused as
        // well when the service has one. Changing values inside the same mode is allowed.
        if (req->spec().mode_case() != s->spec().mode_case()) {
          return Failure(Coded(grpc::StatusCode::INVALID_ARGUMENT, "service mode change is not allowed"));
        }
        *s->mutable_previous_spec() = s->spec();
        *s->mutable_spec() = req->spec();
        // The current spec was saved as the previous one before being overwritten, and one step
        // back is kept: updating version 3 stores its spec as previous, drops the older one and
        // gives version 4.
        s->set_spec_version(s->spec_version() + 1);
        // UPDATING in the same write as the new spec, so a caller polling the update never sees
        // the outcome of the previous one; the update supervisor completes or pauses it.
        auto* us = s->mutable_update_status();
        // Clears what the last update left behind, so its message and times do not show up beside
        // the new state.
        us->Clear();
        us->set_state(api::UpdateStatus::UPDATING);
        us->set_message("update in progress");
        *us->mutable_started_at() = Now();
        *s->mutable_meta()->mutable_updated_at() = Now();
        // Passes the index the caller sent, not the one just read, so a change made after the
        // caller's own read still counts as a conflict.
        if (auto st = backend_.Propose(ctx, store::UpdateCommand(*s, req->service_version().index())); !st) return st;
        auto stored = backend_.Store().GetService(s->id());
        // As in UpdateNode, a record that has gone after an accepted update is not an error.
        if (stored) *resp->mutable_service() = std::move(*stored);
        return core::Ok();
      });
}

grpc::Status ControlServer::RemoveService(grpc::ServerContext* sctx, const api::RemoveServiceRequest* req,
                                          api::RemoveServiceResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::RemoveService,
                       [&](const Context& ctx) -> Status {
                         // Goes straight to Propose like RemoveConfig, and its result is the
                         // answer.
                         return backend_.Propose(ctx, store::RemoveServiceCommand(req->service_id()));
                       });
}

grpc::Status ControlServer::ListTasks(grpc::ServerContext* sctx, const api::ListTasksRequest* req,
                                      api::ListTasksResponse* resp) {
  return HandleControl(backend_, access_, admission_, sctx, req, resp, &api::Control::Stub::ListTasks,
                       [&](const Context& ctx) -> Status {
                         if (auto st = backend_.Barrier(ctx); !st) return st;
                         // The loop moves each task into the response, so long lists are not
                         // copied a second time.
                         for (auto& t : backend_.Store().ListTasks()) *resp->add_tasks() = std::move(t);
                         return core::Ok();
                       });
}

grpc::Status CAServer::GetUnlockKey(grpc::ServerContext* sctx, const api::GetUnlockKeyRequest* req,
                                    api::GetUnlockKeyResponse* resp) {
  // Spells out the steps of HandleControl by hand, because that template creates a Control stub
  // and this method belongs to the CA service. A change to the forwarding rules has to be made in
  // both places.
  if (auto st = CheckCaller(access_, admission_, *sctx); !st.ok()) return st;
  if (!LeaderKnown(backend_, *sctx)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no leader is known");
  if (!backend_.IsLeader()) {
    // The same mark as for Control calls, so this one is also forwarded at most once.
    if (WasForwarded(*sctx)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not the leader");
    auto channel = backend_.LeaderChannel();
    if (!channel) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no leader is known");
    grpc::ClientContext cctx;
    auto cap = std::chrono::system_clock::now() + kDefaultDeadline;
    cctx.set_deadline(sctx->deadline() < cap ? sctx->deadline() : cap);
    cctx.AddMetadata(kForwarded, "1");
    // A leader just elected may not be connected yet; the deadline still bounds the wait.
    cctx.set_wait_for_ready(true);
    return api::CA::NewStub(channel)->GetUnlockKey(&cctx, *req, resp);
  }
  auto [ctx, cancel] = CallContext(*sctx);
  Status st = backend_.Barrier(ctx);
  // The context serves Barrier alone; the store read below takes none.
  cancel();
  if (!st) return ToStatus(st.error());
  auto clusters = backend_.Store().ListClusters();
  // Exactly one cluster is expected. With none there is no key to return, and with several there
  // would be no way to choose, so both cases end as NOT_FOUND.
  if (clusters.size() != 1) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unexpected number of clusters");
  // Key and version are taken from the same copy of the cluster, so they belong together even if
  // the record changes meanwhile.
  resp->set_unlock_key(clusters.front().unlock_key());
  *resp->mutable_version() = clusters.front().meta().version();
  return grpc::Status::OK;
}

}  // namespace platform::orchestration::controlapi
