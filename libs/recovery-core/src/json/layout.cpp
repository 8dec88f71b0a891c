#include "kestrel/core/json.hpp"

namespace kestrel::core {

namespace {

// nlohmann's writer gives the shared layout exactly: two-space indent, only '"', '\\' and
// U+0000..U+001F escaped (short forms where JSON has them, else lower-case \u00xx), other text
// as raw UTF-8, and with `replace` each invalid UTF-8 subpart as U+FFFD instead of throwing.
template <class J> std::string dump(const J& document, int indent) {
    return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string pretty_json(const nlohmann::ordered_json& document) {
    return dump(document, 2);
}
std::string pretty_json(const nlohmann::json& document) {
    return dump(document, 2);
}
std::string compact_json(const nlohmann::json& document) {
    return dump(document, -1);
}

} // namespace kestrel::core
