#include "engine/pkg/log/pipe_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "engine/pkg/log/log.h"

namespace engine::log {
namespace {

constexpr std::size_t kDefaultMaxLine = 65536;

// Reads lines until the writer closes or a line is too long; then closes its end.
void ReadLines(int fd, const PipeWriter::LineFn& on_line, std::size_t max_line) {
  std::string buf;
  char chunk[16384];
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);  // a panic-level line throws PanicError, which ends the reading below
  };
  std::string failure;
  try {
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::strerror(errno);
        break;
      }
      if (n == 0) {
        if (!buf.empty()) deliver(buf);
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        std::size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;
        if (nl - start + 1 > max_line) {
          failure = "token too long";
          break;
        }
        deliver(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
      }
      if (!failure.empty()) break;
      buf.erase(0, start);
      if (buf.size() >= max_line) {
        failure = "token too long";
        break;
      }
    }
  } catch (const PanicError&) {
    // Logged already; a writer at panic level ends its reader after the first line.
  }
  if (!failure.empty()) WithoutContext().Errorf("Error while reading from Writer: {}", failure);
  ::close(fd);
}

}  // namespace

platform::core::Result<std::shared_ptr<PipeWriter>> PipeWriter::Open(LineFn on_line, std::size_t max_line) {
  int fds[2];
  // A socket pair rather than a pipe: writes after the reader is gone fail with an error
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the writing process.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return platform::core::Failf("unable to create log pipe: {}", std::strerror(errno));
  }
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  std::size_t limit = std::max(max_line, kDefaultMaxLine);
  std::thread([fd = fds[0], on_line = std::move(on_line), limit] { ReadLines(fd, on_line, limit); }).detach();
  return std::make_shared<PipeWriter>(Private{}, fds[1]);
}

PipeWriter::~PipeWriter() { Close(); }

void PipeWriter::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

platform::core::Status PipeWriter::Write(std::string_view data) {
  if (fd_ < 0) return platform::core::Failf("io: read/write on closed pipe");
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::core::Failf("io: read/write on closed pipe");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace engine::log
