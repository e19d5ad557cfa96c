/*
 * Converts between UTF-16 and UTF-8 with the Win32 code-page calls, turns system error codes into
 * text and reads the command line as UTF-8. Each conversion first asks for the needed length, then
 * converts into a buffer of exactly that size.
 */
#include "platform/windows/text.h"

#include <fmt/format.h>

#include <shellapi.h>

#include <cwchar>

namespace platform::windows {

std::string Utf8(const wchar_t* buf, size_t size) {
  // A buffer of four units "abcd" with no 0 gives "", not a truncated text.
  const wchar_t* end = std::wmemchr(buf, L'\0', size);
  if (end == nullptr) return {};
  return Utf8(std::wstring_view(buf, size_t(end - buf)));
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // A null output asks only for the byte count. A failed call gives 0, and the result is then an
  // empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  // A code the system has no text for gives "Winapi error #" and the number.
  if (n == 0 || msg == nullptr) return fmt::format("Winapi error #{}", code);
  std::wstring_view s(msg, n);
  while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ')) s.remove_suffix(1);
  std::string out = Utf8(s);
  // The view points into the system's buffer, so it is freed only after the conversion.
  LocalFree(msg);
  return out;
}

std::vector<std::string> CommandLine() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  // When the command line cannot be split, the list is empty and no argument is available.
  if (argv == nullptr) return args;
  for (int i = 0; i < n; i++) args.push_back(Utf8(std::wstring_view(argv[i])));
  LocalFree(argv);
  return args;
}

}  // namespace platform::windows
