/*
 * Checks merging and model application on small configurations built by hand. The fixture replaces
 * the process-wide logger with one that writes to memory, so a test can look at the log lines as
 * well as at the merged result, and puts the earlier logger back afterwards. The merge tests key
 * their inputs by provider name, and the expected qualified names, error texts and certificate
 * order all follow from those keys.
 */
#include "engine/pkg/server/aggregator.h"

#include <gtest/gtest.h>

#include "engine/pkg/log/log.h"

namespace engine::server {
namespace {

namespace dynamic = config::dynamic;
using dynamic::Configuration;
using dynamic::Configurations;
using dynamic::Router;

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    // Must be read before SetLogger below, or TearDown would restore the test's own logger.
    previous_ = log::WithoutContext();
    // Debug level is needed because the message about default entry points is logged with Debugf.
    log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
  }
  void TearDown() override { log::SetLogger(previous_); }
  // Searches for a substring, so the level, the fields and the rest of a line do not matter.
  bool Logged(const std::string& text) const {
    for (const auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger previous_ = log::WithoutContext();
};

// The "edge" store is there in every case, to show that an ordinary store survives when the
// default one is dropped. The minimum version marks the options as a provider's, to tell them from
// the built-in ones.
Configuration WithTLS(bool default_store, bool default_options) {
  Configuration c;
  auto& tls = c.TLS.emplace();
  if (default_store) tls.Stores["default"] = tls::Store{};
  tls.Stores["edge"] = tls::Store{};
  if (default_options) tls.Options["default"] = tls::Options{.MinVersion = "VersionTLS12"};
  return c;
}

// Both providers name a router "api", so the two must come out side by side as "api@file" and
// "api@docker". Only the first lacks entry points and takes the defaults; the second keeps its
// own.
TEST_F(MergeTest, QualifiedNamesAndDefaultEntryPoints) {
  Configurations configs;
  Configuration file;
  file.HTTP.emplace().Routers["api"] = Router{.Service = "svc"};
  file.HTTP->Middlewares["auth"] = dynamic::Middleware{};
  file.HTTP->Services["svc"] = dynamic::Service{};
  file.TCP.emplace().Routers["db"] = dynamic::TCPRouter{.Service = "db"};
  file.UDP.emplace().Services["dns"] = dynamic::UDPService{};
  Configuration docker;
  docker.HTTP.emplace().Routers["api"] = Router{.EntryPoints = {"web"}, .Service = "other"};
  configs["file"] = file;
  configs["docker"] = docker;

  Configuration merged = MergeConfiguration(configs, {"web", "websecure"});
  ASSERT_TRUE(merged.HTTP && merged.TCP && merged.UDP && merged.TLS);
  EXPECT_EQ(merged.HTTP->Routers.at("api@file")->EntryPoints, types::List<std::string>({"web", "websecure"}));
  EXPECT_EQ(merged.HTTP->Routers.at("api@docker")->EntryPoints, types::List<std::string>({"web"}));
  EXPECT_TRUE(merged.HTTP->Middlewares.contains("auth@file"));
  EXPECT_TRUE(merged.HTTP->Services.contains("svc@file"));
  EXPECT_TRUE(merged.TCP->Routers.at("db@file")->EntryPoints.empty());  // no defaults for TCP
  EXPECT_TRUE(merged.UDP->Services.contains("dns@file"));
  EXPECT_TRUE(Logged("No entryPoint defined for this router, using the default one(s) instead: [web websecure]"));
  EXPECT_TRUE(Logged("routerName=api"));
  // The provider's own record is untouched.
  EXPECT_TRUE(configs.at("file")->HTTP->Routers.at("api")->EntryPoints.empty());
}

TEST_F(MergeTest, DefaultTLSStoresAndOptions) {
  struct Case {
    std::string name;
    std::vector<std::pair<bool, bool>> providers;  // (default store, default options) per provider
    bool has_default_store;
    std::string default_options_min;  // "-" when there is no default options entry
    // Looked for in the log only when not empty.
    std::string error;
  };
  // In the last case p0 and p1 both define default options, so two names are recorded, the entry
  // is erased and no built-in one takes its place: hence "-". In the case before it only the
  // stores conflict, so the built-in options are still added.
  const Case cases[] = {
      {"none defines defaults", {{false, false}}, false, "", ""},
      {"one defines both", {{true, true}, {false, false}}, true, "VersionTLS12", ""},
      {"two define a store",
       {{true, false}, {true, false}},
       false,
       "",
       "Default TLS Stores defined multiple times in [p0 p1]"},
      {"two define options",
       {{false, true}, {false, true}},
       false,
       "-",
       "Default TLS Options defined multiple times in [p0 p1]"},
  };
  for (const auto& c : cases) {
    // The sink is shared by all cases; without this an error logged by one could satisfy the check
    // of a later one.
    sink_->Clear();
    Configurations configs;
    for (std::size_t i = 0; i < c.providers.size(); ++i) {
      configs["p" + std::to_string(i)] = WithTLS(c.providers[i].first, c.providers[i].second);
    }
    Configuration merged = MergeConfiguration(configs, {});
    EXPECT_EQ(merged.TLS->Stores.contains("default"), c.has_default_store) << c.name;
    EXPECT_TRUE(merged.TLS->Stores.contains("edge@p0")) << c.name;
    if (c.default_options_min == "-") {
      EXPECT_FALSE(merged.TLS->Options.contains("default")) << c.name;
    } else {
      ASSERT_TRUE(merged.TLS->Options.contains("default")) << c.name;
      EXPECT_EQ(merged.TLS->Options.at("default").MinVersion, c.default_options_min) << c.name;
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(Logged(c.error)) << c.name;
    }
  }
}

// Certificates carry no name to qualify, so they are appended: provider by provider, and within
// one in its own order.
TEST_F(MergeTest, CertificatesArePooledInProviderOrder) {
  Configurations configs;
  for (std::string p : {"a", "b"}) {
    Configuration c;
    auto& tls = c.TLS.emplace();
    tls.Certificates.push_back(tls::CertAndStores{.Certificate = {.CertFile = p + "1", .KeyFile = ""}});
    tls.Certificates.push_back(tls::CertAndStores{.Certificate = {.CertFile = p + "2", .KeyFile = ""}});
    configs[p] = c;
  }
  Configuration merged = MergeConfiguration(configs, {});
  std::vector<std::string> files;
  for (const auto& c : merged.TLS->Certificates) files.push_back(c->Certificate.CertFile.String());
  EXPECT_EQ(files, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
}

// One model, on websecure, meets four routers. "api@file" splits in two, "one@file" and "own@file"
// keep their names, and "none@file" is dropped, so the count is four again with different members.
TEST_F(MergeTest, ApplyModel) {
  Configuration cfg;
  auto& http = cfg.HTTP.emplace();
  http.Models["websecure@internal"] =
      dynamic::Model{.Middlewares = {"redirect@internal"}, .TLS = dynamic::RouterTLSConfig{.Options = "model"}};
  http.Routers["api@file"] = Router{.EntryPoints = {"web", "websecure"}, .Middlewares = {"auth"}, .Service = "s"};
  http.Routers["one@file"] = Router{.EntryPoints = {"websecure"}, .Middlewares = {"m"}, .Service = "s"};
  // Has TLS settings of its own, so the model's must not replace them or add its options to them.
  http.Routers["own@file"] =
      Router{.EntryPoints = {"websecure"}, .Service = "s", .TLS = dynamic::RouterTLSConfig{.CertResolver = "le"}};
  http.Routers["none@file"] = Router{.Service = "s"};

  Configuration out = ApplyModel(cfg);
  const auto& routers = out.HTTP->Routers;
  EXPECT_EQ(routers.size(), 4u);
  EXPECT_FALSE(routers.contains("none@file"));  // no entry point to place it on

  const auto& modelled = *routers.at("websecure-api@file");
  EXPECT_EQ(modelled.EntryPoints, types::List<std::string>({"websecure"}));
  EXPECT_EQ(modelled.Middlewares, types::List<std::string>({"redirect@internal", "auth"}));
  EXPECT_EQ(modelled.TLS->Options, "model");
  const auto& plain = *routers.at("api@file");
  EXPECT_EQ(plain.EntryPoints, types::List<std::string>({"web"}));
  EXPECT_EQ(plain.Middlewares, types::List<std::string>({"auth"}));
  EXPECT_FALSE(plain.TLS.has_value());

  // A single entry point means no prefix on the name, yet the model's middleware is still put in
  // front.
  EXPECT_EQ(routers.at("one@file")->Middlewares, types::List<std::string>({"redirect@internal", "m"}));
  EXPECT_EQ(routers.at("own@file")->TLS->CertResolver, "le");
  EXPECT_EQ(routers.at("own@file")->TLS->Options, "");

  // This router has no entry point either, but with no models the configuration comes back as it
  // was, router included.
  Configuration no_models;
  no_models.HTTP.emplace().Routers["x@p"] = Router{};
  EXPECT_EQ(ApplyModel(no_models), no_models);
}

}  // namespace
}  // namespace engine::server
