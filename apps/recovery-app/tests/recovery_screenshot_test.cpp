// Steps 5 and 6 drawn by the real frame code with the real renderer, left as PNG files in the
// build folder to be looked at.
#if !defined(_WIN32) && __has_include("support/screenshot.hpp")
#include "actions.hpp"
#include "candidate_search.hpp"
#include "entry.hpp"
#include "support/harness.hpp"
#include "support/sample_card.hpp"
#include "support/screenshot.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <tuple>

namespace kestrel::app {
namespace {

// `after_frame` runs inside the renderer's context, after each frame.
void shoot(testing::Harness& h, const std::string& file, int width = 1280, int height = 720,
           const std::function<void()>& after_frame = {}) {
    // Each time render_frames calls this lambda, it puts the fonts it is given on the app and runs
    // one frame with empty input. State changed between calls, as the last test does through
    // after_frame, therefore shows in the image that is written.
    RecoveryApp& app = h.app();
    const test::ScreenshotResult result =
        test::render_frames({width, height, 3}, [&](const AppFonts& fonts) {
            app.fonts = fonts;
            run_frame(app, FrameInput{});
            if (after_frame) {
                after_frame();
            }
        });
    // A non-empty error means no image was produced, so the test stops before writing a file. The
    // colour count then catches a frame that drew only a background: two or fewer colours count as
    // blank.
    ASSERT_EQ(result.error, "") << file;
    EXPECT_GT(result.shot.colour_count(), 2u) << file << " is blank";
    // The PNG goes into the screenshot folder under the given name. A failed write is reported but
    // does not stop the remaining shots.
    EXPECT_TRUE(test::write_png(result.shot, test::screenshot_folder() / file));
}

// Fills the grid with values that cycle through their ranges. Names repeat every 6 rows, detected
// kinds every 15, and confidence and recoverability every 3. Ids run from fat32:1:3 to fat32:1:20.
// Sizes grow by 1537 (row 1 is 2537), and scores fall by 4 from 90 down to 22 at row 17, so they
// stay inside a uint8_t.
void step_five_state(RecoveryApp& app) {
    static constexpr const char* names[] = {"여름 휴가.JPG", "IMG_0042.jpg", "보고서 최종.pdf",
                                            "budget.xlsx",   "clip.mov",     "notes.txt"};
    std::vector<core::RecoveryCandidate> candidates;
    for (std::size_t i = 0; i < 18; ++i) {
        core::RecoveryCandidate c =
            testing::candidate("fat32:1:" + std::to_string(i + 3), names[i % 6]);
        c.size = 1000 + i * 1537;
        c.detected_kind = static_cast<core::DetectedKind>(i % 15);
        c.confidence = static_cast<core::Confidence>(i % 3);
        c.confidence_score = static_cast<std::uint8_t>(90 - i * 4);
        c.recoverability = static_cast<core::Recoverability>(i % 3);
        candidates.push_back(std::move(c));
    }
    testing::show_scan_results(app, std::move(candidates));
    // All three ids exist in the list above (rows 0, 1 and 7), so checked boxes and the selection
    // count appear in the shot.
    app.selected_ids = {"fat32:1:3", "fat32:1:4", "fat32:1:10"};
}

TEST(RecoveryScreenshots, LongKoreanNamesAtThreeWindowSizes) {
    testing::Harness h;
    RecoveryApp& app = h.app();
    // The same 24 long-named candidates are drawn at each of three window sizes, one PNG per size,
    // so their wrapping can be compared.
    testing::show_scan_results(app, testing::long_named_candidates(24));
    app.selected_ids = {"fat32:1:3", "fat32:1:5"};
    for (const auto& [width, height] : {std::pair{980, 640}, {1280, 720}, {1920, 1080}}) {
        shoot(h,
              "step5-long-names-" + std::to_string(width) + "x" + std::to_string(height) + ".png",
              width, height);
    }
}

// The candidate grid scrolled to its right end, as far as it goes.
void scroll_grid_right() {
    // Every window whose name contains "/candidates" is scrolled, whatever prefix its parents give
    // it. ScrollMax.x is only known once a frame has laid the grid out, which is why this runs as
    // an after-frame callback.
    for (ImGuiWindow* window : GImGui->Windows) {
        if (std::string_view(window->Name).find("/candidates") != std::string_view::npos) {
            ImGui::SetScrollX(window, window->ScrollMax.x);
        }
    }
}

TEST(RecoveryScreenshots, LongKoreanNamesScrolledRightBesideTheirPreviewButtons) {
    testing::Harness h;
    RecoveryApp& app = h.app();
    std::vector<core::RecoveryCandidate> candidates = testing::long_named_candidates(24);
    // Row 1 gets a forty-syllable name, so at least one row is wider than the grid and the right
    // end really needs scrolling to reach.
    candidates[1].name = testing::forty_syllable_name("1_");
    testing::show_scan_results(app, std::move(candidates));
    app.selected_ids = {"fat32:1:3", "fat32:1:5"};
    for (const auto& [width, height] : {std::pair{980, 640}, {1280, 720}, {1920, 1080}}) {
        shoot(h,
              "step5-scrolled-right-" + std::to_string(width) + "x" + std::to_string(height) +
                  ".png",
              width, height, scroll_grid_right);
    }
}

// A session saved with a search and two files, reopened while the search field was being edited.
TEST(RecoveryScreenshots, RestoredSessionSearchAndTable) {
    // Building the card image needs outside tools; without them the test is skipped instead of
    // failed.
    const auto card = testing::sample_card_image();
    if (!card) {
        GTEST_SKIP() << "the sample card could not be built (mkfs.fat, mtools, python3)";
    }
    kestrel::test::TempDir dir;
    const std::filesystem::path image = dir / "card.img";
    // The scan works on a copy, so the sample image itself is never touched.
    std::filesystem::copy_file(*card, image);
    testing::Harness h;
    h.start();
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.image_path = image;
    // One frame after start_scan lets the scan's result reach the app. results_ready is only
    // checked after that frame.
    start_scan(app);
    h.frame();
    ASSERT_TRUE(app.results_ready) << app.status.text;
    app.filter_text = "jpg";
    // The sample card holds exactly two jpg candidates. Both are selected, so the saved session
    // carries a search and two files.
    const std::vector<std::string> photos = visible_candidate_ids(app.scans, "jpg");
    ASSERT_EQ(photos.size(), 2u);
    app.selected_ids = {photos.begin(), photos.end()};
    // The queued path answers the save dialog that the S shortcut opens, so the session is written
    // to card.json.
    h.dialogs().save_answers.push_back(dir / "card.json");
    h.press(ShortcutKey::S, true, true);
    // Typing into the search field after the save makes filter_text differ from the saved one.
    // Reopening must bring back "jpg", which the assertion after two frames checks.
    ASSERT_TRUE(h.type_into("파일명·확장자·FAT32·exFAT·신뢰도", "abc"));
    h.dialogs().open_answers.push_back(dir / "card.json");
    h.press(ShortcutKey::O, true, true);
    h.frames(2);
    ASSERT_EQ(app.filter_text, "jpg");
    shoot(h, "session-restored-search.png");
}

// What a user sees when the scan fails (an empty image file) and when it reads nothing (FAT16).
TEST(RecoveryScreenshots, FailedScanAndAnUnreadFat16Card) {
    kestrel::test::TempDir dir;
    const std::filesystem::path empty = dir / "empty.img";
    // Creates a zero-byte image. The shot is taken before the status is asserted, so the failure
    // screen is kept even if the text check fails.
    std::ofstream(empty).close();
    testing::Harness h;
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.image_path = empty;
    start_scan(app);
    shoot(h, "scan-failed-status.png");
    ASSERT_EQ(app.status.text, "이미지 스캔에 실패했습니다.");

    const auto card = testing::fat16_card_image(dir.path());
    if (!card) {
        GTEST_SKIP() << "mkfs.fat or mtools is not installed";
    }
    app.image_path = *card;
    // Each size runs its own scan, so each shot shows a fresh result. The status asserted
    // afterwards is the one left by the last scan.
    for (const auto& [file, width, height] : {std::tuple{"scan-fat16-card.png", 1280, 720},
                                              {"scan-fat16-card-980x640.png", 980, 640}}) {
        start_scan(app);
        shoot(h, file, width, height);
    }
    ASSERT_EQ(app.status.text, "스캔을 완료했지만 삭제 파일 후보를 찾지 못했습니다.");
}

TEST(RecoveryScreenshots, StepsFiveAndSix) {
    testing::Harness h;
    RecoveryApp& app = h.app();
    step_five_state(app);
    shoot(h, "step5-candidates.png");
    app.filter_text = "jpg";
    shoot(h, "step5-search.png");

    // The first file matches its candidate (1000 bytes both ways). The second was 2537 as a
    // candidate but 1024 as output and carries the matching warning. Together with the one
    // failure, this puts a verified row, a warned row and an error row on step 6.
    RecoveryRun run;
    run.output_folder = "/media/backup/복구 결과";
    run.files = {
        {"fat32:1:3",
         "여름 휴가.JPG",
         run.output_folder / "여름 휴가.JPG",
         1000,
         1000,
         std::string(64, 'c'),
         std::nullopt,
         "FAT32",
         "JPEG 이미지",
         "높음",
         90,
         {}},
        {"fat32:1:4",
         "IMG_0042.jpg",
         run.output_folder / "IMG_0042.jpg",
         2537,
         1024,
         std::string(64, 'd'),
         "후보 크기 2537와 출력 크기 1024가 다릅니다.",
         "FAT32",
         "PNG 이미지",
         "보통",
         86,
         {}},
    };
    run.failures = {{"보고서 최종.pdf", "unsupported: candidate has metadata only and cannot be "
                                        "recovered"}};
    run.report_html_path = run.output_folder / "Recovery-Zerith-report-1765000000.html";
    run.report_json_path = run.output_folder / "Recovery-Zerith-report-1765000000.json";
    app.recovery_run = run;
    shoot(h, "step6-result.png");
    shoot(h, "step6-result-980x640.png", 980, 640);

    // Step 5 scrolled to the image evidence below its grid, then the run ends: step 6 is shown
    // from its heading.
    app.recovery_run.reset();
    // Clearing the run and the filter returns the app to step 5. The imaging outcome adds the
    // image evidence below the grid, which the scroll below then reaches.
    app.filter_text.clear();
    app.imaging_outcome = ImagingOutcome{"/media/backup/card-readonly.img",
                                         "/media/backup/card-readonly.img.manifest.json",
                                         std::string(64, 'a'), 4096, 4096, 0, 0};
    // Frame 1 lays step 5 out. Frame 2 sets a scroll target beyond any content height, which ImGui
    // clamps to the window's maximum. Frame 3 puts the run back, so the last drawn state shows
    // whether step 6 opens at its heading.
    int frame = 0;
    shoot(h, "step6-after-scrolled-step5-980x640.png", 980, 640, [&] {
        if (++frame == 2) {
            ImGui::SetScrollY(ImGui::FindWindowByName("central"), 10'000.0f);
        } else if (frame == 3) {
            app.recovery_run = run;
        }
    });
}

} // namespace
} // namespace kestrel::app
#endif
