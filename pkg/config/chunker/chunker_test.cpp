/*
 * Checks chunking against an in-memory store, then the dynamic configuration payload that travels
 * through it. A round trip goes from Chunk into the store, through Fill into a ConfigSet, and back
 * through Unchunker, so Fill must run after the records are written. The failure cases count the
 * records left behind, and the payload tests cover secret masking and the error prefix for each
 * kind of unreadable input.
 */
#include "pkg/config/chunker/chunker.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/config/dynamic/payload.h"

namespace ombrix::config::chunker {
namespace {

namespace exec = platform::orchestration::exec;
using ::engine::config::dynamic::Configuration;

// Chunk records kept in memory, failing the n-th removal or creation when told to.
class chunkerMemoryStore final : public Store {
 public:
  // The counter rises before the comparison, so failCreateAt counts from 1 and its default of 0
  // never matches. A refused call stores nothing but still uses up its number.
  Result<std::string> CreateConfig(const Context&, const cluster::Annotation& annotation, std::string data) override {
    if (++creates_ == failCreateAt) return platform::core::Failf("store is full");
    std::string id = fmt::format("{}-{}", annotation.Prefix, creates_);
    records[id] = std::move(data);
    order.push_back(id);
    return id;
  }
  // A refused removal returns before the erase, so its record stays. Removing an unknown id
  // succeeds.
  Status RemoveConfigByID(const Context&, const std::string& id) override {
    if (++removes_ == failRemoveAt) return platform::core::Failf("store is locked");
    records.erase(id);
    return platform::core::Ok();
  }
  // Copies the records as they are now; later changes to the store do not reach the set. The map
  // walks ids as text, chunk-10 before chunk-2, which does no harm because readers look records up
  // by id.
  void Fill(exec::ConfigSet& set) const {
    for (const auto& [id, data] : records) {
      api::Config c;
      c.set_id(id);
      c.mutable_spec()->set_data(data);
      set.Put(c);
    }
  }

  std::map<std::string, std::string> records;
  std::vector<std::string> order;
  int failCreateAt = 0;
  int failRemoveAt = 0;

 private:
  int creates_ = 0;
  int removes_ = 0;
};

// The fixed seed gives the same bytes on each run, and each byte keeps the low 8 bits of one
// generator value.
std::string chunkerRandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(ChunkerTest, CutsIntoRecordsOfAtMostTheChunkSize) {
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // The last row follows from 1,100,000 - 2 * 510,976 = 78,048. The empty row expects no record at
  // all, not one empty record.
  const Case cases[] = {
      {"empty", 0, {}},
      {"one byte", 1, {1}},
      {"exactly one chunk", kChunkSize, {kChunkSize}},
      {"one byte over", kChunkSize + 1, {kChunkSize, 1}},
      {"1,100,000 bytes", 1100000, {kChunkSize, kChunkSize, 78048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<chunkerMemoryStore>();
    Chunker chunker(store, kChunkSize);
    const std::string data = chunkerRandomBytes(c.size);
    auto refs = chunker.Chunk(Context(), data);
    ASSERT_TRUE(refs) << refs.error().What();
    ASSERT_EQ(refs->size(), c.pieces.size());
    for (std::size_t i = 0; i < refs->size(); ++i) {
      EXPECT_EQ((*refs)[i].type(), api::ConfigReference::CONFIG);
      // Indexing with an unknown id would insert an empty record, so a wrong reference shows up as
      // size 0 instead of a crash.
      EXPECT_EQ(store->records[(*refs)[i].config_id()].size(), c.pieces[i]);
    }
    exec::ConfigSet getter;
    store->Fill(getter);
    auto back = Unchunker(getter).UnChunk(*refs);
    ASSERT_TRUE(back) << back.error().What();
    // Comparing down to a bool keeps a failure from printing up to a megabyte of raw bytes.
    EXPECT_EQ(*back == data, true);
  }
}

TEST(ChunkerTest, FailuresStopAndSayWhich) {
  auto store = std::make_shared<chunkerMemoryStore>();
  Chunker chunker(store, 10);
  // Fifty bytes in pieces of 10 need five records; the third creation fails, which leaves two.
  store->failCreateAt = 3;
  auto refs = chunker.Chunk(Context(), std::string(50, 'x'));
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().What(), "unable to create chunk: store is full");
  EXPECT_EQ(store->records.size(), 2u) << "the pieces written before stay";

  store = std::make_shared<chunkerMemoryStore>();
  // A new chunker is needed because the first still holds the old store, whatever the variable now
  // points to.
  Chunker five(store, 10);
  auto written = five.Chunk(Context(), std::string(50, 'x'));
  ASSERT_TRUE(written);
  // Two of the five records are gone when the third removal is refused, so three remain.
  store->failRemoveAt = 3;
  auto st = five.CleanChunks(Context(), *written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "unable to remove chunk: store is locked");
  EXPECT_EQ(store->records.size(), 3u) << "the third and later records stay";

  exec::ConfigSet empty;
  auto missing = Unchunker(empty).UnChunk(*written);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("unable to read chunk: ")) << missing.error().What();
}

// Names are seeded by the router's index, so the result is the same on each run, and the index in
// the name rules out duplicates. The rules carry <, > and & to put those characters through the
// encoding. One session has a secret and one has none, and the strip middleware has no session, so
// masking can be compared across all three.
Configuration chunkerLargeConfiguration(int routers) {
  Configuration conf;
  auto& http = conf.HTTP.emplace();
  for (int i = 0; i < routers; ++i) {
    // Random names keep the compressed form large.
    const std::string name = fmt::format("r{}-{:x}", i, std::mt19937(i)());
    ::engine::config::dynamic::Router r;
    r.Rule = fmt::format("Host(`{}.example.com`) && PathPrefix(`/a<b>&{}`)", name, i);
    r.Service = name;
    r.EntryPoints = {"web"};
    http.Routers[name] = r;
  }
  ::engine::config::dynamic::Middleware oidc;
  oidc.Plugin.emplace().OIDCAuth.emplace().Session.emplace().Secret = "s3cr3t-session-key";
  http.Middlewares["oidc"] = oidc;
  ::engine::config::dynamic::Middleware empty_secret;
  empty_secret.Plugin.emplace().OIDCAuth.emplace().Session.emplace();
  http.Middlewares["empty"] = empty_secret;
  http.Middlewares["strip"] = ::engine::config::dynamic::Middleware{};
  http.Middlewares["strip"]->StripPrefix.emplace().Prefixes = {"/x"};
  return conf;
}

TEST(PayloadTest, LargeConfigurationRoundTripsThroughChunksWithSecretsMasked) {
  const Configuration conf = chunkerLargeConfiguration(40000);
  auto bytes = dynamic::Marshal(conf);
  ASSERT_TRUE(bytes) << bytes.error().What();
  ASSERT_GT(bytes->size(), static_cast<std::size_t>(kChunkSize)) << "the fixture must need several chunks";

  auto store = std::make_shared<chunkerMemoryStore>();
  auto refs = Chunker(store, kChunkSize).Chunk(Context(), *bytes);
  ASSERT_TRUE(refs);
  // Division rounded up: 510,976 bytes need one record, 510,977 need two.
  EXPECT_EQ(refs->size(), (bytes->size() + kChunkSize - 1) / kChunkSize);
  exec::ConfigSet getter;
  store->Fill(getter);
  auto joined = Unchunker(getter).UnChunk(*refs);
  ASSERT_TRUE(joined);
  auto back = dynamic::Unmarshal(*joined);
  ASSERT_TRUE(back) << back.error().What();
  // This comparison has to come before RedactSecrets, which changes the configuration in place.
  EXPECT_EQ(*back, conf);

  dynamic::RedactSecrets(*back);
  const auto& session = back->HTTP->Middlewares["oidc"]->Plugin->OIDCAuth->Session;
  EXPECT_EQ(session->Secret, "XXXXX");
  EXPECT_EQ(session->RealSecret, "s3cr3t-session-key");
  const auto& empty = back->HTTP->Middlewares["empty"]->Plugin->OIDCAuth->Session;
  // An unset secret gets the same mask, so the mask does not reveal whether one was configured;
  // RealSecret stays empty and does.
  EXPECT_EQ(empty->Secret, "XXXXX");
  EXPECT_EQ(empty->RealSecret, "");
  EXPECT_EQ(back->HTTP->Middlewares["strip"], conf.HTTP->Middlewares.at("strip"));

  // RealSecret still holds the key in memory at this point, so this also shows that the encoder
  // leaves that field out.
  const std::string again = ::engine::config::parser::MarshalJSON(*back);
  EXPECT_EQ(again.find("s3cr3t"), std::string::npos) << "a later encoding carries only the mask";
}

// Covers a configuration with no sections and one with only TCP, where there is no HTTP part to
// look into.
TEST(PayloadTest, RedactingLeavesConfigurationsWithoutSessionsAlone) {
  Configuration none;
  dynamic::RedactSecrets(none);
  EXPECT_EQ(none, Configuration{});
  Configuration tcp_only;
  tcp_only.TCP.emplace();
  const Configuration before = tcp_only;
  dynamic::RedactSecrets(tcp_only);
  EXPECT_EQ(tcp_only, before);
}

// A gzip member of any text.
std::string chunkerGzip(const std::string& text) {
  z_stream zs{};
  // Window bits of 15 select the largest window, and the added 16 asks zlib for a gzip header and
  // trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case so that the single deflate call with Z_FINISH can
  // complete. It must not be resized before then, since next_out points into it; afterwards it is
  // trimmed to total_out.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(PayloadTest, UnreadablePayloadsNameTheirFault) {
  auto gz = dynamic::Marshal(Configuration{});
  ASSERT_TRUE(gz);
  struct Case {
    std::string name;
    std::string data;
    std::string prefix;
  };
  // The prefix tells where reading stopped. Without a gzip header, decompression cannot begin.
  // Cutting 6 bytes only reaches into the 8-byte gzip trailer, so the header is still accepted and
  // the fault surfaces while decoding, as it does for valid gzip around broken JSON.
  const Case cases[] = {
      {"not gzip", "plain text, no gzip header", "unable to decompress payload: "},
      {"empty", "", "unable to decompress payload: "},
      {"truncated body", gz->substr(0, gz->size() - 6), "unable to decode payload: "},
      {"gzip of text that is no configuration", chunkerGzip("[1, 2"), "unable to decode payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dynamic::Unmarshal(c.data);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().What().starts_with(c.prefix)) << got.error().What();
  }
}

}  // namespace
}  // namespace ombrix::config::chunker
