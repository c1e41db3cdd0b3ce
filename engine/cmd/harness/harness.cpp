/*
 * Runs the engine as a stand-alone process: it parses arguments, loads the static and dynamic
 * files, starts the event loops, creates the entry points, then lets a configuration watcher drive
 * the applier until a signal ends the context. Errors in the files or the entry points end the run
 * with status 1, while a failed access log is logged and the run goes on. Providers feed the
 * watcher, which calls its listeners with each merged configuration; the first listener rebuilds
 * the routers. Teardown goes from the providers to the entry points and ends with the event loops.
 */
#include "engine/cmd/harness/harness.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/cmd/harness/acme_resolvers.h"
#include "engine/cmd/harness/applier.h"
#include "engine/cmd/harness/dashboard_dir.h"
#include "engine/cmd/harness/file_provider.h"
#include "engine/cmd/signal.h"
#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/metrics/prometheus.h"
#include "engine/pkg/metrics/push.h"
#include "engine/pkg/middlewares/accesslog/access_log.h"
#include "engine/pkg/provider/drovane/internal.h"
#include "engine/pkg/provider/file/file.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "engine/pkg/server/server_entrypoint_tcp.h"
#include "engine/pkg/server/server_entrypoint_udp.h"
#include "platform/core/runtime.h"
#include "platform/core/strings.h"

namespace engine::cmd::harness {

namespace static_ = config::static_;
namespace runtime = config::runtime;
using platform::core::Failf;
using platform::core::Result;

namespace {

constexpr std::string_view kUsage =
    "usage: engine-harness --static FILE --dynamic FILE [--workers N] [--runtime-out FILE] [--dashboard DIR]";

// Throttle of the harness provider: short, so that tests and the reload benchmark see a
// rewrite applied soon.
constexpr auto kThrottle = std::chrono::milliseconds(100);

// Each failure returns a message with the path. A file that decodes but declares no entry point is
// refused too, and this is tested before SetEffectiveConfiguration so that an entry point added
// there cannot hide the lack.
Result<static_::Configuration> readStaticFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to open {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  static_::Configuration conf;
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext != ".yaml" && ext != ".yml" && ext != ".toml") {
    return Failf("unable to decode {}: unsupported extension {:?} (want .yaml, .yml or .toml)", path, ext);
  }
  if (auto st = config::file::DecodeContent(text.str(), ext, config::parser::Ref(conf)); !st) {
    return Failf("unable to decode {}: {}", path, st.error().What());
  }
  if (conf.EntryPoints.empty()) return Failf("{} declares no entry point", path);
  // As a proxy node does: the internal entry point joins when an internal service needs it.
  conf.SetEffectiveConfiguration();
  return conf;
}

// The registry of the static metrics section, fanned out to every configured backend; none
// without that section. A backend that fails to register is left out (its failure is logged).
std::shared_ptr<metrics::Registry> newMetricsRegistry(const platform::core::Context& ctx,
                                                      static_::Configuration& conf) {
  if (!conf.Metrics) return nullptr;
  auto& m = *conf.Metrics;
  std::vector<std::shared_ptr<metrics::Registry>> registries;
  auto add = [&](std::shared_ptr<metrics::Registry> r) {
    // Drops a null result, so the list handed to the multi registry holds no null; it can be empty
    // if no backend registered.
    if (r) registries.push_back(std::move(r));
  };
  if (m.Prometheus) add(metrics::RegisterPrometheus(ctx, *m.Prometheus));
  if (m.Datadog) add(metrics::RegisterDatadog(ctx, *m.Datadog));
  if (m.StatsD) add(metrics::RegisterStatsd(ctx, *m.StatsD));
  if (m.InfluxDB) add(metrics::RegisterInfluxDB(ctx, *m.InfluxDB));
  return metrics::NewMultiRegistry(registries);
}

// Writes to a temporary file beside the target and renames it over, so on POSIX a reader polling
// the path sees the old or the new content, not a half-written file. A failed rename is logged and
// leaves the former file in place.
void writeRuntime(const std::string& path, const runtime::Configuration& conf) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << config::parser::MarshalJSON(conf);
    if (!out) {
      log::Errorf("Unable to write the runtime configuration to {}", tmp);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) log::Errorf("Unable to write the runtime configuration to {}: {}", path, ec.message());
}

}  // namespace

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Consumes the next argument by advancing the loop's own index: with --workers 4 at index 0 it
    // returns args[1] and leaves i at 1, so the loop goes on at 2. arg still names the flag
    // afterwards, being a reference to the element and not to the index.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Failf("{} needs a value\n{}", arg, kUsage);
      return args[++i];
    };
    Result<std::string> v;
    if (arg == "--static") {
      if (!(v = value())) return platform::core::Failure(v.error());
      options.staticFile = *v;
    } else if (arg == "--dynamic") {
      if (!(v = value())) return platform::core::Failure(v.error());
      options.dynamicFile = *v;
    } else if (arg == "--runtime-out") {
      if (!(v = value())) return platform::core::Failure(v.error());
      options.runtimeOut = *v;
    } else if (arg == "--dashboard") {
      if (!(v = value())) return platform::core::Failure(v.error());
      options.dashboardDir = *v;
    } else if (arg == "--workers") {
      if (!(v = value())) return platform::core::Failure(v.error());
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // from_chars stops at the first character it cannot use, so the end test refuses 4x. A minus
      // sign does not parse for an unsigned type, so -1 is refused, as are 0, an empty value and
      // one that overflows.
      if (ec != std::errc() || end != v->data() + v->size() || n == 0) {
        return Failf("--workers wants a positive count, not {:?}\n{}", *v, kUsage);
      }
      options.workers = n;
    } else {
      return Failf("unknown argument {:?}\n{}", arg, kUsage);
    }
  }
  // A flag given an empty value counts as missing here.
  if (options.staticFile.empty() || options.dynamicFile.empty()) return Failf("{}", kUsage);
  return options;
}

namespace {

// YAML and TOML files go through the file provider (templates, certificates read in, changes
// seen through inotify, items named "@file"); JSON, which that provider does not read, keeps
// the harness's own polling provider ("@harness"). The first build is checked here, so a bad
// file stops the harness at once.
Result<std::shared_ptr<server::Provider>> newDynamicProvider(const std::string& path) {
  if (platform::core::ToLower(std::filesystem::path(path).extension().string()) == ".json") {
    // The provider reads the file again once it runs, so this first result is checked and dropped.
    if (auto first = ReadDynamicFile(path); !first) return platform::core::Failure(first.error());
    return std::shared_ptr<server::Provider>(std::make_shared<FileProvider>(path));
  }
  auto file =
      std::make_shared<provider::file::Provider>(config::static_::FileProvider{.Watch = true, .Filename = path});
  if (auto first = file->BuildConfiguration({}); !first) return platform::core::Failure(first.error());
  return std::shared_ptr<server::Provider>(file);
}

}  // namespace

// Blocks until the signal context ends and returns 0, or returns 1 when setup fails. Both
// configuration files are checked before the runtime starts, so those early returns have nothing
// to stop; later ones must call rt.Stop().
int Run(const Options& options) {
  log::SetLogger(log::Logger::New({.level = log::Level::kInfo, .sink = log::NewFdSink(2)}));

  auto static_config = readStaticFile(options.staticFile);
  if (!static_config) {
    std::fprintf(stderr, "engine-harness: bad static configuration: %s\n", static_config.error().What().c_str());
    return 1;
  }
  if (!options.dashboardDir.empty()) {
    auto assets = LoadDashboardDirectory(options.dashboardDir);
    if (!assets) {
      std::fprintf(stderr, "engine-harness: %s\n", assets.error().What().c_str());
      return 1;
    }
    // A directory given without an API section is still read, and its errors still stop the run,
    // but the assets are dropped.
    if (static_config->API) static_config->API->DashboardAssets = std::move(*assets);
  }
  auto dynamic_provider = newDynamicProvider(options.dynamicFile);
  if (!dynamic_provider) {
    std::fprintf(stderr, "engine-harness: bad dynamic configuration: %s\n", dynamic_provider.error().What().c_str());
    return 1;
  }

  platform::core::Runtime rt({.data_loops = options.workers});
  rt.Start();
  std::vector<asio::any_io_executor> loops;
  for (std::size_t i = 0; i < rt.DataLoopCount(); ++i) loops.push_back(rt.DataLoop(i).get_executor());

  platform::core::Context ctx = cmd::ContextWithSignal(platform::core::Context());

  // Entry points: TCP ones listen on every loop; each UDP one runs on a loop of its own turn.
  server::TCPEntryPoints tcp;
  server::UDPEntryPoints udp;
  std::vector<std::string> default_entry_points;  // of routers that name none: not the internal one
  std::size_t next_udp_loop = 0;
  for (const auto& [name, ep] : static_config->EntryPoints) {
    auto protocol = ep.GetProtocol();
    if (protocol && *protocol == "udp") {
      // The post-increment and modulo hand out loops in turn: with two loops, the first, second
      // and third UDP entry points get loops 0, 1 and 0. loops must not be empty.
      auto made = server::NewUDPEntryPoint(ep, loops[next_udp_loop++ % loops.size()]);
      if (!made) {
        std::fprintf(stderr, "engine-harness: entry point %s: %s\n", name.c_str(), made.error().What().c_str());
        rt.Stop();
        return 1;
      }
      udp.Add(name, std::move(*made));
      // Skips the default list below, so routers that name no entry point are given TCP ones.
      continue;
    }
    auto made = server::NewTCPEntryPoint(ctx, ep, loops);
    if (!made) {
      std::fprintf(stderr, "engine-harness: entry point %s: %s\n", name.c_str(), made.error().What().c_str());
      rt.Stop();
      return 1;
    }
    if (name != static_::kDefaultInternalEntryPointName) default_entry_points.push_back(name);
    tcp.Add(name, std::move(*made));
  }

  std::shared_ptr<middlewares::accesslog::Handler> access_log;
  if (static_config->AccessLog) {
    auto made = middlewares::accesslog::NewHandler(*static_config->AccessLog);
    if (!made) {
      // Not fatal: access_log stays null and is passed on that way.
      log::Errorf("Unable to create the access log: {}", made.error().What());
    } else {
      access_log = *made;
    }
  }

  std::shared_ptr<metrics::Registry> registry = newMetricsRegistry(ctx, *static_config);

  int status = 0;
  {
    // The block makes the watcher, applier and pool go away while the event loops still run.
    // Locals are destroyed in reverse order, so the watcher goes before the applier that its
    // listener captures by reference.
    safe::Pool pool(ctx);
    Applier applier(*static_config, pool, registry, access_log, &tcp, &udp);
    // Must come before watcher.Start(), since it registers HTTP wrappers that have to be in place
    // before the first Apply.
    auto resolvers = NewACMEResolvers(*static_config, applier);
    std::vector<std::shared_ptr<server::Provider>> internal{
        std::make_shared<provider::drovane::Provider>(*static_config)};
    auto provider = std::make_shared<ProviderGroup>(*dynamic_provider, resolvers, std::move(internal));
    server::ConfigurationWatcher watcher(pool, provider, kThrottle, default_entry_points);
    watcher.AddListener("routers", [&](const config::dynamic::Configuration& conf) {
      const ApplyTimings took = applier.Apply(ctx, conf);
      if (!options.runtimeOut.empty()) {
        if (auto last = applier.LastRuntime()) writeRuntime(options.runtimeOut, *last);
      }
      log::Infof("Configuration applied in {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(took.total).count());
    });
    // After the routers' listener, so that a resolver sees the certificates just applied.
    for (const auto& r : resolvers) {
      watcher.AddListener(r->ResolverName() + ".acme",
                          [r](const config::dynamic::Configuration& conf) { r->ListenConfiguration(conf); });
    }
    // Started once every listener is registered, so the first configuration reaches all of them.
    watcher.Start();
    tcp.Start();
    udp.Start();
    log::Infof("Engine harness running with {} data-plane loops", rt.DataLoopCount());

    ctx.Wait();
    log::Info("Stopping the engine harness");
    // The pool goes first, ending the tasks that send configurations, then the watcher, then the
    // entry points. The chains are closed last so that the access log's file stays open while
    // requests can still be served.
    pool.Stop();
    watcher.Stop();
    tcp.Stop();
    udp.Stop();
    applier.Close();
  }
  // The entry points run on these loops, so they are stopped first.
  rt.Stop();
  return status;
}

}  // namespace engine::cmd::harness
