/*
 * Builds a preview of one recovery candidate stored in an image file. It reads either the whole
 * candidate or a prefix, then derives a fitted picture, a text view, a hex dump and a SHA-256 of
 * the bytes read. build_candidate_preview opens the image and reads the bytes.
 * describe_candidate_bytes does all the deriving and works on any bytes handed to it. A picture is
 * decoded only when the whole candidate was read, and a damaged decode is still shown with a note.
 * The text and hex views look only at leading bytes, so a large picture does not slow them.
 */
#include "jobs/preview_job.hpp"

#include "format.hpp"
#include "jobs/scan_job.hpp"
#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "kestrel/core/recover.hpp"
#include "kestrel/core/text.hpp"
#include "platform/picture.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kestrel::app {

namespace {

// 32 MiB: a picture up to this size is read whole so it can be decoded. Anything larger, or not a
// picture, gets only the first 64 KiB below.
constexpr std::uint64_t largest_whole_image = 33'554'432;
constexpr std::uint64_t prefix_read_limit = 65'536;
// Largest width and height a preview picture is scaled down to fit.
constexpr picture::PictureSize fitting_box{760, 520};
// What decodes of a damaged photo is still shown: the user is looking for which photo it is.
constexpr const char* damaged_picture_note = "사진 일부가 손상되어 읽은 부분만 표시합니다.";
// A NUL byte among this many leading bytes marks the candidate as binary.
constexpr std::size_t nul_search_bytes = 4'096;
constexpr std::size_t text_chars = 4'096;
// The hex dump shows at most 16 rows of 16 bytes.
constexpr std::size_t dump_bytes = 256;

constexpr std::array<std::string_view, 19> text_extensions = {
    "md",  "js",  "ts",  "py",  "rs",  "txt",  "csv",  "tsv",  "xml", "log",
    "ini", "sql", "htm", "css", "yml", "json", "html", "toml", "yaml"};

// The extension is the text after the last dot, lowered in ASCII only. "REPORT.TXT" matches "txt";
// a name without a dot never matches.
bool has_text_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return std::find(text_extensions.begin(), text_extensions.end(), extension) !=
           text_extensions.end();
}

// Decodes UTF-8 that is known to be valid (utf8_lossy's output).
template <class Visit> void for_each_code_point(std::string_view text, Visit visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
        // three, otherwise four. Its low bits start the code point.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1   ? lead
                      : length == 2 ? lead & 0x1Fu
                      : length == 3 ? lead & 0x0Fu
                                    : lead & 0x07u;
        // The i + k bound stops at a sequence cut off at the end of the text instead of reading
        // past it.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        visit(cp);
        i += length;
    }
}

bool looks_like_text(std::string_view text) {
    std::size_t chars = 0;
    std::size_t printable = 0;
    std::size_t replacements = 0;
    for_each_code_point(text, [&](char32_t cp) {
        ++chars;
        if ((cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F)) || cp == '\t' || cp == '\n' || cp == '\r') {
            ++printable;
        }
        if (cp == 0xFFFD) {
            ++replacements;
        }
    });
    // chars is never zero here, because text_view calls this only with non-empty text. Example:
    // 100 characters need 90 printable and allow at most 5 replacement characters.
    const float share = static_cast<float>(printable) / static_cast<float>(chars);
    return share >= 0.9f && 20 * replacements <= chars;
}

std::optional<std::string> text_view(const core::RecoveryCandidate& candidate,
                                     std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const auto searched = bytes.first(std::min(bytes.size(), nul_search_bytes));
    if (std::find(searched.begin(), searched.end(), std::uint8_t{0}) != searched.end()) {
        return std::nullopt;
    }
    // Every character takes at least one byte and at most four, so the first 4,096 characters
    // come from the first 16 KiB: decoding more of a 32 MiB picture would change nothing.
    const auto decoded = bytes.first(std::min(bytes.size(), text_chars * 4));
    std::string text =
        take_chars(core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(decoded.data()),
                                                     decoded.size())),
                   text_chars);
    if (text.empty()) {
        return std::nullopt;
    }
    // A known text extension shows the text even when its content looks binary. For any other name
    // the content test decides.
    if (has_text_extension(candidate.name) || looks_like_text(text)) {
        return text;
    }
    return std::nullopt;
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
    const auto shown = bytes.first(std::min(bytes.size(), dump_bytes));
    std::string dump;
    dump.reserve(79 * ((shown.size() + 15) / 16));
    std::array<char, 16> cell{};
    for (std::size_t offset = 0; offset < shown.size(); offset += 16) {
        const auto group = shown.subspan(offset, std::min<std::size_t>(16, shown.size() - offset));
        // A 16-byte buffer fits the eight-digit offset, two spaces and the terminator.
        std::snprintf(cell.data(), cell.size(), "%08zx  ", offset);
        dump += cell.data();
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < group.size()) {
                std::snprintf(cell.data(), cell.size(), "%02x ", unsigned{group[i]});
                dump += cell.data();
            } else {
                dump += "   ";
            }
        }
        dump += ' ';
        for (const std::uint8_t b : group) {
            // Only printable ASCII is shown; every other byte shows as a dot.
            dump += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
        }
        dump += '\n';
    }
    return dump;
}

Result<PreviewPicture, std::string> decode_and_fit(std::span<const std::uint8_t> bytes) {
    KESTREL_TRY(const picture::DecodedPicture decoded, picture::decode_picture(bytes));
    const picture::PictureSize source{decoded.width, decoded.height};
    const picture::PictureSize fitted = picture::fitted_size(source, fitting_box);
    PreviewPicture out;
    out.source_width = decoded.width;
    out.source_height = decoded.height;
    out.width = fitted.width;
    out.height = fitted.height;
    out.damaged = decoded.damaged;
    // A picture already inside the box is copied as is. A larger one is reduced with
    // downscale_area to the fitted size.
    if (fitted == source) {
        out.rgba.assign(decoded.pixels().begin(), decoded.pixels().end());
    } else {
        out.rgba = picture::downscale_area(decoded.pixels(), source, fitted);
    }
    return out;
}

} // namespace

bool is_preview_image_kind(std::optional<core::DetectedKind> kind) {
    using core::DetectedKind;
    if (!kind) {
        return false;
    }
    switch (*kind) {
    case DetectedKind::Jpeg:
    case DetectedKind::Png:
    case DetectedKind::Bmp:
    case DetectedKind::Tiff:
    case DetectedKind::Gif:
    case DetectedKind::Webp:
        return true;
    default:
        return false;
    }
}

std::string take_chars(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Example: "aé" with count 1. 'a' starts the first character; the lead byte of é would
            // start the second, so the cut lands before it and "a" comes back. Text with fewer
            // characters comes back whole.
            if (chars == count) {
                return std::string(text.substr(0, i));
            }
            ++chars;
        }
    }
    return std::string(text);
}

std::uint64_t preview_read_limit(const core::RecoveryCandidate& candidate) {
    if (is_preview_image_kind(candidate.detected_kind) && candidate.size <= largest_whole_image) {
        return candidate.size;
    }
    return prefix_read_limit;
}

CandidatePreview describe_candidate_bytes(core::RecoveryCandidate candidate,
                                          std::vector<std::uint8_t> bytes) {
    CandidatePreview preview;
    preview.bytes_read = bytes.size();
    // A prefix read is recognised by getting fewer bytes than the candidate's size. A non-picture
    // of 64 KiB or less is read whole too.
    preview.whole_candidate = preview.bytes_read == candidate.size;
    const bool image_kind = is_preview_image_kind(candidate.detected_kind);
    if (!preview.whole_candidate) {
        preview.notes.push_back("안전 상한에 따라 앞부분 " + byte_size_text(preview.bytes_read) +
                                "만 읽었습니다.");
        if (image_kind) {
            preview.notes.push_back(byte_size_text(largest_whole_image) +
                                    "보다 큰 이미지는 전체 디코딩하지 않습니다.");
        }
    } else if (image_kind) {
        auto picture = decode_and_fit(bytes);
        if (picture) {
            preview.picture = std::move(picture).value();
            if (preview.picture->damaged) {
                preview.notes.push_back(damaged_picture_note);
            }
        } else {
            preview.notes.push_back("이미지 디코딩 제한 또는 손상: " + picture.error());
        }
    }
    preview.text = text_view(candidate, bytes);
    preview.hex_dump = hex_dump(bytes);
    preview.sha256 = core::platform::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    preview.candidate = std::move(candidate);
    return preview;
}

Result<CandidatePreview, std::string>
build_candidate_preview(const std::filesystem::path& image_path,
                        core::RecoveryCandidate candidate) {
    KESTREL_TRY(core::DeviceIdentity identity, image_file_identity(image_path));
    auto source = core::open_image_source(image_path, std::move(identity));
    if (!source) {
        return err(core::display_source_error(source.error()));
    }
    // The read limit comes from the candidate's kind and size, so a large picture is never read
    // beyond 64 KiB here.
    auto bytes = core::read_candidate_preview(*source, candidate, preview_read_limit(candidate));
    if (!bytes) {
        return err(core::display_recovery_error(bytes.error()));
    }
    return describe_candidate_bytes(std::move(candidate), std::move(bytes).value());
}

} // namespace kestrel::app
