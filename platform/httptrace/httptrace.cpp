/*
 * Keeps a ClientTrace in the context under one file-local key and runs its callbacks from there. A
 * notification does nothing when the context has no trace or the callback is unset, so callers
 * need no check.
 */
#include "platform/httptrace/httptrace.h"

namespace platform::httptrace {
namespace {
const core::ContextKey<ClientTrace> kClientTraceKey;
}  // namespace

core::Context WithClientTrace(const core::Context& ctx, ClientTrace trace) {
  return ctx.WithValue(kClientTraceKey, std::move(trace));
}

const ClientTrace* ContextClientTrace(const core::Context& ctx) { return ctx.Value(kClientTraceKey); }

void NotifyWroteHeaders(const core::Context& ctx) {
  if (const ClientTrace* t = ContextClientTrace(ctx); t && t->WroteHeaders) t->WroteHeaders();
}

void NotifyWroteRequest(const core::Context& ctx) {
  if (const ClientTrace* t = ContextClientTrace(ctx); t && t->WroteRequest) t->WroteRequest();
}

}  // namespace platform::httptrace
