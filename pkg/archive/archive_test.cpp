/*
 * Checks the archive reader and writer against each other, building the archives in memory and
 * reading them back. The first tests cover entry order, the different search behaviour of tar and
 * zip, and refused input. The last one damages archives byte by byte and checks which step the
 * error blames. Error texts are compared literally, so rewording a message in the implementation
 * breaks these tests.
 */
#include "pkg/archive/archive.h"

#include <gtest/gtest.h>

namespace ombrix::archive {
namespace {

// Builds an archive and returns its bytes. Close has to come before the return, because it writes
// the end of the archive.
std::string Write(const Type& type, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  auto w = NewWriter(out, type);
  EXPECT_TRUE(w);
  for (const auto& [name, content] : files) EXPECT_TRUE((*w)->AddFile(name, content));
  EXPECT_TRUE((*w)->Close());
  return out;
}

TEST(Archive, EntriesComeBackInOrderWithTheirBytes) {
  // At 100003 bytes this is larger than the reader's 64 KiB buffer, so it needs more than one
  // read, and the distinct tail shows whether the last piece was lost or misplaced.
  std::string big(100000, 'x');
  big += "end";
  const std::vector<std::pair<std::string, std::string>> files{
      {"version", "1"}, {"static-config.json", big}, {"empty", ""}};
  for (const Type type : {"tar", "zip"}) {
    auto r = NewReader(Write(type, files), type);
    ASSERT_TRUE(r) << type;
    for (const auto& want : files) {
      auto got = (*r)->ReadNext();
      ASSERT_TRUE(got) << type << ": " << got.error().What();
      EXPECT_EQ(*got, want) << type;
    }
    auto end = (*r)->ReadNext();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().What(), kEOF) << type;
  }
}

TEST(Archive, ReadFileSearchesForwardInTarAndFromTheStartInZip) {
  const std::vector<std::pair<std::string, std::string>> files{{"a", "A"}, {"b", "B"}, {"c", "C"}};
  auto tar = NewReader(Write("tar", files), "tar");
  ASSERT_TRUE(tar);
  // Reading "b" leaves the tar cursor behind it, so the next entry is "c" and "a" can no longer be
  // found.
  EXPECT_EQ((*tar)->ReadFile("b").value_or("?"), "B");
  EXPECT_EQ((*tar)->ReadNext().value_or(std::pair<std::string, std::string>{}).first, "c");
  EXPECT_EQ((*tar)->ReadFile("a").error().What(), kFileDoesNotExist);

  auto zip = NewReader(Write("zip", files), "zip");
  ASSERT_TRUE(zip);
  // Runs the zip cursor to its end first, to prove that ReadFile does not depend on it.
  while ((*zip)->ReadNext()) {
  }
  EXPECT_EQ((*zip)->ReadFile("a").value_or("?"), "A");
  EXPECT_EQ((*zip)->ReadFile("nope").error().What(), kFileDoesNotExist);
  ASSERT_TRUE((*zip)->Close());
  EXPECT_EQ((*zip)->ReadNext().error().What(), "zip archive is not open");
}

TEST(Archive, RefusesUnknownTypesAndDamagedZips) {
  std::string sink;
  // "TAR" is here because types are compared with their case.
  for (const Type type : {"TAR", "gz", ""}) {
    EXPECT_EQ(NewReader("", type).error().What(), "unknown archive type \"" + type + "\"");
    EXPECT_EQ(NewWriter(sink, type).error().What(), "unknown archive type \"" + type + "\"");
  }
  // Zip damage is reported when the reader is created, with its own prefix.
  auto zip = NewReader("not an archive", "zip");
  ASSERT_FALSE(zip);
  EXPECT_TRUE(zip.error().What().starts_with("unable to create reader: ")) << zip.error().What();
  // A tar reader shows the damage at its first read.
  auto tar = NewReader("not an archive", "tar");
  ASSERT_TRUE(tar);
  EXPECT_FALSE((*tar)->ReadNext());
  // An archive without entries is valid.
  auto empty = NewReader(Write("zip", {}), "zip");
  ASSERT_TRUE(empty) << empty.error().What();
  EXPECT_EQ((*empty)->ReadNext().error().What(), kEOF);
}

// Sets the 16-bit little-endian field `offset` bytes into the first record that starts with
// `signature`.
void PatchField(std::string& archive, std::string_view signature, std::size_t offset, std::uint16_t value) {
  auto at = archive.find(signature);
  ASSERT_NE(at, std::string::npos);
  // Low byte first: 99 becomes 0x63 followed by 0x00.
  archive[at + offset] = static_cast<char>(value & 0xff);
  archive[at + offset + 1] = static_cast<char>(value >> 8);
}

TEST(Archive, DamagedEntriesSayWhichStepFailed) {
  const std::string content(3000, 'x');
  std::string tar = Write("tar", {{"a", content}});
  // The header block stays whole, so finding the entry succeeds and only reading its content
  // fails.
  tar.resize(512 + 1000);  // the header and a third of the content
  // A compression method that no reader supports (99, AES), in the local and the central header.
  std::string method = Write("zip", {{"a", content}});
  // The method is stored in both headers, at offset 8 in the local one and 10 in the central one,
  // and both are changed so that they agree.
  PatchField(method, std::string_view("PK\3\4", 4), 8, 99);
  PatchField(method, std::string_view("PK\1\2", 4), 10, 99);
  // A deflate stream whose first block has a type that does not exist.
  std::string stream = Write("zip", {{"a", content}});
  {
    // The compressed data follows the 30-byte local header, the name and the extra field, whose
    // lengths are at offsets 26 and 28. Only the low byte of each length is read, which is enough
    // below 256.
    auto local = stream.find(std::string_view("PK\3\4", 4));
    std::size_t data =
        local + 30 + static_cast<unsigned char>(stream[local + 26]) + static_cast<unsigned char>(stream[local + 28]);
    // In binary the low bits are 111: the final-block flag, then block type 3, which deflate
    // reserves.
    stream[data] = static_cast<char>(0x07);
  }
  struct Case {
    std::string name;
    Type type;
    std::string archive;
    bool readFile;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {"tar entry cut short, read next", "tar", tar, false, "unable to read compressed file \"a\": "},
      {"tar entry cut short, read by name", "tar", tar, true, "a: unable to read compressed file: "},
      {"zip method unknown, read next", "zip", method, false, "unable to open compressed file \"a\": "},
      {"zip method unknown, read by name", "zip", method, true, "unable to open compressed file \"a\": "},
      {"zip stream damaged, read next", "zip", stream, false, "unable to read compressed file \"a\": "},
      {"zip stream damaged, read by name", "zip", stream, true, "unable to read compressed file \"a\": "},
  };
  for (const auto& c : cases) {
    auto r = NewReader(c.archive, c.type);
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    std::string got;
    if (c.readFile) {
      auto file = (*r)->ReadFile("a");
      ASSERT_FALSE(file) << c.name;
      got = file.error().What();
    } else {
      auto next = (*r)->ReadNext();
      ASSERT_FALSE(next) << c.name;
      got = next.error().What();
    }
    // Only the start is compared, since the rest of the message comes from libarchive.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace ombrix::archive
