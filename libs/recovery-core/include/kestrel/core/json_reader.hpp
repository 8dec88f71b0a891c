// Pieces of the strict event readers (image checkpoint, scan session file), where a missing or
// repeated member and a value of the wrong kind are errors that a DOM parse cannot tell.
#pragma once

#include "kestrel/core/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::core {

// A scalar event as the readers judge it: `text` for a string, `number` for an unsigned integer.
struct JsonScalar {
    enum class Type : std::uint8_t { String, Unsigned, Negative, Float, Other };
    Type type = Type::Other;
    std::string text;
    std::uint64_t number = 0;

    static JsonScalar integer(std::int64_t v) {
        return v < 0 ? JsonScalar{Type::Negative, {}, 0}
                     : JsonScalar{Type::Unsigned, {}, static_cast<std::uint64_t>(v)};
    }
};

// The index of `name` among `names` (null entries match nothing), -1 for a name not among them;
// marks it in `seen`, and a name marked before is "duplicate field `{}`".
Result<int, std::string>
claim_json_member(std::string_view name, std::span<const char* const> names, std::span<bool> seen);

// "missing field `{}`" for the first of `names` (null entries aside) not marked in `seen`.
std::optional<std::string> missing_json_member(std::span<const char* const> names,
                                               std::span<const bool> seen);

// The library's parse error text, position included, without its "[json.exception...] " tag.
std::string json_library_error_text(const nlohmann::detail::exception& ex);

// The library's error for a NUL byte at `at` after a complete value, placed as it places
// any other trailing character.
nlohmann::detail::parse_error nul_byte_error(std::string_view bytes, std::size_t at);

// Feeds the whole text to an event reader that has done() and error(); an error is the reader's
// own text, else the library's. Only white space may follow the value.
template <class Reader>
Result<void, std::string> read_json_events(std::string_view bytes, Reader& reader) {
    // The library takes a NUL byte for the end of the input; the text before it is parsed, and
    // a NUL after the value is refused as any trailing character is.
    const std::size_t nul = bytes.find('\0');
    const std::string_view text = bytes.substr(0, nul);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                       nlohmann::json::input_format_t::json, true);
        if (ok && reader.done() && nul != std::string_view::npos) {
            ok = reader.parse_error(nul + 1, "<U+0000>", nul_byte_error(bytes, nul));
        }
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    if (!ok || !reader.done()) {
        return err(reader.error().empty() ? std::string("invalid JSON") : reader.error());
    }
    return Ok{};
}

} // namespace kestrel::core
