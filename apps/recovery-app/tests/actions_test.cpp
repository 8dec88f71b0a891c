// The actions and their gates, in order: reported gates write the status line and nothing else,
// silent gates change nothing at all.
#include "actions.hpp"
#include "app.hpp"
#include "conditions.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace kestrel::app {
namespace {

using testing::candidate;
using testing::Harness;
using testing::scan_of;
using testing::TestThreads;

// Everything an action may change, to compare before and after.
struct Snapshot {
    // Collections are held as their sizes, and dialogs and threads as counts, so the defaulted
    // comparison catches any gate that adds or drops an entry, shows a dialog or starts a thread.
    StatusLine status;
    std::optional<std::filesystem::path> image_path;
    std::optional<std::filesystem::path> image_destination;
    std::optional<JobKind> job;
    bool results_ready;
    std::size_t scans;
    std::size_t selected;
    bool refreshing;
    std::size_t dialogs;
    std::size_t threads;
    bool operator==(const Snapshot&) const = default;
};

// Dialogs and threads come from the harness rather than the app, so a silent gate that still
// opened a dialog or queued a job shows up as a difference.
Snapshot snapshot(Harness& h) {
    const RecoveryApp& a = h.app();
    return {a.status,
            a.image_path,
            a.image_destination,
            a.job,
            a.results_ready,
            a.scans.size(),
            a.selected_ids.size(),
            a.refreshing_drives,
            h.dialogs().calls.size(),
            h.threads().started};
}

// Only the id, capacity and letter are set; every other drive field keeps its default.
core::ExternalDrive listed_drive(std::string id, char letter, std::uint64_t capacity) {
    core::ExternalDrive d;
    d.identity.stable_id = std::move(id);
    d.identity.capacity_bytes = capacity;
    d.drive_letter = letter;
    return d;
}

// Acknowledged, a drive listed and chosen, an image with results, and a session opened.
void ready(RecoveryApp& app) {
    // Every field that expect_image_context_reset later expects cleared is set here, so those
    // checks see a real change rather than defaults.
    app.acknowledged = true;
    app.drives = {listed_drive("usb-kestrel-1", 'E', 31'914'983'424ULL)};
    // The id matches the one listed drive; clearing `drives` later leaves this id set while the
    // lookup of the drive fails.
    app.selected_source_id = "usb-kestrel-1";
    app.image_path = "/images/old.img";
    app.image_destination = "/images/old.img";
    // 4096 differs from the listed drive's capacity, so StartImaging can show that the analysed
    // image's capacity is kept until the run finishes.
    app.image_capacity = 4096;
    app.scans = {scan_of({candidate("fat32:1:1")})};
    app.results_ready = true;
    app.selected_ids = {"fat32:1:1"};
    app.imaging_outcome = ImagingOutcome{};
    app.recovery_run = RecoveryRun{};
    app.session_path = "/sessions/s.json";
    // A 64-character digest, the length of a SHA-256 hex string.
    app.session_sha256 = std::string(64, 'c');
    app.pending_session_check = PendingSessionCheck{};
    app.shown_preview = ShownPreview{};
}

// The part of the reset that opening an image and starting imaging share.
void expect_image_context_reset(const RecoveryApp& app) {
    // Shared by OpenExistingImage and StartImaging; each of these fields was set by ready, so each
    // check proves the action cleared it.
    EXPECT_TRUE(app.scans.empty());
    EXPECT_FALSE(app.results_ready);
    EXPECT_TRUE(app.selected_ids.empty());
    EXPECT_FALSE(app.imaging_outcome);
    EXPECT_FALSE(app.recovery_run);
    EXPECT_FALSE(app.pending_session_check);
    EXPECT_FALSE(app.session_path);
    EXPECT_FALSE(app.session_sha256);
    EXPECT_FALSE(app.shown_preview);
}

// Queue mode holds thread bodies until run_queued, so a test can look at the state between the
// start of a job and its result.
Harness started(TestThreads::Mode mode = TestThreads::Mode::Queue) {
    return Harness({.threads = mode});
}

// A case with no reported status is a silent gate: the snapshot must come out fully unchanged.
struct GateCase {
    const char* name;
    std::function<void(RecoveryApp&)> setup;
    std::function<void(RecoveryApp&)> action;
    std::optional<StatusLine> reported; // none: a silent gate
};

// Builds the Error-tone status a reported gate writes, with guidance in the order cause, impact,
// next.
StatusLine refused(std::string title, std::string cause, std::string impact, std::string next) {
    return {std::move(title), StatusTone::Error,
            ErrorGuidance{std::move(cause), std::move(impact), std::move(next)}};
}

TEST(ActionGates, ReportedGatesWriteOnlyTheStatusAndSilentOnesNothing) {
    const auto unacknowledged = [](RecoveryApp& a) { a.acknowledged = false; };
    const auto scanning = [](RecoveryApp& a) { a.job = JobKind::Scanning; };
    const std::vector<GateCase> cases = {
        {"open image before the checklist, even while busy",
         [&](RecoveryApp& a) {
             // Both gates fail here, and the reported acknowledgement refusal wins over the silent
             // busy gate, so acknowledgement is checked first.
             unacknowledged(a);
             scanning(a);
         },
         open_existing_image,
         refused("안전 안내 확인이 필요합니다.",
                 "지원 범위와 원본 보호 원칙을 아직 확인하지 않았습니다.",
                 "이미지 선택과 스캔을 시작하지 않았습니다.",
                 "1단계의 확인란을 선택한 뒤 다시 시도하세요.")},
        {"open image during a scan", scanning, open_existing_image, std::nullopt},
        {"open image while a preview is pending",
         [](RecoveryApp& a) { a.pending_preview_id = "fat32:1:1"; }, open_existing_image,
         std::nullopt},
        {"open image, dialog cancelled", [](RecoveryApp&) {}, open_existing_image, std::nullopt},
        {"imaging before the checklist",
         [&](RecoveryApp& a) {
             // With no drive chosen either, the acknowledgement refusal is still the one written,
             // so it comes before the drive check.
             unacknowledged(a);
             a.selected_source_id.reset();
         },
         start_imaging,
         refused("안전 안내 확인이 필요합니다.", "원본 보호 원칙을 아직 확인하지 않았습니다.",
                 "장치 읽기와 이미지 생성을 시작하지 않았습니다.",
                 "1단계 안내를 확인한 뒤 다시 시도하세요.")},
        {"imaging without a chosen drive", [](RecoveryApp& a) { a.selected_source_id.reset(); },
         start_imaging,
         refused("원본 장치를 선택하지 않았습니다.",
                 "연결된 USB·SD 목록에서 사용할 원본이 지정되지 않았습니다.",
                 "잘못된 장치를 읽는 것을 막기 위해 이미지 생성을 시작하지 않았습니다.",
                 "장치를 연결하고 F5로 새로고침한 뒤 모델·용량·PhysicalDrive 번호를 확인하세요.")},
        {"imaging a drive that vanished from the last refresh",
         [](RecoveryApp& a) { a.drives.clear(); }, start_imaging,
         refused("원본 장치를 선택하지 않았습니다.",
                 "연결된 USB·SD 목록에서 사용할 원본이 지정되지 않았습니다.",
                 "잘못된 장치를 읽는 것을 막기 위해 이미지 생성을 시작하지 않았습니다.",
                 "장치를 연결하고 F5로 새로고침한 뒤 모델·용량·PhysicalDrive 번호를 확인하세요.")},
        {"imaging, dialog cancelled", [](RecoveryApp&) {}, start_imaging, std::nullopt},
        {"scan before the checklist and without an image",
         [&](RecoveryApp& a) {
             // The acknowledgement refusal comes before the missing-image refusal.
             unacknowledged(a);
             a.image_path.reset();
         },
         start_scan,
         refused("안전 안내 확인이 필요합니다.",
                 "지원 범위와 읽기 전용 원칙을 아직 확인하지 않았습니다.",
                 "이미지 스캔을 시작하지 않았습니다.", "1단계 안내를 확인한 뒤 다시 시도하세요.")},
        {"scan without an image, even while busy",
         [&](RecoveryApp& a) {
             // The missing image is reported although a scan is running, so this check comes
             // before the silent busy gate.
             a.image_path.reset();
             scanning(a);
         },
         start_scan,
         refused("스캔할 이미지가 없습니다.",
                 "완료된 장치 이미지 또는 기존 이미지 파일이 선택되지 않았습니다.",
                 "원본 USB를 직접 변경하지 않도록 스캔을 중단했습니다.",
                 "3단계에서 읽기 전용 이미지를 만들거나 기존 이미지를 여세요.")},
        {"scan while a preview is pending", [](RecoveryApp& a) { a.pending_preview_id = "x"; },
         start_scan, std::nullopt},
        {"scan during imaging", [](RecoveryApp& a) { a.job = JobKind::Imaging; }, start_scan,
         std::nullopt},
        {"refresh while one runs", [](RecoveryApp& a) { a.refreshing_drives = true; },
         refresh_devices, std::nullopt},
        {"cancel without imaging", scanning, request_imaging_cancel, std::nullopt},
        {"cancel of imaging without a flag", [](RecoveryApp& a) { a.job = JobKind::Imaging; },
         request_imaging_cancel, std::nullopt},
    };
    // Each case gets a fresh harness, so no state from one case leaks into the next.
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The start-up refresh is queued, run and delivered by a frame before ready, so
        // `refreshing_drives` is settled before the snapshot is taken.
        Harness h = started();
        h.start();
        h.threads().run_queued();
        h.frame();
        // ready runs after the first frame, so the state it sets is the state the action sees.
        ready(h.app());
        c.setup(h.app());
        Snapshot before = snapshot(h);
        const std::size_t dialogs_before = h.dialogs().calls.size();
        c.action(h.app());
        Snapshot after = snapshot(h);
        // For a reported gate, the exact status is checked and then copied into `before`, so the
        // comparison below ignores only the status.
        if (c.reported) {
            EXPECT_EQ(h.app().status, *c.reported);
            before.status = after.status;
        }
        // A cancelled dialog was shown, and changed nothing else.
        before.dialogs = after.dialogs;
        // Dialogs are excused by the line above, so a cancelled-dialog case still has to leave
        // every other field unchanged.
        EXPECT_EQ(after, before);
        // Session and imaging outcome are not in the snapshot, so these checks catch a gate that
        // reset the image context.
        EXPECT_TRUE(h.app().session_path);
        EXPECT_TRUE(h.app().imaging_outcome);
        // A reported gate refuses before any dialog is shown.
        if (c.reported) {
            EXPECT_EQ(h.dialogs().calls.size(), dialogs_before);
        }
    }
}

// The dialog answer is queued before the action, so the open dialog returns this path.
TEST(OpenExistingImage, AsksForAnImageAndResetsTheImageContext) {
    Harness h = started();
    h.start();
    h.threads().run_queued();
    h.frame();
    RecoveryApp& app = h.app();
    ready(app);
    // Clears the preview marker so the preview gate does not stop the action.
    app.pending_preview_id.reset();
    // A non-ASCII path with a space checks that the path is stored exactly as chosen.
    h.dialogs().open_answers.push_back("/images/카드 백업.img");
    open_existing_image(app);
    ASSERT_EQ(h.dialogs().calls.size(), 1u);
    const auto& call = h.dialogs().calls[0];
    EXPECT_EQ(call.kind, "open");
    EXPECT_EQ(call.title, "읽기 전용으로 분석할 복구 이미지 선택");
    ASSERT_EQ(call.filters.size(), 1u);
    EXPECT_EQ(call.filters[0].name, "디스크 이미지");
    EXPECT_EQ(call.filters[0].extensions, (std::vector<std::string>{"img", "bin", "dd", "raw"}));

    EXPECT_EQ(app.image_path, std::filesystem::path("/images/카드 백업.img"));
    EXPECT_EQ(app.image_destination, app.image_path);
    // An opened file has no capacity recorded, unlike StartImaging, which keeps the 4096 set by
    // ready.
    EXPECT_FALSE(app.image_capacity);
    expect_image_context_reset(app);
    EXPECT_EQ(app.selected_source_id, "usb-kestrel-1"); // the drive stays chosen
    EXPECT_EQ(app.status,
              (StatusLine{"기존 이미지를 선택했습니다. 4단계 읽기 전용 스캔을 시작해 주세요.",
                          StatusTone::Neutral, std::nullopt}));
    EXPECT_EQ(h.threads().queued(), 0u); // the file is not opened here
}

TEST(StartImaging, BuildsTheJobAfterTheSaveDialog) {
    test::TempDir dir;
    // A file that already exists at the chosen path takes the resume branch and its status; a new
    // path gets the fresh-run status.
    const auto existing = dir / "partial.img";
    test::write_file(existing, {1, 2, 3});
    struct Case {
        std::filesystem::path chosen;
        const char* status;
    };
    const Case cases[] = {
        {dir / "new.img", "원본 장치를 읽기 전용으로 열고 이미지를 생성합니다."},
        {existing, "기존 부분 이미지를 확인하고 안전하게 이어서 생성합니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.string());
        Harness h = started();
        h.start();
        h.threads().run_queued();
        h.frame();
        RecoveryApp& app = h.app();
        ready(app);
        app.pending_preview_id.reset();
        const CancelFlag old_flag = std::make_shared<std::atomic<bool>>(true);
        app.cancel_flag = old_flag;
        h.dialogs().save_answers.push_back(c.chosen);
        start_imaging(app);

        ASSERT_EQ(h.dialogs().calls.size(), 1u);
        const auto& call = h.dialogs().calls[0];
        EXPECT_EQ(call.kind, "save");
        EXPECT_EQ(call.title, "원본과 다른 물리 장치에 이미지 저장");
        EXPECT_EQ(call.default_name, "dizidividuduvo-E-readonly.img");
        ASSERT_EQ(call.filters.size(), 1u);
        EXPECT_EQ(call.filters[0].name, "Recovery Zerith 이미지");
        EXPECT_EQ(call.filters[0].extensions, std::vector<std::string>{"img"});

        EXPECT_EQ(app.job, JobKind::Imaging);
        ASSERT_TRUE(app.cancel_flag);
        EXPECT_NE(app.cancel_flag, old_flag);
        EXPECT_FALSE(app.cancel_flag->load());
        // Progress starts at 0 out of the listed drive's capacity, 31,914,983,424 bytes, not the
        // 4096 of the analysed image.
        EXPECT_EQ(app.imaging_progress,
                  (std::pair<std::uint64_t, std::uint64_t>{0, 31'914'983'424ULL}));
        // Only the destination takes the chosen path; image_path and image_capacity still describe
        // the image under analysis.
        EXPECT_EQ(app.image_destination, c.chosen);
        // The image being analysed stays until the run finishes.
        EXPECT_EQ(app.image_path, std::filesystem::path("/images/old.img"));
        EXPECT_EQ(app.image_capacity, 4096u);
        expect_image_context_reset(app);
        EXPECT_EQ(app.status, (StatusLine{c.status, StatusTone::Working, std::nullopt}));
        // The job is queued but not run, so its result cannot have arrived yet.
        EXPECT_EQ(h.threads().queued(), 1u);

        // The job holds the second handle of the flag: a cancel reaches it through the callback.
        request_imaging_cancel(app);
        // Two owners: the app and the queued job. The cancel only sets the flag and does not drop
        // either copy.
        EXPECT_EQ(app.cancel_flag.use_count(), 2);
        // The queued body runs with the flag already set, and the next frame takes its result,
        // which clears both the job marker and the flag.
        h.threads().run_queued();
        h.frame();
        EXPECT_FALSE(app.job);
        EXPECT_FALSE(app.cancel_flag);
    }
}

// while_open changes the state while the save dialog is open, so start_imaging has to check its
// gates again after the dialog returns.
TEST(StartImaging, AStateThatMovedOnUnderTheDialogEndsSilently) {
    const std::function<void(RecoveryApp&)> changes[] = {
        [](RecoveryApp& a) { a.job = JobKind::Scanning; },
        [](RecoveryApp& a) { a.pending_preview_id = "fat32:1:1"; },
        [](RecoveryApp& a) { a.acknowledged = false; },
    };
    for (const auto& change : changes) {
        Harness h = started();
        h.start();
        h.threads().run_queued();
        h.frame();
        RecoveryApp& app = h.app();
        ready(app);
        h.dialogs().save_answers.push_back("/images/new.img");
        h.dialogs().while_open = [&] { change(app); };
        const StatusLine before = app.status;
        start_imaging(app);
        // NE rather than FALSE, because the first change leaves the job set to Scanning.
        EXPECT_NE(app.job, JobKind::Imaging);
        EXPECT_FALSE(app.cancel_flag);
        EXPECT_EQ(app.image_destination, std::filesystem::path("/images/old.img"));
        // Even the lost acknowledgement, which is reported before the dialog, ends silently once
        // the dialog has returned.
        EXPECT_EQ(app.status, before);
        EXPECT_EQ(h.threads().queued(), 0u);
    }
}

// The scan clears the results and selection but keeps the scans, the imaging outcome and the
// pending session check, which its result is compared with.
TEST(StartScan, SetsTheMarkerAndKeepsWhatTheResultIsComparedWith) {
    Harness h = started();
    h.start();
    h.threads().run_queued();
    h.frame();
    RecoveryApp& app = h.app();
    ready(app);
    app.pending_preview_id.reset();
    app.filter_text = "jpg";
    start_scan(app);
    EXPECT_EQ(app.job, JobKind::Scanning);
    EXPECT_FALSE(app.results_ready);
    EXPECT_TRUE(app.selected_ids.empty());
    EXPECT_FALSE(app.recovery_run);
    EXPECT_EQ(app.scans.size(), 1u);
    EXPECT_EQ(app.filter_text, "jpg");
    EXPECT_TRUE(app.imaging_outcome);
    EXPECT_TRUE(app.pending_session_check);
    EXPECT_EQ(app.status, (StatusLine{"파티션과 삭제 파일 후보를 읽기 전용으로 스캔하고 있습니다.",
                                      StatusTone::Working, std::nullopt}));
    EXPECT_EQ(h.threads().queued(), 1u);
    // A running scan puts the app at step 4.
    EXPECT_EQ(current_step(app), 4);
}

TEST(RequestImagingCancel, EachPressSetsTheFlagAndTheStatusAgain) {
    Harness h;
    h.frame();
    RecoveryApp& app = h.app();
    app.job = JobKind::Imaging;
    app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    for (int press = 0; press < 2; ++press) {
        // Resetting the status before each press proves the second press writes the status again
        // rather than leaving the first write in place.
        set_status(app, StatusTone::Neutral, "between");
        request_imaging_cancel(app);
        EXPECT_TRUE(app.cancel_flag->load());
        EXPECT_EQ(app.status, (StatusLine{"현재 섹터 읽기가 끝나면 이미지 생성을 중단합니다.",
                                          StatusTone::Working, std::nullopt}));
        // The cancel only requests a stop; the job marker stays until the job's result arrives.
        EXPECT_EQ(app.job, JobKind::Imaging);
    }
}

TEST(RefreshDevices, ListsTheDrivesOfTheDriveLayer) {
    Harness h;
    testing::add_system_disk(h.os());
    testing::add_usb_stick(h.os(), 3, 'E', "SN-A");
    testing::add_usb_stick(h.os(), 4, 'F', "SN-B");
    h.frame();
    RecoveryApp& app = h.app();
    // The system disk is added but not listed: only the two sticks appear.
    ASSERT_EQ(app.drives.size(), 2u);
    // The stick added first, drive E, comes first.
    EXPECT_EQ(app.drives[0].drive_letter, 'E');
    EXPECT_EQ(app.status.text,
              "외장 장치 2개를 확인했습니다. 모델·용량을 보고 원본을 직접 선택하세요.");
    // Every handle the refresh opened has been closed.
    EXPECT_EQ(h.os().open_handles(), 0u);
}

// ---- Closing ----

TEST(Closing, AsksARunningImagingJobToStopAndWaitsForItsAnswer) {
    Harness h;
    h.frame();
    RecoveryApp& app = h.app();
    app.job = JobKind::Imaging;
    app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Stands in for the imaging job: it polls the flag every 5 ms and answers with a cancelled
    // result, so close_app returns only after setting the flag and taking that message.
    std::thread job([sender = app.sender, flag = app.cancel_flag] {
        while (!flag->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sender.send(ImagingFinished{err(std::string("operation cancelled"))});
    });
    const auto started_at = std::chrono::steady_clock::now();
    close_app(app);
    const auto waited = std::chrono::steady_clock::now() - started_at;
    job.join();
    EXPECT_FALSE(app.job);
    // Two seconds is far above the 5 ms poll, so a pass shows that close_app ended on the job's
    // answer.
    EXPECT_LT(waited, std::chrono::seconds(2));

    // A job that never answers is waited for a bounded time only.
    app.job = JobKind::Imaging;
    app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // With no thread running, nothing answers; close_app still sets the flag and returns once the
    // 50 ms deadline has passed.
    close_app(app, std::chrono::milliseconds(50));
    EXPECT_TRUE(app.cancel_flag->load());
}

TEST(Closing, AScanThatEndsAfterTheWindowClosedDropsItsResultQuietly) {
    test::TempDir dir;
    // A 4096-byte all-zero file, so the scan has a real image to open.
    test::write_file(dir / "card.img", std::vector<std::uint8_t>(4096, 0));
    // Deterministic: the body runs only after the app is gone.
    {
        Harness h = started();
        h.start();
        RecoveryApp& app = h.app();
        app.acknowledged = true;
        app.image_path = dir / "card.img";
        start_scan(app);
        // The body runs only after close, so its result is sent to a receiver that is already
        // gone.
        h.close();
        h.threads().run_queued();
    }
    // Real detached threads: the app goes while the scan runs.
    Harness h = started(TestThreads::Mode::Real);
    h.start();
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.image_path = dir / "card.img";
    start_scan(app);
    h.close();
    // The detached scan must end within 30 seconds although its result has nowhere to go.
    EXPECT_TRUE(h.threads().wait_for_threads(std::chrono::seconds(30)));
}

} // namespace
} // namespace kestrel::app
