/*
 * Reads a dynamic configuration from a key-value store and sends it again whenever the store's
 * tree changes. Init connects and must succeed before Provide, which uses the client it creates.
 * Provide blocks until a probe of the store succeeds, sends a first configuration, and leaves a
 * pool task running watchKv. Both paths go through buildConfiguration, which reads the whole tree
 * under the root key each time. Store failures are retried with back-off until the run's context
 * ends.
 */
#include "engine/pkg/provider/kv/kv.h"

#include <fmt/format.h>

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/kv/kv.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/job/backoff.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/content_only.h"
#include "engine/pkg/safe/routine.h"
#include "engine/pkg/types/client_tls.h"
#include "engine/pkg/types/duration.h"
#include "platform/backoff/backoff.h"

namespace engine::provider::kv {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
namespace kvstore = platform::kvstore;
namespace dynamic = config::dynamic;

Result<bool> storeWrapper::Exists(const Context& ctx, const std::string& key) {
  log::Debugf("Exists: {}", key);
  return store_->Exists(ctx, key);
}

Result<std::vector<kvstore::KVPair>> storeWrapper::List(const Context& ctx, const std::string& prefix) {
  log::Debugf("List: {}", prefix);
  return store_->List(ctx, prefix);
}

Status storeWrapper::Put(const Context& ctx, const std::string& key, const std::string& value) {
  // Logs the key alone; the value stays out of the log.
  log::Debugf("Put: {}", key);
  return store_->Put(ctx, key, value);
}

Status storeWrapper::Delete(const Context& ctx, const std::string& key) {
  log::Debugf("Delete: {}", key);
  return store_->Delete(ctx, key);
}

Result<std::unique_ptr<kvstore::Watch>> storeWrapper::WatchTree(const Context& ctx, const std::string& prefix) {
  log::Debugf("WatchTree: {}", prefix);
  return store_->WatchTree(ctx, prefix);
}

// Joins root and probe name, then folds runs of slashes into one, so a root of "a", "a/" or "a//"
// gives the same key. An empty root leaves a single leading slash.
std::string ProbeKey(std::string_view root_key) {
  std::string joined = std::string(root_key) + "/" + std::string(kProbeKeyName);
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Status Provider::Init(std::string store_type, std::string provider_name, const kvstore::Backend& backend) {
  storeType_ = std::move(store_type);
  providerName_ = std::move(provider_name);
  kvstore::Config config{.ConnectionTimeout = std::chrono::seconds(3),
                         .Bucket = "drovane",
                         .Username = settings_.Username,
                         .Password = settings_.Password};
  if (settings_.TLS) {
    // Init receives no context, so a fresh one is made to carry the provider's name into the log
    // lines.
    auto ctx = log::With(Context(), log::Str("providerName", providerName_));
    auto tls = types::CreateTLSConfig(ctx, &*settings_.TLS);
    if (!tls) return Failure(Error::Wrap("failed to Connect to KV store", tls.error()));
    config.TLS = *tls;
  }
  auto store = backend(settings_.Endpoints, config);
  if (!store) return Failure(Error::Wrap("failed to Connect to KV store", store.error()));
  // Set only once the backend has connected; on the failure paths above, the client keeps its
  // earlier state.
  kvClient_ = std::make_unique<storeWrapper>(std::move(*store));
  return Ok();
}

Result<std::string> Provider::SettingsJSON() const {
  // The start line logs these settings: secrets stay out of the log.
  auto copy = settings_;
  // An empty password stays empty, so the log still shows that none is set.
  if (!copy.Password.empty()) copy.Password = std::string(dynamic::kMaskedSecret);
  // The key setting can hold PEM text or a file path. Only text with the PEM marker is masked, and
  // a path stays readable in the log.
  if (copy.TLS && copy.TLS->Key.find("-----BEGIN") != std::string::npos) {
    copy.TLS->Key = std::string(dynamic::kMaskedSecret);
  }
  return config::parser::MarshalJSON(copy);
}

namespace {

// A configuration in which the watcher would find nothing at all (it would skip it).
bool holdsNothing(const dynamic::Configuration& c) {
  // A section counts as empty when it is absent or when all of its listed maps are nil.
  const bool http = !c.HTTP || (c.HTTP->Routers.IsNil() && c.HTTP->Services.IsNil() && c.HTTP->Middlewares.IsNil());
  const bool tcp = !c.TCP || (c.TCP->Routers.IsNil() && c.TCP->Services.IsNil());
  const bool udp = !c.UDP || (c.UDP->Routers.IsNil() && c.UDP->Services.IsNil());
  const bool tls = !c.TLS || (c.TLS->Certificates.IsNil() && c.TLS->Options.IsNil() && c.TLS->Stores.IsNil());
  return http && tcp && udp && tls;
}

}  // namespace

// Lists, decodes, checks: a failure at any step gives up the whole configuration, so a partly
// decoded one is never sent.
Result<dynamic::Configuration> Provider::buildConfiguration(const Context& ctx) {
  auto listed = kvClient_->List(ctx, settings_.RootKey);
  if (!listed) return Failure(listed.error());
  std::vector<config::kv::Pair> pairs;
  pairs.reserve(listed->size());
  // Moves the strings out of the listing, which is not read again after this loop.
  for (auto& p : *listed) pairs.push_back({std::move(p.Key), std::move(p.Value)});
  dynamic::Configuration cfg;
  if (auto st = config::kv::Decode(pairs, config::parser::Ref(cfg), settings_.RootKey); !st) {
    return Failure(st.error());
  }
  if (auto st = CheckContentOnly(cfg); !st) return Failure(st.error());
  if (holdsNothing(cfg)) {
    // Explicit empty sections make an emptied tree reach the watcher as a real configuration
    // instead of being skipped. A tree with even one router keeps its other sections as decoded.
    cfg.HTTP = dynamic::EmptyHTTPConfiguration();
    cfg.TCP = dynamic::EmptyTCPConfiguration();
    cfg.UDP = dynamic::EmptyUDPConfiguration();
  }
  return cfg;
}

namespace {

platform::backoff::Notify retryLine(const Context& ctx) {
  // Captures the context by value, because the returned function outlives this call's reference.
  return [ctx](const Error& err, platform::backoff::Duration wait) {
    log::FromContext(ctx).Errorf("KV connection error: {}, retrying in {}", err.What(), types::Duration(wait).String());
  };
}

}  // namespace

Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  const Context ctx = log::With(pool.Ctx(), log::Str("providerName", providerName_));
  const std::string probe_key = ProbeKey(settings_.RootKey);
  auto probe = safe::OperationWithRecover([&]() -> Status {
    // Only a failure to ask counts. An answer of "no such key" still proves that the store can be
    // reached, so the probe key need not exist.
    if (auto found = kvClient_->Exists(ctx, probe_key); !found) {
      return Failure(Error::Wrap("KV store connection error", found.error()));
    }
    return Ok();
  });
  auto backoff = job::NewBackOff();
  // Ends only with a probe that succeeded, or with the end of the run.
  if (auto st = platform::backoff::Retry(ctx, probe, backoff, retryLine(ctx)); !st) return Ok();

  // A build error here is logged and does not end the provider: the watch below still starts, and
  // a later change triggers a new build.
  if (auto cfg = buildConfiguration(ctx); !cfg) {
    log::FromContext(ctx).Errorf("Cannot build the configuration: {}", cfg.error().What());
  } else {
    out.Send(dynamic::Message{.ProviderName = providerName_, .Configuration = std::move(*cfg)}, ctx);
  }

  // The task runs on after Provide has returned, so the provider and `out` must both outlive the
  // pool's tasks.
  pool.GoCtx([this, &out](const Context& pool_ctx) {
    const Context watch_ctx = log::With(pool_ctx, log::Str("providerName", providerName_));
    if (auto st = watchKv(watch_ctx, out); !st) {
      log::FromContext(watch_ctx).Errorf("Cannot watch KV store: {}", st.error().What());
    }
  });
  return Ok();
}

Status Provider::watchKv(const Context& ctx, MessageChan& out) {
  // Keeps the store's own error from the latest failed attempt, for the final message.
  std::optional<Error> last;
  // Each attempt opens a new watch, so a retry does not reuse one that has closed.
  auto attempt = safe::OperationWithRecover([&]() -> Status {
    auto watch = kvClient_->WatchTree(ctx, settings_.RootKey);
    if (!watch) return Failure(Error::Wrap("failed to watch KV", watch.error()));
    for (;;) {
      // A stopped watch returns Ok and ends the retrying, while a closed one returns an error so
      // that the retry opens another. The break for a change leaves only the switch and goes on to
      // the rebuild.
      switch ((*watch)->Next(ctx)) {
        case kvstore::WatchEvent::kStopped:
          return Ok();
        case kvstore::WatchEvent::kClosed:
          return Failf("the WatchTree channel is closed");
        case kvstore::WatchEvent::kChanged:
          break;
      }
      // The event says only that something changed, so the whole tree is read again. A failed
      // build also ends this attempt and goes through the back-off.
      auto cfg = buildConfiguration(ctx);
      if (!cfg) return ctx.Done() ? Ok() : Status(Failure(cfg.error()));  // the run ended meanwhile
      out.Send(dynamic::Message{.ProviderName = providerName_, .Configuration = std::move(*cfg)}, ctx);
    }
  });
  auto remembered = [&]() -> Status {
    auto st = attempt();
    if (!st) last = st.error();
    return st;
  };
  // A back-off separate from the one in Provide, so waits that grew while probing do not carry
  // over to the watch.
  auto backoff = job::NewBackOff();
  if (auto st = platform::backoff::Retry(ctx, remembered, backoff, retryLine(ctx)); !st) {
    // Prefers the remembered error and falls back to Retry's own when no attempt has failed, as
    // when the context ends first.
    return Failure(Error::Wrap("cannot connect to KV server", last ? *last : st.error()));
  }
  return Ok();
}

}  // namespace engine::provider::kv
