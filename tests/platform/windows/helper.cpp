// A second process for the adapter's tests:
//   helper instance NAME   takes the single-instance mutex NAME, prints "locked", holds it until
//                          its standard input ends
//   helper hung TITLE      shows a minimized window without icons, prints its handle, then stops
//                          answering messages until its standard input ends
//   helper window TITLE X Y W H LEFT RIGHT
//                          shows a frameless window painted LEFT (0xRRGGBB) on its left half and
//                          RIGHT on its right half, prints its handle, and serves it until it is
//                          killed (the whole-program tests share it; their standard input may be
//                          closed)
#include <cstdio>
#include <cstdlib>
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

COLORREF colorOf(const std::string& rgb) {
  unsigned long v = std::stoul(rgb, nullptr, 16);
  return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

struct Halves {
  COLORREF left, right;
};
Halves halves;

LRESULT CALLBACK paintHalves(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_PAINT) return DefWindowProcW(w, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  RECT r;
  GetClientRect(w, &r);
  RECT left = r, right = r;
  left.right = right.left = r.right / 2;
  HBRUSH b = CreateSolidBrush(halves.left);
  FillRect(dc, &left, b);
  DeleteObject(b);
  b = CreateSolidBrush(halves.right);
  FillRect(dc, &right, b);
  DeleteObject(b);
  EndPaint(w, &ps);
  return 0;
}

int window(char** argv) {
  halves = {colorOf(argv[7]), colorOf(argv[8])};
  WNDCLASSW wc{};
  wc.lpfnWndProc = paintHalves;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VostrelTestWindow";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, platform::windows::Wide(argv[2]).c_str(), WS_POPUP | WS_VISIBLE,
                           std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), nullptr,
                           nullptr, wc.hInstance, nullptr);
  UpdateWindow(w);
  std::printf("%u\n", platform::windows::Handle32(w));
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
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
  if (mode == "window" && argc == 9) return window(argv);
  return 2;
}
