// A plain TCP forwarder in front of the controllers' control API: every accepted connection
// goes, unchanged, to the first controller address that accepts a TCP connection at that
// moment (the API's own mutual TLS passes through untouched).
//
//   auto lb = std::make_shared<LoadBalancer>(std::vector<std::string>{"c1:55055", "c2:55055"}, log);
//   auto p = Proxy::New(":55055", lb);
//   std::thread t([&] { (*p)->Serve(); });     // ErrServerClosed() after Shutdown
//   (*p)->Shutdown(10s);
//
// The proxy runs its connections on an event loop thread of its own; Serve only waits for the
// accept loop, so open connections outlive it until Shutdown's time-out or the Proxy's end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/tcp/handler.h"
#include "pkg/cluster/log/log.h"
#include "platform/core/result.h"

namespace ombrix::omctl::proxy {

using platform::core::Error;
using platform::core::Result;
using platform::core::Status;

struct Config {
  std::string Bind = ":55055";
  // Controller API addresses, "host:port", separated by commas.
  std::string Services{};
  std::optional<cluster::log::Config> Log{};

  Status Validate() const;
  bool operator==(const Config&) const = default;
};
const engine::config::parser::TypeInfo& DescribeType(const Config*);

// The pieces of Services, untrimmed.
std::vector<std::string> SplitServices(const std::string& services);

// What Serve returns once Shutdown began; compared by identity.
const Error& ErrServerClosed();

// Picks a peer per connection: the first in list order that accepts a probe connection.
class LoadBalancer final : public engine::tcp::Handler {
 public:
  LoadBalancer(std::vector<std::string> peers, engine::log::Logger logger)
      : peers_(std::move(peers)), logger_(std::move(logger)) {}
  boost::asio::awaitable<void> ServeTCP(engine::tcp::WriteCloserPtr conn) override;

 private:
  std::vector<std::string> peers_;
  engine::log::Logger logger_;
};

class Proxy {
 public:
  // Resolves and listens on `address`: "unable to resolve address: %w", "unable to listen: %w".
  static Result<std::unique_ptr<Proxy>> New(const std::string& address, std::shared_ptr<engine::tcp::Handler> handler);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Accepts until the listener fails (its error) or Shutdown closes it (ErrServerClosed()).
  Status Serve();
  // Stops accepting and waits up to `timeout` for the connections being served.
  Status Shutdown(std::chrono::nanoseconds timeout);
  // The port listened on.
  int Port() const { return port_; }

  struct Impl;

 private:
  explicit Proxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace ombrix::omctl::proxy
