#include "pkg/omctl/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/parser/field_json.h"
#include "pkg/config/static/static.h"
#include "pkg/omctl/mask.h"

namespace ombrix::omctl {

namespace {

using engine::config::dynamic::Configuration;
using platform::core::Error;

grpc::Status Invalid(std::string message) { return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)}; }

grpc::Status Internal(std::string_view action, const Error& err) {
  return {grpc::StatusCode::INTERNAL, fmt::format("{}: {}", action, err.What())};
}

// The controller was started without this delegate: say so instead of pretending success.
grpc::Status Missing(std::string_view what) {
  return {grpc::StatusCode::UNAVAILABLE, fmt::format("{} is not available on this controller", what)};
}

// The call's deadline, if the client set one.
Context CallContext(grpc::ServerContext* ctx, platform::core::CancelFunc& cancel) {
  auto deadline = ctx->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return Context::Background();
  auto left = deadline - std::chrono::system_clock::now();
  auto [child, c] =
      platform::core::WithTimeout(Context::Background(), std::chrono::duration_cast<Context::Clock::duration>(left));
  cancel = std::move(c);
  return child;
}

// Holds the call's context for the length of one endpoint.
class Call {
 public:
  explicit Call(grpc::ServerContext* ctx) : ctx_(CallContext(ctx, cancel_)) {}
  ~Call() {
    if (cancel_) cancel_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  platform::core::CancelFunc cancel_;
  Context ctx_;
};

bool ValidArchiveType(const std::string& type) { return type == "tar" || type == "zip"; }

}  // namespace

std::string FormatRFC3339(std::chrono::sys_seconds t, std::chrono::minutes offset) {
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", t + offset);
  if (offset.count() == 0) return out + "Z";
  auto m = offset.count() < 0 ? -offset.count() : offset.count();
  return out + fmt::format("{}{:02}:{:02}", offset.count() < 0 ? '-' : '+', m / 60, m % 60);
}

grpc::Status Server::applyStatic(grpc::ServerContext* sctx, const std::string& config) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(config, ec);
  if (ec) return Invalid(fmt::format("unable to unmarshal configuration: {}", ec.message()));
  if (!doc.is_object()) {
    return Invalid(
        fmt::format("unable to unmarshal configuration: expected an object, got {}", boost::json::serialize(doc)));
  }
  // JSON that is not a static configuration is the caller's mistake, not the manager's.
  ::ombrix::config::static_::Config decoded;
  if (auto st = engine::config::parser::UnmarshalJSON(config, decoded); !st) {
    return Invalid(fmt::format("unable to unmarshal configuration: {}", st.error().What()));
  }
  if (!d_.staticConfig) return Missing("the static configuration manager");
  Call call(sctx);
  if (auto st = d_.staticConfig->Apply(call.ctx(), doc.get_object()); !st) {
    return Internal("unable to apply new configuration", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::Apply(grpc::ServerContext* ctx, const ::ApplyRequest* req, Empty*) {
  return applyStatic(ctx, req->config());
}

grpc::Status Server::ApplyStatic(grpc::ServerContext* ctx, const ::ApplyStaticRequest* req, Empty*) {
  return applyStatic(ctx, req->config());
}

grpc::Status Server::ApplyDynamic(grpc::ServerContext* sctx, const ::ApplyDynamicRequest* req, Empty*) {
  Configuration conf;
  if (req->config().empty()) return Invalid("unable to unmarshal configuration: unexpected end of JSON input");
  if (auto st = engine::config::parser::UnmarshalJSON(req->config(), conf); !st) {
    return Invalid(fmt::format("unable to unmarshal configuration: {}", st.error().What()));
  }
  if (!d_.dynamicConfig) return Missing("the dynamic configuration manager");
  Call call(sctx);
  if (auto st = d_.dynamicConfig->Apply(call.ctx(), conf); !st) {
    return Internal("unable to apply new configuration", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::GetStaticConfiguration(grpc::ServerContext* sctx, const Empty*,
                                            ::GetStaticConfigurationResponse* resp) {
  if (!d_.staticConfig) return Missing("the static configuration manager");
  Call call(sctx);
  auto conf = d_.staticConfig->Get(call.ctx());
  if (!conf) return Internal("unable to get static configutation", conf.error());
  boost::json::value doc = std::move(*conf);
  MaskJSONSecrets(doc);
  resp->set_config(boost::json::serialize(doc));
  return grpc::Status::OK;
}

grpc::Status Server::GetDynamicConfiguration(grpc::ServerContext* sctx, const Empty*,
                                             ::GetDynamicConfigurationResponse* resp) {
  if (!d_.dynamicConfig) return Missing("the dynamic configuration manager");
  Call call(sctx);
  auto conf = d_.dynamicConfig->Get(call.ctx());
  if (!conf) return Internal("unable to get dynamic configuration", conf.error());
  if (!*conf) {
    resp->set_config("null");
    return grpc::Status::OK;
  }
  Configuration shown = std::move(**conf);
  engine::config::dynamic::MaskSecrets(shown);
  resp->set_config(engine::config::parser::MarshalJSON(shown));
  return grpc::Status::OK;
}

grpc::Status Server::DeleteDynamicConfiguration(grpc::ServerContext* sctx, const Empty*, Empty*) {
  if (!d_.dynamicConfig) return Missing("the dynamic configuration manager");
  Call call(sctx);
  if (auto st = d_.dynamicConfig->Delete(call.ctx()); !st) {
    return Internal("unable to delete dynamic configuration", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::Backup(grpc::ServerContext* sctx, const ::BackupRequest* req, ::BackupResponse* resp) {
  if (!ValidArchiveType(req->archive_type())) {
    return Invalid(fmt::format("unsupported archive type: {}", req->archive_type()));
  }
  if (!d_.backuper) return Missing("backup");
  Call call(sctx);
  std::string buffer;
  auto writer = archive::NewWriter(buffer, req->archive_type());
  if (!writer) return Internal("unable to create backup archive", writer.error());
  if (auto st = d_.backuper->Backup(call.ctx(), **writer); !st) {
    return Internal("unable to generate backup archive", st.error());
  }
  if (auto st = (*writer)->Close(); !st) {
    return Internal("unable to close the backup archive", st.error());
  }
  resp->set_archive(std::move(buffer));
  return grpc::Status::OK;
}

grpc::Status Server::Restore(grpc::ServerContext* sctx, const ::RestoreRequest* req, Empty*) {
  if (!ValidArchiveType(req->archive_type())) {
    return Invalid(fmt::format("unsupported archive type: {}", req->archive_type()));
  }
  if (!d_.restorer) return Missing("restore");
  Call call(sctx);
  if (auto st = d_.restorer->Restore(call.ctx(), req->archive_type(), req->archive(), req->force()); !st) {
    if (st.error().Has(kClusterNotEmpty)) {
      return {grpc::StatusCode::FAILED_PRECONDITION, std::string(kClusterNotEmpty)};
    }
    return Internal("unable to restore archive", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::Recover(grpc::ServerContext*, const Empty*, Empty*) {
  if (!d_.recoverer) return Missing("recovery");
  // No call context reaches the recovery: once started it runs to its end.
  if (auto st = d_.recoverer->Recover(); !st) return Internal("unable to recover node", st.error());
  return grpc::Status::OK;
}

grpc::Status Server::GetNodes(grpc::ServerContext* sctx, const ::GetNodesRequest* req, ::GetNodesResponse* resp) {
  if (!d_.nodes) return Missing("the node listing");
  Call call(sctx);
  cluster::NodeFilter filter{.Roles = {req->roles().begin(), req->roles().end()}};
  auto nodes = d_.nodes->GetNodes(call.ctx(), filter);
  if (!nodes) return Internal("unable to get nodes", nodes.error());
  for (const auto& n : *nodes) {
    ::Node* out = resp->add_nodes();
    out->set_id(n.ID);
    out->set_name(n.Name);
    out->set_membership(n.Membership);
    out->set_status(n.Status);
    out->set_availability(n.Availability);
    out->set_role(n.Role);
    out->set_ip(n.IP);
    out->set_raft_reachability(n.RaftReachability);
    out->set_is_leader(n.IsLeader);
  }
  return grpc::Status::OK;
}

grpc::Status Server::RemoveNode(grpc::ServerContext* sctx, const ::RemoveNodeRequest* req, Empty*) {
  if (!d_.nodeRemover) return Missing("node removal");
  Call call(sctx);
  if (auto st = d_.nodeRemover->RemoveNode(call.ctx(), req->id()); !st) {
    return Internal("unable to remove node", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::GetACMECertificates(grpc::ServerContext* sctx, const Empty*, ::GetACMECertificatesResponse* resp) {
  if (!d_.acmeManager) return Missing("the ACME certificate store");
  Call call(sctx);
  auto certs = d_.acmeManager->GetCertificates(call.ctx());
  if (!certs) return Internal("unable to fetch certificates meta", certs.error());
  for (const auto& c : *certs) {
    ::CertificateMeta* out = resp->add_certificates();
    out->set_id(c.ConfigID);
    out->set_cn(c.Main);
    for (const auto& san : c.SANs) out->add_sans(san);
    out->set_not_after(FormatRFC3339(c.NotAfter, c.Offset));
    out->set_resolver_name(c.ResolverName);
  }
  return grpc::Status::OK;
}

grpc::Status Server::RemoveACMECertificate(grpc::ServerContext* sctx, const ::RemoveACMECertificateRequest* req,
                                           Empty*) {
  if (!d_.acmeManager) return Missing("the ACME certificate store");
  Call call(sctx);
  if (auto st = d_.acmeManager->RemoveCertificate(call.ctx(), req->id(), req->force(), req->ca_server()); !st) {
    return Internal("unable to remove ACME certificate", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::GetTLSCertificates(grpc::ServerContext* sctx, const Empty*, ::GetTLSCertificatesResponse* resp) {
  if (!d_.tlsCerts) return Missing("the TLS certificate manager");
  Call call(sctx);
  auto certs = d_.tlsCerts->GetMetadata(call.ctx());
  if (!certs) return Internal("unable to fetch certificates meta", certs.error());
  for (const auto& c : *certs) {
    ::TLSCertificateMetadata* out = resp->add_certificates();
    out->set_id(c.ID);
    for (const auto& d : c.Domains) out->add_domains(d);
    out->set_not_after(c.NotAfter);
    out->set_store(c.Store);
    out->set_default_(c.IsDefault);
  }
  return grpc::Status::OK;
}

grpc::Status Server::AddTLSCertificate(grpc::ServerContext* sctx, const ::AddTLSCertificateRequest* req, Empty*) {
  if (req->key().empty() || req->certificate().empty()) {
    return Invalid("invalid arguments: TLS certificate and key must be specified");
  }
  if (!d_.tlsCerts) return Missing("the TLS certificate manager");
  Call call(sctx);
  TLSCertificate cert{
      .Cert = req->certificate(), .Key = req->key(), .Store = req->store(), .IsDefault = req->default_()};
  if (auto st = d_.tlsCerts->Add(call.ctx(), cert); !st) {
    return Internal("unable to add certificate", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::RemoveTLSCertificate(grpc::ServerContext* sctx, const ::RemoveTLSCertificateRequest* req, Empty*) {
  if (req->id().empty()) return Invalid("invalid arguments: certificate ID must be specified");
  if (!d_.tlsCerts) return Missing("the TLS certificate manager");
  Call call(sctx);
  if (auto st = d_.tlsCerts->Remove(call.ctx(), req->id()); !st) {
    return Internal("unable to remove certificate", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::CreateCredentials(grpc::ServerContext*, const ::CreateCredentialsRequest* req,
                                       ::CreateCredentialsResponse* resp) {
  if (req->cluster().empty()) return Invalid("cluster must be not empty");
  if (!d_.credGen) return Missing("the credential generator");
  auto creds = d_.credGen->Generate(req->cluster());
  if (!creds) return Internal("unable to generate credentials", creds.error());
  resp->set_ca(creds->CA);
  resp->set_cert(creds->Cert);
  resp->set_key(creds->Key);
  return grpc::Status::OK;
}

grpc::Status Server::SupportDump(grpc::ServerContext* sctx, const Empty*, ::SupportDumpResponse* resp) {
  if (!d_.support) return Missing("support");
  Call call(sctx);
  std::string buffer;
  if (auto st = d_.support->Dump(call.ctx(), buffer); !st) {
    return Internal("unable to generate support archive", st.error());
  }
  resp->set_archive(std::move(buffer));
  return grpc::Status::OK;
}

grpc::Status Server::SupportConfigs(grpc::ServerContext* sctx, const Empty*, ::SupportConfigsResponse* resp) {
  if (!d_.support) return Missing("support");
  Call call(sctx);
  auto configs = d_.support->GetConfigs(call.ctx());
  if (!configs) return Internal("unable to get configs", configs.error());
  for (const auto& c : *configs) {
    ::SupportConfig* out = resp->add_configs();
    out->set_id(c.ID);
    out->set_name(c.Name);
    out->set_created(c.Created);
  }
  return grpc::Status::OK;
}

grpc::Status Server::SupportRemoveConfig(grpc::ServerContext* sctx, const ::SupportRemoveConfigRequest* req, Empty*) {
  if (!d_.support) return Missing("support");
  Call call(sctx);
  if (auto st = d_.support->RemoveConfig(call.ctx(), req->id()); !st) {
    return Internal("unable to remove config", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::SupportServices(grpc::ServerContext* sctx, const Empty*, ::SupportServicesResponse* resp) {
  if (!d_.support) return Missing("support");
  Call call(sctx);
  auto services = d_.support->GetServices(call.ctx());
  if (!services) return Internal("unable to get services", services.error());
  for (const auto& s : *services) {
    ::Service* out = resp->add_services();
    out->set_id(s.ID);
    out->set_name(s.Name);
    out->set_instances(s.Instances);
  }
  return grpc::Status::OK;
}

grpc::Status Server::SupportTasks(grpc::ServerContext* sctx, const Empty*, ::SupportTasksResponse* resp) {
  if (!d_.support) return Missing("support");
  Call call(sctx);
  auto tasks = d_.support->GetTasks(call.ctx());
  if (!tasks) return Internal("unable to get tasks", tasks.error());
  for (const auto& t : *tasks) {
    ::Task* out = resp->add_tasks();
    out->set_id(t.ID);
    out->set_service(t.Service);
    out->set_desired_state(t.DesiredState);
    out->set_last_state(t.LastState);
    out->set_node(t.Node);
  }
  return grpc::Status::OK;
}

}  // namespace ombrix::omctl
