// Where the orchestration layer's log lines go: one sink (level, message, fields) for the
// layer itself, gRPC's own logging and libraft's tracer. Without a sink everything is dropped,
// which is the layer's default (its logger starts at fatal level).
//
//   logsink::SetSink([](logsink::Level l, std::string_view msg, const logsink::Fields& f) {...});
//   logsink::Log(logsink::Level::kInfo, "joined the cluster", {{"node", id}});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::orchestration::logsink {

enum class Level {
  kError,  // something failed
  kWarn,   // something is wrong but the layer carries on
  kInfo,   // lifecycle: started, joined, elected
  kDebug,  // details useful while debugging
  kTrace,  // libraft's traces
};

using Fields = std::vector<std::pair<std::string, std::string>>;
using Sink = std::function<void(Level, std::string_view message, const Fields& fields)>;

// Installs the process-wide sink (an empty one drops everything), which gets the lines up to
// `max`, and routes gRPC's log function into it, with the field "module"="grpc".
void SetSink(Sink sink, Level max = Level::kInfo);
// Whether a line at `level` would reach the sink; lets callers skip formatting.
bool Enabled(Level level);
void Log(Level level, std::string_view message, const Fields& fields = {});
// Routes gRPC's logging here without changing the sink; called by every node at start.
void RouteGrpc();

}  // namespace platform::orchestration::logsink
