// The source side panel: what it enables, shows and changes.
#include "conditions.hpp"
#include "kestrel/core/text.hpp"
#include "panels/source_panel.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

using testing::Harness;

// Builds a fixture drive in which only the stable id, capacity and letter vary, so the row tests
// can rely on the fixed parts: PhysicalDrive3, usb, Cruzer Blade, PHOTOS and FAT32.
core::ExternalDrive drive(std::string stable_id, std::uint64_t bytes, char letter = 'E') {
    core::ExternalDrive d;
    d.identity.physical_drive_number = 3;
    d.identity.bus_type = core::BusType::Tag::Usb;
    d.identity.product_id = "Cruzer Blade";
    d.identity.capacity_bytes = bytes;
    d.identity.logical_sector_size = 512;
    d.identity.stable_id = std::move(stable_id);
    d.volume_label = "PHOTOS";
    d.file_system = "FAT32";
    d.drive_letter = letter;
    return d;
}

// Moves the mouse to the centre of the item so that a following wheel event goes to the window
// holding it; for example, an item spanning (0,100) to (200,140) puts the mouse at (100,120).
void hover(const ui::Item& item) {
    ImGui::GetIO().MousePos = ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
}

// The app after start-up, with the refresh answered by two drives.
Harness& with_drives(Harness& h) {
    // The listing holds two drives and three skip notes. Its 31,914,983,424 bytes show as 29.7 GB
    // (divided by 1024³), and the 512-byte drive shows as "512 B".
    h.start();
    h.send(Devices{
        core::DriveListing{{drive("usb-a", 31'914'983'424ULL), drive("usb-b", 512, 'F')},
                           {"C: 검사 제외 · system disk is blocked", "D: second", "G: third"}}});
    // One frame lets the app take in the listing before the caller inspects or clicks anything.
    h.frame();
    return h;
}

// Each case checks the four enable predicates directly and then checks that the drawn widgets
// carry the same state, so the logic and the drawing cannot drift apart.
TEST(SourcePanel, WhatIsEnabledBeforeTheChecklistDuringAScanAndDuringARefresh) {
    // The last four fields are the expected enabled states of the drive rows, the refresh button,
    // the imaging button and the open-image button.
    struct Case {
        const char* name;
        bool acknowledged;
        std::optional<JobKind> job;
        bool preview_pending;
        bool refreshing;
        bool rows, refresh, imaging, open;
    };
    // Without the checklist everything is off, and any job or pending preview also turns
    // everything off. Refreshing turns off only the refresh button; the rows and both image
    // buttons stay on.
    const Case cases[] = {
        {"before the checklist", false, {}, false, false, false, false, false, false},
        {"idle", true, {}, false, false, true, true, true, true},
        {"scanning", true, JobKind::Scanning, false, false, false, false, false, false},
        {"recovering", true, JobKind::Recovering, false, false, false, false, false, false},
        {"preview pending", true, {}, true, false, false, false, false, false},
        {"refreshing", true, {}, false, true, true, false, true, true},
    };
    // A fresh harness per case keeps the state of one case from leaking into the next.
    for (const Case& c : cases) {
        Harness h;
        with_drives(h);
        RecoveryApp& app = h.app();
        // A selected source is needed for the imaging button to be on in the idle case.
        app.selected_source_id = "usb-a";
        app.acknowledged = c.acknowledged;
        app.job = c.job;
        if (c.preview_pending) {
            app.pending_preview_id = "fat32:1:1";
        }
        app.refreshing_drives = c.refreshing;
        EXPECT_EQ(drive_rows_enabled(app), c.rows) << c.name;
        EXPECT_EQ(refresh_button_enabled(app), c.refresh) << c.name;
        EXPECT_EQ(imaging_button_enabled(app), c.imaging) << c.name;
        EXPECT_EQ(open_image_button_enabled(app), c.open) << c.name;

        // A frame is drawn after the fields are set, so the widgets reflect this case's state.
        h.frame();
        const ui::Item* refresh = h.find("장치 새로고침 · F5");
        ASSERT_NE(refresh, nullptr) << c.name;
        EXPECT_EQ(refresh->enabled, c.refresh) << c.name;
        // The row label carries more than this text, so it is found by substring.
        const ui::Item* row = h.drawn().find_containing("E: · Cruzer Blade");
        ASSERT_NE(row, nullptr) << c.name; // the list shows even when disabled
        EXPECT_EQ(row->enabled, c.rows) << c.name;
        EXPECT_EQ(h.find("3. 읽기 전용 이미지 만들기")->enabled, c.imaging) << c.name;
        EXPECT_EQ(h.find("기존 이미지 열기 · Ctrl+O")->enabled, c.open) << c.name;
    }
}

TEST(SourcePanel, EmptyListTextOnlyWithoutARefreshAndOnlyTheFirstSkipNote) {
    // The first frame comes before any listing is sent, so it must show the checking text and not
    // the empty-list text.
    Harness h({.threads = testing::TestThreads::Mode::Queue});
    h.start();
    h.frame();
    EXPECT_TRUE(h.drawn().contains("장치 확인 중"));
    EXPECT_FALSE(h.drawn().contains("외장 장치가 없습니다."));

    // An empty drive list with three notes, the first two carrying the exclusion marker.
    h.send(
        Devices{core::DriveListing{{}, {"C: 검사 제외 · one", "D: 검사 제외 · two", "G: three"}}});
    h.frame();
    EXPECT_FALSE(h.drawn().contains("장치 확인 중"));
    EXPECT_TRUE(h.drawn().contains("외장 장치가 없습니다."));
    const ui::Item* note = h.drawn().find_containing("일부 장치 검사 제외: ");
    ASSERT_NE(note, nullptr);
    // Only the first note follows the prefix; the second excluded note is not appended.
    EXPECT_EQ(note->label, "일부 장치 검사 제외: C: 검사 제외 · one");
    EXPECT_EQ(note->colour, ui::colour::warning);
}

TEST(SourcePanel, RowTextsAndTheSelectedSourceBlock) {
    // device_row_text needs no harness. The title joins letter, model, volume label and file
    // system with " · ", and the details join size, PhysicalDrive plus the drive number, and the
    // bus.
    const std::vector<DeviceRowText> rows =
        device_row_text({drive("usb-a", 31'914'983'424ULL), drive("usb-b", 512, 'F')});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, "usb-a");
    EXPECT_EQ(rows[0].title, "E: · Cruzer Blade · PHOTOS · FAT32");
    EXPECT_EQ(rows[0].details, "29.7 GB · PhysicalDrive3 · usb");
    EXPECT_EQ(rows[1].details, "512 B · PhysicalDrive3 · usb");

    Harness h;
    with_drives(h);
    h.app().acknowledged = true;
    h.frame();
    // The identity block appears only once a drive has been chosen, even though drives are listed
    // and the checklist is ticked.
    EXPECT_FALSE(h.drawn().contains("선택한 원본 신원"));
    ASSERT_TRUE(h.click("E: · Cruzer Blade · PHOTOS · FAT32"));
    EXPECT_EQ(h.app().selected_source_id, "usb-a");
    EXPECT_EQ(h.app().status.text,
              "원본 장치를 선택했습니다. 모델·용량·PhysicalDrive 번호를 확인하세요.");
    h.frame();
    EXPECT_TRUE(h.drawn().contains("선택한 원본 신원"));
    EXPECT_TRUE(h.drawn().contains("E: · Cruzer Blade · 29.7 GB"));
    EXPECT_TRUE(h.drawn().contains("PhysicalDrive3 · usb · 시스템 디스크 아님"));
    EXPECT_TRUE(h.drawn().contains("장치 ID: usb-a"));
    // The chosen row is drawn checked on the following frame.
    EXPECT_TRUE(h.find("E: · Cruzer Blade · PHOTOS · FAT32")->checked);
}

// The toolkit reads an id out of "##": a label or model holding it must still show whole.
TEST(SourcePanel, HashesInALabelOrModelShowInTheRowTitle) {
    Harness h;
    h.start();
    // 1U << 30 is 1,073,741,824 bytes, which is the same size for both drives, so only the hashes
    // tell the rows apart.
    core::ExternalDrive labelled = drive("usb-a", 1U << 30);
    labelled.volume_label = "사진##백업";
    core::ExternalDrive model = drive("usb-b", 1U << 30, 'F');
    model.identity.product_id = "Cruzer##Blade";
    h.send(Devices{core::DriveListing{{labelled, model}, {}}});
    h.app().acknowledged = true;
    h.frames(2);
    for (const char* title :
         {"E: · Cruzer Blade · 사진##백업 · FAT32", "F: · Cruzer##Blade · PHOTOS · FAT32"}) {
        const ui::Item* row = h.find(title);
        ASSERT_NE(row, nullptr) << title;
        EXPECT_EQ(row->kind, ui::ItemKind::Selectable);
        // A height of at least one text line shows that the row was laid out as a full selectable
        // and not collapsed by the hashes.
        EXPECT_GE(row->max.y - row->min.y, ImGui::GetTextLineHeight()) << title;
    }
    // Clicking the model-with-hashes row must select usb-b: the selection follows the row's key,
    // not any text after "##".
    ASSERT_TRUE(h.click("F: · Cruzer##Blade · PHOTOS · FAT32"));
    EXPECT_EQ(h.app().selected_source_id, "usb-b");
    h.frame();
    EXPECT_TRUE(h.find("F: · Cruzer##Blade · PHOTOS · FAT32")->checked);
    EXPECT_FALSE(h.find("E: · Cruzer Blade · 사진##백업 · FAT32")->checked);
}

// The error guidance's group box in the side panel.
const ui::Item* guidance_box(const Harness& h) {
    // The last matching box is kept, so when several boxes sit in the panel's scroll window the
    // one drawn last is returned; nullptr is returned when there is none.
    const ui::Item* box = nullptr;
    for (const ui::Item& item : h.drawn().items) {
        if (item.kind == ui::ItemKind::Box &&
            item.window.find("source-panel-scroll") != std::string::npos) {
            box = &item;
        }
    }
    return box;
}

// A failed scan writes its error at the foot of the panel, below the fold of a 1280 x 720 window:
// the panel scrolls to it.
TEST(SourcePanel, ANewErrorIsScrolledIntoView) {
    kestrel::test::TempDir dir;
    // A zero-byte image file makes the scan fail, which produces the error status and its guidance
    // box.
    const std::filesystem::path empty = dir / "empty.img";
    std::ofstream(empty).close();
    Harness h({.display = ImVec2(1280.0f, 720.0f)});
    with_drives(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.selected_source_id = "usb-a";
    app.image_path = empty;
    app.image_destination = empty;
    h.frames(3);
    ASSERT_TRUE(h.click("4. 이미지 스캔 시작"));
    h.frames(4);
    EXPECT_EQ(app.status.text, "이미지 스캔에 실패했습니다.");
    const ui::Item* box = guidance_box(h);
    ASSERT_NE(box, nullptr);
    // Both edges must lie inside the clip rectangle, so the whole box is visible and not merely
    // touching the view.
    EXPECT_GE(box->min.y, box->clip_min.y);
    EXPECT_LE(box->max.y, box->clip_max.y);
    // The status heading above the box must be in view too, not just the box.
    EXPECT_GE(h.find("작업 상태")->min.y, box->clip_min.y);

    // Once shown, the user may scroll away: the same status does not pull the panel back.
    hover(*box);
    // A positive wheel value scrolls the panel up, away from the box.
    ImGui::GetIO().MouseWheel = 20.0f;
    h.frame();
    ImGui::GetIO().MouseWheel = 0.0f;
    h.frames(2);
    box = guidance_box(h);
    ASSERT_NE(box, nullptr);
    EXPECT_GT(box->max.y, box->clip_max.y);
    // No early wake is requested, so no scroll is still being driven toward the unchanged status.
    EXPECT_FALSE(h.frame().wake_after_100ms);
}

// A success is news too: the saved session's report sits below the fold like an error would.
TEST(SourcePanel, ASessionSaveReportIsScrolledIntoView) {
    // Two window sizes are covered, and SCOPED_TRACE tags each failure with the width.
    for (const ImVec2 display : {ImVec2(1280.0f, 720.0f), ImVec2(980.0f, 640.0f)}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(display.x)));
        kestrel::test::TempDir dir;
        const std::filesystem::path image = dir / "card.img";
        std::ofstream(image) << std::string(4096, 'c');
        Harness h({.display = display});
        with_drives(h);
        RecoveryApp& app = h.app();
        // Six long-named candidates fill the results, which makes the side panel tall enough to
        // scroll.
        testing::show_scan_results(app, testing::long_named_candidates(6));
        app.selected_source_id = "usb-a";
        app.image_path = image;
        app.image_destination = image;
        h.frames(2);
        // The user went back up to the drive list.
        ImGui::GetIO().MousePos = ImVec2(100.0f, display.y / 2);
        ImGui::GetIO().MouseWheel = 50.0f;
        h.frame();
        ImGui::GetIO().MouseWheel = 0.0f;
        h.frames(2);
        const ui::Item* heading = h.find("작업 상태");
        ASSERT_NE(heading, nullptr);
        // The heading must start below the fold; otherwise a passing check after the save would
        // prove nothing.
        ASSERT_GT(heading->max.y, heading->clip_max.y) << "the status block is in view already";

        // The queued answer is the path the save dialog returns when the shortcut asks for one.
        h.dialogs().save_answers.push_back(dir / "card.json");
        h.press(ShortcutKey::S, true, true);
        h.frames(3);
        ASSERT_EQ(app.status.tone, StatusTone::Success) << app.status.text;
        const ui::Item* report = h.drawn().find_containing("스캔 세션 저장 완료");
        heading = h.find("작업 상태");
        ASSERT_NE(report, nullptr);
        ASSERT_NE(heading, nullptr);
        // The report must be drawn inside the side panel's scroll window for the clip checks to
        // concern that panel.
        EXPECT_NE(report->window.find("source-panel-scroll"), std::string::npos);
        EXPECT_GE(heading->min.y, heading->clip_min.y);
        EXPECT_LE(report->max.y, report->clip_max.y);
        EXPECT_FALSE(h.frame().wake_after_100ms) << "still scrolling";
    }
}

// A progress tick of the running image is no news: a panel the user scrolled back up stays there,
// while the next new status is brought into view again.
TEST(SourcePanel, ImagingProgressLeavesTheScrolledPanelWhereItIs) {
    Harness h({.display = ImVec2(980.0f, 640.0f)});
    with_drives(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.selected_source_id = "usb-a";
    app.job = JobKind::Imaging;
    app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // The job is 1<<20 = 1,048,576 bytes with none read yet.
    app.imaging_progress = std::pair<std::uint64_t, std::uint64_t>{0, 1U << 20};
    set_status(app, StatusTone::Working, "원본 장치를 읽기 전용으로 열고 이미지를 생성합니다.");
    h.frames(4);
    // The newly set working status is brought into view before the user scrolls away.
    ASSERT_LE(h.find("작업 상태")->max.y, h.find("작업 상태")->clip_max.y);
    ImGui::GetIO().MousePos = ImVec2(100.0f, 320.0f);
    ImGui::GetIO().MouseWheel = 50.0f;
    h.frame();
    ImGui::GetIO().MouseWheel = 0.0f;
    h.frames(2);
    ASSERT_GT(h.find("작업 상태")->max.y, h.find("작업 상태")->clip_max.y);

    // 1<<19 of 1<<20 is half of the job, shown as 512.0 KB / 1.0 MB.
    h.send(ImagingProgress{1U << 19, 1U << 20});
    h.frames(3);
    EXPECT_EQ(app.status.text, "읽기 전용 이미지 생성 중 · 512.0 KB / 1.0 MB");
    // The progress tick changed the status text, yet the panel stays scrolled up.
    EXPECT_GT(h.find("작업 상태")->max.y, h.find("작업 상태")->clip_max.y);

    ASSERT_TRUE(h.click("이미지 생성 취소"));
    h.frames(3);
    EXPECT_EQ(app.status.text, "현재 섹터 읽기가 끝나면 이미지 생성을 중단합니다.");
    // The cancel status counts as news, so it is scrolled back into view.
    EXPECT_LE(h.find("작업 상태")->max.y, h.find("작업 상태")->clip_max.y);
}

// The statuses that send the user to the drive list do not scroll the panel away from it: the
// answered refresh, the ticked checklist and a chosen drive leave the list in view.
TEST(SourcePanel, TheDriveListStaysInViewWhileItsStatusesSendTheUserThere) {
    for (const ImVec2 display : {ImVec2(1280.0f, 720.0f), ImVec2(980.0f, 640.0f)}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(display.x)));
        Harness h({.display = display});
        with_drives(h);
        h.frames(3);
        // The list is in view when the top of its heading and the bottom of the first row both lie
        // inside the clip rectangle.
        const auto list_in_view = [&] {
            const ui::Item* list = h.find("연결된 USB·SD 외장 장치");
            const ui::Item* row = h.find("E: · Cruzer Blade · PHOTOS · FAT32");
            return list != nullptr && row != nullptr && list->min.y >= list->clip_min.y &&
                   row->max.y <= row->clip_max.y;
        };
        EXPECT_TRUE(list_in_view()) << "after the refresh";
        ASSERT_TRUE(h.click("지원 범위와 원본 보호 원칙을 확인했습니다."));
        h.frames(3);
        ASSERT_TRUE(h.app().acknowledged);
        EXPECT_TRUE(list_in_view()) << "after the checklist";
        ASSERT_TRUE(h.click("E: · Cruzer Blade · PHOTOS · FAT32"));
        h.frames(3);
        ASSERT_EQ(h.app().selected_source_id, "usb-a");
        EXPECT_TRUE(list_in_view()) << "after choosing the drive";
    }
}

TEST(SourcePanel, AVanishedDriveShowsNoBlockAndLeavesImagingDisabled) {
    Harness h;
    with_drives(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    // An id that is not in the listing counts as no selection for both the identity block and
    // imaging.
    app.selected_source_id = "usb-gone";
    h.frame();
    EXPECT_FALSE(h.drawn().contains("선택한 원본 신원"));
    EXPECT_FALSE(h.find("3. 읽기 전용 이미지 만들기")->enabled);
}

TEST(SourcePanel, AnotherDriveClearsTheResultsWhileTheSelectedOneKeepsThem) {
    // Every piece of later state is set first. Choosing the same drive must keep all of it;
    // choosing another must clear the image, capacity, scans, results, picks, run and session.
    for (const bool same : {true, false}) {
        Harness h;
        with_drives(h);
        RecoveryApp& app = h.app();
        app.acknowledged = true;
        app.selected_source_id = "usb-a";
        app.image_path = "/images/a.img";
        app.image_destination = "/images/a.img";
        app.image_capacity = 4096;
        app.scans = {testing::scan_of({testing::candidate("fat32:1:64")})};
        app.results_ready = true;
        app.selected_ids = {"fat32:1:64"};
        app.recovery_run = RecoveryRun{};
        app.session_path = "/s.json";

        choose_source_drive(app, same ? "usb-a" : "usb-b");
        EXPECT_EQ(app.selected_source_id, same ? "usb-a" : "usb-b");
        EXPECT_EQ(app.image_path.has_value(), same);
        EXPECT_EQ(app.image_destination.has_value(), same);
        EXPECT_EQ(app.image_capacity.has_value(), same);
        EXPECT_EQ(app.scans.empty(), !same);
        EXPECT_EQ(app.results_ready, same);
        EXPECT_EQ(app.selected_ids.empty(), !same);
        EXPECT_EQ(app.recovery_run.has_value(), same);
        EXPECT_EQ(app.session_path.has_value(), same);
        // The status tone ends neutral in both branches.
        EXPECT_EQ(app.status.tone, StatusTone::Neutral);
    }
}

TEST(SourcePanel, BusyLabelBadgeAndProgress) {
    Harness h;
    RecoveryApp& app = h.app();
    const std::pair<std::optional<JobKind>, const char*> labels[] = {
        {JobKind::Imaging, "이미지 생성 중"},
        {JobKind::Scanning, "삭제 후보 스캔 중"},
        {JobKind::Recovering, "선택 파일 복구 중"},
    };
    // A job decides the label first; a drive refresh comes next, and a pending preview alone gets
    // the generic label.
    for (const auto& [job, text] : labels) {
        app.job = job;
        EXPECT_STREQ(busy_label(app), text);
    }
    app.job.reset();
    app.refreshing_drives = true;
    EXPECT_STREQ(busy_label(app), "외장 장치 확인 중");
    app.refreshing_drives = false;
    app.pending_preview_id = "x";
    EXPECT_STREQ(busy_label(app), "처리 중");

    EXPECT_EQ(status_badge(StatusTone::Neutral).text, "● 대기");
    EXPECT_EQ(status_badge(StatusTone::Working).text, "● 처리 중");
    EXPECT_EQ(status_badge(StatusTone::Success).text, "● 완료");
    EXPECT_EQ(status_badge(StatusTone::Warning).text, "● 주의");
    EXPECT_EQ(status_badge(StatusTone::Error).text, "● 확인 필요");
    EXPECT_EQ(status_badge(StatusTone::Error).colour, ui::colour::error);

    // A zero total gives 0 rather than a division. Done beyond total clamps to 1 (5 of 4), and 1
    // of 4 gives 0.25.
    EXPECT_EQ(progress_fraction(0, 0), 0.0f);
    EXPECT_EQ(progress_fraction(5, 4), 1.0f);
    EXPECT_FLOAT_EQ(progress_fraction(1, 4), 0.25f);
    EXPECT_EQ(progress_text(0, 0), "0 B / 0 B");
    // 1023 is below 1024, so it stays in bytes; 16,000,000,000 / 1024³ ≈ 14.90 gives 14.9 GB.
    EXPECT_EQ(progress_text(1023, 16'000'000'000ULL), "1023 B / 14.9 GB");
}

TEST(SourcePanel, ImagingShowsTheBarAndACancelThatSetsTheFlag) {
    Harness h;
    with_drives(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.job = JobKind::Imaging;
    app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    app.imaging_progress = std::make_pair(std::uint64_t{1023}, std::uint64_t{16'000'000'000ULL});
    h.frame();
    ASSERT_NE(h.find("1023 B / 14.9 GB"), nullptr);
    ASSERT_TRUE(h.click("이미지 생성 취소"));
    // The click only sets the shared flag, so the status stays Working until the running read
    // stops.
    EXPECT_TRUE(app.cancel_flag->load());
    EXPECT_EQ(app.status.text, "현재 섹터 읽기가 끝나면 이미지 생성을 중단합니다.");
    EXPECT_EQ(app.status.tone, StatusTone::Working);
    app.job.reset(); // no imaging job to wait for when the harness closes
}

TEST(SourcePanel, ErrorGuidanceShowsUnderTheStatus) {
    Harness h;
    h.start();
    h.frame(); // the first refresh's answer sets the status
    // The four texts are the title, cause, effect and next step; each appears with its own
    // heading.
    set_error(h.app(), "제목", "원인 문장", "영향 문장", "다음 문장");
    h.frame();
    for (const char* text : {"원인", "원인 문장", "영향", "영향 문장", "다음 행동", "다음 문장",
                             "● 확인 필요", "제목"}) {
        EXPECT_NE(h.find(text), nullptr) << text;
    }
    // The cause heading uses the error colour, and the next-step heading uses the current colour.
    EXPECT_EQ(h.find("원인")->colour, ui::colour::error);
    EXPECT_EQ(h.find("다음 행동")->colour, ui::colour::current);
}

// A cause that quotes megabytes of a hostile file is drawn cut short, on a character boundary.
TEST(SourcePanel, LongStatusAndGuidanceTextsAreDrawnCutShort) {
    Harness h;
    h.start();
    h.frame();
    // Each "원인" is 6 UTF-8 bytes, so the loop stops at 1,000,002 bytes.
    std::string long_text;
    while (long_text.size() < 1'000'000)
        long_text += "원인";
    set_error(h.app(), long_text, long_text, "영향 문장", "다음 문장");
    h.frame();
    std::size_t cut = 0;
    for (const auto& item : h.drawn().items) {
        // rfind with position 0 tests for a prefix, so only the labels drawn from the long text
        // are counted.
        if (item.label.rfind("원인원인", 0) != 0)
            continue;
        ++cut;
        // At most 4096 bytes of text plus the 3-byte "…". Since 4096 is not a multiple of the
        // 3-byte syllable, a cut exactly there would split one, and the UTF-8 check requires the
        // cut to land on a syllable boundary.
        EXPECT_LE(item.label.size(), 4096u + 3u);
        // More than 3000 bytes shows the text was cut near the limit and not trimmed much further.
        EXPECT_GT(item.label.size(), 3000u);
        EXPECT_EQ(item.label.substr(item.label.size() - 3), "…");
        EXPECT_TRUE(core::is_valid_utf8(item.label));
    }
    EXPECT_EQ(cut, 2u); // the status line and the cause
    EXPECT_NE(h.find("영향 문장"), nullptr);
}

} // namespace
} // namespace kestrel::app
