/*
 * Checks Find against a real temporary directory holding one file and one subdirectory.
 */
#include "pkg/cli/pathutil/pathutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ombrix::cli::pathutil {
namespace {

namespace fs = std::filesystem;

TEST(Find, ReturnsTheFirstExistingPathOfAnyKind) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("pathutil-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file") << "x";
  std::string missing = (dir / "missing").string();
  std::string sub = (dir / "sub").string();
  std::string file = (dir / "file").string();

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::optional<std::string> want;
  };
  // The first two cases swap which kind comes first, showing that list order decides and not the
  // kind of file.
  const Case cases[] = {
      {"a missing path, then a directory", {missing, sub}, sub},
      {"a file before a directory", {file, sub}, file},
      {"nothing exists", {missing, missing + "2"}, std::nullopt},
      {"no paths", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.paths), c.want) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrix::cli::pathutil
