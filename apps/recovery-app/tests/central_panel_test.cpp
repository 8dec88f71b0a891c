// The central panel: the section of each step and what it enables.
#include "conditions.hpp"
#include "panels/workflow.hpp"
#include "support/harness.hpp"
#include "support/sample_card.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace kestrel::app {
namespace {

using testing::Harness;

// The keyboard help shown with the start guide; the first test expects it at step 1 and gone once
// the checklist is ticked.
constexpr const char* help_line =
    "키보드: F5 장치 새로고침 · Ctrl+O 이미지 · Ctrl+Shift+O 세션 열기 · Ctrl+Shift+S 세션 저장 · "
    "Ctrl+F 검색 · Ctrl+A 전체 선택 · Esc 이미지 취소";

// An SD drive of 16 GiB (16 << 30 bytes) on physical drive 2. Step three renders these fields as
// "16.0 GB · PhysicalDrive2 · sd".
core::ExternalDrive usb_drive(std::string stable_id) {
    core::ExternalDrive d;
    d.identity.physical_drive_number = 2;
    d.identity.bus_type = core::BusType::Tag::Sd;
    d.identity.capacity_bytes = 16ULL << 30;
    d.identity.stable_id = std::move(stable_id);
    d.drive_letter = 'E';
    return d;
}

// The extra frame takes in the answer to the refresh that start asked for, so later state set by a
// test is not overwritten by it.
Harness& started(Harness& h) {
    h.start();
    h.frame(); // the first refresh's answer
    return h;
}

// Image, scans and results are all in place, yet nothing past step 1 is drawn until the
// acknowledgement.
TEST(CentralPanel, OnlyTheStartGuideUntilTheChecklistIsTicked) {
    Harness h;
    started(h);
    RecoveryApp& app = h.app();
    app.image_path = "/images/a.img";
    app.scans = {testing::scan_of({testing::candidate("fat32:1:64")})};
    app.results_ready = true;
    h.frame();
    EXPECT_TRUE(h.drawn().contains("1. 시작 안내와 지원 범위"));
    EXPECT_NE(h.find(help_line), nullptr);
    EXPECT_FALSE(h.drawn().contains("현재 1단계"));
    EXPECT_FALSE(h.drawn().contains("5. 복구 후보 선택"));

    ASSERT_TRUE(h.click("지원 범위와 원본 보호 원칙을 확인했습니다."));
    EXPECT_TRUE(app.acknowledged);
    EXPECT_EQ(app.status.text, "안전 안내를 확인했습니다. 2단계에서 원본 장치를 선택하세요.");
    h.frame();
    // With results ready, the acknowledgement jumps straight to step 5, not to step 2.
    EXPECT_TRUE(h.drawn().contains("현재 5단계 · 선택·복구"));
    EXPECT_EQ(h.find(help_line), nullptr);
    EXPECT_FALSE(h.drawn().contains("지원 범위와 원본 보호 원칙을 확인했습니다."));
}

TEST(CentralPanel, TheStartLineIsStrongAt18Points) {
    Harness h;
    started(h);
    h.frame();
    const ui::Item* line = h.find("원본을 먼저 보존하고, 복구 결과는 다른 위치에 저장합니다.");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->font, ui::Font::LargeStrong);
    // When the regular large font is not 18 pt, the fallback font is in use and the size and face
    // checks cannot hold.
    if (ui::font(ui::Font::Large)->FontSize != 18.0f) {
        GTEST_SKIP() << "the Korean font is not installed (the toolkit's own font stands in)";
    }
    ImFont* font = ui::font(ui::Font::LargeStrong);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, 18.0f);
    EXPECT_NE(font, ui::font(ui::Font::Large));
    // Different font data shows a separate bold face rather than the regular data loaded a second
    // time.
    EXPECT_NE(font->ConfigData->FontData, ui::font(ui::Font::Large)->ConfigData->FontData)
        << "the bold face, not the regular one";
}

// A card the scan could not read (FAT16, a photo opened as an image) must say so, or it passes
// for a card without deleted files.
TEST(CentralPanel, AScanWithoutCandidatesShowsItsWarnings) {
    kestrel::test::TempDir dir;
    const auto card = testing::fat16_card_image(dir.path());
    if (!card) {
        GTEST_SKIP() << "mkfs.fat or mtools is not installed";
    }
    Harness h;
    started(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.image_path = *card;
    h.frame();
    ASSERT_TRUE(h.click("4. 이미지 스캔 시작"));
    // Two frames: one to start the scan and one to take in its result.
    h.frames(2);
    ASSERT_TRUE(app.results_ready);
    EXPECT_EQ(app.status.text, "스캔을 완료했지만 삭제 파일 후보를 찾지 못했습니다.");
    EXPECT_TRUE(h.drawn().contains("5. 복구 후보 선택 · 0개"));
    const ui::Item* warning = h.find("주의: FAT32/exFAT signature not found");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->colour, ui::colour::warning);
    EXPECT_TRUE(
        h.drawn().contains("실제 장치의 이미지를 만들거나 기존 이미지를 선택해 스캔하세요."));
}

TEST(CentralPanel, StepTwoButtonsStayEnabledWhileWorkRuns) {
    Harness h;
    started(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    // Both states are drawn in turn, and the open buttons must stay enabled while drives refresh.
    for (const bool refreshing : {false, true}) {
        app.refreshing_drives = refreshing;
        h.frame();
        EXPECT_TRUE(h.drawn().contains("현재 2단계 · 원본 선택"));
        EXPECT_TRUE(h.find("자동 선택하지 않습니다.") != nullptr);
        for (const char* label : {"기존 이미지 열기 · Ctrl+O", "스캔 세션 열기 · Ctrl+Shift+O"}) {
            const auto buttons = h.drawn().all(label);
            ASSERT_FALSE(buttons.empty()) << label;
            // The last item with the label is checked, since a label can be drawn more than once.
            EXPECT_TRUE(buttons.back()->enabled) << label << " refreshing=" << refreshing;
        }
    }
    // Puts the flag back so the harness ends in its usual state.
    app.refreshing_drives = false;
}

TEST(CentralPanel, StepThreeWithAndWithoutTheSelectedDrive) {
    Harness h;
    started(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.drives = {usb_drive("sd-1")};
    // An id that matches no listed drive gives the error line: making an image is disabled and
    // skipping to an existing one is still allowed.
    app.selected_source_id = "sd-gone";
    h.frame();
    EXPECT_TRUE(h.drawn().contains("3. 읽기 전용 이미지 확보"));
    const ui::Item* missing = h.find("선택한 장치가 현재 목록에 없습니다. F5로 다시 확인하세요.");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->colour, ui::colour::error);
    EXPECT_FALSE(h.find("읽기 전용 이미지 만들기")->enabled);
    EXPECT_TRUE(h.find("기존 이미지로 건너뛰기")->enabled);

    app.selected_source_id = "sd-1";
    h.frame();
    EXPECT_TRUE(h.find("선택한 원본") != nullptr);
    EXPECT_TRUE(h.drawn().contains("16.0 GB · PhysicalDrive2 · sd"));
    EXPECT_TRUE(h.find("읽기 전용 이미지 만들기")->enabled);

    // Progress of (0, 0) is enough to draw the bar, but not the cancel button.
    app.imaging_progress = std::make_pair(std::uint64_t{0}, std::uint64_t{0});
    h.frame();
    EXPECT_EQ(h.find("0 B / 0 B")->kind, ui::ItemKind::ProgressBar);
    EXPECT_EQ(h.find("현재 섹터 후 취소 · Esc"), nullptr); // only while imaging runs

    // A pending preview disables both ways out of step three; the reset afterwards leaves the app
    // as the test found it.
    app.pending_preview_id = "fat32:1:64";
    h.frame();
    EXPECT_FALSE(h.find("읽기 전용 이미지 만들기")->enabled);
    EXPECT_FALSE(h.find("기존 이미지로 건너뛰기")->enabled);
    app.pending_preview_id.reset();
}

TEST(CentralPanel, ScanSectionHeadingWarningsIntroAndEvidence) {
    // Warnings are taken from the scans in order and cut at three: w1 and w2 from the first scan,
    // w3 from the second, and w4 and w5 are dropped.
    EXPECT_EQ(shown_scan_warnings({}), std::vector<std::string>{});
    core::FileSystemScan first = testing::scan_of({testing::candidate("fat32:1:64")});
    first.warnings = {"w1", "w2"};
    core::FileSystemScan second = testing::scan_of({}, 2);
    second.warnings = {"w3", "w4", "w5"};
    EXPECT_EQ(shown_scan_warnings({first, second}), (std::vector<std::string>{"w1", "w2", "w3"}));

    Harness h;
    started(h);
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.image_path = "/images/a.img";
    h.frame();
    EXPECT_TRUE(h.drawn().contains("4. 읽기 전용 이미지 스캔"));
    EXPECT_TRUE(
        h.drawn().contains("실제 장치의 이미지를 만들거나 기존 이미지를 선택해 스캔하세요."));

    app.scans = {first, second};
    app.results_ready = true;
    h.frame();
    // The count sums candidates over all scans: one in the first and none in the second.
    EXPECT_TRUE(h.drawn().contains("5. 복구 후보 선택 · 1개"));
    for (const char* w : {"주의: w1", "주의: w2", "주의: w3"}) {
        ASSERT_NE(h.find(w), nullptr) << w;
        EXPECT_EQ(h.find(w)->colour, ui::colour::warning);
        EXPECT_EQ(h.find(w)->font, ui::Font::Small);
    }
    // The dropped fourth warning must not appear.
    EXPECT_EQ(h.find("주의: w4"), nullptr);
    EXPECT_FALSE(h.drawn().contains("최근 이미지 증거"));

    app.scans = {testing::scan_of({})};
    // The fields are image path, manifest path, hash, two sizes, resume offset and read errors.
    app.imaging_outcome = ImagingOutcome{
        "/images/a.img", "/images/a.img.manifest.json", std::string(64, 'a'), 4096, 4096, 1536, 2};
    h.frame();
    EXPECT_TRUE(h.drawn().contains("5. 복구 후보 선택 · 0개"));
    EXPECT_TRUE(
        h.drawn().contains("실제 장치의 이미지를 만들거나 기존 이미지를 선택해 스캔하세요."));
    EXPECT_TRUE(h.drawn().contains("최근 이미지 증거"));
    EXPECT_NE(h.find("Manifest: /images/a.img.manifest.json"), nullptr);
    EXPECT_NE(h.find("SHA-256: " + std::string(64, 'a')), nullptr);
    // A resume offset of 1536 bytes is 1536 / 1024 = 1.5 KB, and the read error count of 2 appears
    // as 2건.
    EXPECT_NE(h.find("이어받기 시작점: 1.5 KB · 읽기 오류 2건"), nullptr);
}

} // namespace
} // namespace kestrel::app
