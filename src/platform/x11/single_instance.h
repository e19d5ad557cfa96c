#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace platform::x11 {

// Where the lock called `name` lives: in $XDG_RUNTIME_DIR (private to the user) when set,
// otherwise in /tmp with the user id in the file name.
std::string LockPath(std::string_view name);

// Holds the lock called `name` until the process ends. Fails with "another instance holds the
// lock" when another process holds it, or with the system's reason when the file cannot be used.
core::Status AcquireInstanceLock(std::string_view name);

// Run first thing at start: when another instance holds the lock, logs "Another instance of
// application is detected, exiting..." and exits with status 1. A lock that cannot be made at
// all is logged and does not stop the program.
void SingleInstance(std::string_view name = config::Codename);

}  // namespace platform::x11
