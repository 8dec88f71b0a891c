// Scan session files: a scan's outcome with the user's selection, reopened and re-verified later.
// The file is evidence, not a cache: its scans are checked and fingerprinted, never turned back
// into candidates. Every function returns its result or a display text.
#pragma once

#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"
#include "platform/file_metadata.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

inline constexpr std::string_view session_schema = "dizidividuduvo-scan-session-1";
// The whole file, final line feed included; the reader stops one byte beyond it.
inline constexpr std::uint64_t session_byte_limit = 134'217'728;
inline constexpr std::size_t session_selected_id_limit = 100'000;
inline constexpr std::size_t session_filter_byte_limit = 4'096;
inline constexpr std::uint64_t image_sample_bytes = 65'536;

struct ScanSessionDocument {
    std::string schema;
    std::string product_version;
    std::uint64_t saved_at_unix_seconds = 0;
    std::filesystem::path image_path;
    std::uint64_t image_bytes = 0;
    std::uint64_t image_modified_unix_millis = 0;
    std::string image_sample_sha256;
    std::uint64_t scan_capacity = 0;
    std::string scan_sha256;
    std::uint64_t candidate_count = 0;
    std::vector<std::string> selected_ids;
    std::string filter_text;
    nlohmann::json scans; // keys sorted, as the fingerprint hashes them
};

struct PendingSessionCheck {
    std::filesystem::path session_path;
    std::filesystem::path image_path;
    std::uint64_t scan_capacity = 0;
    std::string scan_sha256;
    std::uint64_t candidate_count = 0;
    std::set<std::string> selected_ids;
    std::string filter_text;
    bool image_time_changed = false;

    bool operator==(const PendingSessionCheck&) const = default;
};

struct SavedSession {
    std::filesystem::path written_path;
    std::string file_sha256; // of the bytes read back from disk
    std::uint64_t candidate_count = 0;
};

// Writes a new session file at the destination or a free name beside it; never replaces a file.
Result<SavedSession, std::string>
store_scan_session(const std::filesystem::path& destination, std::string_view product_version,
                   const std::filesystem::path& image_path, std::uint64_t scan_capacity,
                   const std::vector<core::FileSystemScan>& scans,
                   const std::set<std::string>& selected_ids, std::string_view filter_text);

// Reads a session file and checks it against itself and its image; writes nothing.
Result<PendingSessionCheck, std::string> load_scan_session(const std::filesystem::path& session);

// SHA-256 of the compact JSON of the scans (keys in ascending byte order).
Result<std::string, std::string> scan_fingerprint(const std::vector<core::FileSystemScan>& scans);
Result<std::string, std::string> json_value_fingerprint(const nlohmann::json& value);

// Length and up to five 64 KiB samples spread evenly over the file; never the whole image.
Result<std::string, std::string> image_sample_fingerprint(const std::filesystem::path& path,
                                                          std::uint64_t length);

// The wanted path when nothing answers to it, else "{stem}-{n}.{extension}" for n = 2..99,999.
Result<std::filesystem::path, std::string> free_session_path(const std::filesystem::path& wanted);

// The canonical path of an existing regular file (Windows: the \\?\ form; Linux: realpath).
Result<std::filesystem::path, std::string> resolve_existing_file(const std::filesystem::path& path);

// The path's text when it is valid Unicode; a lossy text would name another file.
std::optional<std::string> unicode_path_text(const std::filesystem::path& path);

// Same UTF-8 text, ASCII letters compared without case.
bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b);

// Joined to the current folder when relative; "." and ".." stay.
Result<std::filesystem::path, std::string> absolute_path(const std::filesystem::path& path);

Result<std::uint64_t, std::string> count_session_candidates(const nlohmann::json& scans);
Result<std::uint64_t, std::string> unix_millis_of(FileTime time);

// "1023 B", "1.2 KB", "128.0 MB": one decimal as %.1f rounds, no unit above MB.
std::string session_size_text(std::uint64_t bytes);

// The refusal of a session text of this many bytes (the final line feed not counted).
Result<void, std::string> check_session_text_size(std::uint64_t text_bytes);

// The pretty text of the document, without its final line feed.
Result<std::string, std::string> write_session_json(const ScanSessionDocument& document);
// One object with the 13 members, or an array of the 13 values in member order.
Result<ScanSessionDocument, std::string> parse_session_document(std::string_view bytes);
// The bytes and one line feed into a file created new; a failed write leaves no file.
Result<void, std::string> write_session_file(const std::filesystem::path& path,
                                             std::string_view bytes);

} // namespace kestrel::app
