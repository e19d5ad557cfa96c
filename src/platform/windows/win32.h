#pragma once

// The Windows headers with the settings every file of this package uses.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace platform::windows {

// Window and monitor handles carry 32 significant bits on 64-bit Windows too (they are shared
// with 32-bit programs), so identifiers and log lines read the same on both builds.
inline uint32_t Handle32(const void* h) {
  return uint32_t(reinterpret_cast<uintptr_t>(h));
}

}  // namespace platform::windows
