// The debug routes: what the process can report about itself, in the formats of the tools
// that read them.
//
//   /debug/vars             the command line, memory figures (the process's from /proc, the
//                           allocator's from jemalloc when it is the allocator in use, else
//                           glibc's) and the thread count, as JSON
//   /debug/pprof/cmdline    the command line, arguments separated by NUL bytes
//   /debug/pprof/profile    a CPU profile of the whole process over ?seconds=N (default 30),
//                           sampled by gperftools' libprofiler; google-pprof reads it
//   /debug/pprof/symbol     "num_symbols: 1", then "0x<address> <function>" for each address
//                           of the query ("0x4a1b2c+0x4a1b30") or of a POST body that names a
//                           function: google-pprof's remote symbol look-up
//   /debug/pprof/heap       jemalloc's heap profile, which jeprof reads, when the process
//                           runs with jemalloc's profiler on, else 501 saying how to turn it on
//   /debug/pprof/trace      501: no Debian library traces a C++ process's execution (its
//                           threads' scheduling, blocking and system calls as events) from
//                           inside it; perf and LTTng are outside tools with their own sessions
//   /debug/pprof/           the index of the above, naming what this process cannot serve
//                           and why
//
// A profile's wait is a timer on the request's loop, ended early when the client goes away;
// the profilers write into a private temporary directory whose file is then served.
#include <fmt/format.h>
#include <malloc.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "engine/pkg/api/api.h"
#include "engine/pkg/api/json_writer.h"
#include "engine/pkg/api/profiling.h"
#include "platform/core/context_asio.h"
#include "platform/core/files.h"
#include "platform/http/body.h"
#include "platform/http/status.h"

namespace engine::api {

namespace core = platform::core;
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

json::object memstats() {
  json::object m;
  m["VmRSSBytes"] = procStatus("VmRSS") * 1024;
  m["VmSizeBytes"] = procStatus("VmSize") * 1024;
  m["VmHWMBytes"] = procStatus("VmHWM") * 1024;
  if (auto mallctl = JemallocMallctl()) {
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

void plainText(http::ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
}

// Sends a profile file as a download named `name`.
asio::awaitable<void> serveProfileFile(http::ResponseWriter& w, const std::filesystem::path& file,
                                       std::string_view name) {
  auto bytes = core::ReadFile(file);
  if (!bytes) {
    co_await http::Error(w, "Could not read the profile: " + bytes.error().What(), http::kStatusInternalServerError);
    co_return;
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  co_await w.Write(*bytes);
}

// A day: long enough for any profile, and far from the clock's range.
constexpr std::int64_t kMaxProfileSeconds = 86400;

// The "seconds" of a CPU profile's query: 30 when absent or empty.
core::Result<std::int64_t> profileSeconds(std::string_view rawQuery) {
  for (const auto& [key, value] : http::ParseQuery(rawQuery)) {
    if (key != "seconds") continue;
    if (value.empty()) break;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n <= 0 || n > kMaxProfileSeconds) {
      return core::Failf("Invalid seconds {:?}: a whole number of seconds from 1 to {} is expected", value,
                         kMaxProfileSeconds);
    }
    return n;
  }
  return 30;
}

asio::awaitable<void> serveCPUProfile(http::ResponseWriter& w, http::Request& r) {
  auto seconds = profileSeconds(r.url.raw_query);
  if (!seconds) {
    co_await http::Error(w, seconds.error().What(), http::kStatusBadRequest);
    co_return;
  }
  auto dir = core::TempDir::Create("ombrix-cpu-profile-");
  if (!dir) {
    co_await http::Error(w, "Could not enable CPU profiling: " + dir.error().What(), http::kStatusInternalServerError);
    co_return;
  }
  const auto file = dir->Path() / "profile";
  auto profile = CPUProfile::Start(file);
  if (!profile) {
    const int code =
        profile.error() == ErrCPUProfileRunning() ? http::kStatusConflict : http::kStatusInternalServerError;
    co_await http::Error(w, "Could not enable CPU profiling: " + profile.error().What(), code);
    co_return;
  }
  const bool complete = co_await core::AsyncSleep(r.Ctx(), std::chrono::seconds(*seconds));
  profile->Stop();
  if (!complete) co_return;  // the client went away: no one to send it to
  co_await serveProfileFile(w, file, "profile");
}

// Addresses as google-pprof sends them: "0x"-prefixed hexadecimal or decimal, joined by "+".
std::uintptr_t parseAddress(std::string_view word) {
  int base = 10;
  if (word.starts_with("0x") || word.starts_with("0X")) {
    word.remove_prefix(2);
    base = 16;
  }
  std::uintptr_t pc = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, base);
  return ec == std::errc() && end == word.data() + word.size() ? pc : 0;
}

// google-pprof posts every address of a profile; a megabyte holds some 60,000 of them.
constexpr std::size_t kMaxSymbolRequest = 1 << 20;

asio::awaitable<void> serveSymbols(http::ResponseWriter& w, http::Request& r) {
  std::string input = r.url.raw_query;
  if (r.method == http::kMethodPost && r.body) {
    auto body = co_await http::ReadAll(*r.body, kMaxSymbolRequest);
    if (!body) {
      co_await http::Error(w, "Could not read the addresses: " + body.error().What(), http::kStatusBadRequest);
      co_return;
    }
    input = std::move(*body);
  }
  // The count tells google-pprof only that there are symbols to ask for.
  std::string out = "num_symbols: 1\n";
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto plus = rest.find('+');
    const std::uintptr_t pc = parseAddress(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (pc == 0) continue;
    if (std::string name = SymbolName(pc); !name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  plainText(w);
  co_await w.Write(out);
}

asio::awaitable<void> serveHeapProfile(http::ResponseWriter& w, http::Request&) {
  if (auto st = HeapProfileAvailable(); !st) {
    co_await http::Error(w, st.error().What(), http::kStatusNotImplemented);
    co_return;
  }
  auto dir = core::TempDir::Create("ombrix-heap-profile-");
  if (!dir) {
    co_await http::Error(w, "Could not write the heap profile: " + dir.error().What(),
                         http::kStatusInternalServerError);
    co_return;
  }
  const auto file = dir->Path() / "heap";
  if (auto st = DumpHeapProfile(file); !st) {
    co_await http::Error(w, "Could not write the heap profile: " + st.error().What(), http::kStatusInternalServerError);
    co_return;
  }
  co_await serveProfileFile(w, file, "heap");
}

// The profiles served under their names below "/debug/pprof/".
struct namedProfile {
  std::string_view name;
  std::string_view description;
  core::Status (*available)();
  asio::awaitable<void> (*serve)(http::ResponseWriter&, http::Request&);
};

constexpr namedProfile kNamedProfiles[] = {
    {"heap", "jemalloc's heap profile of sampled live allocations, as jeprof reads it", HeapProfileAvailable,
     serveHeapProfile},
};

constexpr std::string_view kNoTracer =
    "execution tracing is not available: this program has no execution tracer for it";

std::string profileIndex() {
  std::string offered =
      "Profiles of this process:\n"
      "  cmdline  the command line, arguments separated by NUL bytes\n"
      "  profile  a CPU profile of every thread over ?seconds=N (default 30), as google-pprof reads it\n"
      "  symbol   function names of program addresses: ?0x4a1b2c+0x4a1b30, or POST them\n";
  std::string missing = fmt::format("  trace    {}\n", kNoTracer);
  for (const auto& p : kNamedProfiles) {
    if (auto st = p.available(); st) {
      offered += fmt::format("  {:<8} {}\n", p.name, p.description);
    } else {
      missing += fmt::format("  {:<8} {}\n", p.name, st.error().What());
    }
  }
  return offered + "Process and allocator figures are at /debug/vars.\nNot available:\n" + missing;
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
        plainText(w);
        std::string out;
        for (const auto& a : commandLine()) {
          if (!out.empty()) out += '\0';
          out += a;
        }
        co_await w.Write(out);
      });
  router.Methods({"GET"}).PathPrefix("/debug/pprof/profile").HandlerFunc(serveCPUProfile);
  // google-pprof posts the addresses it wants named.
  router.Methods({"GET", "POST"}).PathPrefix("/debug/pprof/symbol").HandlerFunc(serveSymbols);
  router.Methods({"GET"}).PathPrefix("/debug/pprof/trace").HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    return http::Error(w, kNoTracer, http::kStatusNotImplemented);
  });
  router.Methods({"GET"})
      .PathPrefix("/debug/pprof/")
      .HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        std::string_view name = std::string_view(r.url.path).substr(std::string_view("/debug/pprof/").size());
        if (name.empty()) {
          plainText(w);
          co_await w.Write(profileIndex());
          co_return;
        }
        for (const auto& p : kNamedProfiles) {
          if (p.name == name) {
            co_await p.serve(w, r);
            co_return;
          }
        }
        co_await http::Error(w, fmt::format("Unknown profile: {}", name), http::kStatusNotFound);
      });
}

}  // namespace engine::api
