/*
 * Writes the cluster's stored records into an archive, and reads such an archive back into a
 * cluster. On the way in, the entry's path decides how its content is decoded, and version 2
 * certificates are reshaped to the version 3 form, so the later steps see one Snapshot whatever
 * the version. A restore runs in a fixed order: decode, check the managers, empty the cluster,
 * apply. The first two steps change nothing in the cluster, so a failure there leaves it as it
 * was.
 */
#include "pkg/backup/backup.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/cluster/control.h"
#include "pkg/cluster/rpc.h"
#include "pkg/tlsutil/tlsutil.h"
#include "platform/core/encoding.h"
#include "platform/gzip/gzip.h"

namespace ombrix::backup {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Wrapf;
namespace json = boost::json;

namespace {

// Puts the context before the cause's own text, so nested calls read from the outermost step
// inwards, as in "unable to read backup: unable to create reader: ...".
Failure Wrap(const Error& cause, std::string_view context) {
  return Failure(Wrapf(cause, "{}: {}", context, cause.What()));
}

// A missing label reads as an empty string, the same as a label set to an empty value.
std::string Label(const cluster::api::Config& record, std::string_view key) {
  const auto& labels = record.spec().annotations().labels();
  auto it = labels.find(std::string(key));
  return it == labels.end() ? "" : it->second;
}

// "\w" plus "-": letters, digits, underscore and hyphen, at least one.
bool IsWordSegment(std::string_view s) {
  if (s.empty()) return false;
  // The characters are taken as unsigned because std::isalnum is undefined for negative values,
  // which bytes above 127 would be where char is signed.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Splits "a/b/c" into exactly n segments, or nothing.
std::optional<std::vector<std::string_view>> Segments(std::string_view name, size_t n) {
  // Empty segments are kept: "tls//x.json" splits into "tls", "" and "x.json". The count then
  // still fits, and it is IsWordSegment that refuses the empty one. The views point into the name,
  // which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.size() != n) return std::nullopt;
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "acme/<resolver>/account.json": the resolver.
std::optional<std::string> MatchAccount(std::string_view name) {
  auto seg = Segments(name, 3);
  if (!seg || (*seg)[0] != "acme" || (*seg)[2] != "account.json" || !IsWordSegment((*seg)[1])) {
    return std::nullopt;
  }
  return std::string((*seg)[1]);
}

// "acme/<resolver>/<id>.json": the resolver.
std::optional<std::string> MatchACMECert(std::string_view name) {
  // "acme/le/account.json" fits this pattern too, with the stem "account". The account pattern
  // must therefore be tried first, which parseCommon does before either version's parser comes
  // here.
  auto seg = Segments(name, 3);
  if (!seg || (*seg)[0] != "acme" || !IsWordSegment((*seg)[1]) || !EndsWith((*seg)[2], ".json")) {
    return std::nullopt;
  }
  // 5 is the length of ".json", already known to be there. A bare ".json" leaves an empty stem,
  // which the next line refuses.
  auto stem = (*seg)[2].substr(0, (*seg)[2].size() - 5);
  if (!IsWordSegment(stem)) return std::nullopt;
  return std::string((*seg)[1]);
}

// "tls/<store>/<id>.json": the record id.
std::optional<std::string> MatchTLSCert(std::string_view name) {
  auto seg = Segments(name, 3);
  if (!seg || (*seg)[0] != "tls" || !IsWordSegment((*seg)[1]) || !EndsWith((*seg)[2], ".json")) {
    return std::nullopt;
  }
  auto stem = (*seg)[2].substr(0, (*seg)[2].size() - 5);
  if (!IsWordSegment(stem)) return std::nullopt;
  return std::string(stem);
}

// "tls/<store>/default-cert": the store.
std::optional<std::string> MatchDefaultCert(std::string_view name) {
  auto seg = Segments(name, 3);
  if (!seg || (*seg)[0] != "tls" || (*seg)[2] != "default-cert" || !IsWordSegment((*seg)[1])) {
    return std::nullopt;
  }
  return std::string((*seg)[1]);
}

// Parses with an error code, so malformed text comes back as a failure naming the entry and not as
// an exception. Arrays, strings and other JSON that is not an object are refused as well.
Result<json::object> ParseObject(std::string_view entry, const std::string& content) {
  boost::system::error_code ec;
  json::value v = json::parse(content, ec);
  if (ec) return Failf("unable to decode {:?}: {}", entry, ec.message());
  if (!v.is_object()) return Failf("unable to decode {:?}: not a JSON object", entry);
  return std::move(v.get_object());
}

// Members of `from` replace those of `into`; objects met on both sides merge the same way.
void MergeInto(json::object& into, const json::object& from) {
  for (const auto& [key, value] : from) {
    auto* existing = into.if_contains(key);
    // Only two objects merge; an array, a number or a null from the archive replaces the old value
    // whole. With the default cluster.cleanup.gracePeriod of 3600000000000 and an archive giving
    // 60000000000, the merge goes down through "cluster" and "cleanup" and replaces just that
    // number, leaving siblings alone.
    if (existing && existing->is_object() && value.is_object()) {
      MergeInto(existing->get_object(), value.get_object());
    } else {
      into[key] = value;
    }
  }
}

// Handles the entries both versions share. `matched` tells the caller whether the entry was taken.
// It is also true when decoding fails, so the caller has to return on either a failure or a match.
Status parseCommon(const std::string& name, const std::string& content, Snapshot& snap, bool& matched) {
  matched = true;
  if (auto store = MatchDefaultCert(name)) {
    // This entry is plain text, not JSON: it holds the id of the store's default certificate,
    // which applySnapshot compares with the ids taken from the "tls/<store>/<id>.json" names.
    snap.DefaultTLSCertIDs[*store] = content;
    return {};
  }
  if (auto id = MatchTLSCert(name)) {
    auto cert = ParseObject(name, content);
    if (!cert) return Failure(cert.error());
    // Keyed by id alone, so a later entry with the same id replaces the earlier one, even from
    // another store's directory.
    snap.TLSCerts[*id] = std::move(*cert);
    return {};
  }
  if (auto resolver = MatchAccount(name)) {
    auto account = ParseObject(name, content);
    if (!account) return Failure(account.error());
    snap.ACMEAccounts[*resolver] = std::move(*account);
    return {};
  }
  matched = false;
  return {};
}

Status parseStatic(const std::string& content, Snapshot& snap) {
  auto cfg = ParseObject("static-config.json", content);
  if (!cfg) return Failure(cfg.error());
  MergeInto(snap.StaticCfg, *cfg);
  return {};
}

// Tries the shared patterns, then the ACME certificates, then the two fixed names. A name that
// fits none is skipped without error. The "version" entry relies on this, as the loop in Unmarshal
// meets it again like any other entry.
Status parseV3File(const std::string& name, const std::string& content, Snapshot& snap) {
  bool matched = false;
  if (auto st = parseCommon(name, content, snap, matched); !st || matched) return st;
  if (auto resolver = MatchACMECert(name)) {
    auto cert = ParseObject(name, content);
    if (!cert) return Failure(cert.error());
    snap.ACMECerts.push_back({.ResolverName = *resolver, .Data = std::move(*cert)});
    return {};
  }
  if (name == "static-config.json") return parseStatic(content, snap);
  if (name == "dynamic-config.json") {
    // The dynamic configuration is stored compressed and a backup copies its bytes unchanged, so
    // it has to be decompressed before it is decoded.
    auto raw = platform::gzip::Decompress(content);
    if (!raw) return Wrap(raw.error(), "unable to decompress payload");
    engine::config::dynamic::Configuration conf;
    if (auto st = engine::config::parser::UnmarshalJSON(*raw, conf); !st) {
      return Wrap(st.error(), "unable to decode payload");
    }
    // Set only after the whole payload has decoded, so a failed entry does not leave a half-filled
    // configuration.
    snap.DynamicCfg = std::move(conf);
  }
  return {};
}

// The expiry of the first certificate of a PEM text, as RFC 3339 in UTC.
Result<std::string> NotAfter(std::string_view pem) {
  auto cert = tlsutil::ParseCert(pem);
  if (!cert) return Failure(cert.error());
  // The pointer belongs to the certificate: it must not be freed, and `cert` has to stay alive
  // while it is used.
  const ASN1_TIME* t = X509_get0_notAfter(cert->x509.get());
  std::tm tm{};
  // The null check comes first because ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would pass for a real expiry.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Failf("invalid certificate expiry");
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

Status parseV2File(const std::string& name, const std::string& content, Snapshot& snap) {
  bool matched = false;
  if (auto st = parseCommon(name, content, snap, matched); !st || matched) return st;
  // Rewrites an old certificate to the member names the ACME store uses now: "domain" becomes
  // "Domain", "certificate" becomes "Content" and "key" becomes "Key". "NotAfter" is not copied
  // but worked out from the certificate itself.
  if (auto resolver = MatchACMECert(name)) {
    auto old = ParseObject(name, content);
    if (!old) return Failure(old.error());
    // A member that is missing or not a string reads as empty, so both cases take the same path
    // below.
    auto text = [&](std::string_view key) -> std::string {
      auto* v = old->if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : "";
    };
    std::string store = text("Store");
    if (store.empty()) store = "default";
    // The decoded PEM serves only to find the expiry. "Content" below keeps the base64 text as it
    // came.
    auto pem = platform::core::Base64Decode(text("certificate"));
    if (!pem) return Wrap(pem.error(), "unable to parse ACME certificate");
    auto expiry = NotAfter(*pem);
    if (!expiry) return Wrap(expiry.error(), "unable to parse ACME certificate");
    json::object cert;
    if (auto* d = old->if_contains("domain")) cert["Domain"] = *d;
    cert["Content"] = text("certificate");
    cert["Key"] = text("key");
    cert["Store"] = store;
    cert["NotAfter"] = *expiry;
    snap.ACMECerts.push_back({.ResolverName = *resolver, .Data = std::move(cert)});
    return {};
  }
  // A version 2 archive's "dynamic-config.json" is passed over like an unknown name, so such a
  // restore applies an empty dynamic configuration.
  if (name == "static-config.json") return parseStatic(content, snap);
  return {};
}

// Uses a reader of its own over the same bytes. The version is thus known before the first entry
// is decoded, wherever "version" stands in the archive, and Unmarshal's reader still begins at the
// start.
Result<int> archiveVersion(const std::string& data, const archive::Type& type) {
  auto reader = archive::NewReader(data, type);
  if (!reader) return Failf("unable to create reader: {}", reader.error().What());
  auto content = (*reader)->ReadFile("version");
  (void)(*reader)->Close();
  if (!content) {
    // An archive without the entry counts as version 0, which Unmarshal refuses as soon as it
    // meets an entry.
    if (content.error().What() == archive::kFileDoesNotExist) return 0;
    return Failf("unable to read version file: {}", content.error().What());
  }
  int version = 0;
  auto [end, ec] = std::from_chars(content->data(), content->data() + content->size(), version);
  // std::from_chars stops quietly at the first character that is no digit, so the end is compared
  // too. For "3\n" it reads 3 but stops one character short, and the text is refused.
  if (ec != std::errc() || end != content->data() + content->size() || content->empty()) {
    return Failf("unable to parse version: invalid syntax {:?}", *content);
  }
  return version;
}

}  // namespace

Error ErrClusterNotEmpty() { return Error(std::string(omctl::kClusterNotEmpty)); }

std::string TLSCertificate::Store() const {
  auto* v = Data.if_contains("store");
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

json::object RestoreDefaults() {
  return json::parse(R"({
    "global": {"checkNewVersion": true},
    "serversTransport": {"maxIdleConnsPerHost": 200},
    "entryPoints": {},
    "providers": {"providersThrottleDuration": 2000000000},
    "cluster": {"cleanup": {"gracePeriod": 3600000000000}}
  })")
      .as_object();
}

Snapshot NewSnapshot() {
  Snapshot s;
  s.StaticCfg = RestoreDefaults();
  return s;
}

// Adds to what `snap` already holds, so the static defaults from NewSnapshot survive where the
// archive is silent. After a failure the snapshot may hold the entries decoded so far and should
// be dropped.
Status Unmarshal(const archive::Type& type, const std::string& data, Snapshot& snap) {
  auto version = archiveVersion(data, type);
  if (!version) return Wrap(version.error(), "unable to get archive version");
  snap.Version = *version;
  auto reader = archive::NewReader(data, type);
  if (!reader) return Wrap(reader.error(), "unable to create reader");
  // Closes the reader on every way out of the loop below. It is declared after `reader`, so it
  // runs while the reader still exists.
  struct Closer {
    archive::Reader& r;
    ~Closer() { (void)r.Close(); }
  } closer{**reader};
  for (;;) {
    auto entry = (*reader)->ReadNext();
    if (!entry) {
      // The normal end of the archive arrives as an error too, told apart from a real failure by
      // its text.
      if (entry.error().What() == archive::kEOF) return {};
      return Wrap(entry.error(), "unable to read next file in archive");
    }
    const auto& [name, content] = *entry;
    Status st;
    // The version is tested per entry, so an archive with no entries at all succeeds as version 0
    // and leaves the defaults in place.
    switch (snap.Version) {
      case 3:
        st = parseV3File(name, content, snap);
        break;
      case 2:
        st = parseV2File(name, content, snap);
        break;
      default:
        return Failf("unsupported backup version: expected {} got {}", kVersion, snap.Version);
    }
    if (!st) return st;
  }
}

// Writes the version first, then the static, dynamic, ACME and TLS state. The first failure ends
// the backup, and what was already added stays in `storage`.
Status Backuper::Backup(const Context& ctx, archive::Writer& storage) {
  if (auto st = storage.AddFile("version", std::to_string(kVersion)); !st) {
    return Wrap(st.error(), "unable to add version to backup archive");
  }

  // One record at most of each configuration; a failure to add it is wrapped as `adding`
  // says (returned as it is when that is empty).
  auto single = [&](cluster::ConfigFilter filter, std::string_view what, std::string_view entry,
                    std::string_view listing, std::string_view adding) -> Status {
    auto records = store_->GetConfigs(ctx, filter);
    if (!records) return Wrap(records.error(), listing);
    if (records->size() > 1) {
      // More than one record is an error because the archive has a single entry name for it and
      // nothing here tells which record would be right. With no record the entry is simply left
      // out.
      return Failf("expected at most 1 {} configuration; got {}", what, records->size());
    }
    if (records->empty()) return {};
    if (auto st = storage.AddFile(entry, records->front().spec().data()); !st) {
      return adding.empty() ? st : Wrap(st.error(), adding);
    }
    return {};
  };
  // Looked up by its exact name, so "static-config-disabled" is not taken for it.
  if (auto st = single({.Names = {std::string(omctl::kStaticConfigName)}}, "static", "static-config.json",
                       "unable to get static configuration", "unable to add static configuration to the archive");
      !st) {
    return Wrap(st.error(), "unable to backup static configuration");
  }
  // Looked up by prefix, so every record whose name starts that way counts towards the limit of
  // one.
  if (auto st = single({.Prefixes = {std::string(omctl::kDynamicConfigPrefix)}}, "dynamic", "dynamic-config.json",
                       "unable to get dynamic configuration", "");
      !st) {
    return Wrap(st.error(), "unable to backup dynamic configuration");
  }

  // Every record of a prefix, each under the entry name `name` gives it.
  auto each = [&](std::string_view prefix, std::string_view listing, std::string_view adding, auto name) -> Status {
    auto records = store_->GetConfigs(ctx, {.Prefixes = {std::string(prefix)}});
    if (!records) return Wrap(records.error(), listing);
    for (const auto& r : *records) {
      if (auto st = storage.AddFile(name(r), r.spec().data()); !st) return Wrap(st.error(), adding);
    }
    return {};
  };
  auto acme = [&]() -> Status {
    if (auto st = each(kACMEAccountPrefix, "unable to get ACME account configurations",
                       "unable to add ACME account to the archive",
                       [](const cluster::api::Config& r) {
                         return fmt::format("acme/{}/account.json", Label(r, kACMEAccountResolverLabel));
                       });
        !st) {
      return st;
    }
    return each(kACMECertPrefix, "unable to get ACME certificates", "unable to add ACME certificate to the archive",
                [](const cluster::api::Config& r) {
                  // The record id keeps apart several certificates of one resolver, as in
                  // "acme/le/<id>.json". An account needs no id in its name, since a resolver has
                  // one account entry.
                  return fmt::format("acme/{}/{}.json", Label(r, kACMECertResolverLabel), r.id());
                });
  };
  if (auto st = acme(); !st) return Wrap(st.error(), "unable to backup ACME configuration");
  auto tls = [&]() -> Status {
    // The id in the name has a second use here: the default entry written below refers to a
    // certificate by that id.
    if (auto st = each(
            kTLSCertPrefix, "unable to get TLS certificates", "unable to add TLS certificate to the archive",
            [](const cluster::api::Config& r) { return fmt::format("tls/{}/{}.json", Label(r, kStoreLabel), r.id()); });
        !st) {
      return st;
    }
    return each(kDefaultTLSCertPrefix, "unable to get default TLS certificates",
                "unable to add default TLS certificate to the archive", [](const cluster::api::Config& r) {
                  return fmt::format("tls/{}/default-cert", Label(r, kStoreLabel));
                });
  };
  if (auto st = tls(); !st) return Wrap(st.error(), "unable to backup TLS configuration");
  return {};
}

Status Restorer::Restore(const Context& ctx, const archive::Type& type, std::string data, bool force) {
  // Everything is checked before the cluster is touched: the archive as a whole, and the
  // managers the restore needs.
  Snapshot snap = NewSnapshot();
  if (auto st = Unmarshal(type, data, snap); !st) return Wrap(st.error(), "unable to read backup");
  // Checked after the archive is decoded, because the last row depends on what it holds. The first
  // missing manager in this order is the one the error names.
  const std::pair<bool, std::string_view> needs[] = {
      {d_.store != nullptr, "the cluster store"},
      {d_.svcMgr != nullptr, "the service manager"},
      {d_.staticMgr != nullptr, "the static configuration manager"},
      {d_.dynamicMgr != nullptr, "the dynamic configuration manager"},
      {d_.acmeMgr != nullptr, "the ACME manager"},
      // Only an archive that holds TLS certificates needs their manager.
      {d_.tlsMgr != nullptr || snap.TLSCerts.empty(), "the TLS certificate manager"},
  };
  for (const auto& [present, what] : needs) {
    if (!present) return Failf("unable to restore without {}", what);
  }
  // A static manager may be present and yet only able to read. It is refused with the same message
  // as a missing one, before the cluster is emptied.
  if (!d_.staticMgr->CanApply()) {
    return Failf("unable to restore without the static configuration manager");
  }
  // Returned without added context, so the caller sees the "cluster is not empty" error just as
  // ErrClusterNotEmpty made it. Nothing after this call is rolled back on failure, so a new check
  // belongs above it.
  if (auto st = cleanCluster(ctx, force); !st) return st;
  if (auto st = applySnapshot(ctx, snap); !st) return Wrap(st.error(), "unable to snapshot from backup");
  return {};
}

Status Restorer::cleanCluster(const Context& ctx, bool force) {
  // An empty filter lists all records, including kinds that a backup does not hold; with force
  // they are removed too.
  auto records = d_.store->GetConfigs(ctx, {});
  if (!records) {
    Error listing = Wrapf(records.error(), "unable to get configs: {}", records.error().What());
    return Wrap(listing, "unable to get cluster resources");
  }
  if (!records->empty() && !force) return Failure(ErrClusterNotEmpty());
  // The provider is stopped before its records go. This also happens when the cluster is already
  // empty.
  if (auto st = d_.svcMgr->Unschedule(ctx, "provider"); !st) {
    return Wrap(st.error(), "unable to shutdown provider service");
  }
  // A record left behind would mix with the restored state: stop at the first that stays.
  for (const auto& r : *records) {
    if (auto st = d_.store->RemoveConfigByID(ctx, r.id()); !st) {
      if (d_.logger) d_.logger->WithError(st.error()).Error("Unable to remove configuration before restore");
      return Wrap(st.error(),
                  fmt::format("unable to remove configuration {:?} before restore", r.spec().annotations().name()));
    }
  }
  return {};
}

// Puts certificates and accounts in place before the static and then the dynamic configuration.
// Stops at the first failure.
Status Restorer::applySnapshot(const Context& ctx, const Snapshot& snap) {
  for (const auto& [resolver, account] : snap.ACMEAccounts) {
    if (auto st = d_.acmeMgr->AddAccount(ctx, resolver, account); !st) {
      return Wrap(st.error(), "unable to add ACME account");
    }
  }
  for (const auto& cert : snap.ACMECerts) {
    if (auto st = d_.acmeMgr->AddCertificate(ctx, cert); !st) {
      return Wrap(st.error(), "unable to add ACME certificate");
    }
  }
  for (const auto& [id, data] : snap.TLSCerts) {
    TLSCertificate cert{.Data = data};
    // The store comes from the certificate's own "store" member, not from its path in the archive.
    // With {"default": "id1"} in the map, the certificate id1 becomes the default only if its data
    // says "default". The old id serves for this match and is not passed on to the manager.
    auto def = snap.DefaultTLSCertIDs.find(cert.Store());
    cert.IsDefault = def != snap.DefaultTLSCertIDs.end() && def->second == id;
    // The TLS manager may be null when the snapshot has no TLS certificates, so it must not be
    // used outside this loop.
    if (auto st = d_.tlsMgr->Add(ctx, cert); !st) return st;
  }
  if (auto st = d_.staticMgr->Apply(ctx, snap.StaticCfg); !st) {
    return Wrap(st.error(), "unable to apply static configuration");
  }
  engine::config::dynamic::Configuration dyn;
  if (snap.DynamicCfg) {
    dyn = *snap.DynamicCfg;
  } else {
    // Without a dynamic configuration in the snapshot, one with all four sections present but
    // empty is applied, so the manager is called in either case.
    dyn.HTTP.emplace();
    dyn.TCP.emplace();
    dyn.UDP.emplace();
    dyn.TLS.emplace();
  }
  if (auto st = d_.dynamicMgr->Apply(ctx, dyn); !st) {
    return Wrap(st.error(), "unable to apply dynamic configuration");
  }
  return {};
}

// Asks for the services of that name and removes each one found. With none found the loop does
// nothing and the call succeeds.
Status ControlServiceManager::Unschedule(const Context& ctx, const std::string& name) {
  auto control = ctl_->Control(ctx);
  if (!control) return Failure(control.error());
  cluster::api::ListServicesRequest req;
  req.mutable_filters()->add_names(name);
  cluster::api::ListServicesResponse resp;
  {
    cluster::Rpc call(ctx);
    if (auto st = (*control)->ListServices(call.Get(), req, &resp); !st.ok()) {
      return Failure(cluster::RpcError(st));
    }
  }
  for (const auto& svc : resp.services()) {
    // The name is compared again in full, so a service such as "provider-x" would be left running
    // even if the filter let it through.
    if (svc.spec().annotations().name() != name) continue;
    cluster::api::RemoveServiceRequest rm;
    rm.set_service_id(svc.id());
    cluster::api::RemoveServiceResponse out;
    // Each request gets its own Rpc; the one used for the listing has already ended with its
    // block.
    cluster::Rpc call(ctx);
    if (auto st = (*control)->RemoveService(call.Get(), rm, &out); !st.ok()) {
      return Failure(cluster::RpcError(st));
    }
  }
  return {};
}

}  // namespace ombrix::backup
