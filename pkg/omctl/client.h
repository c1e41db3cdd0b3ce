// The client of a controller's control API: over the local Unix socket (the commands that run
// on a controller's host) or over TCP with the client certificate of a cluster file. Besides
// every method of the API it prepares four requests: a static configuration with its root CAs
// inlined, a dynamic configuration, a backup and a restore from a file.
//
//   auto client = omctl::NewUNIXClient(ctx, "");   // "" finds the default socket
//   if (!client) return Failure(client.error());
//   auto st = (*client)->ApplyDynamic(ctx, conf);
#pragma once

#include <grpcpp/channel.h>

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "pkg/archive/archive.h"
#include "pkg/omctl/cluster_config.h"
#include "pkg/omctl/service.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::omctl {

// Tried in this order when no socket path is given.
inline const std::vector<std::string> kDefaultSocketPaths = {"/var/run/ombrix/omctl.sock", "/socket/omctl.sock"};

// The largest message sent or received, either way: 2^31-1 bytes.
inline constexpr int kMaxMessageSize = 2147483647;

// The advice given when a restore meets a cluster that holds data.
inline constexpr std::string_view kRestoreNeedsForce =
    "data has been found in the cluster, use the --force option to remove it and proceed with "
    "the restore";

struct BackupConfig {
  archive::Type ArchiveType;
};

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(NewAPIClient(channel_)) {}

  // Every method of the API, called unchanged.
  APIClient& API() { return *stub_; }

  // Asks the controller to restart its node as a new cluster from its saved state; a failure
  // reads "rpc error: code = Internal desc = ..." and keeps the status code.
  platform::core::Status Recover(const platform::core::Context& ctx);

  // Sends the cluster static configuration (its JSON object) after replacing each entry of
  // serversTransport.rootCAs that names an existing file by the file's content.
  platform::core::Status ApplyStatic(const platform::core::Context& ctx, boost::json::object config);
  platform::core::Status ApplyDynamic(const platform::core::Context& ctx,
                                      const engine::config::dynamic::Configuration& config);
  // The archive's bytes.
  platform::core::Result<std::string> Backup(const platform::core::Context& ctx, const BackupConfig& cfg);
  // Sends the archive stored at `path`; its type comes from the file's extension.
  platform::core::Status Restore(const platform::core::Context& ctx, const std::string& path, bool force);

  // Nothing to release beyond the connection, which closes with the client.
  platform::core::Status Close() { return {}; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<APIClient> stub_;
};

// Dials the socket (made absolute) without waiting for the connection: a controller that does
// not listen shows up as the failure of the first call.
platform::core::Result<std::shared_ptr<Client>> NewUNIXClient(const platform::core::Context& ctx,
                                                              std::string socket_path);

// Dials `addr` ("host:port") over TLS with the cluster file's client certificate, trusting only
// its CA.
platform::core::Result<std::shared_ptr<Client>> NewTLSClient(const std::string& addr, const TLSConfig& tls);

// The archive type named by the extension of the path's last element: "tar" or "zip".
platform::core::Result<archive::Type> getArchiveType(std::string_view path);

// Each entry that names an existing file becomes the file's content; others stay as they are.
platform::core::Result<std::vector<std::string>> loadContents(std::vector<std::string> entries);

}  // namespace ombrix::omctl
