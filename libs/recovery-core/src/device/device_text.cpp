#include "device/device_text.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrel::core::detail {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// Code point of the sequence at i (the input is valid UTF-8; anything else counts as text).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
    };
    if (i + len > s.size())
        return 0xFFFD;
    switch (len) {
    case 1:
        return b(i);
    case 2:
        return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
        return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
        return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
               (b(i + 3) & 0x3F);
    }
}

} // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t first = s.size();
    std::size_t last = 0; // one past the last non-space character
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(s[i]));
        if (!is_white_space(decode_at(s, i, len))) {
            if (first == s.size())
                first = i;
            last = i + len < s.size() ? i + len : s.size();
        }
        i += len;
    }
    return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

Result<char, SourceError> upper_drive_letter(char letter) {
    const char upper =
        (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    if (upper < 'A' || upper > 'Z') {
        return err(
            SourceError::io("drive letter must be ASCII alphabetic", IoErrorKind::InvalidInput));
    }
    return upper;
}

Result<void, SourceError> refuse_system_disk(SystemDiskStatus status) {
    switch (status) {
    case SystemDiskStatus::ConfirmedSystem:
        return err(SourceError::system_disk_blocked());
    case SystemDiskStatus::Unknown:
        return err(SourceError::system_disk_unknown());
    case SystemDiskStatus::ConfirmedNonSystem:
        break;
    }
    return Ok{};
}

} // namespace kestrel::core::detail
