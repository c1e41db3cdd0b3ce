/*
 * Keeps per-proxy in-flight counts in one cluster record and reconciles them with the ingress
 * proxies on a timer. Each pass loads the state through Store, and Reconciler trims it to the
 * ready nodes and configured limits. Peers then sends the summed totals to the proxies in
 * parallel, and their answers are folded into each node's own counts before the state is saved
 * under the next version. Clients and the marks for failed calls live in Peers across passes,
 * while the counts themselves are reloaded from the record each time.
 */
#include "pkg/distributed/inflightreq/inflightreq.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "platform/json/json.h"

namespace ombrix::distributed::inflightreq {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
namespace orch = platform::orchestration::api;

// With 2 requests from a source on one node and 3 from the same source on another, the total for
// that source is 5. The limit is set just when the middleware is first met, so later nodes add
// counts without changing it.
api::StateMap State::Global() const {
  api::StateMap out;
  for (const auto& [node, entry] : PerNodeID) {
    for (const auto& [name, st] : entry) {
      auto [it, fresh] = out.try_emplace(name);
      if (fresh) it->second.set_max_in_flight_requests(st.max_in_flight_requests());
      auto& sum = *it->second.mutable_in_flight_requests();
      for (const auto& [source, n] : st.in_flight_requests()) sum[source] += n;
    }
  }
  return out;
}

std::string State::MarshalJSON() const {
  json::object per_node;
  for (const auto& [node, entry] : PerNodeID) {
    json::object mws;
    for (const auto& [name, st] : entry) {
      json::object s;
      json::object counts;
      for (const auto& [source, n] : st.in_flight_requests()) counts[source] = n;
      s["in_flight_requests"] = std::move(counts);
      // A limit of 0 is left out; reading the record back leaves the field at its default of 0, so
      // nothing is lost.
      if (st.max_in_flight_requests() != 0) s["max_in_flight_requests"] = st.max_in_flight_requests();
      mws[name] = std::move(s);
    }
    per_node[node] = std::move(mws);
  }
  json::object root;
  root["Version"] = Version;
  root["PerNodeID"] = std::move(per_node);
  return json::serialize(root);
}

// Absent fields keep their defaults, so a record without Version loads as version 0. A value that
// should be a number but is not fails the whole load instead of yielding a partial state.
Result<State> State::UnmarshalJSON(std::string_view data) {
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec) return Failf("{}", ec.message());
  if (!v.is_object()) return Failf("the state is not a JSON object");
  State out;
  const auto& root = v.as_object();
  // The JSON parser has separate kinds for signed, unsigned and floating numbers, so all three are
  // accepted; a fraction is cut off, as in 2.7 to 2.
  auto number = [](const json::value& n) -> Result<std::int64_t> {
    if (n.is_int64()) return n.as_int64();
    if (n.is_uint64()) return static_cast<std::int64_t>(n.as_uint64());
    if (n.is_double()) return static_cast<std::int64_t>(n.as_double());
    return Failf("expected a number, got {}", json::serialize(n));
  };
  if (auto it = root.find("Version"); it != root.end()) {
    auto n = number(it->value());
    if (!n) return Failure(n.error());
    out.Version = *n;
  }
  if (auto it = root.find("PerNodeID"); it != root.end() && it->value().is_object()) {
    for (const auto& [node, mws] : it->value().as_object()) {
      auto& entry = out.PerNodeID[std::string(node)];
      // The node's entry already exists by now, so a malformed value leaves the node present with
      // no middlewares.
      if (!mws.is_object()) continue;
      for (const auto& [name, s] : mws.as_object()) {
        auto& st = entry[std::string(name)];
        if (!s.is_object()) continue;
        const auto& so = s.as_object();
        if (auto m = so.find("max_in_flight_requests"); m != so.end()) {
          auto n = number(m->value());
          if (!n) return Failure(n.error());
          st.set_max_in_flight_requests(*n);
        }
        if (auto c = so.find("in_flight_requests"); c != so.end() && c->value().is_object()) {
          for (const auto& [source, count] : c->value().as_object()) {
            auto n = number(count);
            if (!n) return Failure(n.error());
            (*st.mutable_in_flight_requests())[std::string(source)] = *n;
          }
        }
      }
    }
  }
  return out;
}

// No record yet means a first run and gives an empty state at version 0. Several matching records
// are an error, because choosing one could drop the counts held in another.
Result<State> Store::IFRLimitState(const Context& ctx) {
  auto configs = configs_->GetConfigs(ctx, {.Prefixes = {std::string(kStatePrefix)}});
  if (!configs) return Failf("unable to list configurations: {}", configs.error().What());
  if (configs->empty()) return State{};
  if (configs->size() > 1) return Failf("in-flight request limit state configuration is not unique");
  auto state = State::UnmarshalJSON(configs->front().spec().data());
  if (!state) return Failf("unable to unmarshal configuration: {}", state.error().What());
  return state;
}

Status Store::SaveIFRLimitState(const Context& ctx, const State& state) {
  auto id = configs_->UpsertConfig(ctx, {.Prefix = std::string(kStatePrefix)}, state.MarshalJSON());
  if (!id) return Failure(id.error());
  return {};
}

namespace {

class grpcSyncClient final : public SyncClient {
 public:
  explicit grpcSyncClient(std::unique_ptr<api::APIClient> client) : client_(std::move(client)) {}
  Result<::SyncIFRLimitStateResponse> SyncIFRLimitState(std::chrono::system_clock::time_point deadline,
                                                        const ::SyncIFRLimitStateRequest& req) override {
    // A ClientContext serves a single call and cannot be reused, so each exchange makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    ::SyncIFRLimitStateResponse resp;
    auto st = client_->SyncIFRLimitState(&ctx, req, &resp);
    if (!st.ok()) return Failf("rpc error: code = {} desc = {}", static_cast<int>(st.error_code()), st.error_message());
    return resp;
  }

 private:
  std::unique_ptr<api::APIClient> client_;
};

}  // namespace

SyncClientBuilder DefaultSyncClientBuilder(api::TransportCredentials creds, NodeAddressFunc address) {
  // The lambda is needed because NodeIP's default options argument is not part of its function
  // type.
  if (!address) address = [](const orch::Node& n) { return NodeIP(n); };
  return [creds = std::move(creds), address](const orch::Node& node) -> Result<std::shared_ptr<SyncClient>> {
    std::string target = address(node);
    if (target.empty()) return Failf("node has no reachable IP address");
    auto client = api::NewClient(target, creds);
    if (!client) return Failf("unable to dial node: {}", client.error().What());
    return std::shared_ptr<SyncClient>(std::make_shared<grpcSyncClient>(std::move(*client)));
  };
}

// Brings the client set in line with the ready nodes, then makes the calls concurrently and waits
// for all of them. A node that fails is missing from the result, which the caller sees as no
// change.
std::map<std::string, ::SyncIFRLimitStateResponse> Peers::Sync(const Context& ctx, const std::vector<orch::Node>& ready,
                                                               const State& state, std::chrono::milliseconds timeout) {
  for (const auto& node : ready) {
    if (clients_.contains(node.id())) continue;
    // One proxy without a reachable address misses this pass; the others still get theirs.
    auto client = build_(node);
    if (!client) {
      logger_.WithError(client.error())
          .Warnf("unable to create in-flight request limit client for node {:?}, skipping it", node.id());
      continue;
    }
    clients_[node.id()] = std::move(*client);
  }
  // Drops clients of nodes that are no longer ready, along with their failure marks, so a
  // returning node starts with a new client and an ordinary version. Erasing yields the next
  // iterator, which keeps the loop valid.
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool still = std::any_of(ready.begin(), ready.end(), [&](const orch::Node& n) { return n.id() == it->first; });
    if (!still) unanswered_.erase(it->first);
    it = still ? std::next(it) : clients_.erase(it);
  }

  ::SyncIFRLimitStateRequest req;
  for (auto& [name, st] : state.Global()) (*req.mutable_state())[name] = std::move(st);
  req.set_version(state.Version);
  auto deadline = std::chrono::system_clock::now() + timeout;
  // The context's deadline is on the steady clock but gRPC is given a system clock time, so the
  // remaining time is carried over. With 100 ms left and a 250 ms timeout, the calls get 100 ms.
  if (auto d = ctx.Deadline()) {
    auto remaining = *d - std::chrono::steady_clock::now();
    deadline = std::min(deadline, std::chrono::system_clock::now() +
                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  }

  ::SyncIFRLimitStateRequest resync = req;
  // At stored version 7 the ordinary request carries 7 and this one 9, skipping 8, the version the
  // next pass would send after a successful save.
  resync.set_version(state.Version + 2);

  std::vector<std::pair<std::string, std::future<Result<::SyncIFRLimitStateResponse>>>> calls;
  for (const auto& [id, client] : clients_) {
    const auto* sent = unanswered_.contains(id) ? &resync : &req;
    // The client is captured as a shared_ptr copy, but sent points at req or resync on this stack
    // frame. That holds because the futures are all waited for before the function returns.
    calls.emplace_back(id, std::async(std::launch::async,
                                      [client, deadline, sent] { return client->SyncIFRLimitState(deadline, *sent); }));
  }
  std::map<std::string, ::SyncIFRLimitStateResponse> out;
  for (auto& [id, call] : calls) {
    // The calls are already running under one shared deadline, so waiting for them in turn does
    // not add up their timeouts.
    auto resp = call.get();
    if (!resp) {
      unanswered_.insert(id);
      logger_.WithError(resp.error())
          .Warnf("unable to synchronize in-flight request limit state with node {:?}: {}", id, resp.error().What());
      continue;
    }
    unanswered_.erase(id);
    out[id] = std::move(*resp);
  }
  return out;
}

// Takes the state by value and returns the merged one without storing it. Failing to list the
// nodes is the one error that ends the pass here; a failed call to a proxy just leaves that node's
// counts as they were.
Result<State> Reconciler::Reconcile(const Context& ctx, State state) {
  auto nodes = nodes_->GetNodes(ctx, {"ingress"});
  if (!nodes) return Failf("unable to list proxies: {}", nodes.error().What());
  std::vector<orch::Node> ready;
  for (const auto& n : *nodes) {
    // Nodes in another state are left out of per_node below, so their counts leave the record and
    // the totals.
    if (n.status().state() == orch::NodeStatus::READY) ready.push_back(n);
  }
  PerNode per_node;
  for (const auto& n : ready) {
    auto it = state.PerNodeID.find(n.id());
    per_node[n.id()] = it == state.PerNodeID.end() ? api::StateMap{} : std::move(it->second);
  }

  // Aligns each node with the configuration: a new middleware gets an entry with its limit, and
  // one no longer configured is erased with its counts. When limits is absent, all entries go.
  auto limits = dynCfg_->InFlightReqLimits();
  for (auto& [node, entry] : per_node) {
    if (limits) {
      for (const auto& [name, limit] : *limits) entry[name].set_max_in_flight_requests(limit);
    }
    std::erase_if(entry, [&](const auto& kv) { return !limits || !limits->contains(kv.first); });
  }
  // Must happen before Sync, which computes the pushed totals from this map.
  state.PerNodeID = std::move(per_node);

  auto answers = peers_->Sync(ctx, ready, state);
  for (auto& [node, answer] : answers) {
    auto it = state.PerNodeID.find(node);
    if (it == state.PerNodeID.end()) {
      logger_.Warnf("Received a in-flight request limit diff from an unknown node {:?}, ignoring it", node);
      continue;
    }
    auto& entry = it->second;
    if (answer.out_of_sync()) {
      // The proxy reset to the pushed totals; what it reports is the requests it still has in
      // flight, which replace its counts here.
      for (auto& [name, st] : entry) {
        st.mutable_in_flight_requests()->clear();
        auto reported = answer.changes().find(name);
        // The counts were cleared first, so a middleware the proxy does not report ends with none.
        if (reported == answer.changes().end()) continue;
        for (const auto& [source, n] : reported->second.by_sources()) {
          if (n > 0) (*st.mutable_in_flight_requests())[source] = n;
        }
      }
      continue;
    }
    for (const auto& [name, changes] : answer.changes()) {
      auto mw = entry.find(name);
      // Changes for a middleware that is not configured are dropped rather than creating an entry
      // without a limit.
      if (mw == entry.end()) continue;
      auto& counts = *mw->second.mutable_in_flight_requests();
      for (const auto& [source, change] : changes.by_sources()) {
        std::int64_t current = 0;
        // An unknown source counts as 0. A count of 2 with a change of +3 becomes 5; with a change
        // of -5 it is held at 0 and removed, so idle sources do not pile up in the record.
        if (auto c = counts.find(source); c != counts.end()) current = c->second;
        // A count lost on the way (a reset, an answer that never arrived) must not leave a
        // negative count that lets more requests through than the limit.
        std::int64_t next = std::max<std::int64_t>(0, current + change);
        if (next == 0) {
          counts.erase(source);
        } else {
          counts[source] = next;
        }
      }
    }
  }
  // Moves on even when some proxies did not answer; those are handled through the failure marks in
  // Peers.
  state.Version++;
  return state;
}

void ManageIFR(const Context& ctx, const DynamicConfiguration* dynCfg, ConfigStore* configs, NodeLister* nodes,
               const engine::log::Logger& logger, Options options) {
  if (!options.build) options.build = DefaultSyncClientBuilder(options.creds);
  // Created outside the loop so that connections and failure marks survive from one pass to the
  // next.
  Peers peers(options.build, logger);
  Reconciler reconciler(nodes, &peers, dynCfg, logger);
  Store store(configs);
  auto next = std::chrono::steady_clock::now() + options.tick;
  for (;;) {
    // The first pass comes one tick after the start. If a pass begun at 1000 ms with a 1000 ms
    // tick ends at 3500 ms, the wait is negative and the next pass runs at once, with next set to
    // 3500 instead of 3000.
    auto wait = next - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero() && ctx.WaitFor(wait)) return;
    // Needed for late passes, which skip WaitFor and would otherwise not notice that ctx has
    // ended.
    if (ctx.Done()) return;
    // Ticks that fell during a long pass are dropped but one.
    next = std::max(next + options.tick, std::chrono::steady_clock::now());

    // Without configured limits the pass touches neither the record nor the proxies.
    if (!dynCfg->InFlightReqLimits()) continue;
    auto state = store.IFRLimitState(ctx);
    if (!state) {
      logger.WithError(state.error()).Error("unable to get inflightreq state");
      continue;
    }
    auto merged = reconciler.Reconcile(ctx, std::move(*state));
    if (!merged) {
      logger.WithError(merged.error()).Error("unable to reconcile inflightreq state");
      continue;
    }
    // A failed save is logged and the loop goes on; the next pass loads whatever the record then
    // holds.
    if (auto st = store.SaveIFRLimitState(ctx, *merged); !st) {
      logger.WithError(st.error()).Error("unable to store inflightreq state");
    }
  }
}

}  // namespace ombrix::distributed::inflightreq
