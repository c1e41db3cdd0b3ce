// ProxyStreams: the controller's end of the features protocol's streams. Every tick it opens a
// stream to each ready ingress proxy that has none (while `enabled` says so) and serves each on
// a thread of its own until the stream ends or the run does; a proxy whose stream ended gets a
// new one at a later tick.
//
//   ProxyStreams streams(&nodes, logger, [&](const std::string& address, const std::string& nodeID) {
//     return OpenMyStream(address);          // Result<ProxyStreams::Stream>
//   }, {.what = "rateLimit"});
//   streams.Run(ctx);                        // until ctx ends; the streams end with it
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/pkg/log/logger.h"
#include "pkg/distributed/distributed.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::distributed::streams {

class ProxyStreams {
 public:
  // An opened stream: `serve` runs on the stream's own thread and returns when the stream
  // ends; `cancel` (any thread) makes it end.
  struct Stream {
    std::function<void()> serve;
    std::function<void()> cancel;
  };
  using Opener = std::function<platform::core::Result<Stream>(const std::string& address, const std::string& nodeID)>;

  struct Options {
    std::string what;  // the stream's kind in the log line of a failed open ("unable to create <what> client")
    std::chrono::milliseconds tick{5000};
    NodeAddressFunc nodeAddress = {};    // NodeIP when empty
    std::function<bool()> enabled = {};  // always when empty
  };

  ProxyStreams(NodeLister* nodes, engine::log::Logger logger, Opener open, Options options);
  ~ProxyStreams();
  ProxyStreams(const ProxyStreams&) = delete;
  ProxyStreams& operator=(const ProxyStreams&) = delete;

  // The connection loop; returns when ctx ends, after every stream it opened has ended.
  void Run(const platform::core::Context& ctx);

  // The nodes with an open stream.
  std::set<std::string> ConnectedClients() const;

 private:
  struct running;
  void connect(const platform::core::Context& ctx);
  void endAll();

  NodeLister* nodes_;
  engine::log::Logger logger_;
  Opener open_;
  Options options_;

  mutable std::mutex mu_;  // guards connected_ and running_
  std::set<std::string> connected_;
  std::map<std::string, std::shared_ptr<running>> running_;
};

}  // namespace ombrix::distributed::streams
