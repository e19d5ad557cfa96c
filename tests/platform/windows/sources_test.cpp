/*
 * Tests how the Windows adapter lists display sources. IDs are built from a kind and the low 32
 * bits of a handle. Windows are filtered, ordered and titled, and a minimized window is described
 * by its icon. Icon requests to a hung window give up instead of stalling the listing. Screens are
 * cached and named after their display device. Other checks cover the link option, window
 * activation and DPI setup errors that are logged but not fatal.
 */
#include "platform/windows/sources.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/log.h"
#include "platform/windows/adapter.h"
#include "platform/windows/dpi.h"
#include "platform/windows/text.h"
#include "win.h"

namespace {

using core::Rect;
using platform::windows::WindowSource;
using wintest::Window;
using wintest::WindowParams;

// Our test windows in the order listed, by title; other windows of the desktop are ignored.
std::vector<std::string> ours(const std::vector<capturing::DisplaySourcePtr>& sources) {
  // Only window sources titled with the "t:" prefix count, so other windows on the desktop cannot
  // change the result.
  std::vector<std::string> out;
  for (auto& s : sources)
    if (s->Type() == capturing::SourceType::Window && s->Name().starts_with("t:")) out.push_back(s->Name());
  return out;
}

// Returns null when no source is a WindowSource with that handle.
std::shared_ptr<WindowSource> find(const std::vector<capturing::DisplaySourcePtr>& sources, HWND h) {
  for (auto& s : sources)
    if (auto w = std::dynamic_pointer_cast<WindowSource>(s); w && w->Handle() == h) return w;
  return nullptr;
}

// An ID is two hex digits of kind followed by eight hex digits of handle: 1234 = 0x4d2 gives
// "02000004d2", and 65537 = 0x10001 gives "0100010001".
TEST(WindowsIdentifiers, KindAndLow32BitsOfTheHandle) {
  struct Case {
    int kind;
    uintptr_t handle;
    const char* id;
  } cases[] = {
    {2, 1234, "02000004d2"},
    {1, 65537, "0100010001"},
    {2, 0xFFFFFFFF, "02ffffffff"},
#if UINTPTR_MAX > 0xFFFFFFFF
    // 64-bit Windows sign-extends handles it shares with 32-bit programs.
    {2, uintptr_t(0xFFFFFFFF800004D2ull), "02800004d2"},
#endif
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::windows::SourceID(c.kind, reinterpret_cast<void*>(c.handle)), c.id) << c.handle;

  // A null CapBitmap and a handle that may name no window are enough for ID and Type.
  WindowSource known(reinterpret_cast<HWND>(uintptr_t(1234)), "known", nullptr);
  EXPECT_EQ(known.ID(), "02000004d2");
  EXPECT_EQ(known.Type(), capturing::SourceType::Window);
}

TEST(WindowsListing, FiltersAndOrder) {
  HICON icon = wintest::MakeIcon(32, 0xFF0000, 0x0000FF);
  Window plain({.title = "t:plain", .rect = Rect::Sized(100, 100, 200, 150), .rgb = 0xFF0000});
  Window untitled({.title = "", .rect = Rect::Sized(110, 110, 50, 50)});
  Window hidden({.title = "t:invisible", .rect = Rect::Sized(120, 120, 50, 50), .visible = false});
  Window owned({.title = "t:owned", .rect = Rect::Sized(130, 130, 50, 50), .owner = plain.Handle()});
  Window tool({.title = "t:tool", .rect = Rect::Sized(140, 140, 50, 50), .exStyle = WS_EX_TOOLWINDOW});
  Window mini({.title = "t:minimized",
               .rect = Rect::Sized(150, 150, 300, 200),
               .minimized = true,
               .style = WS_OVERLAPPEDWINDOW,
               .classIcon = icon});
  // A 1030-character title starting with "t:", created last.
  Window last({.title = std::string(1030, 'x').replace(0, 2, "t:"), .rect = Rect::Sized(160, 160, 50, 50)});

  core::LogCapture log;
  auto adapter = platform::windows::NewAdapter({"agent.exe"});
  auto sources = adapter->GetDisplaySources();

  // EnumWindows goes from the top of the z-order: the newest window first.
  std::string cut = std::string(1022, 'x').replace(0, 2, "t:");
  // The untitled, hidden, owned and tool windows are absent, and the minimized window stays.
  EXPECT_THAT(ours(sources), ::testing::ElementsAre(cut, "t:minimized", "t:plain"))
      << "titles are cut to 1022 units";
  ASSERT_EQ(sources.at(0)->Type(), capturing::SourceType::Screen);

  auto p = find(sources, plain.Handle());
  ASSERT_NE(p, nullptr);
  // "02" followed by the handle's 32 bits as eight lowercase hex digits.
  EXPECT_EQ(p->ID(), fmt::format("02{:08x}", platform::windows::Handle32(plain.Handle())));
  EXPECT_EQ(p->Rect(), Rect::Sized(100, 100, 200, 150));
  // A window that is not minimized carries no icon.
  EXPECT_EQ(p->Icon(), nullptr);
  EXPECT_TRUE(
      log.Contains(fmt::format("Window: {} -> t:plain", platform::windows::Handle32(plain.Handle()))));

  auto m = find(sources, mini.Handle());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Icon(), icon);
  // The minimized window's bounds are its 32x32 icon placed at the origin.
  EXPECT_EQ(m->Rect(), Rect::Sized(0, 0, 32, 32)) << "a minimized window stands for its icon";

  ShowWindow(mini.Handle(), SW_RESTORE);
  wintest::Pump();
  // After the restore, Update clears the icon and takes the window's own rectangle.
  m->Update();
  RECT r;
  GetWindowRect(mini.Handle(), &r);
  EXPECT_EQ(m->Icon(), nullptr);
  EXPECT_EQ(m->Rect(), Rect::FromCorners(r.left, r.top, r.right, r.bottom));
  DestroyIcon(icon);
}

// The icon decides a minimized window's bounds at its own size; a monochrome icon's mask holds
// two masks one above the other and must not count twice.
TEST(WindowsListing, MinimizedWindowIcons) {
  struct Case {
    const char* name;
    HICON big, small;
    Rect bounds;
  } cases[] = {
      {"colour 32", wintest::MakeIcon(32, 0xFF0000, 0x00FF00), nullptr, Rect::Sized(0, 0, 32, 32)},
      {"monochrome 32", wintest::MakeMonochrome(32), nullptr, Rect::Sized(0, 0, 32, 32)},
      {"small only", nullptr, wintest::MakeIcon(16, 0xFF0000, 0x00FF00), Rect::Sized(0, 0, 16, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w({.title = std::string("t:") + c.name,
              .rect = Rect::Sized(200, 200, 300, 200),
              .minimized = true,
              .style = WS_OVERLAPPEDWINDOW,
              .classIcon = c.big,
              .classIconSm = c.small});
    // Update works without a CapBitmap.
    WindowSource s(w.Handle(), c.name, nullptr);
    s.Update();
    EXPECT_NE(s.Icon(), nullptr);
    EXPECT_EQ(s.Rect(), c.bounds);
  }
}

TEST(WindowsListing, MinimizedWithoutIconKeepsItsWindowRect) {
  Window w({.title = "t:no icon",
            .rect = Rect::Sized(200, 200, 300, 200),
            .minimized = true,
            .style = WS_OVERLAPPEDWINDOW});
  WindowSource s(w.Handle(), "t:no icon", nullptr);
  // A minimized window with no class icon keeps its window rectangle.
  s.Update();
  RECT r;
  GetWindowRect(w.Handle(), &r);
  EXPECT_EQ(s.Icon(), nullptr);
  EXPECT_EQ(s.Rect(), Rect::FromCorners(r.left, r.top, r.right, r.bottom));
}

// Another program's window that stops answering while minimized: the icon requests give up
// instead of stalling the listing (on Windows a plain SendMessage would wait for ever). Wine
// difference: Wine answers WM_GETICON for another process's window without that window, so
// under Wine this shows the listing completes and keeps the window, not the time-out itself.
TEST(WindowsListing, HungWindowDoesNotStallTheListing) {
  wintest::Helper hung({"hung", "t:hung"});
  auto line = hung.ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line.has_value()) << hung.Output();
  // The helper prints the handle as a decimal number.
  auto h = reinterpret_cast<HWND>(uintptr_t(std::stoul(*line)));
  ASSERT_TRUE(IsIconic(h));

  auto adapter = platform::windows::NewAdapter({"agent.exe"});
  // Listing on another thread lets a stall fail the test after ten seconds instead of blocking it.
  auto listing = std::async(std::launch::async, [&] { return adapter->GetDisplaySources(); });
  bool done = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A zero wait checks that the helper still runs, so its window was hung throughout the listing.
  EXPECT_FALSE(hung.Wait(std::chrono::milliseconds(0)).has_value()) << "the window's program ended early";
  hung.CloseInput();  // lets a stalled listing finish either way
  ASSERT_TRUE(done) << "the listing waited for a window that does not answer";
  auto w = find(listing.get(), h);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Name(), "t:hung");
  // The window is kept, only without an icon.
  EXPECT_EQ(w->Icon(), nullptr);
}

TEST(WindowsScreens, PrimaryScreenAndCache) {
  core::LogCapture log;
  auto adapter = platform::windows::NewAdapter({"agent.exe"});
  auto first = adapter->GetDisplaySources();
  Window w({.title = "t:between", .rect = Rect::Sized(10, 10, 50, 50)});
  auto second = adapter->GetDisplaySources();

  // The first source of a listing is the primary screen.
  auto screen = std::dynamic_pointer_cast<capturing::ScreenSource>(first.at(0));
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->Number(), 1);
  EXPECT_TRUE(screen->IsMainScreen());
  // The primary screen sits at the origin, sized by the system metrics.
  EXPECT_EQ(screen->Rect(), Rect::Sized(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
  // Kind 1 with the primary monitor's handle.
  EXPECT_EQ(screen->ID(),
            platform::windows::SourceID(1, MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)));

  // Named after the display device whose name the monitor reports.
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof dd;
  std::string description;
  // Finds the display device whose name matches the monitor's device and takes its description.
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); i++)
    if (std::wstring_view(dd.DeviceName) == info.szDevice)
      description = platform::windows::Utf8(dd.DeviceString);
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(screen->Name(), description);

  // The same screen objects each time, new window objects each time.
  EXPECT_EQ(second.at(0), first.at(0));
  // The window created between the two listings shows up in the second one.
  EXPECT_EQ(find(second, w.Handle()) != nullptr, true);
  for (auto& s : first) {
    if (s->Type() == capturing::SourceType::Window) {
      // Every window from the first listing is a new object in the second.
      EXPECT_NE(find(second, std::dynamic_pointer_cast<WindowSource>(s)->Handle()), s);
    }
  }
  int screenLines = 0, windowLines = 0;
  // Screen lines come only from the first listing, and the window made between listings is logged
  // once, by the second.
  for (auto& l : log.Lines()) {
    screenLines += l.starts_with("Screen: ");
    windowLines += l.starts_with("Window: ") && l.ends_with("-> t:between");
  }
  EXPECT_EQ(screenLines, int(adapter->GetScreenSources().size()))
      << "screens are logged at the first listing only";
  EXPECT_EQ(windowLines, 1);

  // Fresh screen objects, not the cache.
  auto fresh = adapter->GetScreenSources();
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh[0], first.at(0));
  EXPECT_EQ(fresh[0]->ID(), screen->ID());
}

TEST(WindowsAdapter, Link) {
  // With only the program name the link is empty; given a second argument, that argument is the
  // link.
  EXPECT_EQ(platform::windows::NewAdapter({"agent.exe"})->GetLink(), "");
  EXPECT_EQ(platform::windows::NewAdapter({"agent.exe", "https://a.vostrel.com/x", "local"})->GetLink(),
            "https://a.vostrel.com/x");
}

TEST(WindowsAdapter, ActivateBringsTheWindowForward) {
  Window back({.title = "t:back", .rect = Rect::Sized(300, 300, 100, 100), .rgb = 0x00FF00});
  Window front({.title = "t:front", .rect = Rect::Sized(300, 300, 100, 100), .rgb = 0xFF0000});
  SetForegroundWindow(front.Handle());
  WindowSource s(back.Handle(), "t:back", nullptr);
  s.Activate();
  // The foreground changes asynchronously, so the check is retried.
  EXPECT_TRUE(wintest::Eventually([&] { return GetForegroundWindow() == back.Handle(); }));
}

// Missing shcore.dll (Windows 7) or a missing function only logs: the program goes on.
TEST(WindowsDpi, MissingLibraryOrFunctionIsLoggedNotFatal) {
  core::LogCapture log;
  // The library and function names are parameters, so missing ones can be simulated here.
  auto noLib = platform::windows::SetDpiAwareness(L"vostrel-missing.dll", "SetProcessDpiAwareness");
  ASSERT_FALSE(noLib);
  EXPECT_THAT(noLib.error().Text(), ::testing::StartsWith("vostrel-missing.dll: "));
  auto noFunc = platform::windows::SetDpiAwareness(L"shcore.dll", "VostrelMissingFunction");
  ASSERT_FALSE(noFunc);
  EXPECT_THAT(noFunc.error().Text(), ::testing::StartsWith("VostrelMissingFunction: "));
  // Each failure is logged with an "Error: " prefix as well as returned.
  EXPECT_TRUE(log.Contains("Error: " + noLib.error().Text()));
  EXPECT_TRUE(log.Contains("Error: " + noFunc.error().Text()));
  // The default arguments succeed on the test machine.
  EXPECT_TRUE(platform::windows::SetDpiAwareness());
}

}  // namespace
