/*
 * Maps each file-system, recovery-method, confidence and detected-type value to the Korean label
 * shown for it. Each switch names every enumerator but gives the last one's label after the
 * switch. A value outside the named enumerators therefore also gets that label, and each function
 * returns a label for any input.
 */
#include "candidate_labels.hpp"

namespace kestrel::app {

using core::Confidence;
using core::DetectedKind;
using core::FileSystemKind;
using core::Recoverability;

std::string_view file_system_label(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::Fat32:
        return "FAT32";
    case FileSystemKind::Exfat:
        return "exFAT";
    case FileSystemKind::Unknown:
        break;
    }
    // Reached by Unknown and by any value not named above.
    return "알 수 없음";
}

std::string_view recoverability_label(Recoverability recoverability) {
    switch (recoverability) {
    case Recoverability::ContiguousLikely:
        return "연속 영역 추정";
    case Recoverability::FatChain:
        return "클러스터 체인";
    case Recoverability::MetadataOnly:
        break;
    }
    // Reached by MetadataOnly and by any value not named above.
    return "메타데이터만";
}

std::string_view confidence_label(Confidence confidence) {
    switch (confidence) {
    case Confidence::High:
        return "높음";
    case Confidence::Medium:
        return "보통";
    case Confidence::Low:
        break;
    }
    // Reached by Low and by any value not named above.
    return "낮음";
}

std::string_view detected_kind_label(std::optional<DetectedKind> kind) {
    if (!kind) {
        // An absent kind has its own label, distinct from every detected one; the search index
        // keeps it as slot 0.
        return "판별 안 됨";
    }
    switch (*kind) {
    case DetectedKind::Jpeg:
        return "JPEG 이미지";
    case DetectedKind::Png:
        return "PNG 이미지";
    case DetectedKind::Bmp:
        return "BMP 이미지";
    case DetectedKind::Tiff:
        return "TIFF 이미지";
    case DetectedKind::Gif:
        return "GIF 이미지";
    case DetectedKind::Pdf:
        return "PDF 문서";
    case DetectedKind::ZipContainer:
        return "ZIP/Office";
    case DetectedKind::Heic:
        return "HEIC/HEIF 이미지";
    case DetectedKind::Mp4:
        return "MP4/MOV";
    case DetectedKind::Avi:
        return "AVI 동영상";
    case DetectedKind::Wav:
        return "WAV 오디오";
    case DetectedKind::Webp:
        return "WebP 이미지";
    case DetectedKind::Dwg:
        return "DWG 도면";
    case DetectedKind::OleCompound:
        return "구형 Office/OLE";
    case DetectedKind::Sqlite:
        break;
    }
    // Reached by Sqlite and by any value not named above.
    return "SQLite 데이터베이스";
}

} // namespace kestrel::app
