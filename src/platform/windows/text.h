#pragma once

#include "platform/windows/win32.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

// UTF-16 text up to its first 0 unit, as UTF-8; a buffer without a 0 unit gives "". Unpaired
// surrogates become U+FFFD.
std::string Utf8(const wchar_t* buf, size_t size);
std::string Utf8(std::wstring_view text);
std::wstring Wide(std::string_view text);

// The process's command line, the program's path first, each argument as UTF-8 (main's argv
// is in the ANSI code page, which cannot hold every path or link).
std::vector<std::string> CommandLine();

// The system's description of an error code, without the trailing line break.
std::string ErrorText(DWORD code);

}  // namespace platform::windows
