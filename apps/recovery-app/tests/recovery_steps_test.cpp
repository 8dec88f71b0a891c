/*
 * Drives steps 4 to 6 of the recovery app through a harness that runs real frames, records the
 * drawn items by label, and clicks, types and presses keys; file dialogs and the opener answer
 * from queues. The candidate-table tests load seven fixed candidates with load_scans, then check
 * row counts, search, the selection buttons and the enabled-state functions. The start-recovery
 * tests check that each gate stops before a dialog or a job starts. The result-step tests feed a
 * hand-built RecoveryRun to the panel and check its rows, colours, wrapping and scroll position.
 * The last test walks the whole flow on a fixture image built by a script, and compares recovered
 * bytes with the originals.
 */
#include "actions.hpp"
#include "candidate_search.hpp"
#include "conditions.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "panels/workflow.hpp"
#include "recovery_actions.hpp"
#include "support/fs_images.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace kestrel::app {
namespace {

using testing::candidate;
using testing::Harness;
using testing::scan_of;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a
// comparison against it fails instead of throwing.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real panels draw steps 4 to 6.
void draw_steps(Harness& h) {
    // Every test draws twice before reading the harness's recorded items.
    h.frames(2);
}

// Seven candidates; a scan result in the state as the frame loop leaves it.
void load_scans(RecoveryApp& app) {
    // Candidate a has a kind, high confidence, score 85 and two notes; the table shows these as
    // "높음 · 85점" with the notes as a two-line tooltip. Candidate b has no detected kind and low
    // confidence. Candidate c keeps whatever candidate() gives it.
    auto a = candidate("fat32:1:1", "Holiday.JPG");
    a.detected_kind = core::DetectedKind::Jpeg;
    a.confidence = core::Confidence::High;
    a.confidence_score = 85;
    a.validation_notes = {"JPEG 시그니처", "확장자 일치"};
    auto b = candidate("fat32:1:2", "notes.txt");
    b.detected_kind.reset();
    b.confidence = core::Confidence::Low;
    auto c = candidate("fat32:1:3", "clip.jpg");
    // Three FAT32 and four exFAT candidates in two scans: the seven rows the tests count.
    app.scans = {scan_of({a, b, c}),
                 scan_of({candidate("exfat:2:1", "a.pdf"), candidate("exfat:2:2", "b.pdf"),
                          candidate("exfat:2:3", "c.pdf"), candidate("exfat:2:4", "d.pdf")},
                         2)};
    // The index is built once the scans are in place, as the frame loop leaves it. Searches in
    // these tests go through it.
    app.search_index = CandidateSearchIndex(app.scans);
    // Ready results, an acknowledged warning and an image path are the conditions the candidate
    // actions check, so every button starts enabled.
    app.results_ready = true;
    app.acknowledged = true;
    app.image_path = "/tmp/card.img";
}

TEST(CandidateTable, RowsChecksAndSearch) {
    Harness h;
    load_scans(h.app());
    draw_steps(h);
    EXPECT_NE(h.find("표시 7개 · 선택 0개"), nullptr);
    EXPECT_EQ(h.drawn().all("미리보기").size(), 7u);
    ASSERT_NE(h.find("높음 · 85점"), nullptr);
    EXPECT_EQ(h.find("높음 · 85점")->tooltip, "JPEG 시그니처\n확장자 일치");
    EXPECT_NE(h.find("1.5 KB"), nullptr);

    // The text has surrounding spaces and is in upper case, yet Holiday.JPG and clip.jpg still
    // match. The filter therefore trims the text and ignores case.
    ASSERT_TRUE(h.type_into("파일명·확장자·FAT32·exFAT·신뢰도", " JPG "));
    h.frame();
    EXPECT_EQ(h.drawn().all("미리보기").size(), 2u);
    EXPECT_NE(h.find("표시 2개 · 선택 0개"), nullptr);
    // One other candidate selected first: "표시 항목 선택" adds the two shown.
    h.app().selected_ids.insert("exfat:2:4");
    ASSERT_TRUE(h.click("표시 항목 선택"));
    // Selecting the shown rows adds to the set rather than replacing it: exfat:2:4, hidden by the
    // filter, stays selected.
    EXPECT_EQ(h.app().selected_ids, (std::set<std::string>{"exfat:2:4", "fat32:1:1", "fat32:1:3"}));
    // Clearing the search empties filter_text at once. All seven rows come back only after the
    // next frame, and the selection of three survives.
    ASSERT_TRUE(h.click("검색 지우기"));
    EXPECT_EQ(h.app().filter_text, "");
    h.frame();
    EXPECT_EQ(h.drawn().all("미리보기").size(), 7u);
    EXPECT_EQ(h.app().selected_ids.size(), 3u);

    EXPECT_TRUE(h.find("모든 후보 선택")->enabled);
    ASSERT_TRUE(h.click("모든 후보 선택"));
    h.frame();
    // With all seven rows selected, the select-all button is drawn disabled.
    EXPECT_FALSE(h.find("모든 후보 선택")->enabled);
    // Unchecking one row enables it again.
    const ui::Item* first_box = nullptr;
    // Takes the first checkbox in drawn order; the checks below expect it to be the row of
    // fat32:1:1.
    for (const ui::Item& item : h.drawn().items) {
        if (item.kind == ui::ItemKind::Checkbox) {
            first_box = &item;
            break;
        }
    }
    ASSERT_NE(first_box, nullptr);
    EXPECT_TRUE(first_box->checked);
    // Moves the mouse to the box's centre, then presses and releases over three frames. ImGui
    // needs a hover frame before the press, and a checkbox toggles on release.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((first_box->min.x + first_box->max.x) / 2,
                         (first_box->min.y + first_box->max.y) / 2);
    h.frame();
    io.MouseDown[0] = true;
    h.frame();
    io.MouseDown[0] = false;
    h.frame();
    EXPECT_FALSE(h.app().selected_ids.contains("fat32:1:1"));
    // One row unchecked out of seven leaves six selected.
    EXPECT_EQ(h.app().selected_ids.size(), 6u);
    // Enabled state is recorded when an item is drawn, so one more frame is needed before it can
    // be read.
    h.frame();
    EXPECT_TRUE(h.find("모든 후보 선택")->enabled);
    ASSERT_TRUE(h.click("선택 해제"));
    EXPECT_TRUE(h.app().selected_ids.empty());
}

TEST(CandidateTable, PreviewButtonRequestsThePreviewOfItsRow) {
    Harness h;
    load_scans(h.app());
    // The "notes" filter leaves only notes.txt, so the one preview button belongs to fat32:1:2.
    h.app().filter_text = "notes";
    draw_steps(h);
    ASSERT_EQ(h.drawn().all("미리보기").size(), 1u);
    EXPECT_EQ(h.find("미리보기")->tooltip, "현재 디스크 이미지에서 제한된 바이트만 읽습니다.");
    ASSERT_TRUE(h.click("미리보기"));
    // The click only records which candidate to preview; the bytes are read later, outside this
    // check.
    EXPECT_EQ(h.app().pending_preview_id, "fat32:1:2");
}

// While any job runs or a preview is pending, and after a failed rescan, nothing acts on the
// candidates.
TEST(CandidateTable, ButtonsFollowTheirConditions) {
    // Each state starts from the same idle baseline (no job, no pending preview, results ready)
    // and changes one thing, so only that change is measured.
    Harness h;
    RecoveryApp& app = h.app();
    load_scans(app);
    app.filter_text = "pdf";
    app.selected_ids = {"fat32:1:1"};
    struct State {
        std::string label;
        std::function<void(RecoveryApp&)> set;
        // idle is the expected value for the search, clear, unselect and scan controls. candidates
        // is the expected value for the controls that act on candidates.
        bool idle;
        bool candidates;
    };
    const State states[] = {
        {"idle", [](RecoveryApp&) {}, true, true},
        {"recovering", [](RecoveryApp& a) { a.job = JobKind::Recovering; }, false, false},
        {"scanning", [](RecoveryApp& a) { a.job = JobKind::Scanning; }, false, false},
        {"imaging", [](RecoveryApp& a) { a.job = JobKind::Imaging; }, false, false},
        {"preview pending", [](RecoveryApp& a) { a.pending_preview_id = "fat32:1:1"; }, false,
         false},
        {"failed rescan", [](RecoveryApp& a) { a.results_ready = false; }, true, false},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.label);
        app.job.reset();
        app.pending_preview_id.reset();
        app.results_ready = true;
        state.set(app);
        EXPECT_EQ(search_field_enabled(app), state.idle);
        EXPECT_EQ(clear_search_enabled(app), state.idle);
        EXPECT_EQ(select_all_enabled(app), state.candidates);
        EXPECT_EQ(preview_enabled(app), state.candidates);
        // Four visible rows, the number the "pdf" filter leaves.
        EXPECT_EQ(select_visible_enabled(app, 4), state.candidates);
        EXPECT_EQ(recover_enabled(app), state.candidates);
        EXPECT_EQ(unselect_enabled(app), state.idle);
        EXPECT_EQ(scan_enabled(app), state.idle);
        // Saving a session also needs results, so the failed rescan turns it off even when the app
        // is idle.
        EXPECT_EQ(save_session_enabled(app), state.idle && app.results_ready);
    }
    app.job.reset();
    app.pending_preview_id.reset();
    app.results_ready = true;
    // The scan button's label depends only on whether results exist.
    EXPECT_STREQ(scan_button_label(app), "이미지 다시 스캔");
    app.results_ready = false;
    EXPECT_STREQ(scan_button_label(app), "4. 이미지 스캔 시작");
    EXPECT_FALSE(select_visible_enabled(app, 0));
}

TEST(StartRecovery, GatesStopBeforeAnythingChanges) {
    Harness h;
    RecoveryApp& app = h.app();
    load_scans(app);
    // An id that is in no scan counts as no selection at all. This gate is hit before any dialog
    // opens.
    app.selected_ids = {"gone:0:0"};
    start_recovery(app);
    EXPECT_EQ(app.status.text, "복구 대상이 선택되지 않았습니다.");
    EXPECT_TRUE(h.dialogs().calls.empty());

    app.selected_ids = {"fat32:1:2"};
    // The gates are checked in turn: acknowledgement next, then the image path, whose message uses
    // the error tone.
    app.acknowledged = false;
    start_recovery(app);
    EXPECT_EQ(app.status.text, "안전 안내 확인이 필요합니다.");
    app.acknowledged = true;
    app.image_path.reset();
    start_recovery(app);
    EXPECT_EQ(app.status.text, "복구 이미지가 선택되지 않았습니다.");
    EXPECT_EQ(app.status.tone, StatusTone::Error);

    // A cancelled folder dialog changes nothing.
    app.image_path = "/tmp/card.img";
    // A cancelled folder dialog must leave status, job and selection exactly as they were, and
    // exactly one dialog must have been asked.
    const StatusLine before = app.status;
    h.dialogs().folder_answers.push_back(std::nullopt);
    start_recovery(app);
    ASSERT_EQ(h.dialogs().calls.size(), 1u);
    EXPECT_EQ(h.dialogs().calls[0].title, "복구 파일을 저장할 별도 폴더 선택");
    EXPECT_EQ(app.status, before);
    EXPECT_FALSE(app.job.has_value());
    EXPECT_EQ(app.selected_ids, (std::set<std::string>{"fat32:1:2"}));
}

TEST(StartRecovery, SelectedDriveInTheListIsCheckedEvenWithoutImaging) {
#ifdef _WIN32
    GTEST_SKIP() << "the folder's disk comes from its drive letter there";
#endif
    Harness h;
    // A fake system with a system disk and a USB stick numbered 1, mounted as E.
    testing::add_system_disk(h.os());
    testing::add_usb_stick(h.os(), 1, 'E', "CARD-1");
    RecoveryApp& app = h.app();
    // Two frames let the drive list fill from the fake system before a source is chosen from it.
    h.frames(2);
    ASSERT_FALSE(app.drives.empty());
    load_scans(app);
    app.selected_source_id = app.drives[0].identity.stable_id;
    app.selected_ids = {"fat32:1:1"};
    app.imaging_outcome.reset();
    test::TempDir out;
    // The output folder's path is mapped to disk 1, the stick, so the destination lies on the
    // chosen source. With imaging_outcome cleared, only the selected drive can reveal the
    // conflict.
    h.os().set_path_disk(core::to_utf16(core::platform::path_text(out.path())), 1); // on the card
    h.dialogs().folder_answers.push_back(out.path());
    start_recovery(app);
    EXPECT_EQ(app.status.text, "복구 목적지 확인에 실패했습니다.");
    EXPECT_EQ(app.status.guidance->cause,
              "원본 또는 시스템 디스크와 목적지가 안전 정책상 충돌합니다.");
    EXPECT_EQ(app.status.tone, StatusTone::Error);
    EXPECT_FALSE(app.job.has_value());
    // The refused destination is checked before anything is written into it.
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(StartRecovery, RefusedThreadLeavesTheProgramIdle) {
    // Thread creation is refused. Starting the recovery must then leave no job behind and report
    // the failure.
    Harness h({{1280.0f, 720.0f}, testing::TestThreads::Mode::Refuse});
    RecoveryApp& app = h.app();
    load_scans(app);
    app.selected_ids = {"fat32:1:1"};
    test::TempDir out;
    h.dialogs().folder_answers.push_back(out.path());
    start_recovery(app);
    EXPECT_FALSE(app.job.has_value());
    EXPECT_EQ(app.status.text, "파일 복구에 실패했습니다.");
}

TEST(ResultStep, RowsCountsAndOpenButtons) {
#ifdef _WIN32
    GTEST_SKIP() << "the rows are checked with POSIX path separators";
#endif
    Harness h;
    RecoveryApp& app = h.app();
    RecoveryRun run;
    run.output_folder = "/tmp/복구 결과 폴더";
    const std::string digest(64, 'a');
    // Row a is fully verified. Row b's sizes differ (10 against 5) and it carries a warning. Row c
    // has no digest because its read-back failed.
    run.files = {
        {"a",
         "사진.jpg",
         run.output_folder / "사진.jpg",
         1536,
         1536,
         digest,
         std::nullopt,
         "FAT32",
         "JPEG 이미지",
         "높음",
         90,
         {}},
        {"b",
         "b.pdf",
         run.output_folder / "b.pdf",
         10,
         5,
         digest,
         "후보 크기 10와 출력 크기 5가 다릅니다.",
         "FAT32",
         "PDF 문서",
         "보통",
         50,
         {}},
        {"c",
         "c.txt",
         run.output_folder / "c.txt",
         7,
         7,
         std::nullopt,
         "출력 파일 SHA-256 계산 중 읽기 오류: x",
         "exFAT",
         "판별 안 됨",
         "낮음",
         10,
         {}},
    };
    run.failures = {{"d.zip", "destination already exists"}, {"e.doc", "unsupported: x"}};
    run.report_html_path = run.output_folder / "Recovery-Zerith-report-1.html";
    run.report_json_path = run.output_folder / "Recovery-Zerith-report-1.json";
    load_scans(app);
    app.recovery_run = run;
    draw_steps(h);
    // Three files and two failures give the first and last counts. Only row a, which has a digest
    // and no warning, is counted in the middle figure.
    EXPECT_NE(h.find("복구 성공 3개 · SHA-256 계산 1개 · 복구 실패 2개"), nullptr);
    // The digest is shown by its first 12 characters, and 1536 bytes are shown as 1.5 KB.
    EXPECT_NE(h.find("✓ 사진.jpg → /tmp/복구 결과 폴더/사진.jpg (1.5 KB) · SHA-256 aaaaaaaaaaaa"),
              nullptr);
    // A row without a digest is still a recovered row; its digest part reads as a failed
    // calculation.
    EXPECT_NE(h.find("✓ c.txt → /tmp/복구 결과 폴더/c.txt (7 B) · SHA-256 계산 실패"), nullptr);
    const ui::Item* warning = h.find("검증 경고: 후보 크기 10와 출력 크기 5가 다릅니다.");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->colour, ui::colour::warning);
    const ui::Item* failed = h.find("✕ d.zip · destination already exists");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->colour, ui::colour::error);
    EXPECT_NE(h.find("JSON 증거: /tmp/복구 결과 폴더/Recovery-Zerith-report-1.json"), nullptr);

    ASSERT_TRUE(h.click("결과 폴더 열기"));
    ASSERT_TRUE(h.click("보고서 열기"));
    // The opener records the folder and then the HTML report, in click order.
    EXPECT_EQ(h.opener().opened,
              (std::vector<std::filesystem::path>{run.output_folder, *run.report_html_path}));

    // A failed start shows the guidance and leaves the panel as it was.
    h.opener().failure = "기본 앱을 실행하지 못했습니다: No such file or directory (os error 2)";
    ASSERT_TRUE(h.click("결과 폴더 열기"));
    EXPECT_EQ(app.status.text, "결과 열기에 실패했습니다.");
    EXPECT_EQ(app.status.tone, StatusTone::Error);
    EXPECT_TRUE(app.recovery_run.has_value());
    // The failing attempt is still recorded by the opener (a third entry), while the error goes to
    // the status line and the run is kept.
    EXPECT_EQ(h.opener().opened.size(), 3u);
}

TEST(ResultStep, LongRowsWrapInsteadOfRunningPastTheRightEdge) {
    Harness h({.display = ImVec2(980.0f, 640.0f)});
    RecoveryApp& app = h.app();
    load_scans(app);
    RecoveryRun run;
    run.output_folder =
        "/media/사용자/백업 디스크/복구 결과 2024년 여름 휴가 사진 모음/두 번째 시도";
    const std::string name = "가족사진_2023_여름휴가_제주도_해변에서.jpg";
    run.files = {{"a",
                  name,
                  run.output_folder / name,
                  3'500'000,
                  3'500'000,
                  std::string(64, 'e'),
                  "후보 크기 3500000와 출력 크기 3499008가 다릅니다. 출력 파일을 다시 확인하세요.",
                  "FAT32",
                  "JPEG 이미지",
                  "높음",
                  90,
                  {}}};
    run.failures = {{"회사_분기보고서_최종_수정본_검토완료.docx",
                     "unsupported: candidate has metadata only and cannot be recovered"}};
    run.report_html_path = run.output_folder / "Recovery-Zerith-report-1765000000.html";
    run.report_json_path = run.output_folder / "Recovery-Zerith-report-1765000000.json";
    app.recovery_run = run;
    draw_steps(h);
    std::size_t rows = 0;
    for (const ui::Item& item : h.drawn().items) {
        // Only text items in windows whose names start with "central" are checked. Each must end
        // inside its clip rectangle, with half a pixel allowed for rounding.
        if (item.kind != ui::ItemKind::Text || item.window.rfind("central", 0) != 0) {
            continue;
        }
        ++rows;
        EXPECT_LE(item.max.x, item.clip_max.x + 0.5f) << item.label;
    }
    // More than eight rows shows that the long step-6 content was actually drawn, so the loop
    // checked something.
    EXPECT_GT(rows, 8u);
    const ui::Item* last = h.drawn().find_containing("✕ 회사_분기보고서");
    ASSERT_NE(last, nullptr);
    // The wrapped failure row, the last one, must still fit vertically inside its own clip area.
    EXPECT_LE(last->max.y, last->clip_max.y) << "the rows area holds its wrapped rows";
}

// The central panel keeps one scroll position for all steps: a step that opens must not show the
// place where the one before it was left.
TEST(ResultStep, OpensAtItsTopWhereverStepFiveWasScrolled) {
    Harness h({.display = ImVec2(980.0f, 640.0f)});
    RecoveryApp& app = h.app();
    // Forty long names plus the imaging evidence below them make step 5 taller than a 980×640
    // window.
    testing::show_scan_results(app, testing::long_named_candidates(40));
    // The card was imaged in this run: its evidence stands below the grid, out of view.
    app.imaging_outcome = ImagingOutcome{"/media/backup/card-readonly.img",
                                         "/media/backup/card-readonly.img.manifest.json",
                                         std::string(64, 'a'), 4096, 4096, 0, 0};
    draw_steps(h);
    ImGuiWindow* central = ImGui::FindWindowByName("central");
    ASSERT_NE(central, nullptr);
    ASSERT_GT(central->ScrollMax.y, 0.0f) << "step 5 must be taller than the window";
    // The scroll takes effect in the next frames, so the position is checked only after drawing
    // again.
    ImGui::SetScrollY(central, central->ScrollMax.y);
    draw_steps(h);
    ASSERT_GT(central->Scroll.y, 0.0f);

    RecoveryRun run;
    run.output_folder = "/media/backup/recovered";
    // An empty run is enough to make step 6 current. One frame later the shared central scroll
    // must be back at 0.
    app.recovery_run = run;
    h.frame();
    EXPECT_EQ(central->Scroll.y, 0.0f);
    const ui::Item* heading = h.find("6. 결과 검증");
    ASSERT_NE(heading, nullptr);
    EXPECT_GE(heading->min.y, heading->clip_min.y) << "the heading is in view";

    // Back to step 5: it opens at its top too.
    app.recovery_run.reset();
    h.frame();
    EXPECT_EQ(central->Scroll.y, 0.0f);
}

// The current step is 6 only with a run, but a click earlier in the frame may have removed it.
TEST(ResultStep, WithoutARunTheImageEvidenceStillShows) {
    Harness h;
    RecoveryApp& app = h.app();
    app.imaging_outcome = ImagingOutcome{
        "/images/a.img", "/images/a.img.manifest.json", std::string(64, 'a'), 4096, 4096, 1536, 2};
    // Draws the step-6 panel directly with no run present, as when a click earlier in the same
    // frame has removed the run.
    h.extra_draw = [&] { result_verification_ui(app); };
    h.frame();
    EXPECT_NE(h.find("아직 복구 결과가 없습니다."), nullptr);
    EXPECT_NE(h.find("원본 이미지 증거"), nullptr);
    EXPECT_NE(h.find("Manifest: /images/a.img.manifest.json"), nullptr);
    // The outcome's last two fields, 1536 and 2, are shown as a resume point of 1.5 KB and 2 read
    // errors.
    EXPECT_NE(h.find("이어받기 시작점: 1.5 KB · 읽기 오류 2건"), nullptr);
}

TEST(ResultStep, ReportWarningWithoutReportRows) {
    Harness h;
    RecoveryRun run;
    run.output_folder = "/tmp/out";
    run.report_error = "비덮어쓰기 보고서 파일명을 만들 수 없습니다.";
    load_scans(h.app());
    h.app().recovery_run = run;
    draw_steps(h);
    // A run with a report error and no report paths shows zero counts, no button to open a report,
    // and the error as a warning row.
    EXPECT_NE(h.find("복구 성공 0개 · SHA-256 계산 0개 · 복구 실패 0개"), nullptr);
    EXPECT_EQ(h.find("보고서 열기"), nullptr);
    const ui::Item* warning = h.find("보고서 경고: 비덮어쓰기 보고서 파일명을 만들 수 없습니다.");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->colour, ui::colour::warning);
}

// The whole second half on a real-tool image: open (dialog double), scan, search, select,
// recover into a folder (dialog double), step 6.
TEST(RecoveryWorkflow, FromOpenImageToResultOnRealFixture) {
#ifdef _WIN32
    GTEST_SKIP() << "the fixture images are made by Linux tools";
#endif
    const auto dir = std::filesystem::path(KESTREL_BINARY_DIR) / "fixtures" / "fat32";
    // The script builds the fixture images into the binary folder. A returned message means it
    // could not, and the test is skipped with that message.
    if (auto skip = test::build_fixtures("make_fat32_fixtures.sh", dir)) {
        GTEST_SKIP() << *skip;
    }
    const auto image = dir / "super.img";
    // Hashes the image before the flow, so the end can prove that scanning and recovering never
    // wrote to it.
    const std::string image_hash = core::platform::sha256_hex(file_text(image));
    Harness h;
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    h.dialogs().open_answers.push_back(image);
    open_existing_image(app);
    ASSERT_EQ(app.image_path, image);
    draw_steps(h);
    // The scan starts from its button label, as a user would, and needs two frames for the result
    // to arrive.
    ASSERT_TRUE(h.click("4. 이미지 스캔 시작"));
    h.frames(2);
    ASSERT_TRUE(app.results_ready) << app.status.text;

    ASSERT_TRUE(h.type_into("파일명·확장자·FAT32·exFAT·신뢰도", ".txt"));
    h.frame();
    ASSERT_TRUE(h.click("표시 항목 선택"));
    ASSERT_FALSE(app.selected_ids.empty());
    // The number of rows selected through the ".txt" filter is kept to check that the run accounts
    // for each of them.
    const std::size_t selected = app.selected_ids.size();

    test::TempDir out;
    h.dialogs().folder_answers.push_back(out.path());
    ASSERT_TRUE(h.click("5. 선택 파일 복구·검증"));
    h.frames(2);
    ASSERT_TRUE(app.recovery_run.has_value()) << app.status.text;
    EXPECT_EQ(current_step(app), 6);
    const RecoveryRun& run = *app.recovery_run;
    // Every selected candidate ends up either as a recovered file or as a failure.
    EXPECT_EQ(run.files.size() + run.failures.size(), selected);

    std::size_t compared = 0;
    // Each original .txt with known content is matched to recovered files by name and size. Both
    // the reported digest and the written bytes must equal the original's.
    for (const test::FixtureFile& original : test::fixture_files(dir, "super.img")) {
        if (!original.content ||
            (!original.name.ends_with(".txt") && !original.name.ends_with(".TXT"))) {
            continue;
        }
        for (const RecoveredFile& file : run.files) {
            if (file.candidate_name == original.name && file.expected_bytes == original.size) {
                EXPECT_EQ(file.sha256, core::platform::sha256_hex(file_text(*original.content)));
                EXPECT_EQ(file_text(file.output_path), file_text(*original.content));
                ++compared;
            }
        }
    }
    // At least one file must have matched, or the loop above proved nothing.
    EXPECT_GT(compared, 0u);
    h.frame();
    const ResultCounts counts = result_counts(run);
    // The summary line is rebuilt from result_counts, so it must agree with what the panel draws.
    EXPECT_NE(h.find("복구 성공 " + std::to_string(counts.recovered) + "개 · SHA-256 계산 " +
                     std::to_string(counts.digested) + "개 · 복구 실패 " +
                     std::to_string(counts.failed) + "개"),
              nullptr);
    EXPECT_TRUE(app.status.text.starts_with("복구")) << app.status.text;
    // The source image must hash the same as it did before the flow.
    EXPECT_EQ(core::platform::sha256_hex(file_text(image)), image_hash);
}

} // namespace
} // namespace kestrel::app
