/*
 * Hands log lines to one process-wide sink. SetSink swaps the sink and its level together and
 * hooks gRPC's logging; Log tests the atomic level first, so lines nobody wants cost no lock.
 */
#include "platform/orchestration/logsink/logsink.h"

#include <grpc/support/log.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::orchestration::logsink {
namespace {

// The layer's logger: process-wide, like the engine's, and only ever replaced whole.
struct Registry {
  std::mutex mu;
  std::shared_ptr<const Sink> sink;
  // -1 is below kError, which is 0, so with no sink Enabled is false for every level.
  std::atomic<int> max{-1};
};

Registry& Get() {
  static Registry r;
  return r;
}

void FromGrpc(gpr_log_func_args* args) {
  Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? Level::kError
                : args->severity == GPR_LOG_SEVERITY_INFO ? Level::kInfo
                                                          : Level::kDebug;
  Log(level, args->message ? args->message : "", {{"module", "grpc"}});
}

}  // namespace

void SetSink(Sink sink, Level max) {
  auto& r = Get();
  {
    std::lock_guard lock(r.mu);
    r.max = sink ? static_cast<int>(max) : -1;
    r.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  }
  RouteGrpc();
}

bool Enabled(Level level) { return static_cast<int>(level) <= Get().max.load(); }

void Log(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  // Holding a shared copy lets the sink run without the mutex and stay alive if SetSink replaces
  // it during the call.
  std::shared_ptr<const Sink> sink;
  {
    auto& r = Get();
    std::lock_guard lock(r.mu);
    sink = r.sink;
  }
  if (sink) (*sink)(level, message, fields);
}

void RouteGrpc() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&FromGrpc); });
}

}  // namespace platform::orchestration::logsink
