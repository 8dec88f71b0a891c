#include "kestrel/core/os.hpp"
#include "kestrel/core/text.hpp"

#include <vector>

namespace kestrel::core {

std::u16string to_utf16(std::string_view utf8) {
    const std::string valid = utf8_lossy(utf8);
    std::u16string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto b = [&](std::size_t k) {
            return static_cast<char32_t>(static_cast<unsigned char>(valid[k]));
        };
        char32_t cp = b(i);
        std::size_t len = 1;
        if (cp >= 0xF0) {
            cp = ((cp & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
            len = 4;
        } else if (cp >= 0xE0) {
            cp = ((cp & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            len = 3;
        } else if (cp >= 0xC0) {
            cp = ((cp & 0x1F) << 6) | (b(i + 1) & 0x3F);
            len = 2;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string from_utf16(std::u16string_view units) {
    std::vector<std::uint16_t> copy(units.begin(), units.end());
    return utf16_to_utf8(copy);
}

} // namespace kestrel::core
