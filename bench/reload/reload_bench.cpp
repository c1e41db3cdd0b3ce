// Reload benchmark without traffic: the whole road of a dynamic configuration of N routers
// (default 10,000) in one process, the way engine-harness applies a rewritten file: read and
// decode the file (YAML and TOML through the file provider, rendered as a template first; JSON
// through the harness's own reader), the configuration watcher (empty check, comparison with
// the previous one, merge, entry-point models), then the harness's applier (TLS, router
// factory with the runtime configuration, services, middlewares and entry-point chains, TCP
// and UDP managers, the entry points' switch), then the release of the previous handlers, which
// the entry points' releaser frees on its own thread. Two variants of the file alternate, so every
// round is a real change, as in bench/proxy/run.sh.
//
// The entry points are bound on loopback port 0 but never accept, so nothing but the machine's
// load disturbs the figures; under `valgrind --tool=callgrind` the instruction counts are
// stable even on a busy machine; only the measured rounds are instrumented:
//
//   valgrind --tool=callgrind --instr-atstart=no reload_bench --rounds 1
//
//   reload_bench [--routers 10000] [--rounds 6] [--format yaml|json|toml|all] [--workers 2]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cmd/harness/applier.h"
#include "engine/cmd/harness/file_provider.h"
#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/file/file.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "platform/core/runtime.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace {

namespace dynamic = engine::config::dynamic;
namespace harness = engine::cmd::harness;
namespace server = engine::server;
using Clock = std::chrono::steady_clock;
using platform::core::Context;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Options {
  std::size_t routers = 10000;
  std::size_t rounds = 6;
  std::size_t workers = 2;
  std::vector<std::string> formats{"yaml"};
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  auto count = [](const char* text, std::size_t& out) {
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out > 0;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--routers") {
      if (!count(value, o.routers)) return std::nullopt;
    } else if (arg == "--rounds") {
      if (!count(value, o.rounds)) return std::nullopt;
    } else if (arg == "--workers") {
      if (!count(value, o.workers)) return std::nullopt;
    } else if (arg == "--format") {
      std::string_view f = value;
      if (f == "all") {
        o.formats = {"yaml", "json", "toml"};
      } else if (f == "yaml" || f == "json" || f == "toml") {
        o.formats = {std::string(f)};
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The routers of bench/proxy/run.sh: each a host and a path prefix of its own, all on one
// upstream service, plus the router "bench" that both variants keep.
std::string generate(const std::string& format, char variant, std::size_t routers) {
  std::string out;
  auto rule = [&](std::size_t i) { return fmt::format("Host(`h{}{}.test`) && PathPrefix(`/p{}`)", variant, i, i); };
  if (format == "yaml") {
    out +=
        "http:\n  routers:\n    bench:\n      entryPoints: [web]\n      rule: \"Host(`bench.test`)\"\n"
        "      service: upstream\n";
    for (std::size_t i = 0; i < routers; ++i) {
      out += fmt::format("    r{}{}:\n      entryPoints: [web]\n      rule: \"{}\"\n      service: upstream\n", variant,
                         i, rule(i));
    }
    out +=
        "  services:\n    upstream:\n      loadBalancer:\n        servers:\n"
        "          - url: \"http://127.0.0.1:9\"\n";
  } else if (format == "toml") {
    out += "[http.routers.bench]\nentryPoints = [\"web\"]\nrule = \"Host(`bench.test`)\"\nservice = \"upstream\"\n";
    for (std::size_t i = 0; i < routers; ++i) {
      out += fmt::format("[http.routers.r{}{}]\nentryPoints = [\"web\"]\nrule = \"{}\"\nservice = \"upstream\"\n",
                         variant, i, rule(i));
    }
    out += "[[http.services.upstream.loadBalancer.servers]]\nurl = \"http://127.0.0.1:9\"\n";
  } else {
    out +=
        "{\"http\":{\"routers\":{\"bench\":{\"entryPoints\":[\"web\"],\"rule\":\"Host(`bench.test`)\","
        "\"service\":\"upstream\"}";
    for (std::size_t i = 0; i < routers; ++i) {
      out += fmt::format(",\"r{}{}\":{{\"entryPoints\":[\"web\"],\"rule\":\"{}\",\"service\":\"upstream\"}}", variant,
                         i, rule(i));
    }
    out += "},\"services\":{\"upstream\":{\"loadBalancer\":{\"servers\":[{\"url\":\"http://127.0.0.1:9\"}]}}}}}\n";
  }
  return out;
}

// Hands the benchmark's configurations to the watcher as a provider would.
class pushProvider final : public server::Provider {
 public:
  platform::core::Status Init() override { return platform::core::Ok(); }
  platform::core::Status Provide(server::MessageChan& out, engine::safe::Pool&) override {
    std::lock_guard lock(mu_);
    out_ = &out;
    cv_.notify_all();
    return platform::core::Ok();
  }
  std::string TypeName() const override { return "bench"; }
  platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

  void Send(dynamic::Configuration conf, const Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return out_ != nullptr; });
    out_->Send(dynamic::Message{.ProviderName = std::string(harness::kProviderName), .Configuration = std::move(conf)},
               ctx);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  server::MessageChan* out_ = nullptr;
};

struct Round {
  double decode = 0, watcher = 0, tls = 0, routers = 0, swap = 0, apply = 0, total = 0, release = 0;
};

// The file as the harness reads it: YAML and TOML through the file provider, JSON through the
// harness's reader.
platform::core::Result<dynamic::Configuration> readDynamic(const std::string& path, const std::string& format,
                                                           const Context& ctx) {
  if (format == "json") return harness::ReadDynamicFile(path);
  return engine::provider::file::Provider(engine::config::static_::FileProvider{.Filename = path})
      .BuildConfiguration(ctx);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArgs(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: reload_bench [--routers N] [--rounds N] [--format yaml|json|toml|all] [--workers N]\n");
    return 2;
  }
  engine::log::SetLogger(
      engine::log::Logger::New({.level = engine::log::Level::kInfo, .sink = engine::log::NewFdSink(2)}));

  char dir_template[] = "/tmp/reload-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(dir_template);

  engine::config::static_::Configuration static_config;
  const std::string static_text =
      "entryPoints:\n  web:\n    address: \"127.0.0.1:0\"\nserversTransport:\n  maxIdleConnsPerHost: 200\n";
  if (auto st = engine::config::file::DecodeContent(static_text, ".yaml", engine::config::parser::Ref(static_config));
      !st) {
    std::fprintf(stderr, "static configuration: %s\n", st.error().What().c_str());
    return 1;
  }

  platform::core::Runtime rt({.data_loops = options->workers});
  rt.Start();
  std::vector<asio::any_io_executor> loops;
  for (std::size_t i = 0; i < rt.DataLoopCount(); ++i) loops.push_back(rt.DataLoop(i).get_executor());
  Context ctx;
  server::TCPEntryPoints tcp;
  for (const auto& [name, ep] : static_config.EntryPoints) {
    auto made = server::NewTCPEntryPoint(ctx, ep, loops);
    if (!made) {
      std::fprintf(stderr, "entry point %s: %s\n", name.c_str(), made.error().What().c_str());
      return 1;
    }
    tcp.Add(name, std::move(*made));
  }

  int status = 0;
  {
    engine::safe::Pool pool(ctx);
    harness::Applier applier(static_config, pool, nullptr, nullptr, &tcp, nullptr);
    auto provider = std::make_shared<pushProvider>();
    server::ConfigurationWatcher watcher(pool, provider, std::chrono::nanoseconds(0), {"web"});

    std::mutex mu;
    std::condition_variable cv;
    bool applied = false;
    Clock::time_point reached;
    engine::cmd::harness::ApplyTimings took;
    watcher.AddListener("routers", [&](const dynamic::Configuration& conf) {
      const auto entered = Clock::now();
      const auto t = applier.Apply(ctx, conf);
      std::lock_guard lock(mu);
      reached = entered;
      took = t;
      applied = true;
      cv.notify_all();
    });
    watcher.Start();

    std::printf("%zu routers, %zu data-plane loops; times in ms (median over %zu rounds after one warm-up)\n",
                options->routers, rt.DataLoopCount(), options->rounds);
    std::printf("%-6s %9s %9s %9s %9s %9s %9s %9s\n", "format", "decode", "watcher", "tls", "routers", "switch",
                "total", "release");
    for (const std::string& format : options->formats) {
      std::vector<std::string> files;
      for (char variant : {'a', 'b'}) {
        auto path = dir / fmt::format("dynamic-{}.{}", variant, format);
        std::ofstream(path) << generate(format, variant, options->routers);
        files.push_back(path.string());
      }
      std::vector<Round> rounds;
      for (std::size_t i = 0; i <= options->rounds; ++i) {
        if (i == 1) CALLGRIND_START_INSTRUMENTATION;
        const auto started = Clock::now();
        auto conf = readDynamic(files[i % 2], format, ctx);
        if (!conf) {
          std::fprintf(stderr, "%s\n", conf.error().What().c_str());
          status = 1;
          break;
        }
        const auto decoded = Clock::now();
        {
          std::lock_guard lock(mu);
          applied = false;
        }
        provider->Send(std::move(*conf), ctx);
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return applied; });
        const auto done = Clock::now();
        lock.unlock();
        tcp.WaitReleased();
        const auto released = Clock::now();
        Round r{.decode = ms(decoded - started),
                .watcher = ms(reached - decoded),
                .tls = ms(took.tls),
                .routers = ms(took.routers),
                .swap = ms(took.swap),
                .apply = ms(took.total),
                .total = ms(done - started),
                .release = ms(released - done)};
        if (i > 0) rounds.push_back(r);
      }
      CALLGRIND_STOP_INSTRUMENTATION;
      auto col = [&](double Round::*field) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*field);
        return median(v);
      };
      std::printf("%-6s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", format.c_str(), col(&Round::decode),
                  col(&Round::watcher), col(&Round::tls), col(&Round::routers), col(&Round::swap), col(&Round::total),
                  col(&Round::release));
      std::fflush(stdout);
    }
    pool.Stop();
    watcher.Stop();
    applier.Close();
  }
  tcp.Stop();
  rt.Stop();
  std::filesystem::remove_all(dir);
  return status;
}
