// The header and its step tracker.
#include "conditions.hpp"
#include "panels/panels.hpp"
#include "support/harness.hpp"
#include "ui.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kestrel::app {
namespace {

using testing::Harness;

// The box fills expected for the current, done and pending steps, compared with the colours of the
// drawn header boxes.
constexpr ImU32 current_fill = ui::rgba(0xE8F1FCFF);
constexpr ImU32 done_fill = ui::rgba(0xEAF7F0FF);
constexpr ImU32 pending_fill = ui::rgba(0xF6F8FBFF);

// A run with its report sets both report paths; without one it sets only report_error. Per the
// cases below, step 6 counts as done only with a report.
RecoveryRun run(bool report) {
    RecoveryRun r;
    if (report) {
        r.report_html_path = "/out/r.html";
        r.report_json_path = "/out/r.json";
    } else {
        r.report_error = "report failed";
    }
    return r;
}

// The markers of steps 1 to 6, as "●▶○" letters: d done, c current, p pending.
std::string markers(const RecoveryApp& app) {
    std::string row;
    // The current step is computed once and given to step_look for each of the six steps.
    const std::uint8_t step = current_step(app);
    for (std::uint8_t s = 1; s <= 6; ++s) {
        const StepLook look = step_look(app, s, step);
        // Any marker other than ● or ▶ counts as pending.
        row += std::string(look.marker) == "●" ? 'd' : std::string(look.marker) == "▶" ? 'c' : 'p';
    }
    return row;
}

// "an image opened without a drive" gives dddcpp, so steps 2 and 3 are done without a drive
// choice. "not acknowledged" gives cdddpp: step 1 is current while later steps are still marked
// done by their own state, so the current step need not be the first one that is not done.
TEST(StepTracker, DoneCurrentAndPendingFromTheState) {
    struct Case {
        const char* name;
        std::function<void(RecoveryApp&)> setup;
        const char* markers;
    };
    const Case cases[] = {
        {"start", [](RecoveryApp&) {}, "cppppp"},
        {"acknowledged", [](RecoveryApp& a) { a.acknowledged = true; }, "dcpppp"},
        {"an image opened without a drive",
         [](RecoveryApp& a) {
             a.acknowledged = true;
             a.image_path = "/i.img";
         },
         "dddcpp"},
        {"a drive chosen",
         [](RecoveryApp& a) {
             a.acknowledged = true;
             a.selected_source_id = "usb";
         },
         "ddcppp"},
        {"results",
         [](RecoveryApp& a) {
             a.acknowledged = true;
             a.image_path = "/i.img";
             a.results_ready = true;
         },
         "ddddcp"},
        {"recovered with its report",
         [](RecoveryApp& a) {
             a.acknowledged = true;
             a.image_path = "/i.img";
             a.results_ready = true;
             a.recovery_run = run(true);
         },
         "dddddd"},
        {"recovered without a report",
         [](RecoveryApp& a) {
             a.acknowledged = true;
             a.image_path = "/i.img";
             a.results_ready = true;
             a.recovery_run = run(false);
         },
         "dddddc"},
        {"a new scan runs after a recovery",
         [](RecoveryApp& a) {
             a.acknowledged = true;
             a.image_path = "/i.img";
             a.job = JobKind::Scanning;
         },
         "dddcpp"},
        {"not acknowledged, whatever else exists",
         [](RecoveryApp& a) {
             a.image_path = "/i.img";
             a.results_ready = true;
         },
         "cdddpp"},
    };
    for (const Case& c : cases) {
        // Each case names itself on failure and gets a fresh Harness, so no state carries over
        // between cases.
        SCOPED_TRACE(c.name);
        Harness h;
        c.setup(h.app());
        EXPECT_EQ(markers(h.app()), c.markers);
    }
}

// Step 6, both current and done, keeps the current fill but shows the green ● and a strong name. A
// done step that is not current uses the done fill and a plain name. After a run without a report,
// step 6 with step 5 current is pending.
TEST(StepTracker, ACurrentStepThatIsDoneKeepsTheCurrentFillWithTheGreenMarker) {
    Harness h;
    RecoveryApp& app = h.app();
    app.acknowledged = true;
    app.image_path = "/i.img";
    app.results_ready = true;
    app.recovery_run = run(true);
    const StepLook six = step_look(app, 6, 6);
    EXPECT_EQ(six.fill, current_fill);
    EXPECT_STREQ(six.marker, "●");
    EXPECT_EQ(six.marker_colour, ui::colour::safe);
    EXPECT_TRUE(six.name_strong);
    const StepLook five = step_look(app, 5, 6);
    EXPECT_EQ(five.fill, done_fill);
    EXPECT_FALSE(five.name_strong);
    app.recovery_run = run(false);
    const StepLook pending = step_look(app, 6, 5);
    EXPECT_EQ(pending.fill, pending_fill);
    EXPECT_STREQ(pending.marker, "○");
    EXPECT_EQ(pending.marker_colour, ui::colour::pending);
}

TEST(Header, DrawsTitleBuildBannerAndTheSixBoxes) {
    // Both sizes are wide enough for the title row and the six boxes to fit on one line each.
    for (const ImVec2 display : {ImVec2(1280, 720), ImVec2(980, 640)}) {
        Harness h({.display = display});
        h.frames(3);
        const ui::Recording& drawn = h.drawn();
        const ui::Item* title = drawn.find("Recovery Zerith");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->font, ui::Font::Heading);
        const ui::Item* build = drawn.find("0.4.0 Beta 1 Dev 9");
        ASSERT_NE(build, nullptr);
        EXPECT_EQ(build->colour, ui::colour::secondary);
        const ui::Item* banner = drawn.find("원본 쓰기 0 · 읽기 전용 안전 모드");
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(banner->colour, ui::colour::safe);
        // The title row does not wrap: the banner is on the title's line, at its right end.
        EXPECT_LT(banner->min.y, title->max.y);
        EXPECT_GT(banner->min.x, build->max.x);
        EXPECT_LE(banner->max.x, display.x);

        const ui::Item* first = drawn.find("▶ 1");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->colour, ui::colour::current);
        EXPECT_EQ(first->font, ui::Font::Strong);
        const ui::Item* name = drawn.find("시작 안내");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->font, ui::Font::Strong);
        for (const char* pending : {"○ 2", "○ 3", "○ 4", "○ 5", "○ 6"}) {
            const ui::Item* marker = drawn.find(pending);
            ASSERT_NE(marker, nullptr) << pending;
            EXPECT_EQ(marker->colour, ui::colour::pending);
            // Every marker's top equals the first marker's, so all six boxes sit in one row.
            EXPECT_EQ(marker->min.y, first->min.y) << "one row at " << display.x;
        }
        // Box fills are gathered in draw order from the "header" window only: one current box,
        // then five pending ones.
        std::vector<ImU32> fills;
        for (const ui::Item& item : drawn.items) {
            if (item.kind == ui::ItemKind::Box && item.window == "header") {
                fills.push_back(*item.colour);
            }
        }
        EXPECT_EQ(fills, (std::vector<ImU32>{current_fill, pending_fill, pending_fill, pending_fill,
                                             pending_fill, pending_fill}));
    }
}

// At 420 wide the last marker starts below the first marker's bottom, so the row has wrapped.
TEST(Header, ANarrowWindowWrapsTheStepRow) {
    Harness h({.display = ImVec2(420, 640)});
    h.frames(3);
    const ui::Item* first = h.find("▶ 1");
    const ui::Item* last = h.find("○ 6");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_GT(last->min.y, first->max.y);
}

TEST(StepIndicator, NamesTheCurrentStepAndItsHint) {
    Harness h;
    std::uint8_t step = 4;
    // extra_draw runs in each frame and captures step by reference, so setting step to 6 and
    // drawing another frame shows the new step.
    h.extra_draw = [&] { step_indicator_text(step); };
    h.frame();
    const ui::Item* line = h.find("현재 4단계 · 읽기 전용 스캔");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, ui::colour::current);
    EXPECT_EQ(line->font, ui::Font::Strong);
    const ui::Item* hint = h.find("확보한 이미지에서만 삭제 후보를 읽기 전용으로 찾습니다.");
    ASSERT_NE(hint, nullptr);
    // The hint carries no colour of its own.
    EXPECT_FALSE(hint->colour);
    step = 6;
    h.frame();
    EXPECT_NE(h.find("현재 6단계 · 결과 검증"), nullptr);
    EXPECT_NE(h.find("복구 출력의 SHA-256과 HTML·JSON 보고서를 확인하세요."), nullptr);
}

} // namespace
} // namespace kestrel::app
