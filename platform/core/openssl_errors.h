// The text of this thread's OpenSSL error queue, for the message of a failed OpenSSL call.
#pragma once

#include <string>

namespace platform::core {

// Every queued error's text, oldest first, joined with "; "; the queue is left empty. An empty
// queue (a call that failed without saying why) gives "unknown OpenSSL error".
std::string OpenSSLErrors();

}  // namespace platform::core
