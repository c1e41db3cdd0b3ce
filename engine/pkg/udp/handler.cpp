/*
 * Implements the handlers that relay, redirect or balance a flow. A balancer or switcher passes
 * the flow to one child and awaits it, and closes the flow itself when there is no child to take
 * it. Proxy resolves its target, connects a socket of its own for the flow and runs one copy loop
 * per direction. Either loop, on ending, closes what the other one reads from, so both finish
 * together.
 */
#include "engine/pkg/udp/handler.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/pkg/log/log.h"
#include "platform/core/hostport.h"

namespace engine::udp {
namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;

std::string PeerText(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The first of the two relay directions to end reports here.
struct RelayResult {
  bool set = false;
  ErrorCode ec;
  void Report(ErrorCode e) {
    // The second direction usually fails only because the first one closed its source, so its
    // error is ignored. A clean first end also counts and leaves ec empty.
    if (set) return;
    set = true;
    ec = e;
  }
};

}  // namespace

asio::awaitable<void> Proxy::ServeUDP(ConnPtr conn) {
  log::Debugf("Handling connection from {}", PeerText(conn->RemoteAddr()));
  auto ex = conn->GetExecutor();
  asio::ip::udp::socket backend(ex);
  ErrorCode ec;
  auto host_port = platform::core::SplitHostPort(target_);
  if (!host_port) {
    ec = asio::error::invalid_argument;
  } else {
    asio::ip::udp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host_port->first, host_port->second,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Stands when the resolver returns no entries; otherwise each attempt overwrites it.
      ec = asio::error::host_not_found;
      for (const auto& entry : endpoints) {
        ErrorCode open_ec;
        backend.open(entry.endpoint().protocol(), open_ec);
        if (!open_ec) backend.connect(entry.endpoint(), open_ec);
        ec = open_ec;
        if (!ec) break;
        // Lets the next address reopen the socket, perhaps with another protocol. The result was
        // copied to ec beforehand, so reusing open_ec loses nothing.
        backend.close(open_ec);
      }
    }
  }
  if (ec) {
    log::Errorf("Error while connecting to backend: {}", ec.message());
    conn->Close();
    co_return;
  }

  RelayResult result;
  auto to_flow = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kCopyBufferSize);
    ErrorCode e;
    while (true) {
      std::size_t n = co_await backend.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
      if (e) break;
      auto [we, wn] = co_await conn->Write(std::span<const char>(buf.data(), n));
      if (we) {
        e = we;
        break;
      }
    }
    result.Report(e);
    // Makes the other direction's Read return eof.
    conn->Close();
  };
  auto to_backend = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kCopyBufferSize);
    ErrorCode e;
    while (true) {
      auto [re, n] = co_await conn->Read(buf);
      if (re) {
        // Eof is the ordinary end of a flow and is not reported as an error. After an idle
        // timeout, Read gives eof, an empty result is recorded, and closing the backend aborts the
        // receive, whose error comes second and is not logged.
        if (re != asio::error::eof) e = re;
        break;
      }
      co_await backend.async_send(asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, e));
      if (e) break;
    }
    result.Report(e);
    ErrorCode close_ec;
    backend.close(close_ec);
    if (close_ec) log::Debugf("Error while terminating connection: {}", close_ec.message());
  };
  using namespace asio::experimental::awaitable_operators;
  // Waits for both loops, which use this frame's locals by reference and so must end before it
  // does.
  co_await (to_flow() && to_backend());
  if (result.ec) log::Errorf("Error while serving UDP: {}", result.ec.message());
  ErrorCode close_ec;
  backend.close(close_ec);
  conn->Close();
}

asio::awaitable<void> HandlerSwitcher::ServeUDP(ConnPtr conn) {
  // The local pointer keeps this handler alive until the flow is served, even if Switch replaces
  // it meanwhile.
  HandlerPtr handler = handler_.Get();
  if (!handler) {
    conn->Close();
    co_return;
  }
  co_await handler->ServeUDP(std::move(conn));
}

void WRRLoadBalancer::AddServer(HandlerPtr handler) { AddWeightedServer(std::move(handler), 1); }

void WRRLoadBalancer::AddWeightedServer(HandlerPtr handler, std::optional<int> weight) {
  // Only a missing weight becomes 1; an explicit 0 stays 0.
  servers_.Add(std::move(handler), weight.value_or(1));
}

asio::awaitable<void> WRRLoadBalancer::ServeUDP(ConnPtr conn) {
  if (servers_.empty()) {
    log::Error("no available server");
    conn->Close();
    co_return;
  }
  auto next = Next();
  // With children present, this fails when all of them have weight 0.
  if (!next) {
    log::Errorf("Error during load balancing: {}", next.error().What());
    conn->Close();
    co_return;
  }
  co_await (*next)->ServeUDP(std::move(conn));
}

}  // namespace engine::udp
