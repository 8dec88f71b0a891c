#include "kestrel/core/records.hpp"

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

} // namespace kestrel::core
