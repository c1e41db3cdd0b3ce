// The profilers behind the debug routes: gperftools' CPU profiler (SIGPROF sampling of every
// thread into a file google-pprof reads), jemalloc's heap profiler (when jemalloc is the
// allocator and the process started with it on), and function names for program addresses.
//
//   auto profile = CPUProfile::Start(dir.Path() / "profile");   // one at a time per process
//   co_await core::AsyncSleep(ctx, 30s);
//   profile->Stop();                                            // the file is complete
//
// Every call may come from any loop; the profilers themselves are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/core/result.h"

namespace engine::api {

// One CPU profile in progress; stopping it (or its end) completes the file.
class CPUProfile {
 public:
  // Starts sampling the whole process into `path`. Fails with ErrCPUProfileRunning() while a
  // profile runs, ours or one started through the CPUPROFILE environment variable.
  static platform::core::Result<CPUProfile> Start(const std::filesystem::path& path);

  CPUProfile(CPUProfile&& other) noexcept;
  CPUProfile& operator=(CPUProfile&&) = delete;
  CPUProfile(const CPUProfile&) = delete;
  CPUProfile& operator=(const CPUProfile&) = delete;
  ~CPUProfile();

  // Stops sampling and writes the rest of the file; later calls do nothing.
  void Stop() noexcept;

 private:
  CPUProfile() = default;
  bool active_ = false;
};

// The error of CPUProfile::Start while another profile runs.
const platform::core::Error& ErrCPUProfileRunning();

// Succeeds when a heap profile can be dumped; else the error says why not and how to turn the
// profiler on.
platform::core::Status HeapProfileAvailable();

// Writes jemalloc's heap profile (what jeprof reads) into `path`.
platform::core::Status DumpHeapProfile(const std::filesystem::path& path);

// jemalloc's control call when jemalloc is the allocator in use, else null.
using MallctlFn = int (*)(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);
MallctlFn JemallocMallctl();

// The demangled name of the function that holds `address`, or "" when none is known.
std::string SymbolName(std::uintptr_t address);

}  // namespace engine::api
