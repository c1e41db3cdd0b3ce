// Rule router micro-benchmarks (run by hand): matching against 10,000 Host rules with the host
// index and with the linear walk, and the cost of applying 10,000 rules.
//
//   cmake -S . -B build-bench -G Ninja -DOMBRIX_BENCH=ON && cmake --build build-bench --target rules_bench
//   build-bench/bench/rules/rules_bench [--benchmark_filter=Match]
//
// The configuration is the proxy reload benchmark's: one short `Host(`bench.test`)` rule behind
// 10,000 longer `Host(`h<i>.test`) && PathPrefix(`/p<i>`)` rules.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"
#include "engine/pkg/rules/rules.h"
#include "platform/http/handler.h"

namespace {

namespace http = platform::http;
namespace rd = engine::middlewares::requestdecorator;

constexpr int kRules = 10000;

http::HandlerPtr Noop() {
  return http::HandlerFunc([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
}

std::vector<std::string> Rules(int n) {
  std::vector<std::string> out;
  out.reserve(n + 1);
  out.push_back("Host(`bench.test`)");
  for (int i = 0; i < n; ++i) {
    out.push_back("Host(`h" + std::to_string(i) + ".test`) && PathPrefix(`/p" + std::to_string(i) + "`)");
  }
  return out;
}

std::shared_ptr<engine::rules::Router> Load(const std::vector<std::string>& rules, const http::HandlerPtr& h) {
  auto router = engine::rules::NewRouter().value();
  for (const auto& r : rules) (void)router->AddRoute(r, 0, h);
  router->SortRoutes();
  return router;
}

// A decorated request, as an entry point hands it to the router.
http::Request Request(std::string host, std::string path) {
  http::Request r;
  r.method = "GET";
  r.url = http::ParseRequestURI(path).value();
  r.host = std::move(host);
  asio::io_context io;
  platform::core::Context ctx;
  asio::co_spawn(io, rd::RequestDecorator().Decorate(r.Ctx(), r.host),
                 [&](std::exception_ptr, platform::core::Context c) { ctx = std::move(c); });
  io.run();
  r.SetContext(std::move(ctx));
  return r;
}

// Requests for the short rule (the worst case of the linear walk), then for the long ones.
void BM_Match(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  const bool shortRule = state.range(1) != 0;
  auto router = Load(Rules(kRules), Noop());
  router->UseHostIndex(indexed);
  std::vector<http::Request> reqs;
  for (int i = 0; i < 64; ++i) {
    int k = (i * 7919) % kRules;
    reqs.push_back(shortRule ? Request("bench.test", "/")
                             : Request("h" + std::to_string(k) + ".test", "/p" + std::to_string(k)));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    lib::mux::RouteMatch match;
    bool ok = router->Match(reqs[i++ % reqs.size()], match);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(std::string(indexed ? "indexed" : "linear") +
                 (shortRule ? ", Host(`bench.test`)" : ", Host && PathPrefix"));
}
BENCHMARK(BM_Match)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"indexed", "short"});

// AddRoute for every rule, then SortRoutes.
void BM_Apply(benchmark::State& state) {
  const auto rules = Rules(static_cast<int>(state.range(0)));
  const auto h = Noop();
  for (auto _ : state) {
    auto router = Load(rules, h);
    benchmark::DoNotOptimize(router.get());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules.size()));
}
BENCHMARK(BM_Apply)->Arg(kRules)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
