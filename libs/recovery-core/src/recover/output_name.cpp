/*
 * Chooses file names for recovered files that Windows can create and that no existing entry
 * already uses. Every name is first made valid UTF-8, blank names get a default, reserved
 * characters and control bytes become '_', and a name that is taken or is a device name is retried
 * with "-recovered-N" inserted before its extension, for N up to 9999. The three public choosers
 * share first_free_name and differ only in how they judge whether a name is taken: by an existing
 * path, by a directory handle's entries, or by a callback that tries to claim the name itself.
 */
#include "kestrel/core/output_name.hpp"

#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/text.hpp"

#include <array>

namespace kestrel::core {

namespace {

// Code points of valid UTF-8 text.
template <class F> void for_each_code_point(std::string_view text, F f) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length and its payload bits are kept; for "é" as C3 A9, length 2
        // keeps C3 & 0x1F = 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = static_cast<char32_t>(length == 1 ? b : (b & (0x7Fu >> length)));
        // A sequence cut short by the end of the text ends the loop and yields the bits read so
        // far.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            c = (c << 6) | static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        f(c);
        i += length;
    }
}

bool is_blank_name(std::string_view name) {
    bool blank = true;
    // An empty name has no code points and so counts as blank.
    for_each_code_point(name, [&](char32_t c) { blank = blank && is_white_space(c); });
    return blank;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ascii_upper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i]) {
            return false;
        }
    }
    return true;
}

struct StemAndExtension {
    std::string stem;
    std::string extension; // empty: none
};

StemAndExtension split_name(const std::string& name) {
    // These two would name the current or parent folder, so they get a fixed stem instead.
    if (name == "." || name == "..") {
        return {"recovered-file", ""};
    }
    const std::size_t dot = name.rfind('.');
    // A leading dot, as in ".profile", marks no extension; only the last dot splits, so "a.tar.gz"
    // becomes stem "a.tar" and extension "gz".
    if (dot == std::string::npos || dot == 0) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string out(name);
    // Each replacement is a single byte, so the length is unchanged; bytes of 0x80 and above,
    // which belong to multi-byte characters, pass through.
    for (char& c : out) {
        switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            c = '_';
            break;
        default:
            // A NUL would cut the path short and other controls are refused by Windows, so the
            // name made is always the name reported.
            if (static_cast<unsigned char>(c) < 0x20) {
                c = '_';
            }
            break;
        }
    }
    return out;
}

bool is_windows_device_name(std::string_view name) {
    // Windows drops trailing dots and blanks, then looks only at the part before the first dot.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) {
        base.remove_suffix(1);
    }
    static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN",    "AUX",
                                                              "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view device : plain) {
        if (equals_ascii_upper(base, device)) {
            return true;
        }
    }
    // "COM" or "LPT" needs at least one more byte, a digit or a two-byte superscript.
    if (base.size() < 4) {
        return false;
    }
    const std::string_view head = base.substr(0, 3);
    if (!equals_ascii_upper(head, "COM") && !equals_ascii_upper(head, "LPT")) {
        return false;
    }
    const std::string_view number = base.substr(3);
    // A digit, or superscript one, two or three (U+00B9, U+00B2, U+00B3).
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

namespace {

// The first name that is no device name and that `taken` does not claim.
template <class Taken>
std::optional<std::string> first_free_name(std::string_view name, const Taken& taken) {
    // Only valid text reaches the file system; a scanner's names already are.
    // Blankness is judged before white-space controls become '_'.
    std::string wanted = utf8_lossy(name);
    // A blank name never comes back unchanged, so its default is only counted if that name is
    // taken.
    wanted = is_blank_name(wanted) ? std::string("recovered-file.bin") : sanitize_file_name(wanted);
    const auto free = [&](const std::string& file_name) {
        return !is_windows_device_name(file_name) && !taken(file_name);
    };
    if (free(wanted)) {
        return wanted;
    }
    auto [stem, extension] = split_name(wanted);
    // Reached only for names like ".txt" that begin with a dot, whose stem would otherwise be
    // empty.
    if (stem.empty()) {
        stem = "recovered-file";
    }
    // "NUL.tar.gz" would give device names for every counter; count after the device part.
    if (const std::size_t dot = stem.find('.');
        dot != std::string::npos && is_windows_device_name(stem)) {
        // "NUL.tar.gz" splits into stem "NUL.tar" and extension "gz"; this moves "tar" across, so
        // the counted names are "NUL-recovered-1.tar.gz" and so on, which are not device names.
        extension = stem.substr(dot + 1) + (extension.empty() ? "" : "." + extension);
        stem.resize(dot);
    }
    // After 9999 taken names, the caller gets no name rather than an overwrite.
    for (int n = 1; n <= 9999; ++n) {
        std::string counted = stem + "-recovered-" + std::to_string(n);
        if (!extension.empty()) {
            counted += "." + extension;
        }
        if (free(counted)) {
            return counted;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> choose_output_path(const std::filesystem::path& folder,
                                                        std::string_view name) {
    const auto chosen = first_free_name(name, [&](const std::string& file_name) {
        // Any entry at that path counts as taken, whatever its kind; the check and a later create
        // are separate steps.
        return platform::path_metadata_exists(folder / platform::path_from_text(file_name));
    });
    if (!chosen) {
        return std::nullopt;
    }
    return folder / platform::path_from_text(*chosen);
}

std::optional<std::filesystem::path>
take_output_name(std::string_view name,
                 const std::function<bool(const std::filesystem::path&)>& take) {
    const auto chosen = first_free_name(name, [&](const std::string& file_name) {
        // take both tests and claims a name: it returns true once the name is its own, which ends
        // the search on that name. Device names never reach it.
        return !take(platform::path_from_text(file_name));
    });
    if (!chosen) {
        return std::nullopt;
    }
    return platform::path_from_text(*chosen);
}

std::optional<std::filesystem::path> choose_output_name(const platform::Directory& folder,
                                                        std::string_view name) {
    const auto chosen = first_free_name(name, [&](const std::string& file_name) {
        // Judged by the open folder, not by a path, so the entries are those of the folder the
        // file will be written into.
        return folder.has_entry(platform::path_from_text(file_name));
    });
    if (!chosen) {
        return std::nullopt;
    }
    return platform::path_from_text(*chosen);
}

} // namespace kestrel::core
