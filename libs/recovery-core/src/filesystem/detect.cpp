/*
 * Guesses a file's type from its first bytes and from the extension of its name, and combines both
 * into a confidence score for a recovery candidate. detect_kind_from_content matches fixed
 * signatures at fixed offsets, and detect_kind_from_extension looks the lower-cased extension up
 * in a table. score_candidate reads up to sample_limit bytes at the candidate's data offset,
 * starts from a base set by whether a cluster chain exists, and adjusts it by whether the two
 * guesses agree. Each step appends a note to validation_notes.
 */
#include "kestrel/core/detect.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace kestrel::core {

namespace {

// Bytes read per candidate for content detection; smaller files are read whole.
constexpr std::uint64_t sample_limit = 4096;

// Compares byte for byte from position at; an at past the end or too few remaining bytes gives
// false instead of reading out of range. Embedded 0 bytes count, which is why signatures
// containing 0 are passed as sv literals.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
    if (at > bytes.size() || bytes.size() - at < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (bytes[at + i] != static_cast<std::uint8_t>(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool starts_with_any(std::span<const std::uint8_t> bytes,
                     std::initializer_list<std::string_view> prefixes, std::size_t at = 0) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return starts_with(bytes, p, at); });
}

using namespace std::string_view_literals;

// An ftyp box holds its brand at bytes 8 to 11, and a buffer too short for it defaults to Mp4. The
// brands mif1 and msf1, or "he" followed by v or i and one of c, m, s or x, are Heic; every other
// brand is Mp4.
DetectedKind ftyp_kind(std::span<const std::uint8_t> b) {
    if (b.size() < 12) {
        return DetectedKind::Mp4;
    }
    if (starts_with_any(b, {"mif1", "msf1"}, 8)) {
        return DetectedKind::Heic;
    }
    const auto one_of = [](std::uint8_t c, std::string_view set) {
        return set.find(static_cast<char>(c)) != std::string_view::npos;
    };
    if (b[8] == 'h' && b[9] == 'e' && one_of(b[10], "vi") && one_of(b[11], "cmsx")) {
        return DetectedKind::Heic;
    }
    return DetectedKind::Mp4;
}

struct ExtensionKind {
    std::string_view extension;
    DetectedKind kind;
};

// Lookups compare the exact lower-case extension, and each extension appears only once.
constexpr ExtensionKind extension_table[] = {
    {"jpg", DetectedKind::Jpeg},          {"jpe", DetectedKind::Jpeg},
    {"jpeg", DetectedKind::Jpeg},         {"png", DetectedKind::Png},
    {"bmp", DetectedKind::Bmp},           {"tif", DetectedKind::Tiff},
    {"tiff", DetectedKind::Tiff},         {"gif", DetectedKind::Gif},
    {"pdf", DetectedKind::Pdf},           {"zip", DetectedKind::ZipContainer},
    {"odt", DetectedKind::ZipContainer},  {"ods", DetectedKind::ZipContainer},
    {"odp", DetectedKind::ZipContainer},  {"docx", DetectedKind::ZipContainer},
    {"docm", DetectedKind::ZipContainer}, {"dotx", DetectedKind::ZipContainer},
    {"dotm", DetectedKind::ZipContainer}, {"xlsx", DetectedKind::ZipContainer},
    {"xlsm", DetectedKind::ZipContainer}, {"xltx", DetectedKind::ZipContainer},
    {"xltm", DetectedKind::ZipContainer}, {"pptx", DetectedKind::ZipContainer},
    {"pptm", DetectedKind::ZipContainer}, {"potx", DetectedKind::ZipContainer},
    {"potm", DetectedKind::ZipContainer}, {"ppsx", DetectedKind::ZipContainer},
    {"ppsm", DetectedKind::ZipContainer}, {"hwpx", DetectedKind::ZipContainer},
    {"heic", DetectedKind::Heic},         {"heif", DetectedKind::Heic},
    {"mp4", DetectedKind::Mp4},           {"mov", DetectedKind::Mp4},
    {"m4v", DetectedKind::Mp4},           {"m4a", DetectedKind::Mp4},
    {"avi", DetectedKind::Avi},           {"wav", DetectedKind::Wav},
    {"webp", DetectedKind::Webp},         {"dwg", DetectedKind::Dwg},
    {"doc", DetectedKind::OleCompound},   {"xls", DetectedKind::OleCompound},
    {"ppt", DetectedKind::OleCompound},   {"msg", DetectedKind::OleCompound},
    {"msi", DetectedKind::OleCompound},   {"hwp", DetectedKind::OleCompound},
    {"sqlite", DetectedKind::Sqlite},     {"sqlite3", DetectedKind::Sqlite},
};

} // namespace

// Checks go from short signatures to long ones and return at the first match; the length guards
// between them only skip checks that could not match. A 2-byte buffer can only be Bmp, and a
// 3-byte one only Jpeg or Bmp.
std::optional<DetectedKind> detect_kind_from_content(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 3) {
        return n == 2 && starts_with(b, "BM") ? std::optional(DetectedKind::Bmp) : std::nullopt;
    }
    if (starts_with(b, "\xFF\xD8\xFF"sv))
        return DetectedKind::Jpeg;
    if (starts_with(b, "\x89PNG\r\n\x1A\n"sv))
        return DetectedKind::Png;
    if (starts_with(b, "BM"))
        return DetectedKind::Bmp;
    if (n == 3)
        return std::nullopt;
    if (starts_with_any(b, {"II*\0"sv, "MM\0*"sv}))
        return DetectedKind::Tiff;
    if (starts_with_any(b, {"GIF87a", "GIF89a"}))
        return DetectedKind::Gif;
    if (starts_with(b, "%PDF-"))
        return DetectedKind::Pdf;
    if (starts_with_any(b, {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv})) {
        return DetectedKind::ZipContainer;
    }
    // n >= 8 guarantees the box type at offset 4 exists; ftyp_kind then handles a brand that may
    // be missing.
    if (n >= 8 && starts_with(b, "ftyp", 4))
        return ftyp_kind(b);
    // RIFF files are told apart by the form type at offset 8; an unknown form falls through to the
    // later checks.
    if (n >= 12 && starts_with(b, "RIFF")) {
        if (starts_with(b, "AVI ", 8))
            return DetectedKind::Avi;
        if (starts_with(b, "WAVE", 8))
            return DetectedKind::Wav;
        if (starts_with(b, "WEBP", 8))
            return DetectedKind::Webp;
    }
    if (starts_with(b, "AC10"))
        return DetectedKind::Dwg;
    if (n < 8)
        return std::nullopt;
    if (starts_with(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv))
        return DetectedKind::OleCompound;
    if (starts_with(b, "SQLite format 3\0"sv))
        return DetectedKind::Sqlite;
    return std::nullopt;
}

// Uses the text after the last dot; a name without a dot or ending in one has no extension.
// Example: "Photo.JPEG" gives "jpeg" and Jpeg. Only ASCII A to Z are lower-cased.
std::optional<DetectedKind> detect_kind_from_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) {
        return std::nullopt;
    }
    std::string extension(name.substr(dot + 1));
    // The longest known extension has seven characters.
    if (extension.size() > 7) {
        return std::nullopt;
    }
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const auto& entry : extension_table) {
        if (entry.extension == extension) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

// Example: a chain (65), a full sample and Jpeg from both the extension and the content give 65+25
// = 90, High. No chain, a failed read and a known extension give 35-20 = 15, Low, because a failed
// read leaves no content. High needs 80 and Medium 50.
CandidateScore score_candidate(ImageFileSource& source, std::uint64_t data_offset,
                               std::uint64_t size, std::string_view name, bool has_chain) {
    CandidateScore score;
    int s = 0;
    if (has_chain) {
        s = 65;
        score.validation_notes.emplace_back("파일 시스템 클러스터 체인이 남아 있습니다.");
    } else {
        s = 35;
        score.validation_notes.emplace_back("클러스터 체인이 없어 연속 영역으로 복구해야 합니다.");
    }

    // A zero-size candidate reads an empty sample, which detects no content.
    std::vector<std::uint8_t> sample(static_cast<std::size_t>(std::min(size, sample_limit)));
    std::optional<DetectedKind> content;
    const auto got = read_image_at(source, data_offset, sample);
    // A short read counts as a failure and skips content detection, so detected_kind stays empty.
    if (!got || *got != sample.size()) {
        score.validation_notes.emplace_back("파일 시작 영역을 읽지 못했습니다.");
        s -= 20;
    } else {
        content = detect_kind_from_content(sample);
    }

    const std::optional<DetectedKind> extension = detect_kind_from_extension(name);
    if (!extension && !content) {
        score.validation_notes.emplace_back("알려진 파일 내용 시그니처가 없습니다.");
    } else if (!extension) {
        s += 15;
        score.validation_notes.emplace_back("파일 내용 시그니처를 확인했습니다.");
    } else if (!content) {
        score.validation_notes.emplace_back(
            "확장자는 알려진 형식이지만 내용 시그니처를 확인하지 못했습니다.");
    } else if (*extension == *content) {
        s += 25;
        score.validation_notes.emplace_back("확장자와 파일 내용 시그니처가 일치합니다.");
    } else {
        s -= 30;
        score.validation_notes.emplace_back("확장자와 파일 내용 시그니처가 일치하지 않습니다.");
    }

    score.confidence = s >= 80 ? Confidence::High : s >= 50 ? Confidence::Medium : Confidence::Low;
    // With the branches above, s lies between 5 (no chain, mismatch) and 90.
    score.confidence_score = static_cast<std::uint8_t>(std::clamp(s, 0, 255));
    score.detected_kind = content;
    return score;
}

} // namespace kestrel::core
