#pragma once

namespace core {

// Writes the calling task's stack to standard error, as far as the platform can tell it.
void PrintStackTrace();

}  // namespace core
