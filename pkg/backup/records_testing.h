// Managers for restore tests that store their records the way the cluster's configuration,
// ACME and TLS managers name and label them, directly in the cluster store, without scheduling
// anything. They let a test restore into a real store and compare the records.
//
//   auto m = std::make_shared<backup::testing::RecordManagers>(store);
//   deps.acmeMgr = m; deps.tlsMgr = m; deps.staticMgr = std::make_shared<RecordStatic>(store);
#pragma once

#include <boost/json/serialize.hpp>

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/backup/backup.h"
#include "platform/gzip/gzip.h"

namespace ombrix::backup::testing {

// Stores data under the annotation's fixed Name, so a second call with the same name replaces the
// record instead of adding another. The id handed back by the store is dropped, and a store error
// is passed on as it came.
inline Status UpsertRecord(cluster::Store& store, const Context& ctx, const cluster::Annotation& a, std::string data) {
  auto id = store.UpsertConfig(ctx, a, std::move(data));
  if (!id) return platform::core::Failure(id.error());
  return {};
}

class RecordStatic final : public omctl::StaticConfigManager {
 public:
  explicit RecordStatic(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Status Apply(const Context& ctx, const boost::json::object& config) override {
    return UpsertRecord(*store_, ctx, {.Name = std::string(omctl::kStaticConfigName)}, boost::json::serialize(config));
  }
  // Never reads the store: the answer is an empty object even after Apply, so a test has to
  // inspect the stored record itself.
  Result<boost::json::object> Get(const Context&) override { return boost::json::object{}; }

 private:
  std::shared_ptr<cluster::Store> store_;
};

// Keeps one record like RecordStatic, but gzips the JSON first, so a comparison has to decompress
// the stored data.
class RecordDynamic final : public omctl::DynamicConfigManager {
 public:
  explicit RecordDynamic(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Status Apply(const Context& ctx, const engine::config::dynamic::Configuration& config) override {
    auto gz = platform::gzip::Compress(engine::config::parser::MarshalJSON(config));
    if (!gz) return platform::core::Failure(gz.error());
    // The prefix alone serves as the whole name, so a later Apply lands on the same record.
    return UpsertRecord(*store_, ctx, {.Name = std::string(omctl::kDynamicConfigPrefix)}, *gz);
  }
  // Succeeds without touching the store; a record written by Apply stays there.
  Status Delete(const Context&) override { return {}; }
  Result<std::optional<engine::config::dynamic::Configuration>> Get(const Context&) override {
    return std::optional<engine::config::dynamic::Configuration>{};
  }

 private:
  std::shared_ptr<cluster::Store> store_;
};

class RecordManagers final : public ACMEManager, public TLSManager, public ServiceManager {
 public:
  explicit RecordManagers(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}

  // Keeps one account per resolver, because the resolver is part of the name: "le" is stored under
  // the account prefix plus "-le", and adding another account for "le" overwrites it.
  Status AddAccount(const Context& ctx, const std::string& resolver, const boost::json::object& account) override {
    return Upsert(ctx,
                  {.Name = std::string(kACMEAccountPrefix) + "-" + resolver,
                   .Labels = {{std::string(kACMEAccountResolverLabel), resolver}}},
                  boost::json::serialize(account));
  }
  // Creates rather than upserts, passing a Prefix in place of a Name, since one resolver can own
  // many certificates. The resolver is then found through the label.
  Status AddCertificate(const Context& ctx, const ACMECertificate& cert) override {
    auto id = store_->CreateConfig(
        ctx,
        {.Prefix = std::string(kACMECertPrefix), .Labels = {{std::string(kACMECertResolverLabel), cert.ResolverName}}},
        boost::json::serialize(cert.Data));
    if (!id) return platform::core::Failure(id.error());
    return {};
  }

  // Stores the certificate and, when it is the default, a second record named after its store
  // whose data is just the first record's id. The certificate has to be created first because that
  // id is needed.
  Status Add(const Context& ctx, const TLSCertificate& cert) override {
    auto id = store_->CreateConfig(
        ctx, {.Prefix = std::string(kTLSCertPrefix), .Labels = {{std::string(kStoreLabel), cert.Store()}}},
        boost::json::serialize(cert.Data));
    if (!id) return platform::core::Failure(id.error());
    if (!cert.IsDefault) return {};
    return Upsert(ctx,
                  {.Name = std::string(kDefaultTLSCertPrefix) + "-" + cert.Store(),
                   .Labels = {{std::string(kStoreLabel), cert.Store()}}},
                  *id);
  }

  // Only notes the name, in call order and with repeats kept, so a test can check what was asked
  // to stop.
  Status Unschedule(const Context&, const std::string& name) override {
    unscheduled.push_back(name);
    return {};
  }

  std::vector<std::string> unscheduled;

 private:
  Status Upsert(const Context& ctx, const cluster::Annotation& a, std::string data) {
    return UpsertRecord(*store_, ctx, a, std::move(data));
  }

  std::shared_ptr<cluster::Store> store_;
};

}  // namespace ombrix::backup::testing
