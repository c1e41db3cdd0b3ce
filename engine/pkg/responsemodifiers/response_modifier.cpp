#include "engine/pkg/responsemodifiers/response_modifier.h"

#include <memory>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/headers/headers.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::responsemodifiers {

namespace http = platform::http;
namespace dynamic = config::dynamic;
using platform::core::Context;
using platform::core::Status;

namespace {

log::Logger loggerFor(const Context& ctx, const std::string& name, std::string_view type) {
  return log::FromContext(ctx).WithField("middlewareName", name).WithField("middlewareType", std::string(type));
}

// The response step of one headers middleware. The security options are the record's own
// fields, read once here.
ResponseModifier buildHeadersModifier(const dynamic::Headers& record) {
  const bool custom_or_cors = record.HasCustomHeadersDefined() || record.HasCorsHeadersDefined();
  const bool secure = record.HasSecureHeadersDefined();
  if (!custom_or_cors && !secure) {
    return [](http::Response&, const http::Request&) -> Status { return platform::core::Ok(); };
  }
  auto header = std::make_shared<const middlewares::headers::Header>(middlewares::headers::NewHeader(nullptr, record));
  auto config = std::make_shared<const dynamic::Headers>(record);
  return [header, config, custom_or_cors, secure](http::Response& res, const http::Request& req) -> Status {
    if (custom_or_cors) {
      if (auto st = header->PostRequestModifyResponseHeaders(res.header, &req); !st) return st;
    }
    if (secure) middlewares::headers::ModifySecureResponseHeaders(*config, res.header, req);
    return platform::core::Ok();
  };
}

}  // namespace

void Builder::collect(const Context& ctx, const std::vector<std::string>& names, std::set<std::string>& expanding,
                      std::vector<ResponseModifier>& out) const {
  for (const auto& name : names) {
    auto it = configs_.find(name);
    if (it == configs_.end()) {
      loggerFor(ctx, name, "undefined").Debug("Middleware name not found in config (ResponseModifier)");
      continue;
    }
    const auto& info = it->second;
    if (!info) {
      loggerFor(ctx, name, "undefined").Error("Invalid Middleware configuration (ResponseModifier)");
      continue;
    }
    if (info->Headers) {
      loggerFor(ctx, name, "Headers").Debug("Creating Middleware (ResponseModifier)");
      out.push_back(buildHeadersModifier(*info->Headers));
      continue;
    }
    if (info->Chain) {
      // A chain met again inside its own expansion contributes nothing.
      if (!expanding.insert(name).second) continue;
      Context chain_ctx = server::provider::AddInContext(ctx, name);
      loggerFor(chain_ctx, name, "Chain").Debug("Creating Middleware (ResponseModifier)");
      std::vector<std::string> members;
      members.reserve(info->Chain->Middlewares.size());
      for (const auto& member : info->Chain->Middlewares) {
        members.push_back(server::provider::GetQualifiedName(chain_ctx, member));
      }
      collect(ctx, members, expanding, out);
      expanding.erase(name);
    }
  }
}

ResponseModifier Builder::Build(const Context& ctx, const std::vector<std::string>& names) const {
  std::vector<ResponseModifier> modifiers;
  std::set<std::string> expanding;
  collect(ctx, names, expanding, modifiers);
  if (modifiers.empty()) return {};
  if (modifiers.size() == 1) return std::move(modifiers.front());
  // The innermost middleware (last listed) changes the answer first, as if the answer passed
  // back out through the chain.
  return [modifiers = std::move(modifiers)](http::Response& res, const http::Request& req) -> Status {
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
      if (auto st = (*it)(res, req); !st) return st;
    }
    return platform::core::Ok();
  };
}

}  // namespace engine::responsemodifiers
