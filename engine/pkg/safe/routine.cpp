/*
 * Turns whatever a task throws into text and hands it to a recovery callback, so that the
 * exception goes no further. CurrentExceptionText does the sorting by type and depends on an
 * exception being active, which is why the runners call it from inside their catch blocks.
 */
#include "engine/pkg/safe/routine.h"

#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>
#include <thread>

#include "engine/pkg/log/log.h"

namespace engine::safe {

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled; with none active this ends in std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const platform::core::Error& e) {
    return e.What();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

std::string ExceptionText(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (...) {
    return CurrentExceptionText();
  }
}

void DefaultRecover(std::string_view caught) {
  auto logger = log::WithoutContext();
  logger.Errorf("Error in Go routine: {}", caught);
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  logger.Errorf("Stack: {}", stack.str());
}

bool RunWithRecover(const std::function<void()>& fn, const RecoverFn& recover) {
  try {
    fn();
    return true;
  } catch (...) {
    // Runs outside the try, so `recover` must not throw: on GoWithRecover's thread that would end
    // the process.
    recover(CurrentExceptionText());
    return false;
  }
}

void GoWithRecover(std::function<void()> fn, RecoverFn recover) {
  // The detached thread outlives this call, so it owns both functions.
  std::thread([fn = std::move(fn), recover = std::move(recover)] { RunWithRecover(fn, recover); }).detach();
}

std::function<platform::core::Status()> OperationWithRecover(std::function<platform::core::Status()> operation) {
  return [operation = std::move(operation)]() -> platform::core::Status {
    try {
      return operation();
    } catch (...) {
      std::string text = CurrentExceptionText();
      DefaultRecover(text);
      return platform::core::Failf("panic in operation: {}", text);
    }
  };
}

}  // namespace engine::safe
