#include "pkg/drovane/provider/ombrix.h"

#include <fmt/format.h>

namespace ombrix::drovane::provider {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

Configuration EmptyConfiguration() {
  // Every map present and empty: the watcher skips a configuration without any map, and this
  // one must reach it to take the items of a deleted configuration away.
  Configuration c = engine::config::dynamic::EmptyConfiguration();
  c.HTTP->Models = decltype(c.HTTP->Models)::Empty();
  auto& tls = c.TLS.emplace(engine::config::dynamic::EmptyTLSConfiguration());
  tls.Certificates = decltype(tls.Certificates)::Empty();
  return c;
}

Result<std::string> OmbrixProvider::SettingsJSON() const {
  return fmt::format(R"({{"pollInterval":"{}ms"}})", pollInterval_.count());
}

Status OmbrixProvider::UpdateDynamic(const Context& ctx, ::engine::server::MessageChan& out) {
  auto stored = manager_->Get(ctx);
  if (!stored) return Failure(Error::Wrap("unable to get dynamic configuration", stored.error()));
  Configuration current = stored->has_value() ? std::move(**stored) : EmptyConfiguration();
  if (current == last_) {
    logger_.Debug("Skipping same ombrix dynamic configuration");
    return {};
  }
  logger_.Debug("Sending a new Ombrix dynamic configuration");
  last_ = current;
  // A send refused because the watcher is closing is no failure of the source.
  (void)out.Send({.ProviderName = std::string(kOmbrixProviderName), .Configuration = std::move(current)}, ctx);
  return {};
}

Status OmbrixProvider::Provide(::engine::server::MessageChan& out, ::engine::safe::Pool& pool) {
  pool.GoCtx([this, &out](const Context& ctx) {
    do {
      if (auto st = UpdateDynamic(ctx, out); !st) {
        logger_.WithError(st.error()).Debug("Unable to update dynamic configuration");
      }
    } while (!ctx.WaitFor(pollInterval_));
  });
  return {};
}

}  // namespace ombrix::drovane::provider
