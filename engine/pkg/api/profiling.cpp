#include "engine/pkg/api/profiling.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>

#include <atomic>
#include <boost/stacktrace/frame.hpp>
#include <cstring>
#include <utility>

namespace engine::api {

namespace fs = std::filesystem;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

// Set while one of our profiles runs: libprofiler keeps one profile per process, and two
// starts on two loops must not both get past the check of its state.
std::atomic<bool> cpuProfileRunning{false};

}  // namespace

const Error& ErrCPUProfileRunning() {
  static const Error err("a CPU profile is already running");
  return err;
}

Result<CPUProfile> CPUProfile::Start(const fs::path& path) {
  if (cpuProfileRunning.exchange(true)) return Failure(ErrCPUProfileRunning());
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) {  // started at load through CPUPROFILE
    cpuProfileRunning = false;
    return Failure(ErrCPUProfileRunning());
  }
  if (!ProfilerStart(path.c_str())) {
    cpuProfileRunning = false;
    return Failf("the CPU profiler could not start writing {}", path.string());
  }
  CPUProfile profile;
  profile.active_ = true;
  return profile;
}

CPUProfile::CPUProfile(CPUProfile&& other) noexcept : active_(std::exchange(other.active_, false)) {}

CPUProfile::~CPUProfile() { Stop(); }

void CPUProfile::Stop() noexcept {
  if (!std::exchange(active_, false)) return;
  ProfilerStop();
  cpuProfileRunning = false;
}

MallctlFn JemallocMallctl() {
  // Looked up rather than linked: the libraries do not pick the allocator, the executables do.
  static const auto fn = reinterpret_cast<MallctlFn>(dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

namespace {

// A boolean setting of jemalloc ("config.prof"); false when it has none of that name.
bool jemallocFlag(MallctlFn mallctl, const char* name) {
  bool value = false;
  std::size_t len = sizeof value;
  return mallctl(name, &value, &len, nullptr, 0) == 0 && value;
}

}  // namespace

Status HeapProfileAvailable() {
  MallctlFn mallctl = JemallocMallctl();
  if (!mallctl) {
    return Failf(
        "heap profiles come from jemalloc's profiler, and this process's allocator is glibc's (as in sanitizer "
        "builds and builds without jemalloc)");
  }
  if (!jemallocFlag(mallctl, "config.prof")) {
    return Failf("heap profiles are not available: this process's jemalloc was built without profiling");
  }
  if (!jemallocFlag(mallctl, "opt.prof")) {
    return Failf("jemalloc's heap profiler is off: start the process with MALLOC_CONF=prof:true to turn it on");
  }
  return {};
}

Status DumpHeapProfile(const fs::path& path) {
  if (auto st = HeapProfileAvailable(); !st) return st;
  const char* name = path.c_str();
  if (int rc = JemallocMallctl()("prof.dump", nullptr, nullptr, &name, sizeof name); rc != 0) {
    return Failf("jemalloc could not write the heap profile into {}: {}", path.string(), std::strerror(rc));
  }
  return {};
}

std::string SymbolName(std::uintptr_t address) {
  if (address == 0) return {};
  // dladdr for exported symbols, then the executable's own symbol table and line tables.
  return boost::stacktrace::frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address)).name();
}

}  // namespace engine::api
