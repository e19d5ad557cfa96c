#pragma once

#include "core/error.h"

namespace platform::windows {

// Makes the process per-monitor DPI aware, so that every coordinate is in physical pixels.
// The function exists from Windows 8.1 on and is looked up at run time: where the library or
// the function is missing, this logs "Error: %v" and the process keeps the system's default
// behaviour. The parameters name the library and function, for tests.
core::Status SetDpiAwareness(const wchar_t* library = L"shcore.dll",
                             const char* function = "SetProcessDpiAwareness");

}  // namespace platform::windows
