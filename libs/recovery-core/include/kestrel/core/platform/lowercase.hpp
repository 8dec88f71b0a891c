// Full Unicode lower case of UTF-8 text, locale-independent (ICU root locale / invariant locale).
#pragma once

#include <string>
#include <string_view>

namespace kestrel::core::platform {

// Invalid UTF-8 becomes U+FFFD first.
std::string to_lower_full(std::string_view utf8);

} // namespace kestrel::core::platform
