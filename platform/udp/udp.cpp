#include "platform/udp/udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/hostport.h"

namespace platform::udp {

core::Result<Sender> Sender::Dial(std::string_view address) {
  auto hp = core::SplitHostPort(address);
  if (!hp) return core::Failure(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  if (int rc = getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
    return core::Failf("dial udp {}: {}", address, gai_strerror(rc));
  }
  int fd = -1;
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    last = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return core::Failf("dial udp {}: {}", address, last);
  return Sender(fd);
}

Sender::Sender(Sender&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Sender::~Sender() {
  if (fd_ >= 0) close(fd_);
}

core::Status Sender::Send(std::string_view datagram) const {
  if (send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    return core::Failf("write udp: {}", std::strerror(errno));
  }
  return core::Ok();
}

std::vector<std::string> PackLines(const std::vector<std::string>& lines, size_t max_size) {
  std::vector<std::string> out;
  std::string cur;
  for (const auto& line : lines) {
    if (!cur.empty() && cur.size() + line.size() + 1 > max_size) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur += line;
    cur += '\n';
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace platform::udp
