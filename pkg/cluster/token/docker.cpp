// The Swarm configuration calls of the token store, over the platform HTTP client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "pkg/cluster/token/http_call.h"
#include "pkg/cluster/token/store.h"
#include "platform/core/encoding.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace ombrix::cluster::token {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The daemon's error text: the message of its JSON answer, else the status code.
Error DaemonError(const internal::HttpAnswer& answer) {
  std::error_code ec;
  auto v = json::parse(answer.body, ec);
  if (!ec && v.is_object()) {
    if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) {
      return Error("Error response from daemon: " + std::string(m->as_string()))
          .WithCode(answer.status);
    }
  }
  return platform::core::NewError("Error response from daemon: status code {}", answer.status)
      .WithCode(answer.status);
}

// One HTTP/1.1 exchange over the daemon's Unix-domain socket (the platform client dials TCP
// only): the request with "Connection: close", then the whole answer until the daemon closes.
Result<internal::HttpAnswer> UnixExchange(const Context& ctx, const std::string& socket_path,
                                          const internal::HttpCall& call, const std::string& path) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path)
    return Failf("dial unix {}: path too long", socket_path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial unix {}: {}", socket_path, std::strerror(errno));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Failf("dial unix {}: {}", socket_path, std::strerror(errno));
  }
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: docker\r\nConnection: close\r\nAccept: application/json\r\n",
      call.method, path);
  if (!call.body.empty()) req += "Content-Type: application/json\r\n";
  req += fmt::format("Content-Length: {}\r\n\r\n", call.body.size());
  req += call.body;
  auto wait = [&](short events) -> platform::core::Status {
    for (;;) {
      if (ctx.Done()) return Failf("{} {}: {}", call.method, path, ctx.Err()->What());
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, 100);
      if (n > 0) return platform::core::Ok();
      if (n < 0 && errno != EINTR)
        return Failf("{} {}: {}", call.method, path, std::strerror(errno));
    }
  };
  for (std::size_t sent = 0; sent < req.size();) {
    if (auto st = wait(POLLOUT); !st) return Failure(st.error());
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return Failf("{} {}: {}", call.method, path, std::strerror(errno));
    }
    if (n > 0) sent += std::size_t(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    if (auto st = wait(POLLIN); !st) return Failure(st.error());
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Failf("{} {}: {}", call.method, path, std::strerror(errno));
    if (n == 0) break;
    raw.append(buf, std::size_t(n));
    if (raw.size() > (16u << 20)) return Failf("{} {}: answer too large", call.method, path);
  }
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.") || raw.size() < 12) {
    return Failf("{} {}: malformed HTTP response", call.method, path);
  }
  internal::HttpAnswer answer;
  answer.status = std::atoi(raw.c_str() + 9);
  std::string head = raw.substr(0, head_end);
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string body = raw.substr(head_end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    std::size_t i = 0;
    for (;;) {
      std::size_t eol = body.find("\r\n", i);
      if (eol == std::string::npos)
        return Failf("{} {}: malformed chunked body", call.method, path);
      std::size_t size = std::strtoul(body.c_str() + i, nullptr, 16);
      if (size == 0) break;
      if (eol + 2 + size > body.size())
        return Failf("{} {}: malformed chunked body", call.method, path);
      joined.append(body, eol + 2, size);
      i = eol + 2 + size + 2;
    }
    body = std::move(joined);
  }
  answer.body = std::move(body);
  return answer;
}

class DockerClient final : public SwarmConfigsAPI {
 public:
  DockerClient(std::string base, platform::http::ClientTLSConfig tls)
      : base_(std::move(base)), tls_(std::move(tls)) {}

  Result<std::vector<SwarmConfig>> ConfigList(const Context& ctx,
                                              const std::string& name) override {
    std::string filters = json::serialize(json::object{{"name", json::array{json::value(name)}}});
    auto answer = Call(ctx, "GET", "/configs?filters=" + platform::http::QueryEscape(filters), "");
    if (!answer) return Failure(answer.error());
    std::error_code ec;
    auto v = json::parse(answer->body, ec);
    if (ec || !v.is_array())
      return Failf("unable to decode the config list: {}", ec ? ec.message() : "not an array");
    std::vector<SwarmConfig> out;
    for (const auto& item : v.as_array()) {
      if (!item.is_object()) continue;
      SwarmConfig c;
      const auto& o = item.as_object();
      if (auto* id = o.if_contains("ID"); id && id->is_string()) c.ID = id->as_string();
      if (auto* spec = o.if_contains("Spec"); spec && spec->is_object()) {
        const auto& s = spec->as_object();
        if (auto* n = s.if_contains("Name"); n && n->is_string()) c.Name = n->as_string();
        if (auto* d = s.if_contains("Data"); d && d->is_string()) {
          auto raw = platform::core::Base64Decode(d->as_string());
          if (!raw) return Failf("config {}: {}", c.Name, raw.error().What());
          c.Data = std::move(*raw);
        }
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  Status ConfigCreate(const Context& ctx, const std::string& name,
                      const std::string& data) override {
    std::string body = json::serialize(json::object{
        {"Name", name}, {"Labels", json::object()}, {"Data", platform::core::Base64Encode(data)}});
    auto answer = Call(ctx, "POST", "/configs/create", body);
    if (!answer) return Failure(answer.error());
    return platform::core::Ok();
  }

 private:
  Result<internal::HttpAnswer> Call(const Context& ctx, std::string method, std::string path,
                                    std::string body) {
    internal::HttpCall call{
        .method = std::move(method), .url = base_ + path, .headers = {}, .body = std::move(body)};
    auto answer = base_.starts_with("unix://") ? UnixExchange(ctx, base_.substr(7), call, path)
                                               : internal::Do(ctx, tls_, call);
    if (!answer) return Failure(answer.error());
    if (answer->status < 200 || answer->status > 299) return Failure(DaemonError(*answer));
    return answer;
  }

  std::string base_;
  platform::http::ClientTLSConfig tls_;
};

}  // namespace

Result<std::shared_ptr<SwarmConfigsAPI>> NewDockerClient(const SwarmStoreConfig& cfg) {
  platform::http::ClientTLSConfig tls;
  bool secure = !cfg.CertPath.empty();
  if (secure) {
    auto ca = ReadWhole(cfg.CertPath + "/ca.pem");
    auto cert = ca ? ReadWhole(cfg.CertPath + "/cert.pem") : ca;
    auto key = cert ? ReadWhole(cfg.CertPath + "/key.pem") : cert;
    if (!key) return Failure(Error::Wrap("unable to connect to the docker API", key.error()));
    if (tls.root_cas.AppendPEM(*ca) == 0) {
      return Failf(
          "unable to connect to the docker API: failed to append certificates from PEM file: {:?}",
          cfg.CertPath + "/ca.pem");
    }
    auto pair = platform::http::LoadKeyPair(*cert, *key);
    if (!pair) return Failure(Error::Wrap("unable to connect to the docker API", pair.error()));
    tls.certificates.push_back(std::move(*pair));
  }
  std::string endpoint = cfg.Endpoint.empty() ? "unix:///var/run/docker.sock" : cfg.Endpoint;
  std::string base;
  if (endpoint.starts_with("tcp://")) {
    base = (secure ? "https://" : "http://") + endpoint.substr(6);
  } else if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    base = endpoint;
  } else if (endpoint.starts_with("unix://") && endpoint.size() > 7) {
    base = endpoint;
  } else {
    return Failf("unable to connect to the docker API: unsupported daemon host {:?}", endpoint);
  }
  while (base.ends_with('/') && !base.starts_with("unix://")) base.pop_back();
  return std::shared_ptr<SwarmConfigsAPI>(
      std::make_shared<DockerClient>(std::move(base), std::move(tls)));
}

}  // namespace ombrix::cluster::token
