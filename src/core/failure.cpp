#include "core/failure.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/stack.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace core {

void LogFailure(std::string_view what) {
  Logf("Error: {}", what);
  PrintStackTrace();
}

void ExitProcess(int status) {
  std::fflush(nullptr);
#if defined(_WIN32)
  // _Exit goes through the system's ExitProcess, which stops the other threads wherever they are
  // and then still runs every DLL's detach code: one stopped inside a lock it needs hangs the
  // exit. Nothing is left to clean up here, so the process ends at once.
  TerminateProcess(GetCurrentProcess(), UINT(status));
#endif
  std::_Exit(status);
}

}  // namespace core
