#include "kestrel/core/json_reader.hpp"

namespace kestrel::core {

Result<int, std::string>
claim_json_member(std::string_view name, std::span<const char* const> names, std::span<bool> seen) {
    for (std::size_t i = 0; i < names.size() && i < seen.size(); ++i) {
        if (names[i] != nullptr && name == names[i]) {
            if (seen[i]) {
                return err("duplicate field `" + std::string(name) + "`");
            }
            seen[i] = true;
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<std::string> missing_json_member(std::span<const char* const> names,
                                               std::span<const bool> seen) {
    for (std::size_t i = 0; i < names.size() && i < seen.size(); ++i) {
        if (names[i] != nullptr && !seen[i]) {
            return "missing field `" + std::string(names[i]) + "`";
        }
    }
    return std::nullopt;
}

std::string json_library_error_text(const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    if (const auto tag_end = text.find("] ");
        !text.empty() && text[0] == '[' && tag_end != std::string::npos) {
        text.erase(0, tag_end + 2);
    }
    return text;
}

} // namespace kestrel::core
