// UTF-8 <-> UTF-16 at the Windows API boundary.
#pragma once
#ifdef _WIN32
#include <string>
#include <string_view>

namespace kestrel::core::platform::win32 {
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
} // namespace kestrel::core::platform::win32
#endif
