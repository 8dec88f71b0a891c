#include "kestrel/core/platform/sha256.hpp"

namespace kestrel::core::platform {

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 state;
    state.update(bytes);
    return to_hex(state.finish_copy());
}

} // namespace kestrel::core::platform
