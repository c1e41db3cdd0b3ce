// Header case forcing: renames chosen headers to exactly the configured spelling, in the
// request passed on to the server and in the answer returned to the client, for peers that
// insist on a letter case the canonical form ("X-Api-Key") does not have.
//
//   auto h = forcecase::New(next, {"x-api-KEY"});   // X-Api-Key travels as x-api-KEY
//
// The answer's headers are renamed when the next handler writes the status; a body written
// without an explicit status keeps the canonical names.
#pragma once

#include <string>
#include <vector>

#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::forcecase {

// Cannot fail. Names already canonical (or that cannot be made canonical) are dropped.
platform::http::HandlerPtr New(platform::http::HandlerPtr next, const std::vector<std::string>& headers);

}  // namespace ombrix::drovane::middleware::forcecase
