// The records in which a scan hands its findings to the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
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

// Byte offsets of a preserved chain's clusters, in chain order. Kept as runs of evenly spaced
// offsets and shared between copies and prefixes, so many entries on one long chain cost one
// chain and a contiguous file costs one run.
class ClusterOffsets {
  public:
    struct Run {
        std::uint64_t first = 0;
        std::uint64_t step = 0; // modulo 2^64, so a chain may also run backwards
        std::uint64_t count = 0;
    };

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::uint64_t;

        const_iterator() = default;
        std::uint64_t operator*() const { return run_->first + index_ * run_->step; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return left_ == other.left_; }

      private:
        friend class ClusterOffsets;
        const Run* run_ = nullptr;
        std::uint64_t index_ = 0;
        std::size_t left_ = 0; // offsets still to come, this one included
    };
    using iterator = const_iterator;
    using value_type = std::uint64_t;

    ClusterOffsets() = default;
    ClusterOffsets(std::initializer_list<std::uint64_t> offsets);
    ClusterOffsets(const std::vector<std::uint64_t>& offsets); // NOLINT: a list of offsets is one

    void push_back(std::uint64_t offset);
    void clear();
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The first n offsets, sharing this chain's storage.
    ClusterOffsets prefix(std::size_t n) const;
    std::size_t run_count() const;

    const_iterator begin() const;
    const_iterator end() const { return {}; }

    bool operator==(const ClusterOffsets& other) const;
    friend bool operator==(const ClusterOffsets& a, const std::vector<std::uint64_t>& b) {
        return a == ClusterOffsets(b);
    }

  private:
    std::shared_ptr<std::vector<Run>> runs_;
    std::size_t size_ = 0; // may cover only a prefix of the shared runs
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
    ClusterOffsets cluster_offsets;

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
