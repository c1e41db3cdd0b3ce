/*
 * Build turns the options into manager settings by a chain of early returns: saved state ends it
 * first, initial leadership second, and the remaining paths meet at the end with a token and a
 * peer to join. The helpers that may have to wait for other nodes run their work inside
 * cluster::Poll, where a returned failure means another attempt and success ends the wait.
 * Addresses are compared through resolveIP, so that a name and its IP count as the same node.
 */
#include "pkg/cmd/ombrix/controller/configurator.h"

#include <boost/asio/ip/address.hpp>
#include <filesystem>

#include "pkg/cmd/ombrix/controller/wrap.h"
#include "platform/core/hostport.h"
#include "platform/orchestration/node/state.h"

namespace ombrix::cmd::ombrix::controller {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Status;
using platform::core::Wrapf;
namespace token = cluster::token;

namespace {

constexpr std::string_view kNoValidPeer =
    "unable to find a valid peer within discovered peers. If no nodes are starting please check "
    "that you don't have any join token from a previous installation deployed";

// "%v" of the cause: its text, the cause itself not kept.
template <typename... Args>
Failure Failv(fmt::format_string<Args...> format, Args&&... args) {
  return Failure(platform::core::NewError(format, std::forward<Args>(args)...));
}

using internal::Wrap;

// Gives "[a:1 b:2]" for two items and "[]" for none.
std::string Join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

Result<std::pair<std::string, std::string>> Configurator::resolveIP(const Context& ctx, const std::string& address) {
  std::string host = address;
  std::string port;
  if (auto hp = platform::core::SplitHostPort(address)) std::tie(host, port) = *hp;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  // A literal IP needs no lookup. Printing the parsed value also normalises it, so "fd00:0::1" and
  // "fd00::1" compare equal later.
  if (!ec) return std::pair{ip.to_string(), port};
  auto found = resolver_->LookupIPAddr(ctx, host);
  if (!found) return Failv("unable to resolve host: {}", found.error().What());
  // With none or several there is no single IP to compare nodes by, so both are refused.
  if (found->size() != 1) return Failv("host resolves to {} IPs", found->size());
  return std::pair{found->front().IP, port};
}

Result<bool> Configurator::isInitialLeader(const Context& ctx, const std::string& advertise, const std::string& first) {
  // Equal text settles it without a lookup, so a lone node can bootstrap even if its own name does
  // not resolve.
  if (advertise == first) return true;
  std::pair<std::string, std::string> a, p;
  // Names may not resolve yet while the nodes are starting, so both lookups are repeated until
  // they succeed in the same attempt or the context ends.
  auto st = cluster::Poll(
      ctx,
      [&]() -> Status {
        auto ra = resolveIP(ctx, advertise);
        if (!ra) return Failure(ra.error());
        auto rp = resolveIP(ctx, first);
        if (!rp) return Failure(rp.error());
        a = *ra;
        p = *rp;
        return {};
      },
      poll);
  if (!st) return Failure(st.error());
  bool leader = a.second == p.second && (a.first == first || advertise == p.first || a.first == p.first);
  return leader;
}

Result<std::string> Configurator::pickJoinPeer(const Context& ctx, const std::string& advertise,
                                               const std::vector<std::string>& peers) {
  // Derived from the caller's context, so the search ends at whichever limit comes first.
  auto [limited, cancel] = platform::core::WithTimeout(ctx, pickLimit);
  std::string chosen;
  auto st = cluster::Poll(
      limited,
      [&]() -> Status {
        auto self = resolveIP(limited, advertise);
        if (!self) return Failure(self.error());
        for (const auto& peer : peers) {
          auto resolved = resolveIP(limited, peer);
          if (!resolved) return Failure(resolved.error());
          // IP and port are compared together, so another controller on the same IP but a
          // different port remains a candidate.
          if (*resolved == *self) continue;  // this controller
          if (dialer_(peer, std::chrono::seconds(1))) {
            // The peer's original text is kept, not its resolved IP, and becomes the join address.
            chosen = peer;
            return {};
          }
        }
        return Failure(Error(std::string(kNoValidPeer)));
      },
      // The last attempt's explanation says more than the limit's deadline would.
      cluster::PollOptions{.interval = poll.interval, .stop_short_of_deadline = true});
  cancel();
  if (!st) return Failure(st.error());
  return chosen;
}

Result<token::Token> Configurator::waitForJoinToken(const Context& ctx) {
  token::Token found;
  auto st = cluster::Poll(
      ctx,
      [&]() -> Status {
        // A store error is retried here just like a missing token, whereas in Build's first read
        // it ends the start-up.
        auto t = tokens_->Get(ctx, token::Role::kController);
        if (!t) return Failure(t.error());
        if (!*t) return Failf("empty token");
        found = **t;
        return {};
      },
      poll);
  if (!st) return Failure(st.error());
  return found;
}

Result<Built> Configurator::Build(const Context& ctx, const Config& cfg,
                                  platform::orchestration::exec::Executor* executor) {
  namespace fs = std::filesystem;
  Built out{.settings = {}, .action = Action::kStart};
  auto& s = out.settings;
  s.name = cfg.Name;
  // Each node has its own directory: "/var/lib/ombrix" and "c1" give "/var/lib/ombrix/c1".
  s.state_dir = (fs::path(cfg.StateDir) / cfg.Name).string();
  s.socket = cfg.Socket;
  s.bind = cfg.Bind;
  s.advertise = cfg.Advertise;
  s.executor = executor;

  // Read before the state is looked at, because the restart needs its unlock key and a new node
  // chooses its path by whether it exists.
  auto stored = tokens_->Get(ctx, token::Role::kController);
  if (!stored) return Failv("unable to retrieve join token: {}", stored.error().What());

  std::error_code ec;
  if (fs::exists(fs::path(s.state_dir) / platform::orchestration::node::kStateFile, ec)) {
    if (!*stored) return Failf("unable to find join token (despite state found)");
    s.unlock_key = (*stored)->UnlockKey;
    logger_.Info("Starting from existing state");
    out.action = Action::kStart;
    return out;
  }

  logger_.Info("Initializing a new node");
  logger_.Info("Discovering cluster");
  auto peers = discoverer_->Discover(ctx);
  if (!peers) return Failv("unable to discover peers: {}", peers.error().What());
  // The calls to front() below rely on this check.
  if (peers->empty()) return Failv("unable to discover peers: no peer found");
  logger_.Infof("Found peers {}", Join(*peers));
  logger_.Infof("Initial leader runs at {}", peers->front());

  token::Token join;
  // A stored token rules out bootstrapping, even when this node's address is the first in the
  // list.
  if (*stored) {
    logger_.Info("Found join a token: joining an existing cluster, selecting a peer to connect to");
    join = **stored;
    auto peer = pickJoinPeer(ctx, cfg.Advertise, *peers);
    if (!peer) return Wrap("unable to find a valid peer", peer.error());
    logger_.WithField("joined-peer", *peer).Info("Joining cluster");
    s.join_address = *peer;
  } else {
    auto leader = isInitialLeader(ctx, cfg.Advertise, peers->front());
    if (!leader) {
      return Failv("unable to determine if node has initial leadership: {}", leader.error().What());
    }
    if (*leader) {
      logger_.Info("Initializing a new Ombrix cluster");
      // Only the bootstrap path sets this; the join fields stay empty there.
      s.auto_lock_managers = true;
      out.action = Action::kBootstrap;
      return out;
    }
    logger_.Info("Waiting for the join tokens to be available");
    // Bounded by the caller's context; pickLimit covers only the search for a peer.
    auto awaited = waitForJoinToken(ctx);
    if (!awaited) return Failv("unable to find a join tok: {}", awaited.error().What());
    join = *awaited;
    logger_.Info("Picking up a peer to join");
    auto peer = pickJoinPeer(ctx, cfg.Advertise, *peers);
    if (!peer) return Wrap("unable to find a valid peer", peer.error());
    logger_.WithField("joined-peer", *peer).Info("Joining a new cluster");
    s.join_address = *peer;
  }
  s.join_token = join.ClusterToken;
  s.unlock_key = join.UnlockKey;
  out.action = Action::kJoin;
  return out;
}

}  // namespace ombrix::cmd::ombrix::controller
