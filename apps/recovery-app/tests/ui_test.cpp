// The widget layer: recording, clicks fed through the harness, disabled widgets, typing, and the
// wrapped row.
#include "support/harness.hpp"
#include "ui.hpp"

#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

using testing::Harness;

// A disabled button is still recorded but never reports a click. Two buttons with the same label
// under different IdScopes are told apart.
TEST(Widgets, ClickActsOnlyWhenEnabledAndRepeatedLabelsNeedTheirOwnId) {
    Harness h;
    int enabled_clicks = 0;
    int disabled_clicks = 0;
    std::vector<int> row_clicks(2, 0);
    h.extra_draw = [&] {
        enabled_clicks += ui::button("눌러 보기") ? 1 : 0;
        disabled_clicks += ui::button("잠긴 버튼", false) ? 1 : 0;
        for (int row = 0; row < 2; ++row) {
            // Without this scope, both buttons would share one ImGui ID, and a press on one could
            // count for the other.
            ui::IdScope id("row-" + std::to_string(row));
            row_clicks[static_cast<std::size_t>(row)] += ui::button("미리보기") ? 1 : 0;
        }
    };
    h.frame();
    const ui::Item* locked = h.find("잠긴 버튼");
    ASSERT_NE(locked, nullptr);
    EXPECT_FALSE(locked->enabled);
    EXPECT_EQ(locked->kind, ui::ItemKind::Button);
    // Both rows are recorded under the same label, so find by label cannot pick the second one.
    EXPECT_EQ(h.drawn().all("미리보기").size(), 2u);

    ASSERT_TRUE(h.click("눌러 보기"));
    // click returns true for the disabled button because the button was found. disabled_clicks
    // staying 0 shows the button itself ignored the press.
    ASSERT_TRUE(h.click("잠긴 버튼"));
    EXPECT_EQ(enabled_clicks, 1);
    EXPECT_EQ(disabled_clicks, 0);

    // The second "미리보기" row: clicked by its rectangle.
    const ui::Item second = *h.drawn().all("미리보기")[1];
    // The mouse is driven by hand, one frame each for move, press and release, so ImGui sees a
    // full click inside the second row's rectangle.
    ImGui::GetIO().MousePos =
        ImVec2((second.min.x + second.max.x) / 2, (second.min.y + second.max.y) / 2);
    h.frame();
    ImGui::GetIO().MouseDown[0] = true;
    h.frame();
    ImGui::GetIO().MouseDown[0] = false;
    h.frame();
    // Only the second row counted the click.
    EXPECT_EQ(row_clicks, (std::vector<int>{0, 1}));
}

TEST(Widgets, TypingIntoAFieldSetsTheTextAndTheToolkitReportsKeyboardFocus) {
    Harness h;
    std::string value;
    bool enabled = true;
    // enabled stays true, so the field accepts the typed text.
    h.extra_draw = [&] { ui::text_input("candidate-search", "검색어", &value, enabled); };
    h.frame();
    ASSERT_TRUE(h.type_into("검색어", "jpg 사진"));
    EXPECT_EQ(value, "jpg 사진");
    // One more frame, so WantTextInput reflects the field that now has focus.
    h.frame();
    EXPECT_TRUE(ImGui::GetIO().WantTextInput);
}

TEST(Widgets, WrappedRowStartsANewLineOnlyWhenTheNextItemDoesNotFit) {
    // At 1280 wide, all three buttons fit on one line. At 260 wide, the row has to wrap.
    for (const float width : {1280.0f, 260.0f}) {
        Harness h({.display = ImVec2(width, 720.0f)});
        h.extra_draw = [&] {
            ImGui::SetWindowPos(ImVec2(0, 0));
            ImGui::SetWindowSize(ImVec2(width, 400));
            ui::WrappedRow row;
            for (const char* label :
                 {"first wide button", "second wide button", "third wide button"}) {
                // next gets the button's width before the button is drawn, so the row can decide
                // whether the item still fits on the current line.
                row.next(ui::button_width(label));
                ui::button(label);
            }
        };
        // Two frames are drawn, and the items recorded in the last one are the ones checked.
        h.frames(2);
        const ui::Item* first = h.find("first wide button");
        const ui::Item* third = h.find("third wide button");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(third, nullptr);
        if (width > 1000.0f) {
            EXPECT_EQ(first->min.y, third->min.y);
        } else {
            EXPECT_GT(third->min.y, first->min.y);
            // The wrapped third button ends within the window's width.
            EXPECT_LE(third->max.x, width);
        }
    }
}

} // namespace
} // namespace kestrel::app
