#include "core/failure.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/stack.h"

namespace core {

void LogFailure(std::string_view what) {
  Logf("Error: {}", what);
  PrintStackTrace();
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace core
