/*
 * Checks how the TLS records resolve content and how they look as JSON. The first test covers the
 * three outcomes of Read: literal text, a readable file and a read error. The second covers
 * copying, the omission of empty fields and the flattened certificate keys.
 */
#include "engine/pkg/tls/tls_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/pkg/config/parser/field_json.h"

namespace engine::tls {
namespace {

TEST(FileOrContentTest, Read) {
  std::string dir = ::testing::TempDir();
  std::string file = dir + "/foc_cert.pem";
  std::ofstream(file) << "FROM FILE";
  // A directory passes the existence check but cannot be read as a file, which forces the error
  // branch.
  std::string unreadable = dir + "/foc_dir";
  ::mkdir(unreadable.c_str(), 0700);

  FileOrContent pem("-----BEGIN CERTIFICATE-----\nabc\n");
  EXPECT_FALSE(pem.IsPath());
  EXPECT_EQ(*pem.Read(), pem.String());
  FileOrContent path(file);
  EXPECT_TRUE(path.IsPath());
  EXPECT_EQ(*path.Read(), "FROM FILE");
  // A path that exists but cannot be read as a file returns the read error.
  auto dir_read = FileOrContent(unreadable).Read();
  ASSERT_FALSE(dir_read);
  EXPECT_NE(dir_read.error().What().find(unreadable), std::string::npos);
}

TEST(TLSRecordsTest, JSONAndCopies) {
  Options o{.CipherSuites = {"A"}};
  Options copy = o.DeepCopy();
  // Growing the copy must leave the source list at one element.
  copy.CipherSuites.push_back("B");
  EXPECT_EQ(o.CipherSuites.size(), 1u);
  // Empty strings, empty lists and false flags are left out, while the nested record still appears
  // as an empty object.
  EXPECT_EQ(config::parser::MarshalJSON(Options{}), R"({"clientAuth":{}})");
  Store s{.DefaultCertificate = Certificate{.CertFile = "c", .KeyFile = "k"}};
  EXPECT_EQ(config::parser::MarshalJSON(s), R"({"defaultCertificate":{"certFile":"c","keyFile":"k"}})");
  CertAndStores back;
  ASSERT_TRUE(config::parser::UnmarshalJSON(R"({"certFile":"c","keyFile":"k","stores":["a"]})", back));
  EXPECT_EQ(back, (CertAndStores{.Certificate = {.CertFile = "c", .KeyFile = "k"}, .Stores = {"a"}}));
}

}  // namespace
}  // namespace engine::tls
