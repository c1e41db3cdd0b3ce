// The debug routes. What a C++ process can honestly report: its command line, its memory
// figures (the process's from /proc, the allocator's from jemalloc when it is the allocator in
// use, else glibc's) and its thread count. CPU profiles, execution traces and symbol look-ups
// are Go run-time facilities with no equivalent built in here: their routes answer 501 and
// say so, rather than serve something of another format under the same name.
#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>

#include <fstream>
#include <sstream>

#include "engine/pkg/api/api.h"
#include "engine/pkg/api/json_writer.h"
#include "platform/http/status.h"

namespace engine::api {

namespace json = boost::json;
namespace http = platform::http;

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  std::string raw = readFile("/proc/self/cmdline");
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// A field of /proc/self/status in kB ("VmRSS") or as a count ("Threads"); 0 when absent.
std::int64_t procStatus(std::string_view key) {
  std::istringstream in(readFile("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

using mallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);

json::object memstats() {
  json::object m;
  m["VmRSSBytes"] = procStatus("VmRSS") * 1024;
  m["VmSizeBytes"] = procStatus("VmSize") * 1024;
  m["VmHWMBytes"] = procStatus("VmHWM") * 1024;
  if (auto mallctl = reinterpret_cast<mallctlFn>(dlsym(RTLD_DEFAULT, "mallctl"))) {
    m["Allocator"] = "jemalloc";
    std::uint64_t epoch = 1;
    size_t len = sizeof epoch;
    mallctl("epoch", &epoch, &len, &epoch, len);  // refreshes the statistics below
    for (const char* name : {"stats.allocated", "stats.active", "stats.resident", "stats.mapped", "stats.retained"}) {
      size_t value = 0;
      len = sizeof value;
      if (mallctl(name, &value, &len, nullptr, 0) == 0) m[name] = static_cast<std::uint64_t>(value);
    }
  } else {
    struct mallinfo2 mi = mallinfo2();
    m["Allocator"] = "glibc";
    m["Arena"] = mi.arena;
    m["InUse"] = mi.uordblks;
    m["Free"] = mi.fordblks;
    m["Mmapped"] = mi.hblkhd;
  }
  return m;
}

// The exported variables in ascending order of their names.
std::vector<std::pair<std::string, json::value>> exportedVars() {
  json::array cmdline;
  for (auto& a : commandLine()) cmdline.emplace_back(a);
  return {
      {"cmdline", std::move(cmdline)},
      {"memstats", memstats()},
      {"threads", procStatus("Threads")},
  };
}

asio::awaitable<void> unsupported(http::ResponseWriter& w, std::string_view what) {
  co_await http::Error(w, fmt::format("{} is not available: this program has no built-in profiler for it", what),
                       http::kStatusNotImplemented);
}

}  // namespace

void DebugHandler::Append(lib::mux::Router& router) const {
  router.Methods({"GET"})
      .Path("/debug/vars")
      .HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        std::string body = "{\n";
        bool first = true;
        for (const auto& [name, value] : exportedVars()) {
          if (!first) body += ",\n";
          first = false;
          body += fmt::format("{:?}: {}", name, EncodeJSON(value));
        }
        body += "\n}\n";
        co_await w.Write(body);
      });
  router.Methods({"GET"})
      .PathPrefix("/debug/pprof/cmdline")
      .HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        std::string out;
        for (const auto& a : commandLine()) {
          if (!out.empty()) out += '\0';
          out += a;
        }
        co_await w.Write(out);
      });
  router.Methods({"GET"}).PathPrefix("/debug/pprof/profile").HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    return unsupported(w, "CPU profiling");
  });
  router.Methods({"GET"}).PathPrefix("/debug/pprof/symbol").HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    return unsupported(w, "symbol look-up");
  });
  router.Methods({"GET"}).PathPrefix("/debug/pprof/trace").HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    return unsupported(w, "execution tracing");
  });
  router.Methods({"GET"})
      .PathPrefix("/debug/pprof/")
      .HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        std::string_view name = std::string_view(r.url.path).substr(std::string_view("/debug/pprof/").size());
        if (!name.empty()) {
          co_await http::Error(w, fmt::format("Unknown profile: {}", name), http::kStatusNotFound);
          co_return;
        }
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        co_await w.Write(
            "Profiles of this process:\n"
            "  cmdline  the command line, arguments separated by NUL bytes\n"
            "Process and allocator figures are at /debug/vars.\n"
            "Not available: profile (CPU), trace, symbol, and named profiles.\n");
      });
}

}  // namespace engine::api
