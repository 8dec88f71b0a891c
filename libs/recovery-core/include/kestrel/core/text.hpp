// Unicode helpers shared by the name decoders and the JSON writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::core {

void append_utf8(std::string& out, char32_t code_point);
// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// UTF-16 code units to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::span<const std::uint16_t> units);
// ASCII white space trimmed on both sides.
std::string_view trim_ascii(std::string_view text);
// The Unicode White_Space property: a fixed set, so it needs no library on either platform.
bool is_white_space(char32_t code_point);
// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view utf8);

// Outside input quoted into a text a person reads is cut short: at most `max_bytes` bytes,
// ending on a UTF-8 boundary, then "…".
constexpr std::size_t quoted_input_bytes = 300;
std::string text_excerpt(std::string_view text, std::size_t max_bytes = quoted_input_bytes);

} // namespace kestrel::core
