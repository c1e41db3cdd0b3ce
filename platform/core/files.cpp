/*
 * Reads files through raw descriptors and ties a temporary directory's life to one TempDir object.
 * A non-empty path_ means ownership: moves empty the source, and remove() does nothing on an empty
 * path. Failures become results carrying the path and the errno text.
 */
#include "platform/core/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace platform::core {

namespace fs = std::filesystem;

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path.string(), std::strerror(errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path.string(), std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp makes it 0700: what a profiler writes there (addresses, the memory map) is no one
  // else's to read.
  if (::mkdtemp(name.data()) == nullptr) {
    return Failf("unable to create temporary directory {}: {}", pattern, std::strerror(errno));
  }
  return TempDir(fs::path(name.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far is deleted first, or it would be left on disk with no owner.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  // The error_code overload reports file system failures without throwing, as the destructor and
  // this noexcept function need.
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace platform::core
