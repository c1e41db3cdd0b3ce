#include "pkg/drovane/provider/tls.h"

#include <fmt/format.h>

#include "engine/pkg/safe/pool.h"
#include "engine/pkg/tls/tls_manager.h"

namespace ombrix::drovane::provider {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;
namespace dynamic = ::engine::config::dynamic;
namespace etls = ::engine::tls;

dynamic::Configuration createDynamicConfig(const std::vector<tls::Certificate>& certificates) {
  dynamic::Configuration c;
  auto& section = c.TLS.emplace();
  for (const auto& cert : certificates) {
    etls::Certificate pair{.CertFile = etls::FileOrContent(cert.Cert), .KeyFile = etls::FileOrContent(cert.Key)};
    // A certificate added without a store name (omctl's default) belongs to the store the
    // entry points serve: a store named "" would hold it where no handshake looks.
    const std::string store = cert.Store.empty() ? std::string(etls::kDefaultTLSStoreName) : cert.Store;
    section.Certificates.push_back(etls::CertAndStores{pair, {store}});
    if (cert.IsDefault) {
      section.Stores[store] = etls::Store{.DefaultCertificate = pair};
    } else if (!section.Stores.contains(store)) {
      section.Stores[store] = etls::Store{};
    }
  }
  return c;
}

Result<std::string> TLSProvider::SettingsJSON() const {
  return fmt::format(R"({{"pollInterval":"{}ms"}})", pollInterval_.count());
}

Status TLSProvider::Provide(::engine::server::MessageChan& out, ::engine::safe::Pool& pool) {
  // The loop's own copy of the last change it sent: only that task reads and writes it.
  pool.GoCtx([certificates = certificates_, interval = pollInterval_, logger = logger_, &out](const Context& ctx) {
    std::chrono::system_clock::time_point sent{};
    while (!ctx.WaitFor(interval)) {
      auto modified = certificates->LastModified(ctx);
      if (!modified) {
        logger.WithError(modified.error()).Error("Unable to get the last state");
        continue;
      }
      if (*modified == sent) {
        logger.Debug("TLS provider is up to date, no need to refresh certificates");
        continue;
      }
      auto all = certificates->Get(ctx);
      if (!all) {
        logger.WithError(all.error()).Error("Unable to get TLS certificates");
        continue;
      }
      sent = *modified;
      (void)out.Send({.ProviderName = std::string(kTLSProviderName), .Configuration = createDynamicConfig(*all)}, ctx);
    }
  });
  return {};
}

}  // namespace ombrix::drovane::provider
