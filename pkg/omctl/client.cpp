#include "pkg/omctl/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <filesystem>

#include "pkg/cli/pathutil/pathutil.h"
#include "pkg/cluster/rpc.h"

namespace ombrix::omctl {

using platform::core::Context;
using platform::core::Failf;
using platform::core::Result;
using platform::core::Status;

Status Client::Recover(const Context& ctx) {
  cluster::Rpc call(ctx);
  google::protobuf::Empty req, resp;
  grpc::Status st = stub_->Recover(call.Get(), req, &resp);
  if (!st.ok()) return platform::core::Failure(cluster::RpcError(st));
  return {};
}

Result<std::shared_ptr<Client>> NewUNIXClient(const Context&, std::string socket_path) {
  if (socket_path.empty()) {
    auto found = cli::pathutil::Find(kDefaultSocketPaths);
    if (!found) return Failf("unable to find a valid socket");
    socket_path = *found;
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(socket_path, ec);
  if (ec) return Failf("{}", ec.message());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  auto channel = grpc::CreateCustomChannel("unix:" + absolute.lexically_normal().string(),
                                           grpc::InsecureChannelCredentials(), args);
  if (!channel) return Failf("unable to dial Ombrix Control API server: no channel");
  return std::make_shared<Client>(std::move(channel));
}

}  // namespace ombrix::omctl
