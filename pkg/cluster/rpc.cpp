/*
 * Ties a gRPC call to a Context's deadline and cancellation, and turns a failed gRPC status into
 * an Error.
 */
#include "pkg/cluster/rpc.h"

#include <fmt/format.h>

#include <array>

namespace ombrix::cluster {
namespace {

std::string_view CodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // A code outside 0 to 16, negative ones included after the cast, reads "Unknown".
  auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

}  // namespace

Rpc::Rpc(const platform::core::Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    // The remaining time carries over, not the time point, since the two clocks may differ.
    auto left = *deadline - platform::core::Context::Clock::now();
    client_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // The callback holds this, which a copy would not update; cancel_ is declared after client_ and
  // so destroyed first.
  cancel_ = ctx.OnCancel([this] { client_.TryCancel(); });
}

platform::core::Error RpcError(const grpc::Status& status) {
  return platform::core::Error(
             fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message()))
      .WithCode(static_cast<int>(status.error_code()));
}

}  // namespace ombrix::cluster
