/*
 * Client side of the control API: each method fills a request, sends it over one gRPC stub and
 * turns a failed status into the project's own error. The two factories at the end create the
 * channel, over a Unix socket or TLS, with the same message limits. Files named by the caller are
 * read here before the call, so the server receives contents rather than paths. ApplyStatic does
 * this for root CAs and Restore for the archive.
 */
#include "pkg/omctl/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/cli/pathutil/pathutil.h"
#include "pkg/cluster/rpc.h"
#include "platform/core/files.h"

namespace ombrix::omctl {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;

namespace {

// Keeps the converted RPC error as the cause and puts the action in front of its text.
Failure CallFailed(std::string_view action, const grpc::Status& st) {
  Error cause = cluster::RpcError(st);
  return Failure(Wrapf(cause, "{}: {}", action, cause.What()));
}

}  // namespace

// Unlike the other calls, this one returns the RPC error without an action in front.
Status Client::Recover(const Context& ctx) {
  cluster::Rpc call(ctx);
  Empty req, resp;
  grpc::Status st = stub_->Recover(call.Get(), req, &resp);
  if (!st.ok()) return Failure(cluster::RpcError(st));
  return {};
}

// An entry naming an existing file is replaced by the file's content, and anything else stays as
// it is, so paths and inline certificates can be mixed in one list. A failed existence check also
// leaves the entry alone, but a file that exists and can't be read fails the whole list.
Result<std::vector<std::string>> loadContents(std::vector<std::string> entries) {
  for (auto& entry : entries) {
    std::error_code ec;
    if (!std::filesystem::exists(entry, ec)) continue;
    auto content = platform::core::ReadFile(entry);
    if (!content) {
      return Failure(Wrapf(content.error(), "unable to read content: {}", content.error().What()));
    }
    entry = std::move(*content);
  }
  return entries;
}

namespace {

// The inlining step of ApplyStatic: only the servers transport's root CAs travel as content.
Status loadFilesContent(boost::json::object& config) {
  // A configuration without this section, or with another type in its place, is left unchanged and
  // counts as success; only a list entry that isn't text is refused.
  auto* transport = config.if_contains("serversTransport");
  if (!transport || !transport->is_object()) return {};
  auto* cas = transport->get_object().if_contains("rootCAs");
  if (!cas || !cas->is_array()) return {};
  std::vector<std::string> entries;
  for (const auto& v : cas->get_array()) {
    if (!v.is_string()) return Failf("unable to load RootCAs: entries must be texts");
    entries.emplace_back(v.get_string());
  }
  auto loaded = loadContents(std::move(entries));
  if (!loaded) {
    return Failure(Wrapf(loaded.error(), "unable to load RootCAs: {}", loaded.error().What()));
  }
  // The list is replaced only after all entries have loaded, so a failed read leaves `config` as
  // it was. `cas` points into `config`, which makes the assignment below change the caller's
  // object.
  boost::json::array out;
  for (auto& e : *loaded) out.emplace_back(e);
  *cas = std::move(out);
  return {};
}

}  // namespace

// `config` is taken by value, so the inlined certificates don't show up in the caller's object.
Status Client::ApplyStatic(const Context& ctx, boost::json::object config) {
  if (auto st = loadFilesContent(config); !st) {
    return Failure(Wrapf(st.error(), "unable to load files content into configuration: {}", st.error().What()));
  }
  ::ApplyStaticRequest req;
  req.set_config(boost::json::serialize(config));
  Empty resp;
  cluster::Rpc call(ctx);
  if (auto st = stub_->ApplyStatic(call.Get(), req, &resp); !st.ok()) {
    return CallFailed("unable to apply new configuration", st);
  }
  return {};
}

Status Client::ApplyDynamic(const Context& ctx, const engine::config::dynamic::Configuration& config) {
  ::ApplyDynamicRequest req;
  req.set_config(engine::config::parser::MarshalJSON(config));
  Empty resp;
  cluster::Rpc call(ctx);
  if (auto st = stub_->ApplyDynamic(call.Get(), req, &resp); !st.ok()) {
    return CallFailed("unable to apply new configuration", st);
  }
  return {};
}

Result<std::string> Client::Backup(const Context& ctx, const BackupConfig& cfg) {
  ::BackupRequest req;
  req.set_archive_type(cfg.ArchiveType);
  ::BackupResponse resp;
  cluster::Rpc call(ctx);
  if (auto st = stub_->Backup(call.Get(), req, &resp); !st.ok()) {
    return CallFailed("unable to backup", st);
  }
  // The archive can be large, so it is moved out of the response instead of copied.
  return std::move(*resp.mutable_archive());
}

// Only the last extension of the file name counts: "backup.tar" gives "tar" and "backup.tar.gz" is
// refused for "gz". Cutting at the last slash first keeps a dot in a folder name out of it, so
// "/data.d/backup" has no type. The match is case-sensitive, and a name ending in a dot has no
// type either.
Result<archive::Type> getArchiveType(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return Failf("unknown archive type");
  std::string_view ext = base.substr(dot + 1);
  if (ext == "tar" || ext == "zip") return archive::Type(ext);
  return Failf("expected tar or zip got {:?}", ext);
}

Status Client::Restore(const Context& ctx, const std::string& path, bool force) {
  // The type is checked before the file is read, so a wrong extension fails without touching the
  // disk or the server.
  auto type = getArchiveType(path);
  if (!type) return Failure(type.error());
  auto data = platform::core::ReadFile(path);
  if (!data) {
    return Failure(Wrapf(data.error(), "unable to read backup file: {}", data.error().What()));
  }
  ::RestoreRequest req;
  req.set_archive_type(*type);
  req.set_archive(std::move(*data));
  req.set_force(force);
  Empty resp;
  cluster::Rpc call(ctx);
  if (auto st = stub_->Restore(call.Get(), req, &resp); !st.ok()) {
    // This status gets a fixed message that points to `force`, in place of the server's own text.
    // Other failures keep theirs.
    if (st.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
      return Failf("{}", kRestoreNeedsForce);
    }
    return CallFailed("unable to restore", st);
  }
  return {};
}

namespace {

// gRPC limits received messages to 4 MB by default, which a backup archive can exceed. The limit
// applies on each side separately, so the server has to be set up to match.
grpc::ChannelArguments LargeMessages() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  return args;
}

}  // namespace

Result<std::shared_ptr<Client>> NewUNIXClient(const Context&, std::string socket_path) {
  // An empty path means the first default socket that can be found; a given path isn't checked for
  // existence.
  if (socket_path.empty()) {
    auto found = cli::pathutil::Find(kDefaultSocketPaths);
    if (!found) return Failf("unable to find a valid socket");
    socket_path = *found;
  }
  std::error_code ec;
  // Makes the target independent of the working directory: from "/srv", "run/../omctl.sock"
  // becomes "/srv/omctl.sock".
  auto absolute = std::filesystem::absolute(socket_path, ec);
  if (ec) return Failf("{}", ec.message());
  auto channel = grpc::CreateCustomChannel("unix:" + absolute.lexically_normal().string(),
                                           grpc::InsecureChannelCredentials(), LargeMessages());
  // Creating a channel doesn't connect yet, so a server that isn't running shows up at the first
  // call, not here.
  if (!channel) return Failf("unable to dial Ombrix Control API server: no channel");
  return std::make_shared<Client>(std::move(channel));
}

Result<std::shared_ptr<Client>> NewTLSClient(const std::string& addr, const TLSConfig& tls) {
  grpc::SslCredentialsOptions opts;
  // With an empty CA, gRPC falls back to its default root certificates. The key and certificate
  // identify this client to the server.
  opts.pem_root_certs = tls.CA;
  opts.pem_private_key = tls.Key;
  opts.pem_cert_chain = tls.Cert;
  auto channel = grpc::CreateCustomChannel(addr, grpc::SslCredentials(opts), LargeMessages());
  if (!channel) return Failf("unable to dial Ombrix Control API server: no channel");
  return std::make_shared<Client>(std::move(channel));
}

}  // namespace ombrix::omctl
