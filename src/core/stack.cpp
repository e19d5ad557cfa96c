/*
 * Writes up to 64 stack frames to standard error through glibc's backtrace, or a notice on other
 * platforms.
 */
#include "core/stack.h"

#include <cstdio>

#if defined(__GLIBC__)
#include <execinfo.h>
#include <unistd.h>
#endif

namespace core {

void PrintStackTrace() {
#if defined(__GLIBC__)
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
#else
  std::fputs("(no stack trace on this platform)\n", stderr);
#endif
}

}  // namespace core
