#include "engine/pkg/provider/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/pkg/provider/log_testing.h"

namespace engine::provider::file {
namespace {

namespace dynamic = config::dynamic;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFileTestCert = "-----BEGIN CERTIFICATE-----\nMIIBfileprovider\n-----END CERTIFICATE-----\n";
const std::string kFileTestKey = "-----BEGIN PRIVATE KEY-----\nMIIEfileprovider\n-----END PRIVATE KEY-----\n";

// A temporary directory removed with the fixture.
class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-file-provider-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // Write to a temporary name, then rename, as editors do: the watcher sees the new file whole.
    const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".tmp");
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, p);
    return p.string();
  }
  std::string Path(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }

  static std::string Router(const std::string& name, const std::string& rule) {
    return "[http.routers." + name + "]\n  rule = \"" + rule + "\"\n  service = \"s\"\n";
  }

  std::string dir_;
};

std::map<std::string, std::string> fileTestRules(const dynamic::Configuration& c) {
  std::map<std::string, std::string> out;
  if (!c.HTTP) return out;
  for (const auto& [n, r] : c.HTTP->Routers) out[n] = r ? r->Rule : "";
  return out;
}

TEST_F(FileProviderTest, BuildsFromFilesAndDirectories) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative path to content
    config::static_::FileProvider settings;    // paths relative to the temporary directory
    std::map<std::string, std::string> wantRules;
    std::string wantErr;   // a part of the error, or empty
    std::string wantWarn;  // a line that must be logged, or empty
  };
  const std::vector<Case> cases = {
      {"neither filename nor directory",
       {},
       {},
       {},
       "error using file configuration provider, neither filename or directory defined",
       ""},
      {"single TOML file with a capital extension",
       {{"dyn.TOML", Router("r", "Path(`/a`)")}},
       {.Filename = "dyn.TOML"},
       {{"r", "Path(`/a`)"}},
       "",
       ""},
      {"single YAML file",
       {{"dyn.yml", "http:\n  routers:\n    y:\n      rule: Path(`/y`)\n      service: s\n"}},
       {.Filename = "dyn.yml"},
       {{"y", "Path(`/y`)"}},
       "",
       ""},
      {"single JSON file is refused",
       {{"dyn.json", "{}"}},
       {.Filename = "dyn.json"},
       {},
       "unsupported file extension: .json",
       ""},
      {"missing file", {}, {.Filename = "absent.toml"}, {}, "error reading configuration file: ", ""},
      {"template functions render before decoding",
       {{"t.toml",
         Router("{{ normalize \"my.app\" }}", "Host(`{{ index (split \"a,b\" \",\") 1 }}.{{ lower \"TEST\" }}`)")}},
       {.Filename = "t.toml"},
       {{"my-app", "Host(`b.test`)"}},
       "",
       ""},
      {"template parse error", {{"bad.toml", "{{ if }}"}}, {.Filename = "bad.toml"}, {}, "bad.toml", ""},
      {"first file in name order wins",
       {{"d/a.toml", Router("r", "Path(`/from-a`)")}, {"d/b.toml", Router("r", "Path(`/from-b`)")}},
       {.Directory = "d"},
       {{"r", "Path(`/from-a`)"}},
       "",
       "HTTP router already configured, skipping"},
      {"a subdirectory loads in full at its place in name order",
       {{"d/a.toml", Router("ra", "Path(`/a`)")},
        {"d/b/x.toml", Router("rc", "Path(`/from-b`)")},
        {"d/c.toml", Router("rc", "Path(`/from-c`)")}},
       {.Directory = "d"},
       {{"ra", "Path(`/a`)"}, {"rc", "Path(`/from-b`)"}},
       "",
       "routerName=rc"},
      {"other extensions in a directory are ignored",
       {{"d/a.yaml", "http:\n  routers:\n    y:\n      rule: Path(`/y`)\n"}, {"d/b.json", "{"}, {"d/README", "x"}},
       {.Directory = "d"},
       {{"y", "Path(`/y`)"}},
       "",
       ""},
      {"a template error in one file aborts the directory",
       {{"d/a.toml", Router("ra", "Path(`/a`)")}, {"d/sub/z.toml", "{{ nosuchfunc }}"}},
       {.Directory = "d"},
       {},
       "unable to load content configuration from subdirectory ",
       ""},
      {"missing directory", {}, {.Directory = "nodir"}, {}, "unable to read directory ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rel, content] : c.files) Write(rel, content);
    auto settings = c.settings;
    if (!settings.Filename.empty()) settings.Filename = Path(settings.Filename);
    if (!settings.Directory.empty()) settings.Directory = Path(settings.Directory);
    testing::ProviderLogCapture logs;
    auto got = Provider(settings).BuildConfiguration({});
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().What().find(c.wantErr), std::string::npos) << got.error().What();
    } else {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(fileTestRules(*got), c.wantRules);
    }
    if (!c.wantWarn.empty()) {
      EXPECT_TRUE(logs.Has(c.wantWarn)) << ::testing::PrintToString(logs.Lines());
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(FileProviderTest, ReadsCertificatesIntoTheConfiguration) {
  const std::string cert_path = Write("certs/c.pem", kFileTestCert);
  const std::string key_path = Write("certs/k.pem", kFileTestKey);
  fs::create_directories(Path("certs/unreadable.pem"));  // exists, but reading it fails
  auto tls_entry = [](const std::string& cert, const std::string& key) {
    return "[[tls.certificates]]\n  certFile = '''" + cert + "'''\n  keyFile = '''" + key + "'''\n";
  };
  const std::string file = Write("dyn.toml", tls_entry(cert_path, key_path) + tls_entry(kFileTestCert, kFileTestKey) +
                                                 tls_entry(Path("certs/unreadable.pem"), key_path));
  testing::ProviderLogCapture logs;
  auto got = Provider({.Filename = file}).BuildConfiguration({});
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_TRUE(got->TLS);
  ASSERT_EQ(got->TLS->Certificates.size(), 2u);
  for (const auto& cert : got->TLS->Certificates) {
    EXPECT_EQ(cert->Certificate.CertFile.String(), kFileTestCert);
    EXPECT_EQ(cert->Certificate.KeyFile.String(), kFileTestKey);
  }
  EXPECT_EQ(logs.Matching("level=error").size(), 1u) << ::testing::PrintToString(logs.Lines());

  // Across the files of one directory an identical certificate is kept once.
  Write("d/a.toml", tls_entry(kFileTestCert, kFileTestKey));
  Write("d/b.toml", tls_entry(kFileTestCert, kFileTestKey) + "[tls.options.o]\n  minVersion = 'VersionTLS12'\n");
  Write("d/c.toml", "[tls.options.o]\n  minVersion = 'VersionTLS13'\n");
  logs.Clear();
  auto dir = Provider({.Directory = Path("d")}).BuildConfiguration({});
  ASSERT_TRUE(dir) << dir.error().What();
  EXPECT_EQ(dir->TLS->Certificates.size(), 1u);
  EXPECT_EQ(dir->TLS->Options.at("o").MinVersion, "VersionTLS12");
  EXPECT_TRUE(logs.Has("already configured, skipping"));
  EXPECT_TRUE(logs.Has("TLS options o already configured, skipping"));
  EXPECT_EQ(logs.Matching(kFileTestKey.substr(0, 20)).size(), 0u) << "a warning showed the key";
}

TEST_F(FileProviderTest, DebugLogsTheTemplateAndItsRendering) {
  const std::string file = Write("dyn.toml", Router("r", "Host(`{{ upper \"x\" }}`)"));
  testing::ProviderLogCapture logs;
  ASSERT_TRUE(Provider({.Filename = file, .DebugLogGeneratedTemplate = true}).BuildConfiguration({}));
  EXPECT_TRUE(logs.Has("Template content: "));
  EXPECT_TRUE(logs.Has("Rendering results: "));
  EXPECT_TRUE(logs.Has("Host(`X`)"));
}

// Receives the next message within `limit`, or none.
std::optional<dynamic::Message> fileTestNext(MessageChan& chan, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context::Background());
  std::thread timer([&, c = cancel, ctx = ctx] {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !ctx.Done()) std::this_thread::sleep_for(10ms);
    c();
  });
  auto msg = chan.Receive(ctx);
  cancel();
  timer.join();
  return msg;
}

TEST_F(FileProviderTest, WatchesTheConfiguredFileOnly) {
  const std::string file = Write("dyn.toml", Router("r", "Path(`/v1`)"));
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  testing::ProviderLogCapture logs;
  ASSERT_TRUE(Provider({.Watch = true, .Filename = file}).Provide(chan, pool));
  auto first = fileTestNext(chan, 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "file");
  EXPECT_EQ(fileTestRules(*first->Configuration), (std::map<std::string, std::string>{{"r", "Path(`/v1`)"}}));

  Write("other.toml", Router("o", "Path(`/o`)"));
  EXPECT_FALSE(fileTestNext(chan, 500ms)) << "a change to another file triggered a build";

  Write("dyn.toml", Router("r", "Path(`/v2`)"));
  auto second = fileTestNext(chan, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(fileTestRules(*second->Configuration), (std::map<std::string, std::string>{{"r", "Path(`/v2`)"}}));
  while (fileTestNext(chan, 300ms)) {
  }

  // A broken edit keeps the last configuration: nothing is sent.
  Write("dyn.toml", "{{ if }}");
  EXPECT_FALSE(fileTestNext(chan, 700ms));
  EXPECT_TRUE(logs.Has("Error occurred during watcher callback: "));

  fs::remove(file);
  EXPECT_FALSE(fileTestNext(chan, 700ms));
  EXPECT_TRUE(logs.Has("Unable to watch " + file + " : "));

  // Stopping the pool ends the watching task.
  pool.Stop();
  Write("dyn.toml", Router("r", "Path(`/v3`)"));
  EXPECT_FALSE(fileTestNext(chan, 500ms));
}

TEST_F(FileProviderTest, WatchesTheDirectoryButNotItsSubdirectories) {
  Write("d/a.toml", Router("a", "Path(`/a`)"));
  Write("d/sub/s.toml", Router("s", "Path(`/s`)"));
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  ASSERT_TRUE(Provider({.Directory = Path("d"), .Watch = true}).Provide(chan, pool));
  ASSERT_TRUE(fileTestNext(chan, 1s));

  Write("d/sub/s.toml", Router("s", "Path(`/s2`)"));
  EXPECT_FALSE(fileTestNext(chan, 500ms)) << "a change inside a subdirectory triggered a build";

  // The temporary file's creation is an event of its own, so a build may run before the rename
  // lands: the configuration with b follows within the wait.
  Write("d/b.yaml", "http:\n  routers:\n    b:\n      rule: Path(`/b`)\n");
  std::map<std::string, std::string> rules;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rules.count("b") == 0 && std::chrono::steady_clock::now() < deadline) {
    auto next = fileTestNext(chan, 5s);
    ASSERT_TRUE(next);
    rules = fileTestRules(*next->Configuration);
  }
  EXPECT_EQ(rules.count("b"), 1u);
  EXPECT_EQ(rules["s"], "Path(`/s2`)");
  pool.Stop();
}

TEST_F(FileProviderTest, StartFailuresSendNothing) {
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  const std::vector<std::pair<config::static_::FileProvider, std::string>> cases = {
      {{.Watch = true}, "error using file configuration provider, neither filename or directory defined"},
      {{.Watch = true, .Filename = Path("absent.toml")}, "error reading configuration file: "},
  };
  for (const auto& [settings, want] : cases) {
    auto st = Provider(settings).Provide(chan, pool);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find(want), std::string::npos) << st.error().What();
  }
  EXPECT_FALSE(fileTestNext(chan, 100ms));
  pool.Stop();
}

}  // namespace
}  // namespace engine::provider::file
