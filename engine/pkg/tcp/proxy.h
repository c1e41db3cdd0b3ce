// Proxy: forwards a TCP connection to one backend, copying both directions; when one side
// ends its stream the other side's write half is closed and the remaining direction may go on
// for the termination delay (negative: without limit).
//
//   auto proxy = tcp::NewProxy("10.0.0.2:5432", 100ms);
//   if (proxy) co_await (*proxy)->ServeTCP(std::move(conn));
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "engine/pkg/tcp/handler.h"
#include "platform/core/result.h"

namespace engine::tcp {

class Proxy final : public Handler {
 public:
  Proxy(boost::asio::ip::tcp::endpoint target, std::chrono::nanoseconds termination_delay)
      : target_(target), terminationDelay_(termination_delay) {}

  // Returns once both directions have ended and both connections are closed; between two plain
  // loop sockets (an entry point's connection, no bytes to replay, no deadlines), once the relay
  // runs on its own, without a frame: it closes both connections at its end.
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;

  const boost::asio::ip::tcp::endpoint& Target() const { return target_; }

 private:
  boost::asio::ip::tcp::endpoint target_;
  std::chrono::nanoseconds terminationDelay_;
};

// Resolves `address` ("host:port") once, now; fails when it does not resolve.
platform::core::Result<std::shared_ptr<Proxy>> NewProxy(const std::string& address,
                                                        std::chrono::nanoseconds termination_delay);

}  // namespace engine::tcp
