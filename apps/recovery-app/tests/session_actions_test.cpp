// Saving and opening scan sessions through the program: dialogs, gates, reports, and the rescan
// that decides whether the saved selection comes back.
#include "actions.hpp"
#include "candidate_search.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "session_actions.hpp"
#include "support/harness.hpp"
#include "support/sample_card.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using testing::Harness;

// A started program with the sample card scanned and its results on screen.
class SessionActions : public ::testing::Test {
  protected:
    // Skips when the sample card cannot be built. Otherwise it copies the card into this test's
    // folder, starts the harness, scans the copy and collects every candidate id in scan order.
    void SetUp() override {
        const auto card = testing::sample_card_image();
        if (!card) {
            GTEST_SKIP() << "the sample card could not be built (mkfs.fat, mtools, python3)";
        }
        fs::copy_file(*card, image());
        h_.start();
        h_.frame();
        RecoveryApp& a = app();
        a.acknowledged = true;
        a.image_path = image();
        // One frame after start_scan is enough for results_ready in this harness, so the tests can
        // rely on the scan being finished.
        start_scan(a);
        h_.frame();
        ASSERT_TRUE(a.results_ready) << a.status.text;
        for (const auto& scan : a.scans) {
            for (const auto& c : scan.candidates) {
                ids_.push_back(c.id);
            }
        }
        // The tests index ids_[0] through ids_[2], so at least three candidates are required.
        ASSERT_GE(ids_.size(), 3u);
    }

    RecoveryApp& app() { return h_.app(); }
    fs::path image() const { return dir_ / "card.img"; }
    // Saves through Ctrl+Shift+S into the given file.
    void save_as(const fs::path& path) {
        h_.dialogs().save_answers.push_back(path);
        h_.press(ShortcutKey::S, true, true);
    }
    // This works like save_as: the queued path is what the fake open dialog returns for
    // Ctrl+Shift+O.
    void open(const fs::path& path) {
        h_.dialogs().open_answers.push_back(path);
        h_.press(ShortcutKey::O, true, true);
    }

    TempDir dir_;
    Harness h_;
    std::vector<std::string> ids_;
};

TEST_F(SessionActions, ReopenedSessionRestoresOnlyIdsThatStillExist) {
    RecoveryApp& a = app();
    // The third id is not among the scan's candidates. It is saved, but it must be dropped when
    // the session is reopened.
    a.selected_ids = {ids_[0], ids_[2], "fat32:1:999999"};
    a.filter_text = "jpg";
    save_as(dir_ / "card.json");

    ASSERT_EQ(h_.dialogs().calls.size(), 1u);
    const auto& call = h_.dialogs().calls[0];
    EXPECT_EQ(call.kind, "save");
    EXPECT_EQ(call.title, "스캔 결과와 선택 상태를 새 세션으로 저장");
    // The proposed name is built from the image's stem, card, and not from the full image file
    // name.
    EXPECT_EQ(call.default_name, "card.dizidividuduvo-session.json");
    ASSERT_EQ(call.filters.size(), 1u);
    EXPECT_EQ(call.filters[0].name, "Recovery Zerith 세션");
    EXPECT_EQ(call.filters[0].extensions, std::vector<std::string>{"json"});
    EXPECT_EQ(a.status,
              (StatusLine{"스캔 세션 저장 완료 · 후보 " + std::to_string(ids_.size()) + "개 · " +
                              (dir_ / "card.json").string() + " · 기존 파일 덮어쓰기 없음",
                          StatusTone::Success, std::nullopt}));
    EXPECT_EQ(a.session_path, dir_ / "card.json");
    // The recorded digest is the SHA-256 of the exact text that was written to the file.
    EXPECT_EQ(a.session_sha256, core::platform::sha256_hex(read_text(dir_ / "card.json")));

    // A second save beside the first never replaces it.
    save_as(dir_ / "card.json");
    // The first file is left alone, and the numbered name card-2.json is taken instead.
    EXPECT_EQ(a.session_path, dir_ / "card-2.json");

    // The selection and the filter are changed, so what the reopen restores can be told apart from
    // what was already there.
    a.selected_ids.clear();
    a.filter_text = "other";
    open(dir_ / "card.json");
    EXPECT_EQ(h_.dialogs().calls.back().kind, "open");
    EXPECT_EQ(h_.dialogs().calls.back().title, "Recovery Zerith 스캔 세션 열기");
    // Until the rescan answers: nothing of the old results, the search text as it was.
    EXPECT_TRUE(a.scans.empty());
    EXPECT_FALSE(a.results_ready);
    EXPECT_EQ(a.filter_text, "other");
    EXPECT_EQ(a.image_path, fs::canonical(image()));
    EXPECT_EQ(a.image_destination, fs::canonical(image()));
    EXPECT_EQ(a.session_path, fs::canonical(dir_ / "card.json"));
    EXPECT_FALSE(a.session_sha256);
    ASSERT_TRUE(a.pending_session_check);

    // The frame runs the rescan. The two known ids come back, the unknown one is gone, and the
    // saved filter "jpg" replaces "other".
    h_.frame();
    EXPECT_FALSE(a.pending_session_check);
    EXPECT_TRUE(a.results_ready);
    EXPECT_EQ(a.selected_ids, (std::set<std::string>{ids_[0], ids_[2]}));
    EXPECT_EQ(a.filter_text, "jpg");
    EXPECT_EQ(a.status.text, "세션 재검증 완료 · 후보 " + std::to_string(ids_.size()) +
                                 "개 · 선택 2개 복원 · 스캔 지문 일치");
    EXPECT_EQ(a.status.tone, StatusTone::Success);
}

TEST_F(SessionActions, ChangedImageTimeRestoresNothingButTheSearchText) {
    RecoveryApp& a = app();
    a.selected_ids = {ids_[1]};
    a.filter_text = "사진";
    save_as(dir_ / "s.json");
    ASSERT_EQ(a.status.tone, StatusTone::Success) << a.status.text;
    // Only the modification time moves, by two seconds; the image's bytes stay as they were.
    fs::last_write_time(image(), fs::last_write_time(image()) + std::chrono::seconds(2));

    a.filter_text.clear();
    open(dir_ / "s.json");
    ASSERT_TRUE(a.pending_session_check) << a.status.text;
    // The time change is already recorded when the session is loaded, before the rescan runs.
    EXPECT_TRUE(a.pending_session_check->image_time_changed);
    h_.frame();
    EXPECT_TRUE(a.results_ready);
    // With the time changed, the selection is dropped but the saved search text is still restored.
    EXPECT_TRUE(a.selected_ids.empty());
    EXPECT_EQ(a.filter_text, "사진");
    EXPECT_EQ(a.status,
              (StatusLine{"세션을 열고 이미지를 다시 스캔했습니다. 이미지 수정 시간이 저장 "
                          "당시와 다릅니다. 안전을 위해 저장된 선택은 복원하지 "
                          "않았습니다.",
                          StatusTone::Warning, std::nullopt}));
}

// The search field is still being edited when the rescan restores the saved search text: the box
// must show that text and the table must be filtered by it.
TEST_F(SessionActions, RestoredSearchTextIsWhatTheFieldShowsAndWhatFilters) {
    // The field's hint text is how the harness finds and types into the search box.
    constexpr const char* hint = "파일명·확장자·FAT32·exFAT·신뢰도";
    RecoveryApp& a = app();
    a.filter_text = "jpg";
    a.selected_ids = {ids_[0], ids_[1]};
    save_as(dir_ / "s.json");
    ASSERT_EQ(a.status.tone, StatusTone::Success) << a.status.text;
    // The filter must match some candidates but not all of them, so the visible count in the
    // status text proves that the table is really filtered.
    const std::size_t matching = visible_candidate_ids(a.scans, "jpg").size();
    ASSERT_GT(matching, 0u);
    ASSERT_LT(matching, ids_.size());

    // The field keeps the focus with the unsaved edit "jpgabc", which is the state the restore has
    // to overwrite.
    ASSERT_TRUE(h_.type_into(hint, "abc"));
    ASSERT_EQ(h_.find(hint)->value, "jpgabc");
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the field lost the focus";
    // Ctrl+O without Shift opens the queued image path. That clears the results before the session
    // is opened.
    h_.dialogs().open_answers.push_back(image());
    h_.press(ShortcutKey::O, true);
    ASSERT_FALSE(a.results_ready);
    open(dir_ / "s.json");
    // Two frames: one runs the rescan and one lets the field redraw with the restored text.
    h_.frames(2);

    ASSERT_TRUE(a.results_ready);
    EXPECT_EQ(a.status.text, "세션 재검증 완료 · 후보 " + std::to_string(ids_.size()) +
                                 "개 · 선택 2개 복원 · 스캔 지문 일치");
    EXPECT_EQ(a.filter_text, "jpg");
    EXPECT_EQ(h_.find(hint)->value, "jpg");
    // The drawn summary shows the filtered count and the two restored selections.
    EXPECT_NE(h_.drawn().find_containing("표시 " + std::to_string(matching) + "개 · 선택 2개"),
              nullptr);

    // Typing again edits the restored text, not the old copy (a click this soon after the last
    // one would be a double click, which selects the whole text).
    h_.frames(20);
    ASSERT_TRUE(h_.type_into(hint, "x"));
    EXPECT_EQ(a.filter_text, "jpgx");
    EXPECT_EQ(h_.find(hint)->value, "jpgx");
}

// A running job or a pending preview must stop both the shortcuts and the direct calls before any
// dialog opens.
TEST_F(SessionActions, AJobOrAPendingPreviewBlocksBoth) {
    RecoveryApp& a = app();
    // A valid session file is written directly, so the open path would have something real to load
    // if the block failed.
    const auto saved =
        store_scan_session(dir_ / "s.json", product_version, image(), 0, a.scans, {}, "");
    ASSERT_TRUE(saved) << saved.error();
    h_.dialogs().save_answers.push_back(dir_ / "blocked.json");
    h_.dialogs().open_answers.push_back(saved->written_path);
    const StatusLine before = a.status;
    // The first pass sets a recovery job and the second a pending preview. Both are reset at the
    // end of each pass so that each blocker is tested alone.
    for (const bool preview : {false, true}) {
        if (preview) {
            a.pending_preview_id = ids_[0];
        } else {
            a.job = JobKind::Recovering;
        }
        h_.press(ShortcutKey::S, true, true);
        h_.press(ShortcutKey::O, true, true);
        save_scan_session(a);
        open_scan_session(a);
        // No dialog may have been shown, and the status, the results and the pending check must
        // all stay as they were.
        EXPECT_TRUE(h_.dialogs().calls.empty()) << "preview=" << preview;
        EXPECT_EQ(a.status, before);
        EXPECT_TRUE(a.results_ready);
        EXPECT_FALSE(a.pending_session_check);
        a.job.reset();
        a.pending_preview_id.reset();
    }
    // The queued save answer was never used, so no file may exist at that path.
    EXPECT_FALSE(fs::exists(dir_ / "blocked.json"));
}

TEST_F(SessionActions, FailuresReportAndChangeNothing) {
    RecoveryApp& a = app();
    const auto scans = a.scans;
    a.selected_ids = {ids_[0]};

    // Cancelled dialogs: not a word.
    const StatusLine before = a.status;
    // No answers are queued, so both dialogs open and return nothing. That counts as a cancel and
    // leaves the status line untouched.
    h_.press(ShortcutKey::S, true, true);
    h_.press(ShortcutKey::O, true, true);
    EXPECT_EQ(h_.dialogs().calls.size(), 2u);
    EXPECT_EQ(a.status, before);

    // The destination is the recovery image itself, so the save is refused and no session path is
    // recorded.
    save_as(image());
    EXPECT_EQ(a.status,
              (StatusLine{"스캔 세션 저장에 실패했습니다.", StatusTone::Error,
                          ErrorGuidance{"복구 이미지 파일 자체를 세션 파일로 덮어쓸 수 없습니다.",
                                        "기존 세션과 복구 이미지는 변경하지 않았습니다.",
                                        "쓰기 가능한 별도 폴더를 선택하고 저장 공간과 파일명을 "
                                        "확인하세요."}}));
    EXPECT_FALSE(a.session_path);

    // The JSON breaks off after the first key, so the open fails at parsing and the guidance cause
    // starts with the JSON error prefix.
    std::ofstream(dir_ / "broken.json") << "{\"schema\":";
    open(dir_ / "broken.json");
    EXPECT_EQ(a.status.text, "스캔 세션을 열 수 없습니다.");
    ASSERT_TRUE(a.status.guidance);
    EXPECT_EQ(a.status.guidance->cause.rfind("세션 JSON 오류: ", 0), 0u);
    EXPECT_EQ(a.status.guidance->impact, "저장된 선택과 스캔 결과를 적용하지 않았습니다.");
    EXPECT_EQ(a.status.guidance->next_action,
              "세션 JSON과 연결된 이미지 파일을 확인하거나 이미지를 직접 열어 다시 스캔하세요.");
    // A failed open leaves the image path, the scans and the selection exactly as they were
    // before.
    EXPECT_EQ(a.image_path, image());
    EXPECT_EQ(a.scans, scans);
    EXPECT_EQ(a.selected_ids, std::set<std::string>{ids_[0]});

    // Results without an image are refused before any dialog.
    const std::size_t calls = h_.dialogs().calls.size();
    // With no image path, save_scan_session stops before asking for a destination, so the dialog
    // call count stays the same.
    a.image_path.reset();
    save_scan_session(a);
    EXPECT_EQ(h_.dialogs().calls.size(), calls);
    EXPECT_EQ(a.status, (StatusLine{"세션에 연결할 이미지가 없습니다.", StatusTone::Error,
                                    ErrorGuidance{"현재 스캔 결과의 원본 이미지 경로를 확인할 수 "
                                                  "없습니다.",
                                                  "세션 파일을 만들지 않았습니다.",
                                                  "이미지를 직접 연 뒤 스캔을 다시 실행하세요."}}));
}

// Only the last extension is dropped, so archive.tar.gz gives archive.tar. A name that is not
// valid text, or the root path with no name at all, falls back to the generic name.
TEST(ProposedSessionName, ImageStemOrTheGenericName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/x/card.img", "card.dizidividuduvo-session.json"},
        {"/x/archive.tar.gz", "archive.tar.dizidividuduvo-session.json"},
        {"/x/사진 카드", "사진 카드.dizidividuduvo-session.json"},
#ifndef _WIN32 // names that are no valid text exist only on POSIX file systems
        {"/x/\xff.img", "Recovery-Zerith.dizidividuduvo-session.json"},
#endif
        {"/", "Recovery-Zerith.dizidividuduvo-session.json"},
    };
    for (const auto& [image, name] : cases) {
        EXPECT_EQ(proposed_session_name(core::platform::path_from_text(image)), name) << image;
    }
}

} // namespace
} // namespace kestrel::app
