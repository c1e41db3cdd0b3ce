/*
 * Opens a UDP entry point's socket from its configured address, runs the accept loop that hands
 * each flow to the current handler, and closes it in two grace phases. Start blocks its thread
 * until Accept fails, while the coroutines themselves run on the listener's executor, so Shutdown
 * has to come from another thread. The group functions at the end apply this to a map of named
 * entry points.
 */
#include "engine/pkg/server/server_entrypoint_udp.h"

#include <boost/asio/use_future.hpp>
#include <future>

#include "engine/pkg/ip/checker.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/server/entrypoint_group.h"
#include "platform/core/hostport.h"

namespace engine::server {
namespace {

using platform::core::Context;
using platform::core::Result;

// A numeric port above 65535 would otherwise wrap around to another port.
Result<asio::ip::udp::endpoint> ResolveUDP(const std::string& address) {
  auto split = platform::core::SplitHostPort(address);
  if (!split) return platform::core::Failf("address {}: missing port in address", address);
  auto [host, port] = *split;
  const bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  // The length test comes first because std::stoul throws on a number too long for its type.
  // "99999" has five digits, so it gets past that test and fails the comparison with 65535.
  if (numeric && (port.size() > 5 || std::stoul(port) > 65535)) {
    return platform::core::Failf("address {}: invalid port", address);
  }
  // ":53" becomes [::]:53 without a lookup. A service name as port, or an empty port, goes on to
  // the resolver.
  if (host.empty() && numeric) {
    return asio::ip::udp::endpoint(asio::ip::udp::v6(), static_cast<unsigned short>(std::stoul(port)));
  }
  // The resolver needs a context to be built, but this one is never run: the resolve call is
  // synchronous and blocks the caller.
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host.empty() ? "::" : host, port, ec);
  if (ec || results.empty()) return platform::core::Failf("lookup {}: {}", address, ec.message());
  return results.begin()->endpoint();
}

}  // namespace

Result<std::unique_ptr<UDPEntryPoint>> NewUDPEntryPoint(const config::static_::EntryPoint& config,
                                                        asio::any_io_executor loop) {
  auto addr = ResolveUDP(config.GetAddress());
  if (!addr) return platform::core::Failure(addr.error());
  auto listener = udp::Listen(loop, *addr);
  if (!listener) return platform::core::Failure(listener.error());
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<UDPEntryPoint> ep(new UDPEntryPoint());
  ep->listener_ = *listener;
  ep->switcher_ = std::make_shared<udp::HandlerSwitcher>();
  if (config.Transport) ep->transportConfiguration_ = *config.Transport;
  return ep;
}

void UDPEntryPoint::Start(const Context& ctx) {
  log::FromContext(ctx).Debug("Start UDP Server");
  auto listener = listener_;
  auto switcher = switcher_;
  auto done = asio::co_spawn(
      listener->GetExecutor(),
      [listener, switcher]() -> asio::awaitable<void> {
        while (true) {
          auto conn = co_await listener->Accept();
          if (!conn) co_return;
          // Each flow gets a detached coroutine, so a long one doesn't hold up the next Accept.
          asio::co_spawn(listener->GetExecutor(), switcher->ServeUDP(*conn), asio::detached);
        }
      },
      asio::use_future);
  // Blocks until the accept loop ends. On the only thread running that executor, this would wait
  // for itself.
  done.get();
}

void UDPEntryPoint::Shutdown(const Context& ctx) {
  auto logger = log::FromContext(ctx);
  // Stays zero without a LifeCycle, which leaves open flows no grace time.
  types::Duration grace{};
  if (transportConfiguration_.LifeCycle) {
    const auto& accept = transportConfiguration_.LifeCycle->RequestAcceptGraceTimeout;
    if (accept > types::Duration(0)) {
      logger.Infof("Waiting {} for incoming requests to cease", accept.String());
      // The listener is still open here, so new flows are accepted during this wait.
      std::this_thread::sleep_for(std::chrono::nanoseconds(accept.Nanoseconds()));
    }
    grace = transportConfiguration_.LifeCycle->GraceTimeOut;
  }
  auto st = asio::co_spawn(listener_->GetExecutor(), listener_->Shutdown(std::chrono::nanoseconds(grace.Nanoseconds())),
                           asio::use_future)
                .get();
  if (!st) logger.Error(st.error().What());
}

void UDPEntryPoints::Start() { detail::StartEach(eps_, threads_); }

void UDPEntryPoints::Stop() { detail::ShutdownEach(eps_, threads_); }

void UDPEntryPoints::Switch(const std::map<std::string, udp::HandlerPtr>& handlers) {
  for (const auto& [name, handler] : handlers) {
    // Entry points that the map doesn't name keep the handler they have.
    auto it = eps_.find(name);
    if (it == eps_.end()) {
      log::Errorf("EntryPoint {:?} does not exist", name);
      continue;
    }
    it->second->Switch(handler);
  }
}

// Destroying a std::thread that is still joinable terminates the program, so the threads must be
// joined before the members go.
UDPEntryPoints::~UDPEntryPoints() { detail::JoinAll(threads_); }

}  // namespace engine::server
