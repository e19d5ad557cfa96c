#pragma once

#include <exception>
#include <string_view>

#include "core/error.h"

// The one failure toolkit of the program's tasks: every long-running task runs its body under
// Guard, whose handler logs the fault with its stack; ExitProcess is the fatal exit.
namespace core {

// Logs "Error: <what>" and writes the calling task's stack to standard error.
void LogFailure(std::string_view what);

// Runs f. A failure escaping it is logged by LogFailure and ends there; false then.
template <typename F>
bool Guard(F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    LogFailure(e.what());
  } catch (...) {
    LogFailure("unknown failure");
  }
  return false;
}

// Like Guard, for a body that returns a status: a failure becomes the error "<what>", never
// success.
template <typename F>
Status GuardStatus(F&& f) noexcept {
  Status result;
  try {
    result = f();
  } catch (const std::exception& e) {
    LogFailure(e.what());
    result = Fail(e.what());
  } catch (...) {
    LogFailure("unknown failure");
    result = Fail("unknown failure");
  }
  return result;
}

// Ends the process at once with `status`: output is flushed, but no clean-ups or destructors
// run and other tasks simply end.
[[noreturn]] void ExitProcess(int status);

}  // namespace core
