/*
 * Support for field-by-field JSON readers: names is a fixed list of field names and seen is a
 * parallel array of flags owned by the caller, which claiming sets and the missing check reads.
 * The other two functions shape nlohmann parse errors into the message text the readers report.
 */
#include "kestrel/core/json_reader.hpp"

#include "kestrel/core/text.hpp"

#include <algorithm>

namespace kestrel::core {

// Gives the index of name, -1 if no non-null entry matches, or an error if that entry was already
// claimed; only indexes below both span sizes are looked at, and a null entry never matches.
Result<int, std::string>
claim_json_member(std::string_view name, std::span<const char* const> names, std::span<bool> seen) {
    for (std::size_t i = 0; i < names.size() && i < seen.size(); ++i) {
        if (names[i] != nullptr && name == names[i]) {
            if (seen[i]) {
                return err("duplicate field `" + text_excerpt(name) + "`");
            }
            seen[i] = true;
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<std::string> missing_json_member(std::span<const char* const> names,
                                               std::span<const bool> seen) {
    // Reports the first non-null name whose flag is still false, in list order, so only one
    // missing field is named at a time.
    for (std::size_t i = 0; i < names.size() && i < seen.size(); ++i) {
        if (names[i] != nullptr && !seen[i]) {
            return "missing field `" + std::string(names[i]) + "`";
        }
    }
    return std::nullopt;
}

// Builds error 101 as nlohmann words it for a NUL at byte at, with a 1-based column: "ab\ncd"
// followed by a NUL at 5 gives a line count of 1 and column 5 - 2 = 3.
nlohmann::detail::parse_error nul_byte_error(std::string_view bytes, std::size_t at) {
    nlohmann::detail::position_t position;
    position.chars_read_total = at + 1;
    const std::string_view before = bytes.substr(0, at);
    const std::size_t line_start = before.rfind('\n');
    position.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    position.chars_read_current_line =
        line_start == std::string_view::npos ? at + 1 : at - line_start;
    return nlohmann::detail::parse_error::create(
        101, position,
        "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end "
        "of input",
        nullptr);
}

std::string json_library_error_text(const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    if (const auto tag_end = text.find("] ");
        !text.empty() && text[0] == '[' && tag_end != std::string::npos) {
        text.erase(0, tag_end + 2);
    }
    // The token quoted after "last read" can be a whole string of the input.
    constexpr std::string_view last_read = "last read: '";
    const std::size_t from = text.find(last_read);
    const std::size_t to = text.rfind('\'');
    // Only the text between the marker and the last quote in the message is cut down to an
    // excerpt; a message without both is left as it is.
    if (from != std::string::npos && to != std::string::npos && to >= from + last_read.size()) {
        const std::size_t start = from + last_read.size();
        text.replace(start, to - start,
                     text_excerpt(std::string_view(text).substr(start, to - start)));
    }
    return text;
}

} // namespace kestrel::core
