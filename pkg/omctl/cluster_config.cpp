/*
 * Converts a cluster configuration between its YAML text and its structs, checks it and derives
 * the controllers' addresses from it. Reading goes from file to text to YAML tree to
 * ClusterConfig, and yaml-cpp exceptions are turned into failed results on the way. Parsing does
 * not validate: a missing section becomes an empty optional or an empty string, and a caller that
 * needs a complete configuration calls Validate afterwards. Store goes the other way, building the
 * whole text in memory before writing it to the file.
 */
#include "pkg/omctl/cluster_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix::omctl {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

// The type of the first PEM block, or empty.
std::string FirstPEMType(std::string_view pem) {
  // The type is the text between "-----BEGIN " and the next five dashes: "-----BEGIN EC PRIVATE
  // KEY-----" gives "EC PRIVATE KEY". Text before the first block is skipped, and the block's body
  // is not decoded.
  constexpr std::string_view kBegin = "-----BEGIN ";
  auto at = pem.find(kBegin);
  if (at == std::string_view::npos) return "";
  auto start = at + kBegin.size();
  auto end = pem.find("-----", start);
  if (end == std::string_view::npos) return "";
  return std::string(pem.substr(start, end - start));
}

// The size test must come first: with a shorter `s` the subtraction would wrap and substr would
// throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Multi-line text such as PEM becomes a literal block, which keeps its line breaks readable. Empty
// text is quoted explicitly, because a bare empty value means null in YAML.
void EmitText(YAML::Emitter& out, const std::string& text) {
  if (text.find('\n') != std::string::npos) {
    out << YAML::Literal << text;
  } else if (text.empty()) {
    out << YAML::DoubleQuoted << text;
  } else {
    out << text;
  }
}

// Emits a complete map as one value, so the caller must already have written the section's key.
void EmitHosts(YAML::Emitter& out, const std::vector<std::string>& hosts, std::uint16_t port) {
  out << YAML::BeginMap;
  out << YAML::Key << "hosts" << YAML::Value << YAML::BeginSeq;
  for (const auto& h : hosts) EmitText(out, h);
  out << YAML::EndSeq;
  out << YAML::Key << "port" << YAML::Value << port;
  out << YAML::EndMap;
}

Result<std::uint16_t> ReadPort(const YAML::Node& node, std::string_view key) {
  // A missing port counts as 0, the default of the structs. The test for a missing node comes
  // first, since yaml-cpp may throw when asked for the type of one.
  if (!node || node.IsNull()) return std::uint16_t{0};
  long long value = 0;
  try {
    // Read into a wide type so that 70000 or -1 reaches PortFrom and gets the range message
    // instead of failing as a conversion.
    value = node.as<long long>();
  } catch (const YAML::Exception& e) {
    return Failf("invalid {} {:?}: not a number", key, node.Scalar());
  }
  auto port = PortFrom(value);
  if (!port) return Failf("invalid {}: {}", key, port.error().What());
  return port;
}

// Missing and null both read as empty text. A list or map in place of a scalar makes as() throw,
// which ParseClusterConfig catches.
std::string Text(const YAML::Node& node) {
  if (!node || node.IsNull()) return "";
  return node.as<std::string>();
}

// Works for any section type with Hosts and Port members. If hosts is missing or is not a list,
// Hosts stays empty and the section's Validate reports it later.
template <typename Section>
Result<Section> ReadHosts(const YAML::Node& node) {
  Section out;
  if (auto hosts = node["hosts"]; hosts && hosts.IsSequence()) {
    for (const auto& h : hosts) out.Hosts.push_back(Text(h));
  }
  auto port = ReadPort(node["port"], "port");
  if (!port) return Failure(port.error());
  out.Port = *port;
  return out;
}

}  // namespace

Result<std::uint16_t> PortFrom(long long value) {
  // Tested before the cast, which would turn 65536 into 0.
  if (value < 0 || value > 65535) return Failf("port {} is out of range 0-65535", value);
  return static_cast<std::uint16_t>(value);
}

Status TLSConfig::Validate() const {
  if (FirstPEMType(Cert) != "CERTIFICATE") return Failf("invalid tls client certificate");
  // Only the ending is compared, so "PRIVATE KEY", "RSA PRIVATE KEY" and "EC PRIVATE KEY" all
  // pass, while the certificates need an exact type.
  if (!EndsWith(FirstPEMType(Key), "PRIVATE KEY")) return Failf("invalid tls client private key");
  if (FirstPEMType(CA) != "CERTIFICATE") return Failf("invalid tls ca certificate");
  return {};
}

Status KubernetesConfig::Validate() const {
  if (Namespace.empty()) return Failf("missing kubernetes namespace");
  return {};
}

Status SwarmConfig::Validate() const {
  if (Hosts.empty()) return Failf("missing swarm hosts");
  return {};
}

Status OnPremiseConfig::Validate() const {
  if (Hosts.empty()) return Failf("missing on-premise hosts");
  return {};
}

std::vector<std::string> ClusterConfig::APIAddrs() const {
  // Points at the chosen section's list to avoid a copy; it stays null when neither Swarm nor
  // on-premise is set, and the result is then empty.
  const std::vector<std::string>* hosts = nullptr;
  std::uint16_t port = 0;
  if (Swarm) {
    hosts = &Swarm->Hosts;
    port = Swarm->Port;
  } else if (OnPremise) {
    hosts = &OnPremise->Hosts;
    port = OnPremise->Port;
  }
  std::vector<std::string> out;
  if (!hosts) return out;
  for (const auto& h : *hosts) {
    // A colon in the host marks an IPv6 literal, whose brackets keep its own colons apart from the
    // port's: "fd00::1" with 55055 becomes "[fd00::1]:55055". Hosts must therefore be stored
    // without a port or brackets.
    if (h.find(':') != std::string::npos) {
      out.push_back("[" + h + "]:" + std::to_string(port));
    } else {
      out.push_back(h + ":" + std::to_string(port));
    }
  }
  return out;
}

// Stops at the first failure, so the order of the checks decides which message the user sees.
// Several platforms may be set together, but each one present must be valid.
Status ClusterConfig::Validate() const {
  if (ClusterName.empty()) return Failf("missing cluster name");
  if (!TLS) return Failf("missing tls configuration");
  if (auto st = TLS->Validate(); !st) return st;
  if (!Kubernetes && !Swarm && !OnPremise) return Failf("missing valid platform");
  if (Kubernetes) {
    if (auto st = Kubernetes->Validate(); !st) return st;
  }
  if (Swarm) {
    if (auto st = Swarm->Validate(); !st) return st;
  }
  if (OnPremise) {
    if (auto st = OnPremise->Validate(); !st) return st;
  }
  return {};
}

// The key names here must match those ParseClusterConfig looks up, or a stored file would not read
// back. Platform sections that are not set are left out.
std::string ClusterConfig::YAML() const {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  out << YAML::Key << "cluster_name" << YAML::Value;
  EmitText(out, ClusterName);
  out << YAML::Key << "tls" << YAML::Value;
  if (TLS) {
    out << YAML::BeginMap;
    out << YAML::Key << "cert" << YAML::Value;
    EmitText(out, TLS->Cert);
    out << YAML::Key << "key" << YAML::Value;
    EmitText(out, TLS->Key);
    out << YAML::Key << "ca" << YAML::Value;
    EmitText(out, TLS->CA);
    out << YAML::EndMap;
  } else {
    // A null is not a map, so parsing this back leaves TLS unset again.
    out << YAML::Null;
  }
  if (Kubernetes) {
    out << YAML::Key << "kubernetes" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "config_path" << YAML::Value;
    EmitText(out, Kubernetes->KubeConfig);
    out << YAML::Key << "namespace" << YAML::Value;
    EmitText(out, Kubernetes->Namespace);
    out << YAML::Key << "forwarded_port" << YAML::Value << Kubernetes->ForwardedPort;
    out << YAML::EndMap;
  }
  if (Swarm) {
    out << YAML::Key << "swarm" << YAML::Value;
    EmitHosts(out, Swarm->Hosts, Swarm->Port);
  }
  if (OnPremise) {
    out << YAML::Key << "onPremise" << YAML::Value;
    EmitHosts(out, OnPremise->Hosts, OnPremise->Port);
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Result<ClusterConfig> ParseClusterConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Failf("unable to decode cluster file: {}", e.what());
  }
  // Empty text loads as a null node and is refused here too, rather than giving an empty
  // configuration.
  if (!root.IsMap()) return Failf("unable to decode cluster file: not a mapping");
  ClusterConfig cfg;
  // Load finds only syntax errors; a value of the wrong kind throws later, when it is converted,
  // hence the second try block.
  try {
    cfg.ClusterName = Text(root["cluster_name"]);
    // A section that is present but is not a map is treated like a missing one, here and for the
    // platforms below.
    if (auto tls = root["tls"]; tls && tls.IsMap()) {
      cfg.TLS = TLSConfig{.Cert = Text(tls["cert"]), .Key = Text(tls["key"]), .CA = Text(tls["ca"])};
    }
    if (auto k = root["kubernetes"]; k && k.IsMap()) {
      // The key is passed along for the message, as in "invalid forwarded_port: port 70000 is out
      // of range 0-65535".
      auto port = ReadPort(k["forwarded_port"], "forwarded_port");
      if (!port) return Failure(port.error());
      cfg.Kubernetes = KubernetesConfig{
          .KubeConfig = Text(k["config_path"]), .Namespace = Text(k["namespace"]), .ForwardedPort = *port};
    }
    if (auto s = root["swarm"]; s && s.IsMap()) {
      auto swarm = ReadHosts<SwarmConfig>(s);
      if (!swarm) return Failure(swarm.error());
      cfg.Swarm = std::move(*swarm);
    }
    if (auto o = root["onPremise"]; o && o.IsMap()) {
      auto onprem = ReadHosts<OnPremiseConfig>(o);
      if (!onprem) return Failure(onprem.error());
      cfg.OnPremise = std::move(*onprem);
    }
  } catch (const YAML::Exception& e) {
    return Failf("unable to decode cluster file: {}", e.what());
  }
  return cfg;
}

Result<ClusterConfig> ReadClusterConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read cluster file {:?}: {}", path, std::strerror(errno));
  std::ostringstream text;
  // An empty file yields empty text, which ParseClusterConfig then refuses as not a mapping.
  text << in.rdbuf();
  return ParseClusterConfig(text.str());
}

Status ClusterConfig::Store(const std::string& path) const {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent path, and there is nothing to create.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Failf("unable to create configuration path {:?}: {}", dir.string(), ec.message());
  }
  // The mode applies only when the file is created. O_TRUNC drops the old content, so a shorter
  // text leaves no tail of it behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Failf("unable to open configuration file for writing {:?}: {}", path, std::strerror(errno));
  }
  // An existing file keeps its mode on open; the file holds a private key.
  (void)::fchmod(fd, 0600);
  std::string text = YAML();
  std::string_view rest = text;
  // write may accept fewer bytes than asked, so the loop continues with what remains.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Failf("unable to encode configuration file: {}", std::strerror(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on close, so success is returned only after it.
  if (::close(fd) != 0) return Failf("unable to encode configuration file: {}", std::strerror(errno));
  return {};
}

}  // namespace ombrix::omctl
