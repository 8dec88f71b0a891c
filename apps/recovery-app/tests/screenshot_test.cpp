// The start screen drawn by the real frame code with the real renderer, left as PNG files in the
// build folder so the layout and every glyph can be looked at.
#if !defined(_WIN32)
#include "entry.hpp"
#include "platform/window.hpp"
#include "support/screenshot.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace kestrel::app {
namespace {

TEST(StartScreenshot, WrittenAtTheOpeningAndTheMinimumSize) {
    const struct {
        int width;
        int height;
        const char* file;
    } sizes[] = {
        {window_width, window_height, "start.png"},
        {window_min_width, window_min_height, "start-minimum.png"},
    };
    for (const auto& size : sizes) {
        AppHandle app;
        const test::ScreenshotResult result =
            test::render_frames({size.width, size.height, 3}, [&](const AppFonts& fonts) {
                if (!app) {
                    // Frames are drawn by hand: nothing to wake.
                    app = create_native_app(fonts, make_native_dialogs(0), {});
                }
                run_frame(*app, FrameInput{});
            });
        if (app) {
            close_app(*app);
        }
        ASSERT_EQ(result.error, "") << size.file;
        EXPECT_GT(result.shot.colour_count(), 1u) << size.file << " is blank";
        const auto path = test::screenshot_folder() / size.file;
        EXPECT_TRUE(test::write_png(result.shot, path)) << path;
    }
}

// Each baked font with Hangul and the symbols, to be looked at for boxes and clipped glyphs.
TEST(StartScreenshot, FontSheet) {
    const test::ScreenshotResult result =
        test::render_frames({window_min_width, window_min_height, 2}, [](const AppFonts& fonts) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("fonts", nullptr, ImGuiWindowFlags_NoDecoration);
            const std::pair<const char*, ImFont*> rows[] = {
                {"body", fonts.body},          {"strong", fonts.strong},
                {"large 18", fonts.large},     {"large strong 18", fonts.large_strong},
                {"heading 24", fonts.heading}, {"small", fonts.small},
                {"mono", fonts.mono}};
            for (const auto& [name, font] : rows) {
                ImGui::PushFont(font);
                ImGui::Text("%s · 안전 안내와 지원 범위를 확인한 뒤 시작해 주세요.", name);
                ImGui::TextUnformatted("● ▶ ○ ✓ ✕ · → × ‘인용’ \xEF\xBF\xBD 1023 B · 14.9 GB 뷁똠");
                ImGui::PopFont();
            }
            ImGui::End();
        });
    ASSERT_EQ(result.error, "");
    EXPECT_GT(result.shot.colour_count(), 2u);
    EXPECT_TRUE(test::write_png(result.shot, test::screenshot_folder() / "fonts.png"));
}

} // namespace
} // namespace kestrel::app
#endif
