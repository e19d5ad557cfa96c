#pragma once

#include <string_view>

#include "core/error.h"

namespace platform::windows {

// Takes the named mutex `name` (the program passes its codename) and keeps it until the process
// ends. Fails with "another instance holds the mutex" when another process has it, or with the
// system's reason when the mutex cannot be made.
core::Status AcquireInstanceMutex(std::string_view name);

// Run first thing at start: when another instance holds the mutex, logs "Another instance of
// application is detected, exiting..." and exits with status 1. A mutex that cannot be made at
// all is logged and does not stop the program.
void SingleInstance(std::string_view name);

}  // namespace platform::windows
