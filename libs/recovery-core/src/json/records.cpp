/*
 * Gives each record enum its fixed JSON text and implements ClusterOffsets, a list of byte offsets
 * stored as runs of evenly spaced values. The run vector sits behind a shared pointer that copies
 * and prefix views share. size_ says how many offsets from the start of the runs belong to this
 * holder, so a prefix only lowers size_. push_back copies the runs before changing them whenever
 * they are shared, and the iterator, run_count and operator== all stop after size_ offsets.
 */
#include "kestrel/core/records.hpp"

#include <algorithm>

namespace kestrel::core {

std::string_view file_system_kind_text(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::Fat32:
        return "fat32";
    case FileSystemKind::Exfat:
        return "exfat";
    case FileSystemKind::Unknown:
        return "unknown";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

std::string_view detected_kind_text(DetectedKind kind) {
    switch (kind) {
    case DetectedKind::Jpeg:
        return "jpeg";
    case DetectedKind::Png:
        return "png";
    case DetectedKind::Bmp:
        return "bmp";
    case DetectedKind::Tiff:
        return "tiff";
    case DetectedKind::Gif:
        return "gif";
    case DetectedKind::Pdf:
        return "pdf";
    case DetectedKind::ZipContainer:
        return "zip-container";
    case DetectedKind::Heic:
        return "heic";
    case DetectedKind::Mp4:
        return "mp4";
    case DetectedKind::Avi:
        return "avi";
    case DetectedKind::Wav:
        return "wav";
    case DetectedKind::Webp:
        return "webp";
    case DetectedKind::Dwg:
        return "dwg";
    case DetectedKind::OleCompound:
        return "ole-compound";
    case DetectedKind::Sqlite:
        return "sqlite";
    }
    // A value outside the enumerators gives empty text, where the other converters here fall back
    // to a named value.
    return "";
}

std::string_view confidence_text(Confidence confidence) {
    switch (confidence) {
    case Confidence::High:
        return "high";
    case Confidence::Medium:
        return "medium";
    case Confidence::Low:
        return "low";
    }
    return "low";
}

std::string_view recoverability_text(Recoverability recoverability) {
    switch (recoverability) {
    case Recoverability::ContiguousLikely:
        return "contiguous-likely";
    case Recoverability::FatChain:
        return "fat-chain";
    case Recoverability::MetadataOnly:
        return "metadata-only";
    }
    return "metadata-only";
}

// Stays on the current run once left_ reaches zero, so the final step never moves run_ past the
// end of the run vector; a prefix that ends inside a run stops there too.
ClusterOffsets::const_iterator& ClusterOffsets::const_iterator::operator++() {
    --left_;
    if (left_ != 0 && ++index_ == run_->count) {
        ++run_;
        index_ = 0;
    }
    return *this;
}

ClusterOffsets::ClusterOffsets(std::initializer_list<std::uint64_t> offsets) {
    for (const std::uint64_t offset : offsets) {
        push_back(offset);
    }
}

ClusterOffsets::ClusterOffsets(const std::vector<std::uint64_t>& offsets) {
    for (const std::uint64_t offset : offsets) {
        push_back(offset);
    }
}

void ClusterOffsets::push_back(std::uint64_t offset) {
    // Copy on write: another holder, or a prefix of longer runs, keeps what it sees.
    if (!runs_ || runs_.use_count() > 1) {
        auto own = std::make_shared<std::vector<Run>>();
        // The copy keeps only this holder's first size_ offsets and cuts short the run that
        // crosses that point.
        std::size_t left = size_;
        for (const Run& run : runs_ ? *runs_ : std::vector<Run>{}) {
            if (left == 0) {
                break;
            }
            Run kept = run;
            kept.count = std::min<std::uint64_t>(run.count, left);
            own->push_back(kept);
            left -= static_cast<std::size_t>(kept.count);
        }
        runs_ = std::move(own);
    }
    std::vector<Run>& runs = *runs_;
    if (!runs.empty()) {
        Run& last = runs.back();
        // A one-offset run takes any second offset by setting its step: 100 then 164 gives first
        // 100, step 64, count 2.
        if (last.count == 1) {
            last.step = offset - last.first;
            last.count = 2;
            ++size_;
            return;
        }
        // Extends the run when the offset is the next in its progression: with first 100, step 64,
        // count 2, the next is 228; any other offset starts a new run of one.
        if (last.first + last.count * last.step == offset) {
            ++last.count;
            ++size_;
            return;
        }
    }
    runs.push_back(Run{offset, 0, 1});
    ++size_;
}

void ClusterOffsets::clear() {
    runs_.reset();
    size_ = 0;
}

ClusterOffsets ClusterOffsets::prefix(std::size_t n) const {
    ClusterOffsets out = *this;
    // Shares the runs and only lowers size_; an empty result drops its reference.
    out.size_ = std::min(n, size_);
    if (out.size_ == 0) {
        out.runs_.reset();
    }
    return out;
}

std::size_t ClusterOffsets::run_count() const {
    std::size_t runs = 0;
    std::uint64_t left = size_;
    for (const Run& run : runs_ ? *runs_ : std::vector<Run>{}) {
        if (left == 0) {
            break;
        }
        // A run counts if any of the first size_ offsets falls in it.
        ++runs;
        left -= std::min(left, run.count);
    }
    return runs;
}

ClusterOffsets::const_iterator ClusterOffsets::begin() const {
    const_iterator it;
    if (size_ != 0) {
        it.run_ = runs_->data();
        it.left_ = size_;
    }
    return it;
}

bool ClusterOffsets::operator==(const ClusterOffsets& other) const {
    if (size_ != other.size_) {
        return false;
    }
    // Equal sizes over the same run vector hold the same offsets; otherwise the offsets are
    // compared one by one, so equal lists laid out in different runs still match.
    if (runs_ == other.runs_) {
        return true;
    }
    return std::equal(begin(), end(), other.begin());
}

} // namespace kestrel::core
