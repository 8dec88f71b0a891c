// The records in which a scan hands its findings to the programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::core {

enum class FileSystemKind : std::uint8_t { Fat32, Exfat, Unknown };

enum class DetectedKind : std::uint8_t {
    Jpeg,
    Png,
    Bmp,
    Tiff,
    Gif,
    Pdf,
    ZipContainer,
    Heic,
    Mp4,
    Avi,
    Wav,
    Webp,
    Dwg,
    OleCompound,
    Sqlite,
};

enum class Confidence : std::uint8_t { High, Medium, Low };

enum class Recoverability : std::uint8_t { ContiguousLikely, FatChain, MetadataOnly };

std::string_view file_system_kind_text(FileSystemKind kind);
std::string_view detected_kind_text(DetectedKind kind);
std::string_view confidence_text(Confidence confidence);
std::string_view recoverability_text(Recoverability recoverability);

struct BootValidation {
    std::optional<bool> main_boot_checksum_valid;
    std::optional<bool> backup_boot_checksum_valid;
    bool using_backup_boot = false;

    bool operator==(const BootValidation&) const = default;
};

struct RecoveryCandidate {
    std::string id;
    std::uint32_t partition_index = 0;
    FileSystemKind file_system = FileSystemKind::Unknown;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t first_cluster = 0;
    std::uint64_t data_offset = 0;
    std::uint32_t cluster_size = 0;
    Recoverability recoverability = Recoverability::ContiguousLikely;
    std::optional<DetectedKind> detected_kind;
    Confidence confidence = Confidence::Low;
    std::uint8_t confidence_score = 0;
    std::vector<std::string> validation_notes;
    bool deleted = true;
    // Byte offsets of a preserved chain's clusters, in chain order; never written to JSON.
    std::vector<std::uint64_t> cluster_offsets;

    bool operator==(const RecoveryCandidate&) const = default;
};

struct FileSystemScan {
    std::uint32_t partition_index = 0;
    FileSystemKind kind = FileSystemKind::Unknown;
    std::optional<std::string> label;
    BootValidation validation;
    std::vector<RecoveryCandidate> candidates;
    std::vector<std::string> warnings;

    bool operator==(const FileSystemScan&) const = default;
};

} // namespace kestrel::core
