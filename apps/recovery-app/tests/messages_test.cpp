// Each worker message's effect on the state and the status line, applied by the frame loop.
#include "app.hpp"
#include "conditions.hpp"
#include "frame.hpp"
#include "kestrel/core/platform/file.hpp"
#include "session.hpp"
#include "support/harness.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

using testing::candidate;
using testing::Harness;
using testing::scan_of;
using testing::TestThreads;

// Builds a drive that differs from others only by its stable id and letter. The capacity is fixed
// at 1U << 30, which is 1,073,741,824 bytes, so no case depends on it.
core::ExternalDrive drive(std::string stable_id, char letter = 'E') {
    core::ExternalDrive d;
    d.identity.stable_id = std::move(stable_id);
    d.identity.capacity_bytes = 1U << 30;
    d.drive_letter = letter;
    return d;
}

// A finished image whose bytes written equal the source capacity and which reports two read
// errors. A test compares app.imaging_outcome against a fresh call, so every call must build an
// equal value.
ImagingOutcome outcome() {
    ImagingOutcome o;
    o.image_path = "/images/card.img";
    o.manifest_path = "/images/card.img.manifest.json";
    o.sha256 = std::string(64, 'a');
    o.source_capacity = 31'914'983'424ULL;
    o.bytes_written = 31'914'983'424ULL;
    o.read_error_count = 2;
    return o;
}

// A state with a drive chosen, an image opened and a finished scan with two candidates.
void with_results(RecoveryApp& app) {
    // Acknowledgement is set here. The imaging-text test below leaves it unset so that the
    // automatic scan refuses and does not replace the text.
    app.acknowledged = true;
    app.drives = {drive("usb-stick-1")};
    app.selected_source_id = "usb-stick-1";
    app.image_path = "/images/card.img";
    // One scan with two candidates; only the second is given an explicit file name, "b.png".
    app.scans = {scan_of({candidate("fat32:1:100"), candidate("fat32:1:200", "b.png")})};
    app.results_ready = true;
    // Exactly one id is selected, so each case can tell whether a message kept the selection (scan
    // failure expects size 1) or cleared it (a new scan expects it empty).
    app.selected_ids = {"fat32:1:100"};
}

// One table row: a setup run after the start-up frame, the message to send, and the status and
// extra checks expected after the next frame. Guidance is checked from the tone alone, so rows do
// not list it.
struct MessageCase {
    const char* name;
    std::function<void(RecoveryApp&)> setup;
    std::function<WorkerMessage()> message;
    StatusTone tone;
    std::string text; // the status text
    std::function<void(const RecoveryApp&)> check;
};

// Builds a run with `files` recovered files, where the first `warnings` carry a verification
// error, plus `failures` failure entries. report_error chooses between a report error and both
// report paths. For example, run_with(3, 2, 1, false) gives files 0..2 with only file 0 warned,
// two failures and both paths, which matches the 3 / 2 / 1 counts in that row's text.
RecoveryRun run_with(std::size_t files, std::size_t failures, std::size_t warnings,
                     bool report_error) {
    RecoveryRun run;
    // The non-ASCII folder must reach the status text unchanged; every recovery row expects it to
    // end the text.
    run.output_folder = core::platform::path_from_text("/out/복구");
    for (std::size_t i = 0; i < files; ++i) {
        RecoveredFile file;
        file.candidate_id = "fat32:1:" + std::to_string(i);
        if (i < warnings) {
            file.verification_error = "size differs";
        }
        run.files.push_back(file);
    }
    for (std::size_t i = 0; i < failures; ++i) {
        run.failures.push_back({"lost.bin", "I/O error: gone"});
    }
    if (report_error) {
        run.report_error = "report failed";
    } else {
        run.report_html_path = core::platform::path_from_text("/out/복구/report.html");
        run.report_json_path = core::platform::path_from_text("/out/복구/report.json");
    }
    return run;
}

// A function-local static builds the table once. Rows hold lambdas, so no setup or message runs
// until the test loop calls it.
const std::vector<MessageCase>& message_cases() {
    static const std::vector<MessageCase> cases = {
        {"devices keep a listed selection", [](RecoveryApp& app) { with_results(app); },
         [] {
             // usb-stick-2 is listed first and usb-stick-1 second, yet the selection stays because
             // its id is still present. The second listing field is the skipped-drive note, which
             // must be stored as given.
             return WorkerMessage{Devices{core::DriveListing{
                 {drive("usb-stick-2", 'F'), drive("usb-stick-1")}, {"G: 검사 제외 · x"}}}};
         },
         StatusTone::Neutral,
         "외장 장치 2개를 확인했습니다. 모델·용량을 보고 원본을 직접 선택하세요.",
         [](const RecoveryApp& app) {
             EXPECT_EQ(app.selected_source_id, "usb-stick-1");
             EXPECT_EQ(app.drives.size(), 2u);
             EXPECT_EQ(app.skipped_drive_notes, std::vector<std::string>{"G: 검사 제외 · x"});
             EXPECT_FALSE(app.refreshing_drives);
         }},
        {"devices without the selected drive clear only the selection",
         [](RecoveryApp& app) { with_results(app); },
         [] { return WorkerMessage{Devices{core::DriveListing{}}}; }, StatusTone::Neutral,
         "연결된 USB·SD 외장 장치를 찾지 못했습니다.",
         [](const RecoveryApp& app) {
             // An empty listing clears only the selected source; the image path, results flag and
             // scan set by with_results all remain.
             EXPECT_FALSE(app.selected_source_id);
             EXPECT_EQ(app.image_path, std::filesystem::path("/images/card.img"));
             EXPECT_TRUE(app.results_ready);
             EXPECT_EQ(app.scans.size(), 1u);
         }},
        {"a selection matches byte for byte only", [](RecoveryApp& app) { with_results(app); },
         [] {
             // The same id in upper case counts as another drive, so the selection is cleared even
             // though a drive is listed.
             return WorkerMessage{Devices{core::DriveListing{{drive("USB-STICK-1")}, {}}}};
         },
         StatusTone::Neutral,
         "외장 장치 1개를 확인했습니다. 모델·용량을 보고 원본을 직접 선택하세요.",
         [](const RecoveryApp& app) { EXPECT_FALSE(app.selected_source_id); }},
        {"a failed refresh keeps the list", [](RecoveryApp& app) { with_results(app); },
         [] { return WorkerMessage{Devices{err(std::string("드라이브 목록을 읽지 못했습니다"))}}; },
         StatusTone::Error, "장치 확인에 실패했습니다.",
         [](const RecoveryApp& app) {
             // An error result still ends the refresh, but the previous single drive and its
             // selection are kept.
             EXPECT_FALSE(app.refreshing_drives);
             EXPECT_EQ(app.drives.size(), 1u);
             EXPECT_EQ(app.selected_source_id, "usb-stick-1");
         }},
        {"imaging progress", [](RecoveryApp&) {},
         [] {
             // The expected text shows the unit following the size: 1023 stays in bytes, while
             // 16,000,000,000 / 1024^3 ≈ 14.90 is shown as 14.9 GB.
             return WorkerMessage{ImagingProgress{1023, 16'000'000'000ULL}};
         },
         StatusTone::Working, "읽기 전용 이미지 생성 중 · 1023 B / 14.9 GB",
         [](const RecoveryApp& app) {
             EXPECT_EQ(app.imaging_progress,
                       (std::pair<std::uint64_t, std::uint64_t>{1023, 16'000'000'000ULL}));
         }},
        {"imaging cancelled",
         [](RecoveryApp& app) {
             // An imaging job with its cancel flag already set. The lower-case "operation
             // cancelled" result then yields a Warning, clears the job and the flag, and gives no
             // guidance; the next row shows that "Operation" in another case is an Error.
             app.job = JobKind::Imaging;
             app.cancel_flag = std::make_shared<std::atomic<bool>>(true);
         },
         [] { return WorkerMessage{ImagingFinished{err(std::string("operation cancelled"))}}; },
         StatusTone::Warning,
         "이미지 생성을 취소했습니다. 부분 이미지와 .partial.json 체크포인트를 함께 보존하고 같은 "
         "원본·출력 파일을 선택하면 이어서 만들 수 있습니다.",
         [](const RecoveryApp& app) {
             EXPECT_FALSE(app.job);
             EXPECT_FALSE(app.cancel_flag);
             EXPECT_FALSE(app.status.guidance);
         }},
        {"a cancel text in another case is an error",
         [](RecoveryApp& app) { app.job = JobKind::Imaging; },
         [] { return WorkerMessage{ImagingFinished{err(std::string("Operation cancelled"))}}; },
         StatusTone::Error, "이미지 생성에 실패했습니다.",
         [](const RecoveryApp& app) { EXPECT_FALSE(app.job); }},
        {"scan failure keeps the old scans",
         [](RecoveryApp& app) {
             with_results(app);
             // With a scan running, a failed scan drops results_ready but keeps the old scans and
             // selection from with_results.
             app.job = JobKind::Scanning;
         },
         [] {
             return WorkerMessage{
                 ScanFinished{err(std::string("short read: expected=512 actual=0"))}};
         },
         StatusTone::Error, "이미지 스캔에 실패했습니다.",
         [](const RecoveryApp& app) {
             EXPECT_FALSE(app.job);
             EXPECT_FALSE(app.results_ready);
             EXPECT_EQ(app.scans.size(), 1u);
             EXPECT_EQ(app.selected_ids.size(), 1u);
         }},
        {"scan with candidates",
         [](RecoveryApp& app) {
             with_results(app);
             // An earlier recovery run is set here so the row can check that a new scan discards
             // it.
             app.recovery_run = RecoveryRun{};
             app.job = JobKind::Scanning;
         },
         [] {
             // Two scans holding 2 + 1 = 3 candidates and an image capacity of 4096. The count in
             // the status text is summed over both scans, and the search index must be rebuilt to
             // the new scans' shape.
             return WorkerMessage{
                 ScanFinished{ScanOutput{{scan_of({candidate("fat32:1:1"), candidate("fat32:1:2")}),
                                          scan_of({candidate("exfat:2:3")}, 2)},
                                         4096}}};
         },
         StatusTone::Success, "스캔 완료 · 삭제 파일 후보 3개",
         [](const RecoveryApp& app) {
             EXPECT_TRUE(app.results_ready);
             EXPECT_TRUE(app.selected_ids.empty());
             EXPECT_FALSE(app.recovery_run);
             EXPECT_EQ(app.image_capacity, 4096u);
             EXPECT_EQ(app.scans.size(), 2u);
             EXPECT_TRUE(app.search_index.has_shape_of(app.scans));
         }},
        {"scan without candidates", [](RecoveryApp& app) { app.job = JobKind::Scanning; },
         [] {
             // A scan with no candidates gives a Warning tone yet still marks results ready.
             return WorkerMessage{ScanFinished{ScanOutput{{scan_of({})}, 512}}};
         },
         StatusTone::Warning, "스캔을 완료했지만 삭제 파일 후보를 찾지 못했습니다.",
         [](const RecoveryApp& app) { EXPECT_TRUE(app.results_ready); }},
        {"clean recovery", [](RecoveryApp& app) { app.job = JobKind::Recovering; },
         [] { return WorkerMessage{RecoveryFinished{run_with(3, 0, 0, false)}}; },
         StatusTone::Success, "복구·검증 완료 · 3개 파일 · /out/복구",
         [](const RecoveryApp& app) {
             // Three files with no failures, no warnings and both reports written give Success.
             // The text names the file count and the output folder.
             EXPECT_FALSE(app.job);
             ASSERT_TRUE(app.recovery_run);
             EXPECT_EQ(app.recovery_run->files.size(), 3u);
         }},
        {"recovery whose only problem is the report", [](RecoveryApp&) {},
         [] { return WorkerMessage{RecoveryFinished{run_with(2, 0, 0, true)}}; },
         StatusTone::Warning, "복구 종료 · 성공 2개 · 복구 실패 0개 · 검증 경고 0개 · /out/복구",
         [](const RecoveryApp& app) { EXPECT_TRUE(app.recovery_run); }},
        {"recovery with failures and warnings", [](RecoveryApp&) {},
         [] { return WorkerMessage{RecoveryFinished{run_with(3, 2, 1, false)}}; },
         StatusTone::Warning, "복구 종료 · 성공 3개 · 복구 실패 2개 · 검증 경고 1개 · /out/복구",
         [](const RecoveryApp&) {}},
    };
    return cases;
}

// Each row gets a fresh harness so that no state leaks between rows. The first frame finishes the
// start-up refresh before setup writes the state, so the refresh cannot overwrite it.
TEST(Messages, EachVariantSetsItsFieldsAndStatus) {
    for (const MessageCase& c : message_cases()) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.frame(); // the start-up refresh
        c.setup(h.app());
        h.send(c.message());
        // The message takes effect in this frame; the status and checks are read only afterwards.
        h.frame();
        EXPECT_EQ(h.app().status.text, c.text);
        EXPECT_EQ(h.app().status.tone, c.tone);
        // Guidance must be present exactly when the tone is Error, and absent for every other
        // tone.
        EXPECT_EQ(h.app().status.guidance.has_value(), c.tone == StatusTone::Error);
        c.check(h.app());
    }
}

TEST(Messages, AFinishedImageStartsTheScanInTheSameFrameAndDropsAnOpenedSession) {
    // In queue mode, worker tasks wait to be run. Starting and draining them first means queued()
    // afterwards counts only what the finished image started.
    Harness h({.threads = TestThreads::Mode::Queue});
    h.start();
    h.threads().run_queued();
    h.frame();
    RecoveryApp& app = h.app();
    with_results(app);
    app.job = JobKind::Imaging;
    // A pending check from an opened session must be dropped once a new image finishes.
    app.pending_session_check = PendingSessionCheck{};
    h.send(ImagingFinished{outcome()});
    h.frame();
    // The job goes from Imaging to Scanning within one frame, leaving exactly one queued task.
    EXPECT_EQ(app.job, JobKind::Scanning);
    EXPECT_EQ(h.threads().queued(), 1u);
    EXPECT_FALSE(app.pending_session_check);
    EXPECT_EQ(app.image_path, std::filesystem::path("/images/card.img"));
    // Both the image path and the destination take the outcome's image path, and the capacity
    // comes from its source_capacity.
    EXPECT_EQ(app.image_destination, std::filesystem::path("/images/card.img"));
    EXPECT_EQ(app.image_capacity, 31'914'983'424ULL);
    EXPECT_EQ(app.imaging_outcome, outcome());
    // The scan's own text follows the imaging text in the same frame.
    EXPECT_EQ(app.status.text, "파티션과 삭제 파일 후보를 읽기 전용으로 스캔하고 있습니다.");
}

TEST(Messages, ImagingTextNamesBytesAndReadErrorsBeforeTheScanTakesOver) {
    Harness h;
    h.frame();
    h.app().job = JobKind::Imaging;
    // Not acknowledged: the automatic scan refuses and the imaging text is replaced by its report;
    // the text of the finished image is seen through apply_message directly.
    ImagingOutcome made = outcome();
    // 1536 / 1024 = 1.5, so the expected text reads "1.5 KB", followed by the two read errors from
    // outcome().
    made.bytes_written = 1536;
    EXPECT_TRUE(apply_message(h.app(), ImagingFinished{made}));
    EXPECT_EQ(h.app().status.text,
              "이미지 생성 완료 · 1.5 KB · 읽기 오류 2건 · 자동 스캔을 시작합니다.");
    EXPECT_EQ(h.app().status.tone, StatusTone::Success);
    // No scan has finished here, so results stay not ready even though the image succeeded.
    EXPECT_FALSE(h.app().results_ready);
}

TEST(Messages, ProgressBurstsArriveInOrderBeforeTheFinish) {
    Harness h;
    h.frame();
    h.app().job = JobKind::Imaging;
    // Eleven progress messages run from 0 to 10 MiB in 1 MiB steps against a 10 MiB total, all
    // sent before the cancellation and applied in one frame. The final progress must be 10<<20 of
    // 10<<20, so they are applied in sending order.
    for (std::uint64_t done = 0; done <= 10; ++done) {
        h.send(ImagingProgress{done << 20, 10 << 20});
    }
    h.send(ImagingFinished{err(std::string("operation cancelled"))});
    h.frame();
    EXPECT_EQ(h.app().imaging_progress,
              (std::pair<std::uint64_t, std::uint64_t>{10 << 20, 10 << 20}));
    EXPECT_EQ(h.app().status.tone, StatusTone::Warning);
    EXPECT_FALSE(h.app().job);
}

// ---- The session re-verification ----

struct SessionCase {
    const char* name;
    // Changes the stored check away from the scan the message will carry; an empty change leaves
    // it matching.
    std::function<void(PendingSessionCheck&)> change;
    StatusTone tone;
    std::string text;
    // The selection expected after the frame; it is empty for every unverified row.
    std::set<std::string> restored;
};

TEST(Messages, ScanAfterAnOpenedSessionReportsWhyItWasNotVerified) {
    const std::vector<core::FileSystemScan> scans = {
        scan_of({candidate("fat32:1:1"), candidate("fat32:1:2")})};
    // The fingerprint is taken from the same scans the message will carry. When it cannot be
    // computed, the mismatch rows expect the "could not compute" reason instead.
    const auto fingerprint = scan_fingerprint(scans);
    const std::string reason_fingerprint = fingerprint ? "새 스캔 결과가 저장된 지문과 다릅니다."
                                                       : "새 스캔 지문을 계산하지 못했습니다.";
    auto unverified = [](const std::string& reason) {
        return "세션을 열고 이미지를 다시 스캔했습니다. " + reason +
               " 안전을 위해 저장된 선택은 복원하지 않았습니다.";
    };
    // Each mismatch row expects a Warning and no restored selection. The time-changed row keeps a
    // matching fingerprint yet is still rejected with the time reason, so that check is reported
    // first.
    std::vector<SessionCase> cases = {
        {"image time changed wins over a matching fingerprint",
         [](PendingSessionCheck& c) { c.image_time_changed = true; },
         StatusTone::Warning,
         unverified("이미지 수정 시간이 저장 당시와 다릅니다."),
         {}},
        {"other fingerprint",
         [](PendingSessionCheck& c) { c.scan_sha256 = std::string(64, '0'); },
         StatusTone::Warning,
         unverified(reason_fingerprint),
         {}},
        {"other candidate count",
         [](PendingSessionCheck& c) { c.candidate_count = 3; },
         StatusTone::Warning,
         unverified(reason_fingerprint),
         {}},
        {"other capacity",
         [](PendingSessionCheck& c) { c.scan_capacity = 4096; },
         StatusTone::Warning,
         unverified(reason_fingerprint),
         {}},
    };
    // An unchanged check can only verify when a fingerprint exists, so the success row is added
    // only then.
    if (fingerprint) {
        // Of the stored ids fat32:1:2 and fat32:1:9, only fat32:1:2 is among the new candidates,
        // which gives one restored selection.
        cases.push_back({"verified: only ids that still exist come back",
                         [](PendingSessionCheck&) {},
                         StatusTone::Success,
                         "세션 재검증 완료 · 후보 2개 · 선택 1개 복원 · 스캔 지문 일치",
                         {"fat32:1:2"}});
    }
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.frame();
        RecoveryApp& app = h.app();
        app.job = JobKind::Scanning;
        // "before" must be replaced by the check's "jpg" in every row, whether verified or not.
        app.filter_text = "before";
        PendingSessionCheck check;
        check.session_path = "/sessions/card.dizidividuduvo-session.json";
        check.image_path = "/images/card.img";
        check.scan_capacity = 2048;
        // When no fingerprint was computed, the stored value cannot be compared, so 64 'f'
        // characters are enough.
        check.scan_sha256 = fingerprint ? *fingerprint : std::string(64, 'f');
        // Unchanged, the check matches the message: 2 candidates and capacity 2048, as in
        // ScanOutput{scans, 2048} below.
        check.candidate_count = 2;
        check.selected_ids = {"fat32:1:2", "fat32:1:9"};
        check.filter_text = "jpg";
        c.change(check);
        app.pending_session_check = check;
        h.send(ScanFinished{ScanOutput{scans, 2048}});
        h.frame();
        EXPECT_EQ(app.status.text, c.text);
        EXPECT_EQ(app.status.tone, c.tone);
        EXPECT_EQ(app.selected_ids, c.restored);
        // Restored whatever the outcome.
        EXPECT_EQ(app.filter_text, "jpg");
        EXPECT_EQ(app.session_path, check.session_path);
        EXPECT_FALSE(app.pending_session_check);
    }
}

TEST(Messages, AFailedScanDropsThePendingSessionCheck) {
    Harness h;
    h.frame();
    h.app().job = JobKind::Scanning;
    h.app().filter_text = "before";
    PendingSessionCheck check;
    check.filter_text = "jpg";
    h.app().pending_session_check = check;
    // A failed scan clears the pending check without applying its filter, so "before" stays.
    // Successful scans above restore the filter whatever the verification outcome.
    h.send(ScanFinished{err(std::string("invalid structure: boot sector"))});
    h.frame();
    EXPECT_FALSE(h.app().pending_session_check);
    EXPECT_EQ(h.app().filter_text, "before");
    EXPECT_EQ(h.app().status.text, "이미지 스캔에 실패했습니다.");
}

// ---- Previews ----

CandidatePreview preview_of(const core::RecoveryCandidate& c, bool picture) {
    CandidatePreview p;
    p.candidate = c;
    if (picture) {
        // Four bytes per pixel for 8 × 6 pixels gives 192 bytes, the upload size the test expects.
        p.picture = PreviewPicture{std::vector<std::uint8_t>(4 * 8 * 6, 0xFF), 8, 6, 8, 6};
    }
    return p;
}

// The steps share one harness and run in order, each relying on the state the previous one left.
TEST(Messages, PreviewAnswersApplyOnlyToThePendingCandidate) {
    Harness h;
    h.frame();
    RecoveryApp& app = h.app();
    const core::RecoveryCandidate wanted = candidate("fat32:1:100", "사진.jpg");

    // Nothing pending: dropped.
    set_status(app, StatusTone::Neutral, "unchanged");
    h.send(PreviewReady{wanted.id, preview_of(wanted, true)});
    h.frame();
    EXPECT_EQ(app.status.text, "unchanged");
    EXPECT_FALSE(app.shown_preview);

    // Another candidate pending: dropped.
    app.pending_preview_id = "fat32:1:200";
    h.send(PreviewReady{wanted.id, preview_of(wanted, true)});
    h.frame();
    // An answer for another id leaves that pending id untouched and uploads no texture.
    EXPECT_EQ(app.pending_preview_id, "fat32:1:200");
    EXPECT_TRUE(h.textures().uploads.empty());

    // The pending one: shown, with its picture uploaded under its name.
    app.pending_preview_id = wanted.id;
    h.send(PreviewReady{wanted.id, preview_of(wanted, true)});
    h.frame();
    // A matching answer clears the pending id. Its texture is named with a fixed prefix plus the
    // candidate id.
    EXPECT_FALSE(app.pending_preview_id);
    ASSERT_TRUE(app.shown_preview);
    EXPECT_TRUE(app.shown_preview->texture);
    EXPECT_TRUE(app.preview_window_open);
    ASSERT_EQ(h.textures().uploads.size(), 1u);
    EXPECT_EQ(h.textures().uploads[0].name, "recovery-preview-fat32:1:100");
    EXPECT_EQ(h.textures().uploads[0].bytes, 4u * 8 * 6);
    EXPECT_EQ(app.status.text, "읽기 전용 미리보기 준비 완료 · 사진.jpg · 원본 장치 쓰기 없음");
    EXPECT_EQ(app.status.tone, StatusTone::Success);
    // The live count tracks textures currently held. It returns to 0 once a picture-less preview
    // replaces the shown one.
    EXPECT_EQ(*h.textures().live, 1);

    // A preview without a picture replaces it and frees the texture.
    app.pending_preview_id = wanted.id;
    h.send(PreviewReady{wanted.id, preview_of(wanted, false)});
    h.frame();
    ASSERT_TRUE(app.shown_preview);
    EXPECT_FALSE(app.shown_preview->texture);
    EXPECT_EQ(*h.textures().live, 0);

    // A failed preview leaves the window open and empty.
    app.pending_preview_id = wanted.id;
    h.send(PreviewReady{wanted.id, err(std::string("short read: expected=10 actual=2"))});
    h.frame();
    // A failed preview clears the shown preview but leaves the window open, and sets an error
    // status.
    EXPECT_FALSE(app.shown_preview);
    EXPECT_TRUE(app.preview_window_open);
    EXPECT_EQ(app.status.text, "후보 미리보기에 실패했습니다.");
}

} // namespace
} // namespace kestrel::app
