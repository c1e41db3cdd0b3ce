/*
 * Builds the omctl command tree and runs one of its commands against a controller's control API. A
 * leaf command binds its flags to a configuration struct; its function checks the input, gets a
 * client from Connect, makes its request and prints a message, a configuration or a table to the
 * stream given to NewRootCmd. The apply and add commands read their local files before they
 * connect, so a bad path fails without contacting the cluster. Errors come back as Status values
 * with context put in front, and Main logs them and sets the exit code.
 */
#include "pkg/cmd/omctl/omctl.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/pkg/cli/tabwriter.h"
#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/log/log.h"
#include "pkg/cli/help/help.h"
#include "pkg/cluster/rpc.h"
#include "pkg/config/static/static.h"
#include "pkg/omctl/client.h"

namespace ombrix::cmd::omctl {

using engine::cli::Command;
using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;
namespace api = ::ombrix::omctl;
using Loaders = ::ombrix::cmd::ombrix::loader::Loaders;

// Where the controller is: its local socket, or a cluster file's TCP addresses.
struct connConfig {
  // Used only while ClusterFile is empty; the cluster file wins when both are given.
  std::string Socket{};
  std::string ClusterFile{};
};
// Shared by commands that read File (apply) and commands that write it (backup, support dump), so
// the meaning of the path depends on the command.
struct fileConfig {
  std::string Socket{};
  std::string ClusterFile{};
  std::string File{};
};
struct restoreConfig {
  std::string Socket{};
  std::string ClusterFile{};
  std::string File{};
  bool Force = false;
};
struct idConfig {
  std::string Socket{};
  std::string ClusterFile{};
  std::string ID{};
};
// Has a struct of its own because revoking takes more than an identifier. Force and CAServer are
// sent to the controller as given; nothing is decided about them here.
struct removeACMEConfig {
  std::string Socket{};
  std::string ClusterFile{};
  std::string ID{};
  bool Force = false;
  std::string CAServer{};
};
struct nodesConfig {
  std::string Socket{};
  std::string ClusterFile{};
  // Split at the commas by GetNodes; left empty, the request carries no roles at all.
  std::string Roles{};
};
struct addTLSConfig {
  std::string Socket{};
  std::string ClusterFile{};
  std::string Cert{};
  std::string Key{};
  std::string Store{};
  bool Default = false;
};

// Expands to two chained Field calls, so it must come straight after the type's name in
// OMBRIX_DESCRIBE, and more fields can follow it. T needs members named Socket and ClusterFile,
// which are also the ones Connect reads.
#define OMCTL_CONN_FIELDS(T)                                                                                    \
  .Field<&T::Socket>("Socket", {.key = "socket",                                                                \
                                .description = "Path to the controller's control API socket "                   \
                                               "(default: the first that exists of "                            \
                                               "/var/run/ombrix/omctl.sock, /socket/omctl.sock)"})              \
      .Field<&T::ClusterFile>("ClusterFile", {.key = "clusterfile",                                             \
                                              .description = "Cluster file (from ombrix generate credentials) " \
                                                             "to reach the controllers' TCP API with"})

OMBRIX_DESCRIBE(connConfig, "omctl.connConfig", OMCTL_CONN_FIELDS(connConfig))
OMBRIX_DESCRIBE(
    fileConfig, "omctl.fileConfig",
    OMCTL_CONN_FIELDS(fileConfig).Field<&fileConfig::File>("File", {.key = "file", .description = "Path of the file"}))
OMBRIX_DESCRIBE(
    restoreConfig, "omctl.restoreConfig",
    OMCTL_CONN_FIELDS(restoreConfig)
        .Field<&restoreConfig::File>("File", {.key = "file", .description = "Backup archive to restore (.tar or .zip)"})
        .Field<&restoreConfig::Force>("Force", {.key = "force",
                                                .description = "Remove what the cluster holds before restoring"}))
OMBRIX_DESCRIBE(idConfig, "omctl.idConfig",
                OMCTL_CONN_FIELDS(idConfig).Field<&idConfig::ID>("ID", {.key = "id", .description = "Identifier"}))
OMBRIX_DESCRIBE(removeACMEConfig, "omctl.removeACMEConfig",
                OMCTL_CONN_FIELDS(removeACMEConfig)
                    .Field<&removeACMEConfig::ID>("ID", {.key = "id", .description = "ACME certificate identifier"})
                    .Field<&removeACMEConfig::Force>("Force", {.key = "force",
                                                               .description = "Delete even when the revocation fails"})
                    .Field<&removeACMEConfig::CAServer>(
                        "CAServer",
                        {.key = "caserver", .description = "ACME directory to revoke at, in place of the stored one"}))
OMBRIX_DESCRIBE(nodesConfig, "omctl.nodesConfig",
                OMCTL_CONN_FIELDS(nodesConfig)
                    .Field<&nodesConfig::Roles>(
                        "Roles", {.key = "roles",
                                  .description = "Comma-separated node roles to list (controller, ingress, mesh)"}))
OMBRIX_DESCRIBE(addTLSConfig, "omctl.addTLSConfig",
                OMCTL_CONN_FIELDS(addTLSConfig)
                    .Field<&addTLSConfig::Cert>("Cert", {.key = "cert", .description = "PEM certificate file"})
                    .Field<&addTLSConfig::Key>("Key", {.key = "key", .description = "PEM private key file"})
                    .Field<&addTLSConfig::Store>("Store", {.key = "store", .description = "TLS store to add it to"})
                    .Field<&addTLSConfig::Default>("Default",
                                                   {.key = "default",
                                                    .description = "Make it the store's default certificate"}))

namespace {

// Puts the context in front of the cause's text: "invalid cluster file a.toml" and "no address"
// give "invalid cluster file a.toml: no address". The cause itself is passed to Wrapf along with
// the text.
Failure Wrap(std::string_view context, const Error& cause) {
  return Failure(Wrapf(cause, "{}: {}", context, cause.What()));
}

// Reads the whole file into memory without changing any bytes; an empty file gives an empty
// string, not an error.
Result<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read {:?}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written for the owner only: backups and dumps can hold private keys.
Status WritePrivate(const std::string& path, std::string_view data) {
  std::ofstream out;
  {
    std::error_code ec;
    // Opening an existing file would keep its old mode, so it is removed first and the open below
    // creates a new one. The error is ignored because usually there is no such file.
    std::filesystem::remove(path, ec);
  }
  // With this mask a file that would be created as 0666 gets 0600, so it is private from the
  // moment it exists. The mask belongs to the whole process, so the old one is put back right
  // after the open.
  auto old = ::umask(077);
  out.open(path, std::ios::binary | std::ios::trunc);
  ::umask(old);
  if (!out) return Failf("unable to write {:?}: {}", path, std::strerror(errno));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // close flushes what is still buffered, so a full disk may show only here and not at the write.
  if (!out) return Failf("unable to write {:?}: {}", path, std::strerror(errno));
  // Sets the mode outright, which also covers a file that could not be removed above and was
  // opened with its old permissions.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return {};
}

// The local socket, or the first controller of the cluster file that answers.
template <typename C>
Result<std::shared_ptr<api::Client>> Connect(const C& cfg) {
  // An empty Socket is passed on as it is, which leaves the choice of a default path to the
  // client.
  if (cfg.ClusterFile.empty()) {
    auto client = api::NewUNIXClient(Context::Background(), cfg.Socket);
    if (!client) return Wrap("unable to connect to the omctl API", client.error());
    return client;
  }
  auto file = api::ReadClusterConfig(cfg.ClusterFile);
  if (!file) return Failure(file.error());
  if (auto st = file->Validate(); !st) return Wrap("invalid cluster file " + cfg.ClusterFile, st.error());
  // Refuses only a cluster file that describes nothing but Kubernetes; one that also has a Swarm
  // or on-premise section goes on to the addresses.
  if (file->IsKubernetes() && !file->Swarm && !file->OnPremise) {
    return Failf(
        "reaching a Kubernetes cluster needs a forwarded API port; this client reaches "
        "Swarm and on-premise controllers and the local socket");
  }
  std::string tried;
  // Addresses are tried one at a time in the file's order, and the first controller that answers
  // is used. A client that cannot be made ends the search at once, since that is not a matter of
  // reachability.
  for (const auto& addr : file->APIAddrs()) {
    auto client = api::NewTLSClient(addr, *file->TLS);
    if (!client) return Failure(client.error());
    // A controller that does not answer within a few seconds gives way to the next.
    grpc::ClientContext probe;
    // The limit applies per address: with three controllers that do not answer, the command gives
    // up after about 15 seconds.
    probe.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    // Makes gRPC keep trying to connect until the deadline instead of failing on the first refused
    // connection, so a controller that is just starting still gets its chance.
    probe.set_wait_for_ready(true);
    ::GetNodesResponse nodes;
    auto st = (*client)->API().GetNodes(&probe, ::GetNodesRequest{}, &nodes);
    // Any other status, even an error such as a denied permission, proves that a controller
    // answered. The client is then returned, and the command's own call reports the problem.
    if (st.error_code() != grpc::StatusCode::UNAVAILABLE && st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
      return client;
    }
    // Collects the failed addresses for the final message, as in "a:1, b:1".
    tried += (tried.empty() ? "" : ", ") + addr;
  }
  return Failf("unable to reach a controller at {}", tried.empty() ? "no address" : tried);
}

// Turns a gRPC status into the Status the commands return: success for OK, otherwise the action
// followed by the text of the RPC error.
Status Called(std::string_view action, const grpc::Status& st) {
  if (st.ok()) return {};
  return Wrap(action, cluster::RpcError(st));
}

// Makes a command that runs a function on flags of type C. The function receives the configuration
// as it stands when the command runs, after the flags have been read into it.
template <typename C>
std::shared_ptr<Command> Leaf(std::string name, std::string description, const Loaders& loaders,
                              std::function<Status(const C&, std::ostream&)> run, std::ostream& out) {
  auto cfg = std::make_shared<C>();
  auto cmd = std::make_shared<Command>();
  cmd->Name = std::move(name);
  cmd->Description = std::move(description);
  cmd->Configuration = engine::config::parser::Ref(*cfg);
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  // Configuration above only refers to the struct, so the shared pointer captured here is what
  // keeps it alive as long as the command. The stream is captured by reference and must outlive
  // the command.
  cmd->Run = [cfg, run, &out](const std::vector<std::string>&) { return run(*cfg, out); };
  return cmd;
}

// Makes a command that only holds others: it gets neither a configuration nor a Run function. Its
// help is built from the same list that is then added as subcommands.
std::shared_ptr<Command> Group(std::string name, std::string description, const Loaders& loaders,
                               std::vector<std::shared_ptr<Command>> subs) {
  auto cmd = std::make_shared<Command>();
  cmd->Name = std::move(name);
  cmd->Description = std::move(description);
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp(subs, std::nullopt, cli::help::kCommandHelpTemplate);
  for (auto& s : subs) (void)cmd->AddCommand(s);
  return cmd;
}

// Prints rows as aligned columns, with the first row serving as the header. Nothing is special
// about that row, so a list without entries still prints it.
Status Table(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  engine::cli::TabWriter tw(out, 0, 3);
  for (const auto& row : rows) {
    std::string line;
    // Cells are separated by tabs and the last one ends the line: {"a", "b"} becomes "a\tb\n". A
    // tab or newline inside a cell would therefore shift the columns.
    for (size_t i = 0; i < row.size(); ++i) line += row[i] + (i + 1 < row.size() ? "\t" : "\n");
    tw.Write(line);
  }
  // Column widths depend on the rows still to come, so the output is complete only after the
  // flush, whose status is the result of the whole table.
  return tw.Flush();
}

// Makes one table cell from a repeated field: "a" and "b" give "a,b", and an empty field gives an
// empty cell.
std::string Join(const google::protobuf::RepeatedPtrField<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

// A TOML or YAML file is decoded as the nodes decode their own configuration files, so that a
// section given empty ("accessLog: {}", "file: {}") gets its defaults before it travels as JSON;
// a JSON file travels as it is and is read as JSON, without defaults, like every JSON
// configuration.
Result<boost::json::object> StaticDocument(const std::string& path) {
  auto content = ReadBytes(path);
  if (!content) return Failure(content.error());
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext == ".json") {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(*content, ec);
    if (ec) return Failf("unable to read {:?}: unable to decode JSON: {}", path, ec.message());
    // The request carries an object, so valid JSON of another kind, such as a list or a number, is
    // refused before as_object is used on it.
    if (!doc.is_object()) return Failf("unable to read {:?}: not a configuration object", path);
    return std::move(doc.as_object());
  }
  ::ombrix::config::static_::Config conf;
  // The typed decoding also picks the parser from the extension, so an unsupported one fails here.
  if (auto st = engine::config::file::DecodeContent(*content, ext, engine::config::parser::Ref(conf)); !st) {
    return Wrap(fmt::format("unable to read {:?}", path), st.error());
  }
  boost::json::value doc;
  // Writes the decoded structure out through the same field descriptions it was read with, which
  // yields the JSON names whatever the source format was.
  engine::config::parser::ToJSON(engine::config::parser::TypeOf<::ombrix::config::static_::Config>(), &conf, doc);
  return std::move(doc.as_object());
}

Status ApplyStatic(const fileConfig& cfg, std::ostream& out) {
  if (cfg.File.empty()) return Failf("missing --file: the static configuration to apply");
  // The document is complete before a connection is made, so a file with errors never reaches the
  // controller.
  auto doc = StaticDocument(cfg.File);
  if (!doc) return Failure(doc.error());
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  if (auto st = (*client)->ApplyStatic(Context::Background(), std::move(*doc)); !st) return st;
  out << "Static configuration applied\n";
  return {};
}

Status ApplyDynamic(const fileConfig& cfg, std::ostream& out) {
  if (cfg.File.empty()) return Failf("missing --file: the dynamic configuration to apply");
  auto content = ReadBytes(cfg.File);
  if (!content) return Failure(content.error());
  engine::config::dynamic::Configuration conf;
  std::string ext = std::filesystem::path(cfg.File).extension().string();
  // Unlike a static JSON file, which is forwarded as a document, a dynamic one is decoded into the
  // typed configuration in all formats. JSON has its own decoder here; the other extensions go
  // through the file decoder.
  Status decoded = ext == ".json"
                       ? engine::config::parser::UnmarshalJSON(*content, conf)
                       : engine::config::file::DecodeContent(*content, ext, engine::config::parser::Ref(conf));
  if (!decoded) return Wrap(fmt::format("unable to read {:?}", cfg.File), decoded.error());
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  if (auto st = (*client)->ApplyDynamic(Context::Background(), conf); !st) return st;
  out << "Dynamic configuration applied\n";
  return {};
}

// Serves both configuration kinds. The method pointer selects the call, and Resp is deduced from
// its signature; the response type must have a config() text.
template <typename Resp>
Status PrintConfig(const connConfig& cfg, std::ostream& out,
                   grpc::Status (api::APIClient::*method)(grpc::ClientContext*, const api::Empty&, Resp*),
                   std::string_view what) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  Resp resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called(fmt::format("unable to get {} configuration", what),
                       ((*client)->API().*method)(call.Get(), api::Empty{}, &resp));
      !st) {
    return st;
  }
  // The text is printed as the controller sent it, without parsing or reformatting, plus a
  // newline.
  out << resp.config() << "\n";
  return {};
}

Status DeleteDynamic(const connConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  api::Empty resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to delete dynamic configuration",
                       (*client)->API().DeleteDynamicConfiguration(call.Get(), api::Empty{}, &resp));
      !st) {
    return st;
  }
  out << "Dynamic configuration deleted\n";
  return {};
}

Status Backup(const fileConfig& cfg, std::ostream& out) {
  if (cfg.File.empty()) return Failf("missing --file: where to write the backup (.tar or .zip)");
  // The archive type comes from the file name, so an unusable name is reported before any
  // connection is made.
  auto type = api::getArchiveType(cfg.File);
  if (!type) return Failure(type.error());
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  auto data = (*client)->Backup(Context::Background(), {.ArchiveType = *type});
  if (!data) return Failure(data.error());
  // Reached only with the full backup in memory: a failed request leaves an earlier file of that
  // name in place.
  if (auto st = WritePrivate(cfg.File, *data); !st) return st;
  out << "Backup written to " << cfg.File << "\n";
  return {};
}

Status Restore(const restoreConfig& cfg, std::ostream& out) {
  if (cfg.File.empty()) return Failf("missing --file: the backup archive to restore");
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  // The path goes to the client, not the contents, so an unreadable archive is reported by this
  // call, after the connection has been made.
  if (auto st = (*client)->Restore(Context::Background(), cfg.File, cfg.Force); !st) return st;
  out << "Backup restored from " << cfg.File << "\n";
  return {};
}

Status GetNodes(const nodesConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::GetNodesRequest req;
  std::string_view roles = cfg.Roles;
  // For "controller,mesh" the comma is at 10: "controller" is added, 11 characters are dropped,
  // and "mesh" is added before the break. A trailing comma adds nothing, since the rest is then
  // empty. Spaces are kept, so "controller, mesh" sends " mesh" with its space.
  while (!roles.empty()) {
    auto comma = roles.find(',');
    req.add_roles(std::string(roles.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    roles.remove_prefix(comma + 1);
  }
  ::GetNodesResponse resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to get nodes", (*client)->API().GetNodes(call.Get(), req, &resp)); !st) {
    return st;
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "ROLE", "STATUS", "AVAILABILITY", "MEMBERSHIP", "IP", "REACHABILITY", "LEADER"}};
  for (const auto& n : resp.nodes()) {
    // The cells must keep the order of the header above. The leader column stays blank for other
    // nodes, so the one "yes" stands out.
    rows.push_back({n.id(), n.name(), n.role(), n.status(), n.availability(), n.membership(), n.ip(),
                    n.raft_reachability(), n.is_leader() ? "yes" : ""});
  }
  return Table(out, rows);
}

// Removes one resource by its identifier. Req is deduced from the method pointer and needs a
// set_id; `what` names the resource in both the error and the success message.
template <typename Req>
Status Remove(const idConfig& cfg, std::ostream& out, std::string_view what,
              grpc::Status (api::APIClient::*method)(grpc::ClientContext*, const Req&, api::Empty*)) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  Req req;
  req.set_id(cfg.ID);
  api::Empty resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called(fmt::format("unable to remove {}", what), ((*client)->API().*method)(call.Get(), req, &resp));
      !st) {
    return st;
  }
  out << fmt::format("Removed {} {}\n", what, cfg.ID);
  return {};
}

// Not built on Remove, because the request carries the force flag and the CA server besides the
// identifier.
Status RemoveACME(const removeACMEConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::RemoveACMECertificateRequest req;
  req.set_id(cfg.ID);
  req.set_force(cfg.Force);
  req.set_ca_server(cfg.CAServer);
  api::Empty resp;
  cluster::Rpc call(Context::Background());
  if (auto st =
          Called("unable to remove ACME certificate", (*client)->API().RemoveACMECertificate(call.Get(), req, &resp));
      !st) {
    return st;
  }
  out << "Removed ACME certificate " << cfg.ID << "\n";
  return {};
}

Status GetTLS(const connConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::GetTLSCertificatesResponse resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to get TLS certificates",
                       (*client)->API().GetTLSCertificates(call.Get(), api::Empty{}, &resp));
      !st) {
    return st;
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "DOMAINS", "NOT AFTER", "STORE", "DEFAULT"}};
  for (const auto& c : resp.certificates()) {
    // default_ has its underscore because protobuf adds one to field names that are C++ keywords.
    rows.push_back({c.id(), Join(c.domains()), c.not_after(), c.store(), c.default_() ? "yes" : ""});
  }
  return Table(out, rows);
}

Status AddTLS(const addTLSConfig& cfg, std::ostream& out) {
  // Both files are required, and the check comes before either is read, so the message names the
  // flags and not an empty path.
  if (cfg.Cert.empty() || cfg.Key.empty()) return Failf("missing --cert or --key: the PEM files to add");
  auto cert = ReadBytes(cfg.Cert);
  if (!cert) return Failure(cert.error());
  auto key = ReadBytes(cfg.Key);
  if (!key) return Failure(key.error());
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::AddTLSCertificateRequest req;
  // The request carries the contents of the files, not their paths, so the controller needs no
  // access to them. The PEM text is not parsed here.
  req.set_certificate(*cert);
  req.set_key(*key);
  // An empty store name is sent as it is; no default is filled in on this side.
  req.set_store(cfg.Store);
  req.set_default_(cfg.Default);
  api::Empty resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to add TLS certificate", (*client)->API().AddTLSCertificate(call.Get(), req, &resp));
      !st) {
    return st;
  }
  out << "TLS certificate added\n";
  return {};
}

Status GetACME(const connConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::GetACMECertificatesResponse resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to get ACME certificates",
                       (*client)->API().GetACMECertificates(call.Get(), api::Empty{}, &resp));
      !st) {
    return st;
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "DOMAIN", "SANS", "NOT AFTER", "RESOLVER"}};
  for (const auto& c : resp.certificates()) {
    // The main domain has its own column, and the alternative names share one cell, joined by
    // commas.
    rows.push_back({c.id(), c.cn(), Join(c.sans()), c.not_after(), c.resolver_name()});
  }
  return Table(out, rows);
}

Status SupportDump(const fileConfig& cfg, std::ostream& out) {
  if (cfg.File.empty()) return Failf("missing --file: where to write the support dump (.tar.gz)");
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::SupportDumpResponse resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to get support dump", (*client)->API().SupportDump(call.Get(), api::Empty{}, &resp));
      !st) {
    return st;
  }
  // The whole archive arrives in one response and is written as received. Unlike in Backup, the
  // file name's extension is not looked at and does not change the format.
  if (auto st = WritePrivate(cfg.File, resp.archive()); !st) return st;
  out << "Support dump written to " << cfg.File << "\n";
  return {};
}

Status SupportConfigs(const connConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::SupportConfigsResponse resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to get configs", (*client)->API().SupportConfigs(call.Get(), api::Empty{}, &resp));
      !st) {
    return st;
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "CREATED"}};
  // Shows the records' identity and age but not their contents.
  for (const auto& c : resp.configs()) rows.push_back({c.id(), c.name(), c.created()});
  return Table(out, rows);
}

Status SupportServices(const connConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::SupportServicesResponse resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to get services", (*client)->API().SupportServices(call.Get(), api::Empty{}, &resp));
      !st) {
    return st;
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "INSTANCES"}};
  for (const auto& s : resp.services()) rows.push_back({s.id(), s.name(), s.instances()});
  return Table(out, rows);
}

Status SupportTasks(const connConfig& cfg, std::ostream& out) {
  auto client = Connect(cfg);
  if (!client) return Failure(client.error());
  ::SupportTasksResponse resp;
  cluster::Rpc call(Context::Background());
  if (auto st = Called("unable to get tasks", (*client)->API().SupportTasks(call.Get(), api::Empty{}, &resp)); !st) {
    return st;
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "SERVICE", "DESIRED", "STATE", "NODE"}};
  for (const auto& t : resp.tasks()) {
    // The desired and the last state stand side by side, so a task that has not reached its goal
    // is easy to spot.
    rows.push_back({t.id(), t.service(), t.desired_state(), t.last_state(), t.node()});
  }
  return Table(out, rows);
}

// Tabs separate names from descriptions. The command list appears only when there are subcommands,
// and hidden ones are left out of it.
constexpr std::string_view kRootHelpTemplate =
    "{{ .Cmd.Name }}\t{{ .Cmd.Description }}\n\nUsage: {{ .Cmd.Name }} [command] [resource] "
    "[flags]\n\nUse \"{{ .Cmd.Name }} [command] --help\" for help on any command.\n{{if "
    ".SubCommands }}\nCommands:\n{{- range $i, $subCmd := .SubCommands }}\n{{- if not "
    "$subCmd.Hidden }}\t{{ $subCmd.Name }}\t{{ $subCmd.Description }}\n{{ else -}} {{- end "
    "-}}\n{{- end}}\n{{- end}}\n";

}  // namespace

// Builds the whole tree before anything is parsed or connected. The commands keep a reference to
// `out`, so the stream must live as long as the returned root.
std::shared_ptr<Command> NewRootCmd(const Loaders& loaders, std::ostream& out) {
  using std::function;
  // These three helpers capture the parameters by reference, which works because they are called
  // only while this function runs; the commands they return do not hold on to them.
  auto conf = [&](std::string name, std::string desc, function<Status(const connConfig&, std::ostream&)> run) {
    return Leaf<connConfig>(std::move(name), std::move(desc), loaders, std::move(run), out);
  };
  auto file = [&](std::string name, std::string desc, function<Status(const fileConfig&, std::ostream&)> run) {
    return Leaf<fileConfig>(std::move(name), std::move(desc), loaders, std::move(run), out);
  };
  auto id = [&](std::string name, std::string desc, function<Status(const idConfig&, std::ostream&)> run) {
    return Leaf<idConfig>(std::move(name), std::move(desc), loaders, std::move(run), out);
  };
  std::vector<std::shared_ptr<Command>> commands{
      Group("apply", "Apply a configuration", loaders,
            {file("static", "Apply a static configuration from a TOML, YAML or JSON file", ApplyStatic),
             file("dynamic", "Apply a dynamic configuration from a TOML, YAML or JSON file", ApplyDynamic)}),
      Group("get", "Show resources of the cluster", loaders,
            {conf("static", "Show the static configuration",
                  [](const connConfig& c, std::ostream& o) {
                    // The method pointer fixes the response type, so PrintConfig needs no explicit
                    // template argument.
                    return PrintConfig(c, o, &api::APIClient::GetStaticConfiguration, "static");
                  }),
             conf("dynamic", "Show the dynamic configuration",
                  [](const connConfig& c, std::ostream& o) {
                    return PrintConfig(c, o, &api::APIClient::GetDynamicConfiguration, "dynamic");
                  }),
             Leaf<nodesConfig>("nodes", "List the nodes", loaders, GetNodes, out),
             conf("tls", "List the TLS certificates", GetTLS), conf("acme", "List the ACME certificates", GetACME)}),
      Group("delete", "Delete a configuration", loaders,
            {conf("dynamic", "Delete the dynamic configuration applied through the API", DeleteDynamic)}),
      file("backup", "Back the cluster up into a tar or zip archive", Backup),
      Leaf<restoreConfig>("restore", "Restore the cluster from a backup archive", loaders, Restore, out),
      Group("add", "Add resources to the cluster", loaders,
            {Leaf<addTLSConfig>("tls", "Add a TLS certificate", loaders, AddTLS, out)}),
      Group("remove", "Remove resources from the cluster", loaders,
            {id("node", "Remove a node that is not ready",
                [](const idConfig& c, std::ostream& o) { return Remove(c, o, "node", &api::APIClient::RemoveNode); }),
             id("tls", "Remove a TLS certificate",
                [](const idConfig& c, std::ostream& o) {
                  return Remove(c, o, "TLS certificate", &api::APIClient::RemoveTLSCertificate);
                }),
             Leaf<removeACMEConfig>("acme", "Revoke and remove an ACME certificate", loaders, RemoveACME, out)}),
      Group("support", "Collect what is needed to diagnose the cluster", loaders,
            {file("dump", "Write a support dump (gzip-compressed tar)", SupportDump),
             conf("configs", "List the stored configuration records", SupportConfigs),
             id("config", "Remove a stored configuration record",
                [](const idConfig& c, std::ostream& o) {
                  // Uses the same path as the other removals; only the request type, deduced from
                  // the method, and the word in the messages differ.
                  return Remove(c, o, "config", &api::APIClient::SupportRemoveConfig);
                }),
             conf("services", "List the orchestrated services", SupportServices),
             conf("tasks", "List the orchestrated tasks", SupportTasks)}),
  };
  auto root = std::make_shared<Command>();
  root->Name = "omctl";
  root->Description = "omctl drives an Ombrix cluster through its controllers' control API.";
  root->Resources = loaders;
  root->CustomHelpFunc = cli::help::PrintHelp(commands, std::nullopt, std::string(kRootHelpTemplate));
  // The help above and the tree are built from the same list, so a command added to it shows up in
  // both.
  for (auto& c : commands) (void)root->AddCommand(c);
  return root;
}

// Runs one command line, args[0] being the program name, and returns the process exit code: 0 on
// success, 1 on any error.
int Main(const std::vector<std::string>& args) {
  auto root = NewRootCmd(::ombrix::cmd::ombrix::loader::DefaultLoaders());
  if (auto st = engine::cli::Execute(*root, args); !st) {
    // The error goes to the log and not to the commands' output stream, so printed results are not
    // mixed with it.
    engine::log::WithoutContext().Error(st.error().What());
    return 1;
  }
  return 0;
}

}  // namespace ombrix::cmd::omctl
