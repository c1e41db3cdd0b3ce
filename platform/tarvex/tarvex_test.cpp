/*
 * Tests the buffer through its public interface: bodies are fed in by New, Builder or WriterOnce,
 * read back through MultiReader and compared. The fixture redirects the temporary directory, so
 * that counting its entries shows which files still have a name at each step. That count separates
 * the two ways in: a file made by New is already nameless, while a writer's file stays visible
 * until its owner closes it or goes away.
 */
#include "platform/tarvex/tarvex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform::tarvex {
namespace {

namespace fs = std::filesystem;

// Yields `data` in pieces of at most `step` bytes.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string data, std::size_t step = 4096) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    // At the end of data_ the last term is 0, which gives the 0 that New takes as the end of the
    // source.
    std::size_t n = std::min({buffer.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

class StringSink final : public Sink {
 public:
  IoResult Write(std::string_view data) override {
    out.append(data);
    return {data.size(), std::nullopt};
  }
  std::string out;
};

// Reads from the current position, so a second full read needs a Seek to the start first.
std::string ReadAll(MultiReader& r) {
  StringSink sink;
  IoResult res = r.WriteTo(sink);
  // The streamed message is evaluated only when the check fails, so err is not dereferenced while
  // it is empty.
  EXPECT_FALSE(res.err) << res.err->What();
  EXPECT_EQ(res.n, sink.out.size());
  return sink.out;
}

// Points the system's temporary directory at a directory of the test's own, so the test can
// see which files the buffer leaves behind.
class TarvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved before TMPDIR is changed, because temp_directory_path consults it. The process id
    // keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tarvex-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Copied into a string because setenv may invalidate the pointer getenv returned. An empty
    // copy stands for "not set", and TearDown then removes the variable.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    fs::remove_all(dir_);
  }
  // A default-constructed directory iterator is the end iterator. Files already unlinked have no
  // entry here, even while they are still open.
  std::size_t FilesLeft() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
  std::string old_tmpdir_;
};

// Covers memory only, memory exactly full, and spilling with and without a maximum. In the last
// case 100 bytes stay in memory and the other 50 equal the file's share of 150 - 100, which is
// still accepted.
TEST_F(TarvexTest, NewKeepsBodiesAndReadsThemAgain) {
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<OptionSetter> setters;
  };
  const std::vector<Case> cases = {
      {"small, memory only", 10, {}},
      {"exactly the memory limit", 1048576, {}},
      {"spills to the file", 3000, {MemBytes(1000)}},
      {"MaxBytes 0 is no limit", 5000, {MemBytes(100), MaxBytes(0)}},
      {"within the maximum", 150, {MemBytes(100), MaxBytes(150)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // Pieces of 777 bytes make the memory limit fall inside a piece: with 3000 bytes and
    // MemBytes(1000), the second piece puts 223 bytes in memory and 554 in the file.
    StringSource src(data, 777);
    auto r = New(src, c.setters);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*(*r)->Size(), static_cast<int64_t>(c.size));
    EXPECT_EQ(ReadAll(**r), data);
    // The second comparison shows that both the memory position and the file position went back.
    ASSERT_TRUE((*r)->Seek(0, SEEK_SET));
    EXPECT_EQ(ReadAll(**r), data);
    // New's file has no name from the start.
    EXPECT_EQ(FilesLeft(), 0u);
    EXPECT_TRUE((*r)->Close());
  }
}

TEST_F(TarvexTest, NewRefusesBodiesOverTheMaximum) {
  // The maximum lowers the memory limit to 100, leaving nothing for the file.
  StringSource src(std::string(150, 'x'));
  auto r = New(src, {MaxBytes(100), MemBytes(1000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Maximum size 0 was reached");
  EXPECT_EQ(AsMaxSizeReached(r.error()), 0);

  StringSource src2(std::string(301, 'x'));
  // The file's share is 300 - 100 = 200, and the body leaves 201 bytes for it. The error carries
  // that share, not the 300.
  auto r2 = New(src2, {MaxBytes(300), MemBytes(100)});
  ASSERT_FALSE(r2);
  EXPECT_EQ(AsMaxSizeReached(r2.error()), 200);
  // Text after the expected wording must stop the match, even though the number itself can be
  // read.
  EXPECT_FALSE(AsMaxSizeReached(Error("Maximum size 3 was reached, nearly")));
}

TEST_F(TarvexTest, SeekAllowsOnlyTheStart) {
  StringSource src("hello");
  auto r = New(src);
  ASSERT_TRUE(r);
  auto bad_offset = (*r)->Seek(1, SEEK_SET);
  ASSERT_FALSE(bad_offset);
  EXPECT_EQ(bad_offset.error().What(), "multiReaderSeek: unsupported offset");
  auto bad_whence = (*r)->Seek(0, SEEK_CUR);
  ASSERT_FALSE(bad_whence);
  EXPECT_EQ(bad_whence.error().What(), "multiReaderSeek: unsupported whence");
}

// The memory limit is checked and the maximum is not: MaxBytes(-1) just means no limit. The same
// source can be used twice because the first New fails on its options before reading.
TEST_F(TarvexTest, OptionErrors) {
  StringSource src("x");
  auto r = New(src, {MemBytes(-1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "memBytes should be >= 0");
  EXPECT_TRUE(New(src, {MaxBytes(-1)}));
  auto w = NewWriterOnce({MemBytes(-1)});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "memBytes should be >= 0");
}

// Follows one writer through its whole life: memory, spill, a refused write, the reader, and the
// calls that are no longer allowed after it.
TEST_F(TarvexTest, WriterOnceSpillsAndEnforcesItsLimits) {
  auto w = NewWriterOnce({MemBytes(4), MaxBytes(10)});
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Write("abc").n, 3u);
  EXPECT_EQ(FilesLeft(), 0u);
  IoResult second = (*w)->Write("def");  // 1 byte in memory, 2 in the file
  EXPECT_EQ(second.n, 3u);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(FilesLeft(), 1u);
  // 6 + 5 = 11 is over 10, so none of the five bytes is taken and the body stays "abcdef".
  IoResult third = (*w)->Write("ghijk");
  EXPECT_EQ(third.n, 0u);
  ASSERT_TRUE(third.err);
  EXPECT_EQ(third.err->What(), "total size of 11 exceeded allowed 10");

  auto r = (*w)->Reader();
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)->Size(), 6);
  EXPECT_EQ(ReadAll(**r), "abcdef");
  ASSERT_TRUE((*r)->Seek(0, SEEK_SET));
  EXPECT_EQ(ReadAll(**r), "abcdef");

  auto again = (*w)->Reader();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "reader has been called");
  IoResult late = (*w)->Write("x");
  ASSERT_TRUE(late.err);
  EXPECT_EQ(late.err->What(), "can not write after reader has been called");

  // Succeeds without touching the file, which was handed over in Reader.
  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ(FilesLeft(), 1u);  // the reader owns the file now
  EXPECT_TRUE((*r)->Close());
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(TarvexTest, WriterOnceStates) {
  auto empty = NewWriterOnce();
  ASSERT_TRUE(empty);
  auto none = (*empty)->Reader();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no data ready");

  // The writer takes 0 literally, so the very first byte goes to the file; New would use the
  // default limit instead.
  auto file_only = NewWriterOnce({MemBytes(0)});
  ASSERT_TRUE(file_only);
  EXPECT_EQ((*file_only)->Write("x").n, 1u);
  EXPECT_EQ(FilesLeft(), 1u);
  auto r = (*file_only)->Reader();
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadAll(**r), "x");
}

// Each block leaves a two-byte file part behind in a different way; the count after it must be
// back to 0.
TEST_F(TarvexTest, TemporaryFilesGoAwayWhateverHappens) {
  {
    // A writer dropped without Reader or Close.
    auto w = NewWriterOnce({MemBytes(1)});
    (*w)->Write("abc");
    EXPECT_EQ(FilesLeft(), 1u);
  }
  EXPECT_EQ(FilesLeft(), 0u);
  {
    // A writer closed without Reader.
    auto w = NewWriterOnce({MemBytes(1)});
    (*w)->Write("abc");
    EXPECT_TRUE((*w)->Close());
    EXPECT_EQ(FilesLeft(), 0u);
  }
  {
    // A reader dropped without Close.
    auto w = NewWriterOnce({MemBytes(1)});
    (*w)->Write("abc");
    // Declared after w, so it is destroyed first, and its destructor removes the file.
    auto r = (*w)->Reader();
  }
  EXPECT_EQ(FilesLeft(), 0u);
}

// Memory takes "abcd" and the file's share is 6 - 4 = 2. "ef" uses it up exactly, so "g" fails and
// the error carries 2.
TEST_F(TarvexTest, BuilderFailsWhereNewWould) {
  auto b = Builder::Make({MemBytes(4), MaxBytes(6)});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Append("abcd"));
  EXPECT_TRUE(b->Append("ef"));
  auto st = b->Append("g");
  ASSERT_FALSE(st);
  EXPECT_EQ(AsMaxSizeReached(st.error()), 2);

  auto ok = Builder::Make({MemBytes(2)});
  // Fills memory exactly, so the whole next piece has to come back from the file.
  ASSERT_TRUE(ok->Append("ab"));
  ASSERT_TRUE(ok->Append("cde"));
  auto r = std::move(*ok).Finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadAll(**r), "abcde");
}

}  // namespace
}  // namespace platform::tarvex
