#include "pkg/archive/archive.h"

#include <gtest/gtest.h>

namespace ombrix::archive {
namespace {

std::string Write(const Type& type, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  auto w = NewWriter(out, type);
  EXPECT_TRUE(w);
  for (const auto& [name, content] : files) EXPECT_TRUE((*w)->AddFile(name, content));
  EXPECT_TRUE((*w)->Close());
  return out;
}

TEST(Archive, EntriesComeBackInOrderWithTheirBytes) {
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
  EXPECT_EQ((*tar)->ReadFile("b").value_or("?"), "B");
  EXPECT_EQ((*tar)->ReadNext().value_or(std::pair<std::string, std::string>{}).first, "c");
  EXPECT_EQ((*tar)->ReadFile("a").error().What(), kFileDoesNotExist);

  auto zip = NewReader(Write("zip", files), "zip");
  ASSERT_TRUE(zip);
  while ((*zip)->ReadNext()) {
  }
  EXPECT_EQ((*zip)->ReadFile("a").value_or("?"), "A");
  EXPECT_EQ((*zip)->ReadFile("nope").error().What(), kFileDoesNotExist);
  ASSERT_TRUE((*zip)->Close());
  EXPECT_EQ((*zip)->ReadNext().error().What(), "zip archive is not open");
}

TEST(Archive, RefusesUnknownTypesAndDamagedZips) {
  std::string sink;
  for (const Type type : {"TAR", "gz", ""}) {
    EXPECT_EQ(NewReader("", type).error().What(), "unknown archive type \"" + type + "\"");
    EXPECT_EQ(NewWriter(sink, type).error().What(), "unknown archive type \"" + type + "\"");
  }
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

}  // namespace
}  // namespace ombrix::archive
