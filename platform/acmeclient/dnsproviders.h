// DNS-01 provider plug-ins, looked up by name: each writes and removes the challenge's TXT
// record at some DNS service, taking its settings from environment variables.
//
//   "exec": runs EXEC_PATH with the arguments "present" (or "cleanup"), the record's name
//           ("_acme-challenge.example.com.") and its value; no shell is involved. Optional
//           EXEC_PROPAGATION_TIMEOUT and EXEC_POLLING_INTERVAL (seconds) bound the propagation
//           check.
//
//   auto provider = NewDNSProviderByName("exec");   // fails for an unknown name or missing settings
#pragma once

#include <memory>
#include <string>

#include "platform/acmeclient/client.h"

namespace platform::acmeclient {

core::Result<std::shared_ptr<ChallengeProvider>> NewDNSProviderByName(const std::string& name);

}  // namespace platform::acmeclient
