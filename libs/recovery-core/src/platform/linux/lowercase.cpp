/*
 * Lowercases UTF-8 text with ICU's full case mappings by converting it to UTF-16, lowercasing
 * that, and converting back to UTF-8. Each conversion first asks ICU for the needed length, then
 * fills a buffer of that size. If any ICU step fails, the text from utf8_lossy is returned
 * unchanged.
 */
#ifndef _WIN32
#include "kestrel/core/platform/lowercase.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "kestrel/core/text.hpp"

namespace kestrel::core::platform {

std::string to_lower_full(std::string_view utf8) {
    const std::string valid = utf8_lossy(utf8);
    if (valid.empty()) {
        return valid;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    // Measuring call with no buffer: ICU stores the needed length and sets an overflow status,
    // which must be reset before the real call, or that call would return at once.
    u_strFromUTF8(nullptr, 0, &length, valid.data(), static_cast<std::int32_t>(valid.size()),
                  &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> wide(static_cast<std::size_t>(length));
    u_strFromUTF8(wide.data(), length, nullptr, valid.data(),
                  static_cast<std::int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) {
        return valid;
    }

    // Full mappings can lengthen the text (U+0130 becomes two units).
    std::vector<UChar> lower(wide.size() + 16);
    status = U_ZERO_ERROR;
    // The empty locale selects ICU's root mappings, with no language-specific rules.
    std::int32_t lower_length =
        u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), length,
                     "", &status);
    // On overflow, lower_length holds the exact size needed, so one resize and retry is enough.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<std::size_t>(lower_length));
        status = U_ZERO_ERROR;
        lower_length = u_strToLower(lower.data(), lower_length, wide.data(), length, "", &status);
    }
    if (U_FAILURE(status)) {
        return valid;
    }

    status = U_ZERO_ERROR;
    std::int32_t out_length = 0;
    // Measures the UTF-8 length the same way before the real conversion.
    u_strToUTF8(nullptr, 0, &out_length, lower.data(), lower_length, &status);
    std::string out(static_cast<std::size_t>(out_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_length, nullptr, lower.data(), lower_length, &status);
    if (U_FAILURE(status)) {
        return valid;
    }
    return out;
}

} // namespace kestrel::core::platform
#endif
