// Background tasks that survive their own failures: an exception escaping a task is caught at
// its top and logged ("Stack: %s" follows), and only that task ends.
//
//   safe::GoWithRecover([] { Watch(); });
//   auto op = safe::OperationWithRecover([] { return Connect(); });  // for retry loops
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace engine::safe {

using RecoverFn = std::function<void(std::string_view caught)>;

// Logs, through the process-wide logger, "Error in Go routine: %s" with the caught value and
// then "Stack: %s".
void DefaultRecover(std::string_view caught);

// Runs `fn` on a new thread; an exception escaping it goes to `recover`.
void GoWithRecover(std::function<void()> fn, RecoverFn recover = DefaultRecover);

// Calls `fn` and turns an escaping exception into `recover(text)`; returns false then. The
// building block of every task runner.
bool RunWithRecover(const std::function<void()>& fn, const RecoverFn& recover = DefaultRecover);

// Wraps an operation for a retry loop: an exception becomes a failed attempt with the text
// "panic in operation: " followed by the caught value, reported like a task failure.
std::function<platform::core::Status()> OperationWithRecover(std::function<platform::core::Status()> operation);

// The text of the exception being handled; for use inside a catch block.
std::string CurrentExceptionText();
// The text of a caught exception.
std::string ExceptionText(const std::exception_ptr& caught);

}  // namespace engine::safe
