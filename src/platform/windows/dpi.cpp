#include "platform/windows/dpi.h"

#include "core/log.h"
#include "platform/windows/text.h"
#include "platform/windows/win32.h"

namespace platform::windows {

namespace {

constexpr int perMonitorDpiAware = 2;  // PROCESS_PER_MONITOR_DPI_AWARE

core::Status failed(std::string what) {
  std::string text = fmt::format("{}: {}", what, ErrorText(GetLastError()));
  core::Logf("Error: {}", text);
  return core::Fail(text);
}

}  // namespace

core::Status SetDpiAwareness(const wchar_t* library, const char* function) {
  // Stays loaded for the life of the process, like any system library.
  HMODULE lib = LoadLibraryW(library);
  if (lib == nullptr) return failed(Utf8(library));
  using SetAwareness = HRESULT(WINAPI*)(int);
  auto set = reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(GetProcAddress(lib, function)));
  if (set == nullptr) return failed(function);
  // Refused when the manifest or an earlier call already chose: the process keeps that choice.
  (void)set(perMonitorDpiAware);
  return {};
}

}  // namespace platform::windows
