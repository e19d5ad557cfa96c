#pragma once

#include "platform/windows/win32.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/image.h"

#include <gtest/gtest.h>

// Windows the tests create and processes they start, on the desktop the adapter lists.
namespace wintest {

struct WindowParams {
  std::string title;
  core::Rect rect;
  uint32_t rgb = 0;  // 0xRRGGBB, painted over the whole window
  bool visible = true;
  bool minimized = false;
  HWND owner = nullptr;
  DWORD exStyle = 0;
  DWORD style = WS_POPUP;  // no frame: the whole window is its colour
  HICON classIcon = nullptr;
  HICON classIconSm = nullptr;
};

// A top-level window of the test's thread, destroyed with the object.
class Window {
 public:
  explicit Window(const WindowParams& p);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND Handle() const { return h_; }
  void Destroy();

 private:
  HWND h_ = nullptr;
};

// Handles the test thread's pending messages (painting among them).
void Pump();
// Pumps messages until `ok` holds, or false after `timeout`: what a window painted reaches the
// screen shortly after.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// An icon or cursor of `size`, its left half `left` and its right half `right` (0xRRGGBB),
// opaque. `cursor` makes a cursor with the hot spot `hot`.
HICON MakeIcon(int size, uint32_t left, uint32_t right, bool cursor = false, core::Point hot = {});
// A monochrome icon or cursor: black square outline, transparent inside.
HICON MakeMonochrome(int size, bool cursor = false, core::Point hot = {});

core::Color Opaque(uint32_t rgb);
// HALFTONE scaling averages neighbours: colours may be a little off; alpha is not compared,
// GDI leaves it as the copy made it.
::testing::AssertionResult Near(core::Color got, uint32_t rgb, int tolerance = 8);

// The helper program beside the test executable, run with its standard input and output on
// pipes (standard error joined to the output).
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything it wrote until it ended; nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Output();
  // Ends its standard input: the helper then ends by itself.
  void CloseInput();

 private:
  void readAll();
  PROCESS_INFORMATION pi_{};
  HANDLE in_ = nullptr, out_ = nullptr;
  std::string buf_;
};

}  // namespace wintest
