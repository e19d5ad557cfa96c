#include "platform/windows/single_instance.h"

#include <cstdlib>

#include "core/log.h"
#include "platform/windows/text.h"
#include "platform/windows/win32.h"

namespace platform::windows {

namespace {
constexpr const char* anotherInstance = "another instance holds the mutex";
}

core::Status AcquireInstanceMutex(std::string_view name) {
  std::wstring wname = Wide(name);
  if (HANDLE other = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, wname.c_str())) {
    CloseHandle(other);
    return core::Fail(anotherInstance);
  }
  HANDLE own = CreateMutexW(nullptr, FALSE, wname.c_str());
  DWORD err = GetLastError();
  // Made by another instance between the two calls (two starts at once), or held by an instance
  // of another user or elevation that we may not open.
  if (own != nullptr && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(own);
    return core::Fail(anotherInstance);
  }
  if (own == nullptr && err == ERROR_ACCESS_DENIED) return core::Fail(anotherInstance);
  if (own == nullptr) return core::Fail(ErrorText(err));
  // The handle stays open: the mutex exists exactly as long as this process.
  return {};
}

void SingleInstance(std::string_view name) {
  auto st = AcquireInstanceMutex(name);
  if (st) return;
  if (st.error().Text() == anotherInstance) {
    core::Log("Another instance of application is detected, exiting...");
    std::exit(1);
  }
  core::Logf("Error: {}", st.error().Text());
}

}  // namespace platform::windows
