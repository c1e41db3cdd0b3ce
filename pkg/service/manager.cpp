/*
 * Turns name-based requests into calls of the control API, which works with service ids and
 * versions. A name is first resolved by listing the services, and the outcome decides between
 * creating, updating, removing or reporting nothing found. Each step fetches its own control
 * client and builds its own call from the caller's context, so a failure at any step returns at
 * once with a text naming that step. More than one service of a name is an error and never a
 * choice.
 */
#include "pkg/service/manager.h"

#include <fmt/format.h>

#include "pkg/cluster/control.h"
#include "pkg/cluster/rpc.h"
#include "platform/orchestration/api/control.grpc.pb.h"

namespace ombrix::service {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

namespace {

// Adds the same prefix for each caller, so a missing client reads alike whichever operation hit
// it.
Result<std::shared_ptr<api::Control::StubInterface>> controlClient(cluster::ControlDelegate& ctl, const Context& ctx) {
  auto c = ctl.Control(ctx);
  if (!c) return Failure(Error::Wrap("unable to get control client", c.error()));
  return c;
}

}  // namespace

// The server gets the name as a filter, and the loop then keeps exact matches only. If a request
// for "web" brought back "web" and "web-2", just "web" would remain, so callers need not know how
// loosely the filter matches.
Result<std::vector<api::Service>> Manager::listByName(const Context& ctx, const std::string& name) {
  auto client = controlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::ListServicesRequest req;
  req.mutable_filters()->add_names(name);
  api::ListServicesResponse resp;
  // gRPC allows a client context to serve one call only, so each request in this file gets an Rpc
  // of its own.
  cluster::Rpc call(ctx);
  if (auto st = (*client)->ListServices(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap("unable to get service informations", cluster::RpcError(st)));
  }
  std::vector<api::Service> out;
  for (const auto& s : resp.services()) {
    if (s.spec().annotations().name() == name) out.push_back(s);
  }
  return out;
}

// Lists first, then creates when the name is free or updates the one service found. The two steps
// are separate requests, each with its own control client.
Status Manager::Schedule(const Context& ctx, const api::ServiceSpec& spec) {
  const std::string& name = spec.annotations().name();
  auto found = listByName(ctx, name);
  if (!found) return Failure(found.error());
  auto client = controlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  if (found->empty()) {
    api::CreateServiceRequest req;
    *req.mutable_spec() = spec;
    api::CreateServiceResponse resp;
    cluster::Rpc call(ctx);
    if (auto st = (*client)->CreateService(call.Get(), req, &resp); !st.ok()) {
      return Failure(Error::Wrap("unable to schedule service", cluster::RpcError(st)));
    }
    return platform::core::Ok();
  }
  // With two services of one name there is no telling which to replace, so neither is touched.
  if (found->size() > 1) return Failf("unexpected amount of services for {:?}, got {}", name, found->size());
  const api::Service& current = found->front();
  api::UpdateServiceRequest req;
  // The id and version come from the listing just made, which ties the new definition to the state
  // of the service it was based on.
  req.set_service_id(current.id());
  *req.mutable_service_version() = current.meta().version();
  *req.mutable_spec() = spec;
  api::UpdateServiceResponse resp;
  cluster::Rpc call(ctx);
  if (auto st = (*client)->UpdateService(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap("unable to update service", cluster::RpcError(st)));
  }
  return platform::core::Ok();
}

Status Manager::Unschedule(const Context& ctx, const std::string& name) {
  auto found = listByName(ctx, name);
  if (!found) return Failure(found.error());
  // A missing service counts as removed, so Unschedule can be repeated without an error.
  if (found->empty()) return platform::core::Ok();
  if (found->size() > 1) return Failf("expected to find at most one service; found {}", found->size());
  return RemoveServiceByID(ctx, found->front().id());
}

// There are two levels of result: the outer one fails when the lookup fails, and the inner
// optional is empty when the lookup worked but found nothing.
Result<std::optional<api::Service>> Manager::GetService(const Context& ctx, const std::string& name) {
  auto found = listByName(ctx, name);
  if (!found) return Failure(found.error());
  if (found->empty()) return std::optional<api::Service>();
  if (found->size() > 1) return Failf("unexpected amount of services for {:?}, got {}", name, found->size());
  return std::optional<api::Service>(found->front());
}

// Sleeps, looks and decides, over and over. With a poll of 1 s and a service seen as UPDATING
// twice and then COMPLETED, it returns after about 3 s. It has no time limit of its own, so a
// context without an end can wait for as long as the update runs.
Status Manager::WaitServiceUpdated(const Context& ctx, const std::string& name, std::chrono::milliseconds poll) {
  for (;;) {
    // The context's end wins over a tick that falls at the same moment.
    if (ctx.WaitFor(poll) || ctx.Done()) {
      Error cause = ctx.Err().value_or(Error("context canceled"));
      return Failure(Error::Wrap("service update timed out", cause));
    }
    auto svc = GetService(ctx, name);
    // A failed look ends the wait at once; it is not retried at the next poll.
    if (!svc) return Failure(Wrapf(svc.error(), "unable to get service {:?} :{}", name, svc.error().What()));
    if (!*svc) return Failf("unknown service {:?}", name);
    // A service that carries no update status has no update to wait for, which counts as finished.
    if (!(*svc)->has_update_status()) return platform::core::Ok();
    const auto state = (*svc)->update_status().state();
    if (state == api::UpdateStatus::UPDATING) continue;
    if (state == api::UpdateStatus::COMPLETED) return platform::core::Ok();
    return Failf("unexpected update status {:?} for service {:?}", api::UpdateStatus::State_Name(state), name);
  }
}

Result<std::vector<api::Service>> Manager::GetServices(const Context& ctx) {
  auto client = controlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::ListServicesResponse resp;
  cluster::Rpc call(ctx);
  // The empty request carries no filter, so the whole list comes back.
  if (auto st = (*client)->ListServices(call.Get(), {}, &resp); !st.ok()) {
    return Failure(Error::Wrap("unable to get service information", cluster::RpcError(st)));
  }
  return std::vector<api::Service>(resp.services().begin(), resp.services().end());
}

Result<std::vector<api::Task>> Manager::GetTasks(const Context& ctx) {
  auto client = controlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::ListTasksResponse resp;
  cluster::Rpc call(ctx);
  if (auto st = (*client)->ListTasks(call.Get(), {}, &resp); !st.ok()) {
    return Failure(Error::Wrap("unable to get service information", cluster::RpcError(st)));
  }
  return std::vector<api::Task>(resp.tasks().begin(), resp.tasks().end());
}

// Takes the id as given, without looking it up first; Unschedule resolves its name to an id and
// ends here.
Status Manager::RemoveServiceByID(const Context& ctx, const std::string& id) {
  auto client = controlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::RemoveServiceRequest req;
  req.set_service_id(id);
  api::RemoveServiceResponse resp;
  cluster::Rpc call(ctx);
  if (auto st = (*client)->RemoveService(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap(fmt::format("unable to remove service {:?}", id), cluster::RpcError(st)));
  }
  return platform::core::Ok();
}

}  // namespace ombrix::service
