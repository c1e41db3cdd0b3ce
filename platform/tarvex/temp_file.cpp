/*
 * Wraps a POSIX file descriptor for a temporary file, with ownership that moves and is given up
 * once. Create opens the file under a unique name; Unlink can drop the name early, and otherwise
 * Close does so. The destructor and move assignment both go through Close. A descriptor of -1
 * means there is nothing to close, and an empty path means there is no name to remove.
 */
#include "platform/tarvex/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/tarvex/tarvex.h"

namespace platform::tarvex::internal {

using platform::core::Failf;
using platform::core::Ok;

namespace {
std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

Result<TempFile> TempFile::Create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / (std::string(kTempFilePrefix) + "XXXXXX")).string();
  // mkostemp writes the final name over the X's, so it needs a writable buffer that ends in a zero
  // byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Failf("unable to create temporary file {}: {}", pattern, ErrnoText(errno));
  return TempFile(fd, std::string(name.data()));
}

// Leaves the source with -1 and no path, so its destructor neither closes the descriptor nor
// removes the file.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() { (void)Close(); }

void TempFile::Unlink() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  // Clearing the path keeps a later Close from unlinking a name that another file may have taken
  // since.
  path_.clear();
}

Status TempFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("unable to write temporary file {}: {}", path_, ErrnoText(errno));
    }
    // write may accept only part of the data; the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::size_t> TempFile::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // Can be fewer bytes than the buffer holds; 0 is the end of the file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Failf("unable to read temporary file: {}", ErrnoText(errno));
  }
}

Status TempFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    return Failf("unable to rewind temporary file: {}", ErrnoText(errno));
  }
  return Ok();
}

Status TempFile::Close() {
  if (fd_ < 0) return Ok();
  // Set to -1 before the result is known, so a failed close is not repeated on a descriptor number
  // that may be in use again.
  int rc = ::close(std::exchange(fd_, -1));
  // Saved first because Unlink can overwrite errno.
  int err = errno;
  Unlink();
  if (rc != 0) return Failf("unable to close temporary file: {}", ErrnoText(err));
  return Ok();
}

}  // namespace platform::tarvex::internal
