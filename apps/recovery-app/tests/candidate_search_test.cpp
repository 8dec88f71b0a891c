/*
 * Checks the Korean labels for candidate fields, how a search text becomes a query, and the
 * candidate filter, both through the plain helper and through CandidateSearchIndex. sample_scans
 * gives seven candidates over a FAT32 scan and an exFAT scan, and every filter case expects their
 * ids in scan order. The index tests read CandidateRef as a {scan, candidate} pair of positions.
 * For "mov" that is {1, 1}, clip.mov, the second candidate of the exFAT scan. Two further tests
 * cover rebuilding an index whose scans changed shape and selecting candidates in scan order.
 */
#include "candidate_labels.hpp"
#include "candidate_search.hpp"

#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

using core::Confidence;
using core::DetectedKind;
using core::FileSystemKind;
using core::Recoverability;

// Sets only the six fields the filter and the labels read; every other field keeps its default.
core::RecoveryCandidate candidate(std::string id, std::string name, FileSystemKind fs,
                                  Recoverability how, std::optional<DetectedKind> kind,
                                  Confidence confidence) {
    core::RecoveryCandidate c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.file_system = fs;
    c.recoverability = how;
    c.detected_kind = kind;
    c.confidence = confidence;
    return c;
}

// Seven candidates over two scans, each field varied.
std::vector<core::FileSystemScan> sample_scans() {
    // The FAT32 scan keeps the default partition_index, while the exFAT one sets 1. Names mix
    // cases, accents, Greek and Hangul so that lower-casing and non-ASCII matching are exercised.
    core::FileSystemScan fat;
    fat.kind = FileSystemKind::Fat32;
    fat.candidates = {
        candidate("fat32:0:1", "Holiday.JPG", FileSystemKind::Fat32,
                  Recoverability::ContiguousLikely, DetectedKind::Jpeg, Confidence::High),
        candidate("fat32:0:2", "_EPORT.PDF", FileSystemKind::Fat32, Recoverability::FatChain,
                  DetectedKind::Pdf, Confidence::Medium),
        candidate("fat32:0:3", "notes.txt", FileSystemKind::Fat32, Recoverability::MetadataOnly,
                  std::nullopt, Confidence::Low),
        candidate("fat32:0:4", "ÀÉÎ-Straße.jpg", FileSystemKind::Fat32,
                  Recoverability::ContiguousLikely, DetectedKind::Png, Confidence::Medium),
    };
    core::FileSystemScan exfat;
    exfat.partition_index = 1;
    exfat.kind = FileSystemKind::Exfat;
    exfat.candidates = {
        candidate("exfat:1:1", "사진 모음.zip", FileSystemKind::Exfat,
                  Recoverability::ContiguousLikely, DetectedKind::ZipContainer, Confidence::High),
        candidate("exfat:1:2", "clip.mov", FileSystemKind::Exfat, Recoverability::FatChain,
                  DetectedKind::Mp4, Confidence::High),
        candidate("exfat:1:3", "ΣΊΣΥΦΟΣ.db", FileSystemKind::Exfat,
                  Recoverability::ContiguousLikely, DetectedKind::Sqlite, Confidence::Low),
    };
    return {fat, exfat};
}

// Covers every value of each enum the grid shows, so a value added without a label shows up here.
TEST(CandidateLabels, EveryValueHasItsKoreanLabel) {
    EXPECT_EQ(file_system_label(FileSystemKind::Fat32), "FAT32");
    EXPECT_EQ(file_system_label(FileSystemKind::Exfat), "exFAT");
    EXPECT_EQ(file_system_label(FileSystemKind::Unknown), "알 수 없음");
    EXPECT_EQ(recoverability_label(Recoverability::ContiguousLikely), "연속 영역 추정");
    EXPECT_EQ(recoverability_label(Recoverability::FatChain), "클러스터 체인");
    EXPECT_EQ(recoverability_label(Recoverability::MetadataOnly), "메타데이터만");
    EXPECT_EQ(confidence_label(Confidence::High), "높음");
    EXPECT_EQ(confidence_label(Confidence::Medium), "보통");
    EXPECT_EQ(confidence_label(Confidence::Low), "낮음");
    // A missing detected kind has a label of its own, "판별 안 됨", which the "판별" filter case below
    // relies on.
    const std::pair<std::optional<DetectedKind>, std::string_view> kinds[] = {
        {std::nullopt, "판별 안 됨"},
        {DetectedKind::Jpeg, "JPEG 이미지"},
        {DetectedKind::Png, "PNG 이미지"},
        {DetectedKind::Bmp, "BMP 이미지"},
        {DetectedKind::Tiff, "TIFF 이미지"},
        {DetectedKind::Gif, "GIF 이미지"},
        {DetectedKind::Pdf, "PDF 문서"},
        {DetectedKind::ZipContainer, "ZIP/Office"},
        {DetectedKind::Heic, "HEIC/HEIF 이미지"},
        {DetectedKind::Mp4, "MP4/MOV"},
        {DetectedKind::Avi, "AVI 동영상"},
        {DetectedKind::Wav, "WAV 오디오"},
        {DetectedKind::Webp, "WebP 이미지"},
        {DetectedKind::Dwg, "DWG 도면"},
        {DetectedKind::OleCompound, "구형 Office/OLE"},
        {DetectedKind::Sqlite, "SQLite 데이터베이스"},
    };
    for (const auto& [kind, label] : kinds) {
        EXPECT_EQ(detected_kind_label(kind), label);
    }
}

// Trimming removes ASCII blanks, the tab, U+3000 and U+00A0, while spaces inside the text stay.
TEST(CandidateSearch, QueryIsTrimmedAndLowerCased) {
    EXPECT_EQ(candidate_search_query(""), "");
    EXPECT_EQ(candidate_search_query(" \t\u3000 "), "");
    EXPECT_EQ(candidate_search_query("  JPG  "), "jpg");
    EXPECT_EQ(candidate_search_query("\u3000ExFAT\u00a0"), "exfat");
#ifndef _WIN32
    // ICU's full mapping: İ lower-cases to two code points (LCMapStringEx maps it to one).
    EXPECT_EQ(candidate_search_query("İ"), "i\u0307");
#endif
    // Non-ASCII capitals are lower-cased too, not only A to Z.
    EXPECT_EQ(candidate_search_query("ÉCOLE"), "école");
    EXPECT_EQ(candidate_search_query(" a b "), "a b");
}

// The filter rule, through the plain helper and through the index, which must agree.
TEST(CandidateSearch, FilterTextsShowTheirCandidates) {
    // Each case matches against names and the shown labels. "FAT32" becomes "fat32", which "exFAT"
    // does not contain, so only the four FAT32 rows match. "이미지" matches the JPEG and PNG labels
    // but none of the exFAT kinds. " JPG " finds ÀÉÎ-Straße.jpg by its name, since its kind is
    // PNG.
    const auto scans = sample_scans();
    CandidateSearchIndex index(scans);
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"",
         {"fat32:0:1", "fat32:0:2", "fat32:0:3", "fat32:0:4", "exfat:1:1", "exfat:1:2",
          "exfat:1:3"}},
        {"   ",
         {"fat32:0:1", "fat32:0:2", "fat32:0:3", "fat32:0:4", "exfat:1:1", "exfat:1:2",
          "exfat:1:3"}},
        {" JPG ", {"fat32:0:1", "fat32:0:4"}},
        {"exfat", {"exfat:1:1", "exfat:1:2", "exfat:1:3"}},
        {"FAT32", {"fat32:0:1", "fat32:0:2", "fat32:0:3", "fat32:0:4"}},
        {"이미지", {"fat32:0:1", "fat32:0:4"}},
        {"낮음", {"fat32:0:3", "exfat:1:3"}},
        {"체인", {"fat32:0:2", "exfat:1:2"}},
        {"판별", {"fat32:0:3"}},
        {"메타", {"fat32:0:3"}},
        {"office", {"exfat:1:1"}},
        {"사진", {"exfat:1:1"}},
        {"straße", {"fat32:0:4"}},
        {"àéî", {"fat32:0:4"}},
        {"ΣΊΣΥΦ", {"exfat:1:3"}},
        {".pdf", {"fat32:0:2"}},
        {"보통", {"fat32:0:2", "fat32:0:4"}},
        {"nothing-matches", {}},
    };
    for (const auto& [filter, ids] : cases) {
        SCOPED_TRACE(std::string(filter));
        // Both overloads get the normalised query, so "   " arrives as the empty string, which
        // shows all seven.
        const std::string query = candidate_search_query(filter);
        EXPECT_EQ(visible_candidate_ids(scans, query), ids);
        EXPECT_EQ(visible_candidate_ids(scans, index, query), ids);
    }
}

TEST(CandidateSearch, IndexRowsPointAtTheMatchingCandidates) {
    const auto scans = sample_scans();
    CandidateSearchIndex index(scans);
    // Seven is the sum over both scans: four in the FAT32 scan and three in the exFAT one.
    EXPECT_EQ(index.candidate_count(), 7u);
    EXPECT_EQ(index.matching("mov"), (std::vector<CandidateRef>{{1, 1}}));
    // A new query is worked out afresh after a kept one.
    EXPECT_EQ(index.matching("높음"), (std::vector<CandidateRef>{{0, 0}, {1, 0}, {1, 1}}));
    EXPECT_EQ(index.matching("mov"), (std::vector<CandidateRef>{{1, 1}}));
    // An index built from nothing has no rows, so even the empty query, which matches everything,
    // returns none.
    EXPECT_EQ(CandidateSearchIndex().matching("").size(), 0u);
}

TEST(CandidateSearch, StaleIndexIsRebuiltFromTheScansGiven) {
    auto scans = sample_scans();
    CandidateSearchIndex index(scans);
    // Dropping the last exFAT candidate and appending a copy of the FAT32 scan changes the shape
    // the index was built for.
    scans[1].candidates.pop_back();
    scans.push_back(scans[0]);
    EXPECT_FALSE(index.has_shape_of(scans));
    // The index overload rebuilds the index from these scans before matching. "notes" then finds
    // notes.txt in scans[0] and in its copy, scans[2], so two ids, and has_shape_of holds
    // afterwards.
    EXPECT_EQ(visible_candidate_ids(scans, index, "notes").size(), 2u);
    EXPECT_TRUE(index.has_shape_of(scans));
}

TEST(CandidateSearch, SelectedCandidatesInScanOrder) {
    const auto scans = sample_scans();
    // The ids are given in no particular order and include one, fat32:9:9, that no scan holds.
    const auto selected = selected_candidates(
        scans, {"exfat:1:2", "fat32:0:3", "fat32:0:1", "fat32:9:9", "exfat:1:1"});
    std::vector<std::string> ids;
    for (const auto& c : selected) {
        ids.push_back(c.id);
    }
    // Sorted ids would put exfat first; the scans' order holds. Unknown ids are passed over.
    EXPECT_EQ(ids, (std::vector<std::string>{"fat32:0:1", "fat32:0:3", "exfat:1:1", "exfat:1:2"}));
    // A selected entry compares equal to the scan's candidate in full, not only by id.
    EXPECT_EQ(selected[2], scans[1].candidates[0]);
    EXPECT_TRUE(selected_candidates(scans, {}).empty());
}

} // namespace
} // namespace kestrel::app
