/*
 * Supplies the default entry point of the ping settings and describes both fields to the
 * configuration parser, under the keys entryPoint and manualRouting.
 */
#include "engine/pkg/ping/ping.h"

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::ping {

void Handler::SetDefaults() { EntryPoint = "drovane"; }

OMBRIX_DESCRIBE(Handler, "ping.Handler",
                .Field<&Handler::EntryPoint>("EntryPoint", {.key = "entryPoint", .description = "EntryPoint"})
                    .Field<&Handler::ManualRouting>("ManualRouting",
                                                    {.key = "manualRouting", .description = "Manual routing"}))

}  // namespace engine::ping
