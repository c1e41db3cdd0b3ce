// The control API listeners of a controller: always a Unix socket reachable by its owner only,
// and, with an API certificate bundle, TCP with mutual TLS for clients holding a certificate
// signed by the bundle's CA (the same CA then signs new client credentials).
//
//   ErrCond cond;
//   auto unix_server = startUnixServer(cfg.API, api, cond);
//   auto net_server = startNetServer(cfg.API, api, cond, generator);   // with a bundle only
//   cond.Wait();                     // the first serving task to end
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tls/tls_records.h"
#include "platform/core/result.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace ombrix::tlsutil {
class CertGenerator;
}

namespace ombrix::cluster {
class Node;
}

namespace ombrix::omctl {
class Recoverer;
}

namespace ombrix::cmd::ombrix::controller {

// The control API options of the controller command.
struct APIConfig {
  std::string Socket = "/var/run/ombrix/omctl.sock";
  std::string Addr = ":55055";
  // A zip archive (its path or its bytes) holding "ca.crt", "ca.key", "srv.crt", "srv.key".
  engine::tls::FileOrContent Bundle{};

  // "API addr is required", then "API socket is required".
  platform::core::Status Validate() const;
  bool operator==(const APIConfig&) const = default;
};
const engine::config::parser::TypeInfo& DescribeType(const APIConfig*);

// The four entries of an API certificate bundle, unparsed.
struct bundle {
  std::string CACert{};
  std::string CAKey{};
  std::string SrvCert{};
  std::string SrvKey{};
};

platform::core::Result<bundle> loadBundle(const APIConfig& cfg);

// The first outcome of the controller's tasks: the first Signal wins, later ones are ignored.
class ErrCond {
 public:
  void Signal(platform::core::Status outcome);
  // Blocks until a task has signalled; its outcome.
  platform::core::Status Wait();
  // The outcome, if any task has signalled yet.
  std::optional<platform::core::Status> Peek() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::core::Status> outcome_;
};

// A running gRPC server; stopping it ends its serving task (whose signal is then ignored by a
// controller that is already stopping).
class APIServer {
 public:
  APIServer(std::unique_ptr<grpc::Server> server, std::shared_ptr<void> keep);
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Lets calls in progress finish.
  void GracefulStop();
  // Cancels calls in progress.
  void Stop();
  // The TCP port listened on (0 for the Unix socket).
  int Port() const { return port_; }

 private:
  friend platform::core::Result<std::unique_ptr<APIServer>> startNetServer(const APIConfig&, grpc::Service&, ErrCond&,
                                                                           tlsutil::CertGenerator&);
  friend platform::core::Result<std::unique_ptr<APIServer>> startUnixServer(const APIConfig&, grpc::Service&, ErrCond&);
  void Serve(ErrCond& cond, std::string what);

  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<void> keep_;
  std::thread serving_;
  int port_ = 0;
};

platform::core::Result<std::unique_ptr<APIServer>> startUnixServer(const APIConfig& cfg, grpc::Service& api,
                                                                   ErrCond& cond);

// The control API's recoverer: the controller's node.
std::shared_ptr<omctl::Recoverer> NodeRecoverer(std::shared_ptr<cluster::Node> node);

platform::core::Result<std::unique_ptr<APIServer>> startNetServer(const APIConfig& cfg, grpc::Service& api,
                                                                  ErrCond& cond, tlsutil::CertGenerator& generator);

}  // namespace ombrix::cmd::ombrix::controller
