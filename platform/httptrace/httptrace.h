// ClientTrace: a per-request observer that the HTTP client tells when it has written the
// request's header, and the whole request, to a server. Callers attach it to the request's
// context; the client looks it up there.
//
//   auto ctx = httptrace::WithClientTrace(r.Ctx(), {.WroteHeaders = [&] { sent = true; }});
//   // in the client, once the header is on the wire:
//   httptrace::NotifyWroteHeaders(req.Ctx());
//
// The callbacks may run on the client's own tasks; they must be short and thread-safe.
#pragma once

#include <functional>

#include "platform/core/context.h"

namespace platform::httptrace {

struct ClientTrace {
  std::function<void()> WroteHeaders{};
  std::function<void()> WroteRequest{};
};

core::Context WithClientTrace(const core::Context& ctx, ClientTrace trace);
// The nearest trace attached to `ctx`, or none.
const ClientTrace* ContextClientTrace(const core::Context& ctx);

void NotifyWroteHeaders(const core::Context& ctx);
void NotifyWroteRequest(const core::Context& ctx);

}  // namespace platform::httptrace
