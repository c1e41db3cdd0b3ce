/*
 * Keeps cluster join tokens, one per role, in one of several places behind a common Store
 * interface. NewStore picks the implementation from the configuration: a fixed value, a Swarm
 * config, a Kubernetes secret or a directory of files; it does not call Validate itself. Reading
 * follows the same path in the remote and file stores: fetch the text for the role, return an
 * empty optional when its container is absent, and otherwise let ParseFor turn the text into a
 * Token. Writing stores the text from Token::Bytes under a key, name or file derived from the
 * role.
 */
#include "pkg/cluster/token/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ombrix::cluster::token {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;

// Adapts Parse to the Get signature. An unparsable text is an error, not an empty optional, so
// callers can tell a damaged token from one that was not stored.
Result<std::optional<Token>> ParseFor(std::string_view text, Role role) {
  auto t = Parse(text, role);
  if (!t) return Failure(t.error());
  return std::optional<Token>(std::move(*t));
}

}  // namespace

Status FilesystemStoreConfig::Validate() const {
  if (Path.empty()) return Failf("a join token path must be provided");
  return Ok();
}

Status K8SStoreConfig::Validate() const {
  if (Prefix.empty()) return Failf("a join token prefix must be provided");
  if (Namespace.empty()) return Failf("a join token kubernetes namespace must be provided");
  return Ok();
}

Status SwarmStoreConfig::Validate() const {
  if (Prefix.empty()) return Failf("a join token prefix must be provided");
  // Endpoint and CertPath are not required, because NewDockerClient falls back to the local socket
  // without TLS.
  return Ok();
}

Status StoreConfig::Validate() const {
  if (File) return File->Validate();
  if (Kubernetes) return Kubernetes->Validate();
  if (Swarm) return Swarm->Validate();
  // Reached only when no section is present, so a configuration holding just a Value passes and
  // one holding nothing fails.
  if (Value.empty()) return Failf("empty join token configuration provided");
  return Ok();
}

Status Validate(const std::optional<StoreConfig>& cfg) {
  if (!cfg) return Failf("no join token configuration provided");
  return cfg->Validate();
}

StoreConfig DefaultStoreConfig() {
  // Since File is filled in by default, NewStore looks at it last: adding a Swarm section to this
  // default selects Swarm, not the directory.
  return StoreConfig{.File = FilesystemStoreConfig{.Path = std::string(kDefaultTokenDirectory)}};
}

Result<std::unique_ptr<Store>> NewStore(const StoreConfig& cfg) {
  // A literal value comes first, before any connection is tried, so it needs neither a daemon nor
  // an API server.
  if (!cfg.Value.empty()) return std::unique_ptr<Store>(std::make_unique<NoOpStore>(cfg.Value));
  if (cfg.Swarm) {
    auto docker = NewDockerClient(*cfg.Swarm);
    if (!docker) return Failure(Error::Wrap("unable to connect to the docker API", docker.error()));
    return std::unique_ptr<Store>(std::make_unique<SwarmStore>(std::move(*docker), cfg.Swarm->Prefix));
  }
  if (cfg.Kubernetes) {
    auto conn = InClusterConfig();
    if (!conn) return Failure(Error::Wrap("unable to determine kubernetes configuration", conn.error()));
    auto secrets = NewKubernetesSecrets(*conn, cfg.Kubernetes->Namespace);
    if (!secrets) return Failure(Error::Wrap("unable to connect to kubernetes API", secrets.error()));
    return std::unique_ptr<Store>(std::make_unique<KubernetesStore>(std::move(*secrets), cfg.Kubernetes->Prefix));
  }
  if (cfg.File) return std::unique_ptr<Store>(std::make_unique<FilesystemStore>(cfg.File->Path));
  return Failf("invalid join token configuration");
}

// The same text is parsed for whichever role is asked, so the outcome depends on whether Parse
// accepts it for that role.
Result<std::optional<Token>> NoOpStore::Get(const Context&, Role role) { return ParseFor(token_, role); }

// The value belongs to the configuration, so a new token is accepted and discarded; Get keeps
// answering from token_.
Status NoOpStore::Set(const Context&, const Token&) { return Ok(); }

Result<std::optional<Token>> FilesystemStore::Get(const Context&, Role role) {
  std::filesystem::path file = std::filesystem::path(path_) / String(role);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a missing directory, means that no token has been stored yet. Other
    // failures, such as denied permission, are reported so that they are not taken for a first
    // start.
    if (errno == ENOENT) return std::optional<Token>();
    return Failf("open {}: {}", file.string(), std::strerror(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; the same read is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", file.string(), std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  return ParseFor(text, role);
}

Status FilesystemStore::Set(const Context&, const Token& token) {
  std::filesystem::path file = std::filesystem::path(path_) / String(token.Role);
  std::error_code ec;
  if (!std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Failf("mkdir {}: {}", file.parent_path().string(), ec.message());
    // create_directories is subject to the process umask, so the mode is set explicitly. This
    // touches the last directory only, and only when it was just created.
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0755), ec);
  }
  std::string text = token.Bytes();
  // The file holds the unlock key: it is created for its owner only, and an existing file is
  // set back to that mode too.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", file.string(), std::strerror(errno));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped: of 100
  // bytes with 60 accepted, the next call offers 40.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failf("write {}: {}", file.string(), std::strerror(err));
    }
    done += std::size_t(n);
  }
  // Some file systems report a delayed write error only at close, so its result is part of whether
  // the token was stored.
  if (::close(fd) != 0) return Failf("close {}: {}", file.string(), std::strerror(errno));
  return Ok();
}

Result<std::optional<Token>> KubernetesStore::Get(const Context& ctx, Role role) {
  std::string name = cluster_ + "-tokens";
  // Listing with a name selector makes absence an empty list and not an error, which keeps "no
  // token yet" apart from a failed request.
  auto list = secrets_->List(ctx, "metadata.name=" + name);
  if (!list) return Failf("unable to get tokens from kubernetes: {}", list.error().What());
  if (list->empty()) return std::optional<Token>();
  if (list->size() > 1) return Failf("join token secret is not unique");
  const auto& data = list->front().Data;
  auto it = data.find(std::string(String(role)));
  // A secret that exists but lacks this role's key is handed to Parse as empty text, so Parse
  // decides the outcome, unlike the missing secret above.
  return ParseFor(it == data.end() ? std::string_view() : std::string_view(it->second), role);
}

Status KubernetesStore::Set(const Context& ctx, const Token& token) {
  std::string name = cluster_ + "-tokens";
  auto existing = secrets_->Get(ctx, name);
  Secret secret;
  if (existing) {
    // All roles share one secret, so the change starts from the existing one: the other roles'
    // tokens and the resource version go back with the update.
    secret = std::move(*existing);
  } else {
    secret.Name = name;
    secret.Labels = {{"app", "ombrix"}, {"release", cluster_}};
  }
  secret.Data[std::string(String(token.Role))] = token.Bytes();
  return existing ? secrets_->Update(ctx, secret) : secrets_->Create(ctx, secret);
}

Result<std::optional<Token>> SwarmStore::Get(const Context& ctx, Role role) {
  // Unlike the Kubernetes store, each role has a config of its own: for cluster "prod" the name is
  // "prod-" followed by the role's text. Set has to build the same name.
  std::string name = cluster_ + "-" + std::string(String(role));
  auto list = docker_->ConfigList(ctx, name);
  if (!list) return Failf("unable to get config from swarm: {}", list.error().What());
  if (list->empty()) return std::optional<Token>();
  if (list->size() > 1) return Failf("join token config is not unique");
  return ParseFor(list->front().Data, role);
}

Status SwarmStore::Set(const Context& ctx, const Token& token) {
  return docker_->ConfigCreate(ctx, cluster_ + "-" + std::string(String(token.Role)), token.Bytes());
}

}  // namespace ombrix::cluster::token
