/*
 * Tests whether a TCP or Unix socket address accepts connections by opening one and dropping it,
 * with no data sent. ProbeTCP splits and resolves the address, then hands the results in turn to
 * ConnectOnce until one connects. Each attempt has its own descriptor, closed before the next
 * begins, and no state is kept between calls.
 */
#include "pkg/cluster/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/core/hostport.h"

namespace ombrix::cluster {

using platform::core::Failf;
using platform::core::Status;

namespace {

// One connect attempt to one resolved address; an empty text on success, else the reason.
std::string ConnectOnce(const addrinfo& ai, std::chrono::nanoseconds timeout) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return std::strerror(errno);
  // The text in a return statement is built before this guard closes the descriptor, so close
  // cannot change the errno being reported.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return "";
  if (errno != EINPROGRESS) return std::strerror(errno);
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  int n;
  do {
    // Zero would make poll return at once and a negative value would wait without limit, so 500
    // microseconds, cut to 0 ms, becomes 1.
    n = ::poll(&p, 1, ms < 1 ? 1 : ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return "i/o timeout";
  if (n < 0) return std::strerror(errno);
  int err = 0;
  socklen_t len = sizeof(err);
  // A refused connection also ends the poll, so only SO_ERROR tells success from failure.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::strerror(errno);
  return err == 0 ? "" : std::strerror(err);
}

}  // namespace

Status ProbeTCP(const std::string& address, std::chrono::nanoseconds timeout) {
  auto hp = platform::core::SplitHostPort(address);
  if (!hp) return Failf("dial tcp {}: {}", address, hp.error().What());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  if (int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &found); rc != 0) {
    return Failf("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  // Each failed attempt replaces this, so the caller sees the reason of the last address tried.
  std::string reason = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    reason = ConnectOnce(*ai, timeout);
    if (reason.empty()) return {};
  }
  return Failf("dial tcp {}: {}", address, reason);
}

bool UnixSocketInUse(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for the final zero byte that the cleared structure supplies.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return live;
}

}  // namespace ombrix::cluster
