/*
 * Builds a dynamic configuration from one templated file or from a directory tree of TOML and YAML
 * files, and sends it again when they change. BuildConfiguration hands the work to builder, which
 * renders, decodes and inlines certificates file by file; for a directory the results are merged,
 * and the first definition of a name wins. Provide does the first build and send itself, then
 * leaves a pool task that waits for watcher events, rebuilds everything from scratch and sends the
 * whole configuration. A failed build sends nothing.
 */
#include "engine/pkg/provider/file/file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>

#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/normalize.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/fswatch/fswatch.h"
#include "platform/template/generic.h"

namespace engine::provider::file {

namespace dynamic = config::dynamic;
namespace fs = std::filesystem;
namespace tmpl = platform::tmpl;
using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

// The result keeps its dot: Rules.YML gives .yml. A file named just .yml has no extension for
// std::filesystem, so a directory scan passes it over.
std::string lowerExtension(const fs::path& path) { return platform::core::ToLower(path.extension().string()); }

bool isConfigExtension(const std::string& ext) { return ext == ".toml" || ext == ".yml" || ext == ".yaml"; }

// A configuration with every section and section map present, for decoding into and merging.
dynamic::Configuration newConfiguration() {
  // merge dereferences HTTP, TCP, UDP and TLS without testing them, so each must be set here.
  dynamic::Configuration c = dynamic::EmptyConfiguration();
  c.TLS = dynamic::EmptyTLSConfiguration();
  return c;
}

tmpl::FuncMap fileTemplateFuncs() {
  tmpl::FuncMap funcs = tmpl::GenericFuncs();
  funcs.insert_or_assign("normalize", [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
    if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) return Failf("normalize: wants one text");
    return tmpl::Value(Normalize(args[0].AsString()));
  });
  // split TEXT SEPARATOR: the pieces of TEXT between the separators.
  funcs.insert_or_assign("split", [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
    if (args.size() != 2 || args[0].kind() != tmpl::Value::Kind::kString ||
        args[1].kind() != tmpl::Value::Kind::kString) {
      return Failf("split: wants a text and a separator text");
    }
    return tmpl::SplitList(args[0].AsString(), args[1].AsString());
  });
  return funcs;
}

// Replaces every certificate's file names by their contents; a certificate whose certificate
// or key cannot be read is logged and left out.
void inlineCertificates(const Context& ctx, dynamic::Configuration& conf) {
  if (!conf.TLS) return;
  // Starts present but empty, so a list whose certificates all fail ends up empty, while one that
  // was nil stays nil through the early return at the end.
  types::List<std::optional<tls::CertAndStores>> kept = decltype(kept)::Empty();
  for (auto& cert : conf.TLS->Certificates) {
    if (!cert) continue;
    auto content = cert->Certificate.CertFile.Read();
    if (!content) {
      log::FromContext(ctx).Error(content.error().What());
      continue;
    }
    cert->Certificate.CertFile = tls::FileOrContent(std::move(*content));
    auto key = cert->Certificate.KeyFile.Read();
    if (!key) {
      log::FromContext(ctx).Error(key.error().What());
      continue;
    }
    cert->Certificate.KeyFile = tls::FileOrContent(std::move(*key));
    // Reached only when both reads worked: of three certificates with one unreadable key, two
    // remain, in their order.
    kept.push_back(std::move(cert));
  }
  if (conf.TLS->Certificates.IsNil() && kept.empty()) return;
  conf.TLS->Certificates = std::move(kept);
}

// Loads files for one build. It keeps a reference to the settings, so they must outlive it;
// BuildConfiguration uses it only as a local.
class builder {
 public:
  builder(const config::static_::FileProvider& settings, const Context& ctx) : settings_(settings), ctx_(ctx) {}

  // Renders the text as a template and decodes the output, not the raw file. The first failing
  // step ends the load with its error; only unreadable certificates are tolerated.
  Result<dynamic::Configuration> loadFile(const std::string& path) const {
    auto text = platform::core::ReadFile(path);
    if (!text) {
      return Failure(
          platform::core::Wrapf(text.error(), "error reading configuration file: {} - {}", path, text.error().What()));
    }
    auto tpl = tmpl::Template::Parse(settings_.Filename, *text, fileTemplateFuncs());
    if (!tpl) return Failure(tpl.error());
    // The template's data is just false; values come from the file's own text and the template
    // functions.
    auto rendered = tpl->Execute(tmpl::Value(false));
    if (!rendered) return Failure(rendered.error());
    if (settings_.DebugLogGeneratedTemplate) {
      log::FromContext(ctx_).Debugf("Template content: {}", *text);
      log::FromContext(ctx_).Debugf("Rendering results: {}", *rendered);
    }
    auto conf = newConfiguration();
    if (auto st = config::file::DecodeContent(*rendered, lowerExtension(path), config::parser::Ref(conf)); !st) {
      return Failure(st.error());
    }
    inlineCertificates(ctx_, conf);
    return conf;
  }

  // Adds everything under directory to result, entering subdirectories at their place in the name
  // order. With a.toml, b/ and c.yml, a router defined in both b/x.toml and c.yml is taken from
  // b/x.toml. One failure ends the whole load and may leave result partly filled, so callers must
  // drop it.
  Status loadDirectory(const std::string& directory, dynamic::Configuration& result) const {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // A failed open or increment sets ec and ends the loop; the test after it tells that from a
    // normal end.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec)
      return Failure(
          Error(fmt::format("unable to read directory {}: {}", directory, ec.message()), Error(ec.message())));
    // Iteration order is unspecified and the first definition wins, so sorting makes the winner
    // predictable. Names compare as plain text: 10.toml comes before 9.toml.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

    // Certificates of this directory's own files. A nested call has its own list, so duplicates
    // are looked for within one directory only, and subdirectory certificates reach result before
    // these.
    std::vector<tls::CertAndStores> level_certs;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      const std::string path = (fs::path(directory) / name).string();
      auto logger = log::FromContext(ctx_).WithField("filename", name);
      std::error_code type_ec;
      // Tested before the extension, so a directory named x.toml is entered rather than read. An
      // entry whose type cannot be determined is treated as a file.
      if (entry.is_directory(type_ec)) {
        if (auto st = loadDirectory(path, result); !st) {
          return Failure(platform::core::Wrapf(
              st.error(), "unable to load content configuration from subdirectory {}: {}", path, st.error().What()));
        }
        continue;
      }
      if (!isConfigExtension(lowerExtension(entry.path()))) continue;
      auto conf = loadFile(path);
      if (!conf) return Failure(platform::core::Wrapf(conf.error(), "{}: {}", path, conf.error().What()));
      merge(logger, *conf, result, level_certs);
    }
    for (auto& cert : level_certs) result.TLS->Certificates.push_back(std::move(cert));
    return platform::core::Ok();
  }

 private:
  // Keeps what the target already holds and warns, so the order of the calls decides the winner.
  template <typename Items>
  static void copyItems(const log::Logger& logger, const Items& from, Items& to, std::string_view field,
                        std::string_view warning) {
    for (const auto& [name, item] : from) {
      if (to.contains(name)) {
        logger.WithField(std::string(field), name).Warn(warning);
        continue;
      }
      to.emplace(name, item);
    }
  }

  // Names clash only within one section map: an HTTP router and a TCP router may share a name.
  static void merge(const log::Logger& logger, const dynamic::Configuration& conf, dynamic::Configuration& result,
                    std::vector<tls::CertAndStores>& level_certs) {
    copyItems(logger, conf.HTTP->Routers, result.HTTP->Routers, "routerName",
              "HTTP router already configured, skipping");
    copyItems(logger, conf.HTTP->Middlewares, result.HTTP->Middlewares, "middlewareName",
              "HTTP middleware already configured, skipping");
    copyItems(logger, conf.HTTP->Services, result.HTTP->Services, "serviceName",
              "HTTP service already configured, skipping");
    copyItems(logger, conf.TCP->Routers, result.TCP->Routers, "routerName", "TCP router already configured, skipping");
    copyItems(logger, conf.TCP->Services, result.TCP->Services, "serviceName",
              "TCP service already configured, skipping");
    copyItems(logger, conf.UDP->Routers, result.UDP->Routers, "routerName", "UDP router already configured, skipping");
    copyItems(logger, conf.UDP->Services, result.UDP->Services, "serviceName",
              "UDP service already configured, skipping");
    for (const auto& cert : conf.TLS->Certificates) {
      if (!cert) continue;
      if (std::find(level_certs.begin(), level_certs.end(), *cert) != level_certs.end()) {
        // The record without its key text.
        logger.Warnf("TLS configuration {{CertFile:{} Stores:[{}]}} already configured, skipping",
                     cert->Certificate.CertFile.String(), fmt::join(cert->Stores.Items(), " "));
        continue;
      }
      level_certs.push_back(*cert);
    }
    for (const auto& [name, options] : conf.TLS->Options) {
      if (result.TLS->Options.contains(name)) {
        logger.Warnf("TLS options {} already configured, skipping", name);
        continue;
      }
      result.TLS->Options.emplace(name, options);
    }
    for (const auto& [name, store] : conf.TLS->Stores) {
      if (result.TLS->Stores.contains(name)) {
        logger.Warnf("TLS store {} already configured, skipping", name);
        continue;
      }
      result.TLS->Stores.emplace(name, store);
    }
  }

  const config::static_::FileProvider& settings_;
  Context ctx_;
};

// The directory whose changes matter: Directory, or the one holding Filename.
std::string watchedDirectory(const config::static_::FileProvider& s) {
  // For a single file, conf/dyn.toml gives conf and a bare dyn.toml gives a dot. Watching the
  // directory instead of the file keeps events coming when the file is replaced by a rename.
  if (!s.Directory.empty()) return s.Directory;
  auto parent = fs::path(s.Filename).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

Result<dynamic::Configuration> Provider::BuildConfiguration(const Context& parent) const {
  auto ctx = log::With(parent, log::Str("providerName", std::string(kProviderName)));
  builder b(settings_, ctx);
  if (!settings_.Directory.empty()) {
    auto result = newConfiguration();
    // A directory without certificates then yields an empty list rather than nil.
    result.TLS->Certificates = decltype(result.TLS->Certificates)::Empty();
    if (auto st = b.loadDirectory(settings_.Directory, result); !st) return Failure(st.error());
    return result;
  }
  if (!settings_.Filename.empty()) return b.loadFile(settings_.Filename);
  return Failf("error using file configuration provider, neither filename or directory defined");
}

// Returns an error only for the first build or the watcher setup; later errors are logged by the
// task. That task holds a reference to out, so the channel must outlive it.
Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  // With watching on, the directory is registered before the first build, so that a change
  // made while it runs is not lost: its event waits in the watcher. A build failure is
  // reported before a watcher failure.
  std::optional<platform::fswatch::Watcher> watcher;
  std::optional<platform::core::Error> watch_error;
  if (settings_.Watch && (!settings_.Directory.empty() || !settings_.Filename.empty())) {
    auto created = platform::fswatch::Watcher::Create();
    if (!created) {
      watch_error = platform::core::Wrapf(created.error(), "error creating file watcher: {}", created.error().What());
    } else if (auto st = created->Add(watchedDirectory(settings_)); !st) {
      watch_error = platform::core::Wrapf(st.error(), "error adding file watcher: {}", st.error().What());
    } else {
      watcher = std::move(*created);
    }
  }
  auto conf = BuildConfiguration(pool.Ctx());
  if (!conf) return Failure(conf.error());
  if (watch_error) return Failure(*watch_error);

  if (watcher) {
    // The first configuration goes out before the task starts, so a change seen meanwhile is
    // built and sent after it.
    if (!out.Send(dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*conf)},
                  pool.Ctx())) {
      // The pool's context ended during the send; stopping is no failure, and no task is started.
      return platform::core::Ok();
    }
    auto shared_watcher = std::make_shared<platform::fswatch::Watcher>(std::move(*watcher));
    // Copied so that the task builds with its own Provider and does not depend on this one staying
    // alive.
    const auto settings = settings_;
    pool.GoCtx([settings, shared_watcher, &out](const Context& ctx) {
      Provider self(settings);
      auto logger = log::FromContext(ctx).WithField("providerName", std::string(kProviderName));
      const std::string watched_name = fs::path(settings.Filename).filename().string();
      const std::string item = settings.Directory.empty() ? settings.Filename : settings.Directory;
      while (auto events = shared_watcher->Next(ctx)) {
        if (!*events) {
          logger.Errorf("Watcher event error: {}", events->error().What());
          continue;
        }
        bool counts = false;
        for (const auto& e : **events) {
          // An overflow counts because the lost events may include the file's own. For a single
          // file only the last path component is compared, so ./conf/dyn.toml and conf/dyn.toml
          // agree; the watch was placed on its directory.
          counts = counts || e.overflow || !settings.Directory.empty() ||
                   fs::path(e.path).filename().string() == watched_name;
        }
        if (!counts) continue;
        std::error_code ec;
        // While the item is missing nothing is sent, and the next event tries again. Plain absence
        // leaves ec clear, hence the fixed text.
        if (!fs::exists(item, ec)) {
          logger.Errorf("Unable to watch {} : {}", item, ec ? ec.message() : std::string("no such file or directory"));
          continue;
        }
        auto rebuilt = self.BuildConfiguration(ctx);
        // A file caught half written may fail here; the loop goes on, so a later event brings
        // another build.
        if (!rebuilt) {
          logger.Errorf("Error occurred during watcher callback: {}", rebuilt.error().What());
          continue;
        }
        out.Send(dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*rebuilt)},
                 ctx);
      }
      shared_watcher->Close();
    });
    return platform::core::Ok();
  }

  // Without watching this is the only send, and a context that ends meanwhile still counts as
  // success.
  out.Send(dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*conf)}, pool.Ctx());
  return platform::core::Ok();
}

Result<std::string> Provider::SettingsJSON() const { return config::parser::MarshalJSON(settings_); }

}  // namespace engine::provider::file
