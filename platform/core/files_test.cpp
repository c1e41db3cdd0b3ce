/*
 * Exercises TempDir and ReadFile on the real file system: the directory's name, mode and removal,
 * a file read back from inside it, and the message for a missing path.
 */
#include "platform/core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace platform::core {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, PrivateAndRemovedWithItsFiles) {
  fs::path where;
  {
    auto dir = TempDir::Create("ombrix-tempdir-test-");
    ASSERT_TRUE(dir) << dir.error().What();
    where = dir->Path();
    EXPECT_TRUE(where.filename().string().starts_with("ombrix-tempdir-test-")) << where;
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::create_directories(where / "sub");
    std::ofstream(where / "sub" / "data") << "bytes";
    auto read = ReadFile(where / "sub" / "data");
    ASSERT_TRUE(read) << read.error().What();
    EXPECT_EQ(*read, "bytes");

    TempDir moved = std::move(*dir);  // the moved-from object must not remove it
    // Destroys the moved-from TempDir while `moved` still owns the directory, so the file must
    // survive until the block ends.
    dir = Failf("dropped");
    EXPECT_TRUE(fs::exists(where / "sub" / "data"));
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(ReadFileTest, FailureNamesThePath) {
  auto got = ReadFile("/nonexistent/ombrix-file");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "open /nonexistent/ombrix-file: No such file or directory");
}

}  // namespace
}  // namespace platform::core
