#include "engine/pkg/middlewares/accesslog/logdata.h"

namespace engine::middlewares::accesslog {

namespace {
// "LogDataTable": the one slot of this package's key type.
const platform::core::ContextKey<std::shared_ptr<LogData>> kDataTableKey;
}  // namespace

LogData* GetLogData(const platform::http::Request& req) {
  const auto* slot = req.Ctx().Value(kDataTableKey);
  return slot == nullptr ? nullptr : slot->get();
}

platform::core::Context WithLogData(const platform::core::Context& ctx, std::shared_ptr<LogData> data) {
  return ctx.WithValue(kDataTableKey, std::move(data));
}

}  // namespace engine::middlewares::accesslog
