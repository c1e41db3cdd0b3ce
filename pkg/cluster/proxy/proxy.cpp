/*
 * Checks a proxy node's options and turns them into the settings with which the node joins a
 * cluster as a worker. Validate has to come first, since Build does not repeat its checks and
 * deletes the directory made from StateDir and Name. Discoverer then supplies the source of
 * controller addresses. Build clears the node directory, asks that source for peers, polls the
 * token store until the proxy token appears and dials the peers in turn; a failure at one step
 * ends it before the next begins.
 */
#include "pkg/cluster/proxy/proxy.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "engine/pkg/config/parser/field_impl.h"
#include "platform/core/hostport.h"
#include "platform/core/strings.h"
#include "platform/orchestration/node/state.h"

namespace ombrix::cluster::proxy {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::SplitHostPort;
using platform::core::Wrapf;
namespace fs = std::filesystem;

OMBRIX_DESCRIBE(StaticDiscoveryConfig, "proxy.StaticDiscoveryConfig",
                .Field<&StaticDiscoveryConfig::Peers>("Peers",
                                                      {.key = "peers",
                                                       .description = "Comma separated list of peers to join"}))

OMBRIX_DESCRIBE(
    DNSDiscoveryConfig, "proxy.DNSDiscoveryConfig",
    .Field<&DNSDiscoveryConfig::Domain>("Domain",
                                        {.key = "domain", .description = "Domain where the controllers are exposed"})
        .Field<&DNSDiscoveryConfig::Port>("Port", {.key = "port",
                                                   .description = "Port where the discovered server can be contacted"}))

OMBRIX_DESCRIBE(DiscoveryConfig, "proxy.DiscoveryConfig",
                .Field<&DiscoveryConfig::Static>("Static",
                                                 {.key = "static", .label = "allowEmpty", .file = "allowEmpty"})
                    .Field<&DiscoveryConfig::DNS>("DNS", {.key = "dns", .label = "allowEmpty", .file = "allowEmpty"}))

OMBRIX_DESCRIBE(DistributedConfig, "proxy.DistributedConfig",
                .Field<&DistributedConfig::Listen>("Listen",
                                                   {.key = "listen",
                                                    .description = "Address to listen to for distributed features"}))

OMBRIX_DESCRIBE(
    Config, "proxy.Config",
    .Field<&Config::Name>("Name", {.key = "name", .description = "Name of the node"})
        .Field<&Config::StateDir>("StateDir", {.key = "stateDir", .description = "Path to the state directory"})
        .Field<&Config::Role>("Role", {.key = "role", .description = "Role of the proxy node (ingress|mesh)"})
        .Field<&Config::JoinToken>("JoinToken", {.key = "joinToken",
                                                 .description = "Join token configuration",
                                                 .label = "allowEmpty",
                                                 .file = "allowEmpty"})
        .Field<&Config::Log>("Log", {.key = "log", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Config::Discovery>("Discovery", {.key = "discovery", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Config::Distributed>("Distributed",
                                     {.key = "distributed", .label = "allowEmpty", .file = "allowEmpty"}))

namespace {

constexpr int kDefaultDistributedPort = 8484;

Failure Wrap(std::string_view context, const Error& cause) {
  return Failure(Wrapf(cause, "{}: {}", context, cause.What()));
}

// A signed decimal integer, the whole text.
std::optional<int64_t> ParseInt(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so one plus is dropped first: "+80" gives
  // 80, while "++80" still fails on the second.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping early counts as failure, so "80x" yields nothing rather than 80; so do an empty text,
  // a lone "+" and a number beyond int64_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The node directory is StateDir/Name and is wiped at every start, so Name must name exactly
// one directory below StateDir.
Status CheckNodeName(const std::string& name) {
  std::string cleaned = fs::path(name).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // The separator is searched in the name as given, not in the cleaned form: "a/../b" cleans to
  // "b" but is still refused. Dots inside a name, as in "proxy..1", pass.
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || name.find('/') != std::string::npos) {
    return Failf(
        "invalid node name {:?}: it must be one directory name (no path separator, not \".\" or "
        "\"..\")",
        name);
  }
  return {};
}

}  // namespace

const Error& ErrNoDiscovery() {
  static const Error err("one discovery method (static or DNS) must be specified");
  return err;
}

const Error& ErrNoDistributedAddr() {
  static const Error err("missing advertise address for the distributed features");
  return err;
}

Config DefaultConfig() {
  return Config{
      .Name =
          [] {
            // The buffer starts zeroed and its last byte is withheld from gethostname, so even a
            // name cut to 255 characters ends in a null. If the call fails the name stays empty,
            // which Validate reports as "missing node name".
            char buf[256] = {};
            return ::gethostname(buf, sizeof(buf) - 1) == 0 ? std::string(buf) : std::string();
          }(),
      .StateDir = "/var/lib/ombrix",
      .Role = "ingress",
      .JoinToken = token::DefaultStoreConfig(),
      .Log = std::nullopt,
      .Discovery = std::nullopt,
      .Distributed = DistributedConfig{.Listen = ":" + std::to_string(kDefaultDistributedPort)},
  };
}

Status DiscoveryConfig::Validate() const {
  if (!Static && !DNS) return Failure(ErrNoDiscovery());
  if (Static && DNS) return Failf("only one discovery method (static or DNS) is allowed");
  if (Static) {
    if (Static->Peers.empty()) return Failf("at least one peer must be provided");
    // Each piece needs a host and a port, but the port may be a name: "a:http" passes. An empty
    // piece fails, so "a:1,,b:2" is refused.
    for (const auto& peer : platform::core::Split(Static->Peers, ',')) {
      if (auto hp = SplitHostPort(peer); !hp) return Wrap("invalid peer address", hp.error());
    }
  }
  // An empty Port is allowed here because Discoverer fills in "4242".
  if (DNS && DNS->Domain.empty()) return Failf("domain is required for DNS discovery");
  return {};
}

Status DistributedConfig::Validate() const {
  if (Listen.empty()) return Failure(ErrNoDistributedAddr());
  auto hp = SplitHostPort(Listen);
  if (!hp) return Wrap("invalid distributed address", hp.error());
  if (!ParseInt(hp->second)) {
    return Wrap("invalid port on distributed address",
                Error(fmt::format("parsing {:?}: not a decimal integer", hp->second)));
  }
  return {};
}

Status Config::Validate() const {
  if (Name.empty()) return Failf("missing node name");
  if (auto st = CheckNodeName(Name); !st) return st;
  if (StateDir.empty()) return Failf("missing state directory path");
  if (auto st = token::Validate(JoinToken); !st) {
    return Wrap("invalid join token configuration", st.error());
  }
  if (Role.empty()) return Failf("role is required");
  if (Role != "ingress" && Role != "mesh") {
    return Failf("unsupported role, expected {} or {}, got {}", "mesh", "ingress", Role);
  }
  if (!Discovery) return Failure(ErrNoDiscovery());
  if (auto st = Discovery->Validate(); !st) return st;
  if (!Distributed) return Failure(ErrNoDistributedAddr());
  return Distributed->Validate();
}

std::unique_ptr<discovery::Discoverer> Config::Discoverer(const engine::log::Logger& logger) const {
  // Static peers win when present. Otherwise DNS is used, even if neither method is set, and then
  // with an empty domain; Validate rules that case out by demanding exactly one method.
  if (Discovery && Discovery->Static && !Discovery->Static->Peers.empty()) {
    logger.WithField("peers", Discovery->Static->Peers).Info("Using static discovery");
    return std::make_unique<discovery::Static>("", platform::core::Split(Discovery->Static->Peers, ','));
  }
  DNSDiscoveryConfig dns = Discovery && Discovery->DNS ? *Discovery->DNS : DNSDiscoveryConfig{};
  std::string port = dns.Port.empty() ? "4242" : dns.Port;
  logger.WithField("domain", dns.Domain).WithField("port", port).Info("Using DNS discovery");
  return std::make_unique<discovery::DNS>(discovery::NewResolver(), dns.Domain, port, 1, logger);
}

// Has no way to report an error: a missing record, an address that can't be split and an absent or
// unparsable port give 8484. With ":9000" the result is 9000.
int DistributedPort(const Config& cfg) {
  if (!cfg.Distributed) return kDefaultDistributedPort;
  auto hp = SplitHostPort(cfg.Distributed->Listen);
  if (!hp || hp->second.empty()) return kDefaultDistributedPort;
  auto port = ParseInt(hp->second);
  return port ? static_cast<int>(*port) : kDefaultDistributedPort;
}

Status WipeNodeDirectory(const std::string& dir) {
  namespace node = platform::orchestration::node;
  std::error_code ec;
  fs::path state = fs::path(dir) / node::kStateFile;
  // With an error_code, exists returns false both for a missing file and for a failed look. A
  // clear ec means there is no saved state and the wipe may go on; a set ec leads to the refusal
  // below.
  if (fs::exists(state, ec)) {
    // State that can't be read or decoded might be a controller's, so it blocks the removal
    // instead of being taken for leftovers.
    auto text = node::ReadFile(state);
    if (!text) {
      return Failf("refusing to remove {}: unable to read its saved state: {}", dir, text.error().What());
    }
    auto saved = node::SavedState::Decode(*text);
    if (!saved) {
      return Failf("refusing to remove {}: {} is not a proxy's saved state: {}", dir, state.string(),
                   saved.error().What());
    }
    if (saved->role != "worker") {
      return Failf("refusing to remove {}: it holds the saved state of a controller ({})", dir, state.string());
    }
  } else if (ec) {
    return Failf("refusing to remove {}: unable to examine {}: {}", dir, state.string(), ec.message());
  }
  // A directory that does not exist is no error for remove_all, so a first start passes.
  fs::remove_all(dir, ec);  // a failure shows when the node writes its new state
  return {};
}

// Keeps asking the store until it yields the proxy token; the wait has no limit of its own, so ctx
// decides how long it lasts. A store error and an absent token both make an attempt fail and lead
// to another.
Result<token::Token> Configurator::waitForProxyToken(const Context& ctx) {
  token::Token found;
  auto st = Poll(
      ctx,
      [&]() -> Status {
        auto t = tokens_->Get(ctx, token::Role::kProxy);
        if (!t) return Failure(t.error());
        if (!*t) return Failf("empty token");
        found = **t;
        return {};
      },
      poll);
  if (!st) return Failure(st.error());
  return found;
}

Result<std::string> Configurator::pickJoinPeer(const Context& ctx, const std::vector<std::string>& peers) {
  // The search gets its own limit on top of ctx, so unreachable peers end it even when ctx has no
  // deadline.
  auto [limited, cancel] = platform::core::WithTimeout(ctx, pickLimit);
  std::string chosen;
  auto st = Poll(
      limited,
      [&]() -> Status {
        // One attempt goes through the peers in their given order and stops at the first that
        // answers. Only when none does is the attempt a failure, and the next one starts again
        // from the first peer.
        for (const auto& peer : peers) {
          auto dialed = dialer_(peer, std::chrono::seconds(1));
          if (dialed) {
            chosen = peer;
            return {};
          }
          logger_.WithError(dialed.error()).Error("Unable to connect to peer, skipping");
        }
        return Failf("unable to find a valid peer within discovered peers");
      },
      poll);
  cancel();
  if (!st) return Failure(st.error());
  return chosen;
}

Result<platform::orchestration::node::WorkerSettings> Configurator::Build(
    const Context& ctx, const Config& cfg, platform::orchestration::exec::Executor* executor) {
  platform::orchestration::node::WorkerSettings s;
  s.name = cfg.Name;
  s.state_dir = (fs::path(cfg.StateDir) / cfg.Name).string();
  s.executor = executor;

  // A proxy never restarts from saved orchestration state: it joins afresh every time.
  if (auto st = WipeNodeDirectory(s.state_dir); !st) return Failure(st.error());

  logger_.Info("Discovering controllers");
  // Asked once: later dial rounds reuse this list, so a controller that appears afterwards isn't
  // tried.
  auto peers = discoverer_->Discover(ctx);
  if (!peers) return Failf("unable to discover peers: {}", peers.error().What());
  std::string found;
  for (const auto& p : *peers) found += (found.empty() ? "" : " ") + p;
  logger_.Infof("Found controllers [{}]", found);

  logger_.Info("Waiting for the join tokens to be available");
  // The token comes before the peer search, so the time spent waiting for it does not count
  // against pickLimit.
  auto proxyToken = waitForProxyToken(ctx);
  if (!proxyToken) return Failf("unable to find a join tok: {}", proxyToken.error().What());

  logger_.Info("Looking for a reachable peer");
  auto peer = pickJoinPeer(ctx, *peers);
  if (!peer) return Failf("unable to find a valid peer");
  logger_.WithField("joined-peer", *peer).Info("Joining cluster");

  s.join_address = *peer;
  s.join_token = proxyToken->ClusterToken;
  return s;
}

EventHandler Init(engine::log::Logger logger) {
  // The handler owns its logger, so it can outlive the call to Init.
  return [logger = std::move(logger)](const Context&, Node&) -> Status {
    logger.Debug("Node is initialized");
    return {};
  };
}

}  // namespace ombrix::cluster::proxy
