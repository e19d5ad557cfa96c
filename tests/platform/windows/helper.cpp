// A second process for the adapter's tests:
//   helper instance NAME   takes the single-instance mutex NAME, prints "locked", holds it until
//                          its standard input ends
//   helper hung TITLE      shows a minimized window without icons, prints its handle, then stops
//                          answering messages until its standard input ends
#include <cstdio>
#include <string>

#include "platform/windows/single_instance.h"
#include "platform/windows/text.h"
#include "platform/windows/win32.h"

namespace {

void waitForEndOfInput() {
  char buf[64];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
  }
}

int hung(const std::string& title) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VostrelHungWindow";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, platform::windows::Wide(title).c_str(), WS_OVERLAPPEDWINDOW,
                           100, 100, 300, 200, nullptr, nullptr, wc.hInstance, nullptr);
  ShowWindow(w, SW_SHOWMINNOACTIVE);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  std::printf("%u\n", platform::windows::Handle32(w));
  std::fflush(stdout);
  waitForEndOfInput();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "instance") {
    platform::windows::SingleInstance(argv[2]);
    std::puts("locked");
    std::fflush(stdout);
    waitForEndOfInput();
    return 0;
  }
  if (mode == "hung") return hung(argv[2]);
  return 2;
}
