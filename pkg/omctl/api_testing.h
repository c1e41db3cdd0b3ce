// A control API for tests: one in-process manager of the orchestration layer, the cluster store
// and node service over its control socket, and an omctl Server with the given delegates served
// by a real gRPC server on a Unix socket, with a client of that socket.
//
//   omctl::testing::LocalAPI api;
//   ASSERT_TRUE(api.Start([&](omctl::Delegates& d) { d.backuper = ...; }));
//   grpc::ClientContext ctx; api.Client().API().GetNodes(&ctx, req, &resp);
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>

#include "pkg/cluster/control_testing.h"
#include "pkg/omctl/client.h"
#include "pkg/omctl/server.h"
#include "pkg/omctl/stored.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::omctl::testing {

class LocalAPI {
 public:
  LocalAPI() : cluster_(1) {}
  ~LocalAPI() {
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now());
  }

  // Starts the manager and the API; `fill` adds delegates beyond the stored ones.
  platform::core::Status Start(const std::function<void(Delegates&)>& fill = {}) {
    if (auto st = cluster_.Start(0); !st) return st;
    control_ = std::make_shared<cluster::testing::LocalControl>(cluster_);
    store_ = std::make_shared<cluster::Store>(control_);
    service_ = std::make_shared<cluster::Service>(control_);
    Delegates d = NewStoredDelegates(store_, service_, std::make_shared<tlsutil::CertGenerator>(), nullptr);
    if (fill) fill(d);
    server_ = std::make_unique<Server>(std::move(d));
    socket_ = (cluster_.Root() / "omctl.sock").string();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    builder.SetMaxReceiveMessageSize(kMaxMessageSize);
    builder.SetMaxSendMessageSize(kMaxMessageSize);
    builder.RegisterService(server_.get());
    grpc_ = builder.BuildAndStart();
    if (!grpc_) return platform::core::Failf("unable to serve on {}", socket_);
    auto client = NewUNIXClient(Context::Background(), socket_);
    if (!client) return platform::core::Failure(client.error());
    client_ = *client;
    return {};
  }

  Client& client() { return *client_; }
  Server& server() { return *server_; }
  APIClient& api() { return client_->API(); }
  cluster::Store& store() { return *store_; }
  std::shared_ptr<cluster::Store> sharedStore() { return store_; }
  std::shared_ptr<cluster::Service> service() { return service_; }
  std::shared_ptr<cluster::ControlDelegate> control() { return control_; }
  platform::orchestration::testing::LocalCluster& localCluster() { return cluster_; }
  const std::string& socket() const { return socket_; }

 private:
  platform::orchestration::testing::LocalCluster cluster_;
  std::shared_ptr<cluster::testing::LocalControl> control_;
  std::shared_ptr<cluster::Store> store_;
  std::shared_ptr<cluster::Service> service_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<grpc::Server> grpc_;
  std::shared_ptr<Client> client_;
  std::string socket_;
};

// A client context with a deadline.
inline std::unique_ptr<grpc::ClientContext> Call() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return ctx;
}

}  // namespace ombrix::omctl::testing
