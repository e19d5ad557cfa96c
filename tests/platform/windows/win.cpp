/*
 * Win32 fixtures for the platform tests. They cover solid-colour windows, message pumping and
 * polling, generated icons and cursors, colour comparison with a tolerance, and a child helper
 * process on pipes. Each window keeps its 0xRRGGBB colour in GWLP_USERDATA, and windowProc paints
 * from it. A Window registers a class, creates and shows the window, then pumps, so its first
 * paint has run before the constructor returns. Helper collects the child's output in buf_ through
 * the non-blocking readAll; ReadLine consumes lines from that buffer, and Output returns what
 * remains.
 */
#include "win.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/windows/text.h"

namespace wintest {

namespace {

// Fills the client area with the stored colour, split by shifts: 0x00FF00 gives R=0, G=0xFF, B=0,
// which RGB repacks into a COLORREF. Erase and print requests draw into the DC passed in wParam
// and return 1 to count the background as erased. WM_PAINT goes through BeginPaint/EndPaint so the
// update region is validated.
LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto fill = [w](HDC dc) {
    RECT r;
    GetClientRect(w, &r);
    auto rgb = uint32_t(GetWindowLongPtrW(w, GWLP_USERDATA));
    HBRUSH b = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    FillRect(dc, &r, b);
    DeleteObject(b);
  };
  switch (msg) {
    case WM_ERASEBKGND:
    case WM_PRINTCLIENT:
      fill(reinterpret_cast<HDC>(wp));
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      fill(dc);
      EndPaint(w, &ps);
      return 0;
    }
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// Every call registers a new class whose name carries the next value of a plain static counter.
// This lets classes with different icons coexist. A failed registration throws.
std::wstring registerClass(HICON icon, HICON iconSm) {
  static int n = 0;
  std::wstring name = L"VostrelTestWindow" + std::to_wstring(++n);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name.c_str();
  wc.hIcon = icon;
  wc.hIconSm = iconSm;
  if (!RegisterClassExW(&wc)) throw std::runtime_error("RegisterClassExW failed");
  return name;
}

// The negative height makes the DIB top-down, so row y starts at px[y*size]. Columns below size/2
// take left and the rest take right: with size 5, columns 0-1 are left and 2-4 right. Alpha is
// forced to 0xFF, and 0xRRGGBB matches the little-endian BGRA byte order of a 32-bit DIB.
HBITMAP colourBitmap(int size, uint32_t left, uint32_t right) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  auto* px = static_cast<uint32_t*>(bits);
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++) px[y * size + x] = 0xFF000000u | (x < size / 2 ? left : right);
  return bmp;
}

// fIcon FALSE makes a cursor, which uses the hot spot. Both bitmaps are deleted once
// CreateIconIndirect has made the icon, so the caller owns only the returned handle.
HICON fromBitmaps(HBITMAP mask, HBITMAP colour, bool cursor, core::Point hot) {
  ICONINFO ii{};
  ii.fIcon = cursor ? FALSE : TRUE;
  ii.xHotspot = DWORD(hot.X);
  ii.yHotspot = DWORD(hot.Y);
  ii.hbmMask = mask;
  ii.hbmColor = colour;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(mask);
  if (colour != nullptr) DeleteObject(colour);
  return icon;
}

}  // namespace

Window::Window(const WindowParams& p) {
  // Plain windows share one class, registered on first use through the function-local static.
  // Windows with class icons each get a class of their own, since icons belong to the class.
  static std::wstring plain = registerClass(nullptr, nullptr);
  std::wstring cls =
      p.classIcon || p.classIconSm ? registerClass(p.classIcon, p.classIconSm) : plain;
  const core::Rect& r = p.rect;
  h_ = CreateWindowExW(p.exStyle, cls.c_str(), platform::windows::Wide(p.title).c_str(), p.style,
                       r.Min.X, r.Min.Y, r.Dx(), r.Dy(), p.owner, nullptr, GetModuleHandleW(nullptr),
                       nullptr);
  if (h_ == nullptr) throw std::runtime_error("CreateWindowExW failed");
  // The colour is stored before the window is shown, so the first WM_PAINT after ShowWindow reads
  // it.
  SetWindowLongPtrW(h_, GWLP_USERDATA, LONG_PTR(p.rgb));
  // Minimized takes precedence over visible, and SW_SHOWMINNOACTIVE leaves activation where it
  // was.
  if (p.minimized)
    ShowWindow(h_, SW_SHOWMINNOACTIVE);
  else if (p.visible)
    ShowWindow(h_, SW_SHOW);
  // UpdateWindow sends the pending WM_PAINT at once, and Pump handles whatever else is queued.
  UpdateWindow(h_);
  Pump();
}

Window::~Window() {
  Destroy();
}

// h_ is cleared after the first call, so the destructor after an explicit Destroy only pumps.
void Window::Destroy() {
  if (h_ != nullptr) DestroyWindow(h_);
  h_ = nullptr;
  Pump();
}

// Drains this thread's queue without blocking. GdiFlush then sends batched GDI calls, so painting
// has finished before a test reads the screen.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  GdiFlush();
}

// Each round pumps first, so this thread's windows keep painting while the test waits. It then
// checks ok before the deadline, so ok runs at least once even with a zero timeout. Rounds are 20
// ms apart.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Pump();
    if (ok()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Mask rows are rounded up to whole 16-bit words: size 20 gives (20+15)/16*2 = 4 bytes per row, 80
// bytes in all.
HICON MakeIcon(int size, uint32_t left, uint32_t right, bool cursor, core::Point hot) {
  // An all-zero AND mask: every pixel opaque.
  std::vector<uint8_t> zeros(size_t((size + 15) / 16 * 2 * size), 0);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
  return fromBitmaps(mask, colourBitmap(size, left, right), cursor, hot);
}

HICON MakeMonochrome(int size, bool cursor, core::Point hot) {
  // The buffer holds 2*size rows, so the bitmap below is size wide and size*2 tall.
  int stride = (size + 15) / 16 * 2;
  // AND mask above XOR mask. AND 1 XOR 0: transparent; AND 0 XOR 0: black.
  std::vector<uint8_t> bits(size_t(stride * size * 2), 0);
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++) {
      bool edge = x == 0 || y == 0 || x == size - 1 || y == size - 1;
      // Only the AND half is written, and bit 0x80 is a byte's leftmost pixel: x=9 sets 0x40 in
      // byte 1. The one-pixel border keeps AND 0 and XOR 0.
      if (!edge) bits[size_t(y * stride + x / 8)] |= uint8_t(0x80 >> (x % 8));
    }
  HBITMAP mask = CreateBitmap(size, size * 2, 1, 1, bits.data());
  // With no colour bitmap, the double-height mask is read as AND over XOR.
  return fromBitmaps(mask, nullptr, cursor, hot);
}

core::Color Opaque(uint32_t rgb) {
  return core::Color{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
}

::testing::AssertionResult Near(core::Color got, uint32_t rgb, int tolerance) {
  // Channels are compared one by one: with tolerance 8, (250,4,0) matches 0xFF0000 but (240,0,0)
  // does not.
  core::Color want = Opaque(rgb);
  if (std::abs(got.R - want.R) <= tolerance && std::abs(got.G - want.G) <= tolerance &&
      std::abs(got.B - want.B) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << fmt::format("got rgb({},{},{}), want rgb({},{},{})", got.R, got.G, got.B, want.R, want.G, want.B);
}

Helper::Helper(const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // If the path has no separator, npos+1 wraps to 0 and only the helper's file name remains.
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"windows_helper.exe";
  std::wstring cmd = L"\"" + path + L"\"";
  for (auto& a : args) cmd += L" \"" + platform::windows::Wide(a) + L"\"";

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr;
  // The child reads childIn while the test writes in_, and the child writes childOut while the
  // test reads out_. The test's own ends are made non-inheritable so that the child holds no copy
  // of them; otherwise its standard input would never reach end of file.
  CreatePipe(&childIn, &in_, &sa, 0);
  CreatePipe(&out_, &childOut, &sa, 0);
  SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childOut;
  // cmd.data() is used because CreateProcessW needs a writable command line.
  BOOL ok = CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
  // The parent's copies of the child ends are closed, so only the child keeps them open.
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (!ok) throw std::runtime_error("cannot start windows_helper.exe");
}

Helper::~Helper() {
  CloseInput();
  // Closing input lets the child end. After 10 s it is terminated with exit code 9, and the
  // infinite wait makes sure it has exited before its handles close.
  if (WaitForSingleObject(pi_.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 9);
  WaitForSingleObject(pi_.hProcess, INFINITE);
  CloseHandle(pi_.hProcess);
  CloseHandle(pi_.hThread);
  CloseHandle(out_);
}

void Helper::CloseInput() {
  if (in_ != nullptr) CloseHandle(in_);
  in_ = nullptr;
}

// PeekNamedPipe reports the bytes available, so ReadFile never blocks. Reads take at most 512
// bytes and stop on a failed or empty read.
void Helper::readAll() {
  DWORD avail = 0;
  while (PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
    char buf[512];
    DWORD got = 0;
    if (!ReadFile(out_, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) return;
    buf_.append(buf, got);
  }
}

// Returns the first complete line without its newline or a trailing CR, and leaves any later text
// in buf_. It polls every 10 ms, and a partial line stays buffered when the time runs out.
std::optional<std::string> Helper::ReadLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    readAll();
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> Helper::Wait(std::chrono::milliseconds timeout) {
  // Returns nullopt unless the process handle is signalled within the timeout.
  if (WaitForSingleObject(pi_.hProcess, DWORD(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(pi_.hProcess, &code);
  return int(code);
}

// Returns the buffer without clearing it, so the text stays there for later calls.
std::string Helper::Output() {
  readAll();
  return buf_;
}

}  // namespace wintest
