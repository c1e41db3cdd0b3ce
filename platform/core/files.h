// Whole-file reads and private temporary directories, for the places that hand a file name to
// a library that writes it itself (a profiler's output) and read the result back.
//
//   auto dir = core::TempDir::Create("ombrix-profile-");   // mode 0700, under $TMPDIR or /tmp
//   write_to((dir->Path() / "cpu").c_str());
//   auto bytes = core::ReadFile(dir->Path() / "cpu");      // the directory goes with `dir`
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::core {

// The file's bytes; fails with the path and the system's reason.
Result<std::string> ReadFile(const std::filesystem::path& path);

// A directory only this user can enter, removed with everything in it when the object goes.
class TempDir {
 public:
  // Creates "<prefix>XXXXXX" in the system's temporary directory.
  static Result<TempDir> Create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace platform::core
