/*
 * Lowercases UTF-8 text by the invariant locale's mapping, so the result does not depend on the
 * user's language. Invalid bytes are replaced first, the text is widened to UTF-16, LCMapStringEx
 * is asked for the length and then fills a buffer of that length, and the result is narrowed back
 * to UTF-8.
 */
#ifdef _WIN32
#include <windows.h>

#include "kestrel/core/platform/lowercase.hpp"
#include "kestrel/core/text.hpp"
#include "platform/win32/wide.hpp"

namespace kestrel::core::platform {

std::string to_lower_full(std::string_view utf8) {
    const std::wstring wide = win32::widen(utf8_lossy(utf8));
    if (wide.empty()) {
        return {};
    }
    const int source_length = static_cast<int>(wide.size());
    // With no output buffer the call returns the units needed; if it fails, the widened text comes
    // back unlowered rather than empty.
    const int needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                     source_length, nullptr, 0, nullptr, nullptr, 0);
    if (needed <= 0) {
        return win32::narrow(wide);
    }
    std::wstring lower(static_cast<std::size_t>(needed), L'\0');
    const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                      source_length, lower.data(), needed, nullptr, nullptr, 0);
    lower.resize(static_cast<std::size_t>(written > 0 ? written : 0));
    return win32::narrow(lower);
}

} // namespace kestrel::core::platform
#endif
