// TempFile: an open temporary file that is closed (and, while it still has a name, removed)
// when it goes away. Internal to tarvex.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::tarvex::internal {

class TempFile {
 public:
  // Creates "temp-tarvex-XXXXXX" in the system's temporary directory.
  static platform::core::Result<TempFile> Create();

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Removes the name at once; the data lives until the file is closed.
  void Unlink() noexcept;
  platform::core::Status WriteAll(std::string_view data);
  platform::core::Result<std::size_t> Read(std::span<char> buffer);
  platform::core::Status Rewind();
  // Closes and, while named, removes the file.
  platform::core::Status Close();

  const std::string& Path() const noexcept { return path_; }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform::tarvex::internal
