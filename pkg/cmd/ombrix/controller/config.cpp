/*
 * Describes the controller's options to the configuration parser, supplies their defaults, checks
 * them and turns the discovery options into a discoverer. Config::Validate reports the first
 * problem it meets and hands the nested parts to their own Validate functions. Discoverer does not
 * repeat those checks, so it expects a Config that has passed them. A default Config does not pass
 * as it stands, because its advertise address is empty and has to be filled in first.
 */
#include "pkg/cmd/ombrix/controller/config.h"

#include <unistd.h>

#include <climits>

#include "engine/pkg/config/parser/field_impl.h"
#include "pkg/cmd/ombrix/controller/wrap.h"
#include "platform/core/hostport.h"
#include "platform/core/strings.h"

namespace ombrix::cmd::ombrix::controller {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::SplitHostPort;
using platform::core::Wrapf;

// The keys are the option names that users write, so renaming one breaks existing configurations
// even if the C++ member keeps its name.
OMBRIX_DESCRIBE(StaticDiscoveryConfig, "controller.StaticDiscoveryConfig",
                .Field<&StaticDiscoveryConfig::Peers>("Peers",
                                                      {.key = "peers",
                                                       .description = "Comma separated list of peers to connect to"}))

OMBRIX_DESCRIBE(
    DNSDiscoveryConfig, "controller.DNSDiscoveryConfig",
    .Field<&DNSDiscoveryConfig::BootstrapExpected>(
        "BootstrapExpected",
        {.key = "bootstrapExpected",
         .description = "Number of controllers needed to bootstrap the cluster (DNS Discovery Only)"})
        .Field<&DNSDiscoveryConfig::Domain>("Domain", {.key = "domain",
                                                       .description = "Domain where the controllers are exposed"})
        .Field<&DNSDiscoveryConfig::Port>("Port",
                                          {.key = "port",
                                           .description = "Port where the discovered controller can be contacted on"}))

OMBRIX_DESCRIBE(DiscoveryConfig, "controller.DiscoveryConfig",
                .Field<&DiscoveryConfig::Static>("Static",
                                                 {.key = "static", .label = "allowEmpty", .file = "allowEmpty"})
                    .Field<&DiscoveryConfig::DNS>("DNS", {.key = "dns", .label = "allowEmpty", .file = "allowEmpty"}))

OMBRIX_DESCRIBE(
    Config, "controller.Config",
    .Field<&Config::Name>("Name", {.key = "name", .description = "Name of the node"})
        .Field<&Config::StateDir>("StateDir", {.key = "stateDir", .description = "Path to the state directory"})
        .Field<&Config::Socket>("Socket", {.key = "socket", .description = "Path to the control socket"})
        .Field<&Config::Bind>("Bind", {.key = "bind", .description = "Address to listen for peers on"})
        .Field<&Config::Advertise>("Advertise", {.key = "advertise", .description = "Address to advertise to peers"})
        .Field<&Config::JoinToken>("JoinToken", {.key = "joinToken",
                                                 .description = "Join token configuration",
                                                 .label = "allowEmpty",
                                                 .file = "allowEmpty"})
        .Field<&Config::Log>("Log", {.key = "log", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Config::Discovery>("Discovery", {.key = "discovery", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Config::API>(
            "API",
            {.key = "api", .description = "API server configuration", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Config::CleanupInterval>(
            "CleanupInterval",
            {.key = "cleanupInterval",
             .description = "How often to remove the proxies that have been down for longer than the cleanup grace "
                            "period"}))

namespace {

using internal::Wrap;

}  // namespace

// Returns an empty string on failure, which Config::Validate then reports as a missing node name.
std::string HostName() {
  // gethostname may leave a truncated name without a terminator. The buffer starts zeroed and its
  // last byte is withheld from the call, so the text always ends.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

Config DefaultConfig() {
  return Config{
      .Name = HostName(),
      .StateDir = "/var/lib/ombrix",
      .Socket = "/var/run/ombrix/cluster.sock",
      .Bind = "0.0.0.0:4242",
      .Advertise = "",
      .JoinToken = cluster::token::DefaultStoreConfig(),
      .Log = std::nullopt,
      .Discovery = DiscoveryConfig{},
      .API = APIConfig{},
      .CleanupInterval = engine::types::Duration(std::chrono::minutes(10)),
  };
}

Status DiscoveryConfig::Validate() const {
  // The two methods exclude each other. With neither set, the checks below are skipped and the
  // result is success.
  if (Static && DNS) return Failf("only one discovery method (static or DNS) is allowed");
  // An empty peer list is accepted, and Discoverer then passes on no peers.
  if (Static && !Static->Peers.empty()) {
    // One bad address rejects the whole list: "a:4242,b" fails at "b", which has no port.
    for (const auto& peer : platform::core::Split(Static->Peers, ',')) {
      if (auto hp = SplitHostPort(peer); !hp) return Wrap("invalid peer address", hp.error());
    }
  }
  if (DNS) {
    if (DNS->Domain.empty()) return Failf("domain is required for DNS discovery");
    // A count of controllers: a negative number is no odd number of them.
    if (DNS->BootstrapExpected < 1 || DNS->BootstrapExpected % 2 == 0) {
      // 1, 3 and 5 pass while 0, 2 and -1 are refused. The test for less than one is needed
      // because -1 % 2 is -1 in C++, so the even test alone would let -1 through.
      return Failf("dns discovery expects an odd number of controllers");
    }
  }
  return {};
}

// The order decides which message the user sees when several settings are wrong. Log and
// CleanupInterval are not checked here.
Status Config::Validate() const {
  if (Name.empty()) return Failf("missing node name");
  if (StateDir.empty()) return Failf("missing state directory path");
  if (Socket.empty()) return Failf("missing socket");
  if (Bind.empty()) return Failf("missing bind address");
  // Emptiness is tested first so that a missing address gets its own message instead of a parse
  // error.
  if (auto hp = SplitHostPort(Bind); !hp) return Wrap("invalid bind address", hp.error());
  if (Advertise.empty()) return Failf("missing advertise address");
  if (auto hp = SplitHostPort(Advertise); !hp) return Wrap("invalid advertise address", hp.error());
  if (auto st = cluster::token::Validate(JoinToken); !st) {
    return Wrap("invalid join token configuration", st.error());
  }
  // Has to precede the dereference on the next line; the test of API below does the same for the
  // final call.
  if (!Discovery) return Failf("one discovery method (static or DNS) must be specified");
  if (auto st = Discovery->Validate(); !st) return st;
  if (!API) return Failf("api configuration is required");
  return API->Validate();
}

// DNS is preferred whenever it is set, and anything else falls through to static discovery, even
// without peers.
std::unique_ptr<cluster::discovery::Discoverer> Config::Discoverer(const engine::log::Logger& logger) const {
  if (Discovery && Discovery->DNS) {
    logger.Info("Using DNS discovery to discover other controllers");
    const auto& dns = *Discovery->DNS;
    // The fallback is the port of the default bind address, so controllers left on their defaults
    // find each other. Changing one means changing the other.
    std::string port = dns.Port.empty() ? "4242" : dns.Port;
    // Clamped before narrowing: 3,000,000,000 becomes 2,147,483,647, where a bare cast could turn
    // it negative.
    int expected = dns.BootstrapExpected > INT_MAX ? INT_MAX : static_cast<int>(dns.BootstrapExpected);
    return std::make_unique<cluster::discovery::DNS>(cluster::discovery::NewResolver(), dns.Domain, port, expected,
                                                     logger);
  }
  std::vector<std::string> peers;
  if (Discovery && Discovery->Static && !Discovery->Static->Peers.empty()) {
    // Split just as Validate splits it, so the addresses used are the ones that were checked.
    peers = platform::core::Split(Discovery->Static->Peers, ',');
  }
  logger.Info("Using static discovery to discover other controllers");
  return std::make_unique<cluster::discovery::Static>(Advertise, std::move(peers));
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an action is added. The final return covers a value cast from outside the enumeration.
std::string_view String(Action action) {
  switch (action) {
    case Action::kStart:
      return "start";
    case Action::kBootstrap:
      return "bootstrap";
    case Action::kJoin:
      return "join";
  }
  return "unknown";
}

}  // namespace ombrix::cmd::ombrix::controller
