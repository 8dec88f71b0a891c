// The frame loop's own rules: the current step, the shortcut gates, the repaint request, the
// preview start, and workers the system refuses to start.
#include "actions.hpp"
#include "app.hpp"
#include "conditions.hpp"
#include "frame.hpp"
#include "input_queue.hpp"
#include "support/harness.hpp"
#include "ui.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace kestrel::app {
namespace {

using testing::candidate;
using testing::Harness;
using testing::scan_of;
using testing::TestThreads;

// Each row sets only these five inputs, and the earliest matching step wins. Results without an
// image still give step 2, and a run without results stays at step 4. So in these rows results
// count only with an image, and the run counts only with results.
TEST(CurrentStep, FirstRowThatHoldsGivesTheStep) {
    struct Case {
        bool acknowledged;
        bool image;
        bool source;
        bool results;
        bool run;
        int step;
    };
    const Case cases[] = {
        {false, true, true, true, true, 1},   {true, false, false, false, false, 2},
        {true, false, true, false, false, 3}, {true, true, false, false, false, 4},
        {true, true, true, false, true, 4},   {true, true, false, true, false, 5},
        {true, false, false, true, false, 2}, {true, true, true, true, true, 6},
    };
    // A fresh Harness for each row, so no flag from an earlier row carries over.
    for (const Case& c : cases) {
        Harness h;
        RecoveryApp& app = h.app();
        app.acknowledged = c.acknowledged;
        if (c.image) {
            app.image_path = "/images/card.img";
        }
        if (c.source) {
            app.selected_source_id = "usb-1";
        }
        app.results_ready = c.results;
        // An empty RecoveryRun is enough for the run to count: only its presence is read.
        if (c.run) {
            app.recovery_run = RecoveryRun{};
        }
        // The five flags are streamed so a failure names its row.
        EXPECT_EQ(current_step(app), c.step)
            << c.acknowledged << c.image << c.source << c.results << c.run;
    }
}

// ---- Shortcuts ----

enum class Busy { None, Imaging, Scanning, Recovering, Preview };

// Puts the app in one busy state the gates read: a job kind, or for Preview only a pending preview
// id with no job. Only Imaging gets a cancel flag, which starts false so the Esc row can see it
// turn true.
void make_busy(RecoveryApp& app, Busy busy) {
    switch (busy) {
    case Busy::None:
        break;
    case Busy::Imaging:
        app.job = JobKind::Imaging;
        app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
        break;
    case Busy::Scanning:
        app.job = JobKind::Scanning;
        break;
    case Busy::Recovering:
        app.job = JobKind::Recovering;
        break;
    case Busy::Preview:
        app.pending_preview_id = "fat32:1:1";
        break;
    }
}

// Gives the app what the result gates need: the checklist acknowledged, an image, and two scans
// holding three candidates in all. Selecting everything therefore means exactly three selected
// ids.
void with_scan(RecoveryApp& app) {
    app.acknowledged = true;
    app.image_path = "/images/card.img";
    app.scans = {scan_of({candidate("fat32:1:1"), candidate("fat32:1:2")}),
                 scan_of({candidate("exfat:2:3")}, 2)};
    app.results_ready = true;
}

// Each row sends one key through handle_shortcuts on a started app. It then checks either the
// effect named by acted, or, when acted is null, that nothing changed at all.
TEST(Shortcuts, GatesDecideWhetherAKeyActs) {
    struct Case {
        const char* name;
        KeyPress key;
        bool acknowledged;
        bool results;
        Busy busy;
        bool text_input;
        // What acting means for the key.
        std::function<bool(Harness&)> acted;
    };
    const auto refreshed = [](Harness& h) { return h.app().refreshing_drives; };
    const auto asked_for_image = [](Harness& h) { return !h.dialogs().calls.empty(); };
    // One dialog whose title differs from the image-open title tells Ctrl+Shift+O apart from
    // Ctrl+O.
    const auto asked_for_session = [](Harness& h) {
        return h.dialogs().calls.size() == 1 &&
               h.dialogs().calls[0].title != "읽기 전용으로 분석할 복구 이미지 선택";
    };
    const auto focus = [](Harness& h) { return h.app().focus_search; };
    // Three is the candidate count with_scan loads.
    const auto selected_all = [](Harness& h) { return h.app().selected_ids.size() == 3; };
    // Reads the flag make_busy created for imaging; with no flag nothing counts as cancelled.
    const auto cancelled = [](Harness& h) {
        return h.app().cancel_flag && h.app().cancel_flag->load();
    };
    // F5 needs idleness but not the checklist, and it ignores modifiers. Ctrl+O needs Ctrl, the
    // checklist and idleness. Ctrl+F needs results, even while busy. Ctrl+A needs results and no
    // focused text field, and a preview blocks it. Esc cancels imaging but does nothing during a
    // scan.
    const Case cases[] = {
        {"F5 when idle", {ShortcutKey::F5}, true, false, Busy::None, false, refreshed},
        {"F5 before the checklist", {ShortcutKey::F5}, false, false, Busy::None, false, refreshed},
        {"F5 with modifiers",
         {ShortcutKey::F5, true, true},
         true,
         false,
         Busy::None,
         false,
         refreshed},
        {"F5 during a scan", {ShortcutKey::F5}, true, false, Busy::Scanning, false, nullptr},
        {"F5 during imaging", {ShortcutKey::F5}, true, false, Busy::Imaging, false, nullptr},
        {"F5 during recovery", {ShortcutKey::F5}, true, false, Busy::Recovering, false, nullptr},
        {"F5 during a preview", {ShortcutKey::F5}, true, false, Busy::Preview, false, nullptr},
        {"Ctrl+O", {ShortcutKey::O, true}, true, false, Busy::None, false, asked_for_image},
        {"O alone", {ShortcutKey::O}, true, false, Busy::None, false, nullptr},
        {"Ctrl+O before the checklist",
         {ShortcutKey::O, true},
         false,
         false,
         Busy::None,
         false,
         nullptr},
        {"Ctrl+O during a scan",
         {ShortcutKey::O, true},
         true,
         false,
         Busy::Scanning,
         false,
         nullptr},
        {"Ctrl+Shift+O opens a session, not an image",
         {ShortcutKey::O, true, true},
         true,
         false,
         Busy::None,
         false,
         asked_for_session},
        {"Ctrl+F with results", {ShortcutKey::F, true}, true, true, Busy::None, false, focus},
        {"Ctrl+Shift+F with results",
         {ShortcutKey::F, true, true},
         true,
         true,
         Busy::None,
         false,
         focus},
        {"Ctrl+F while busy still asks",
         {ShortcutKey::F, true},
         true,
         true,
         Busy::Scanning,
         false,
         focus},
        {"Ctrl+F without results", {ShortcutKey::F, true}, true, false, Busy::None, false, nullptr},
        {"Ctrl+A", {ShortcutKey::A, true}, true, true, Busy::None, false, selected_all},
        {"Ctrl+Shift+A", {ShortcutKey::A, true, true}, true, true, Busy::None, false, selected_all},
        {"Ctrl+A in a text field", {ShortcutKey::A, true}, true, true, Busy::None, true, nullptr},
        {"Ctrl+Shift+A in a text field",
         {ShortcutKey::A, true, true},
         true,
         true,
         Busy::None,
         true,
         nullptr},
        {"Ctrl+A during a preview",
         {ShortcutKey::A, true},
         true,
         true,
         Busy::Preview,
         false,
         nullptr},
        {"Ctrl+A without results", {ShortcutKey::A, true}, true, false, Busy::None, false, nullptr},
        {"Esc while imaging", {ShortcutKey::Escape}, true, false, Busy::Imaging, false, cancelled},
        {"Esc during a scan", {ShortcutKey::Escape}, true, false, Busy::Scanning, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In queue mode the start-up refresh waits until run_queued, and the next frame applies
        // it. So refreshing_drives is false before the key, and the F5 rows see only their own
        // refresh.
        Harness h({.threads = TestThreads::Mode::Queue});
        h.start();
        h.threads().run_queued();
        h.frame();
        RecoveryApp& app = h.app();
        // with_scan sets acknowledged and results_ready to true, so the row's values must be
        // written after it.
        with_scan(app);
        app.acknowledged = c.acknowledged;
        app.results_ready = c.results;
        make_busy(app, c.busy);
        // Kept so a closed gate can be shown to leave the status untouched.
        const StatusLine before = app.status;
        // The row's key is the only event of the frame; text_input tells the gates a text field
        // has the focus.
        handle_shortcuts(app, FrameInput{{c.key}}, c.text_input);
        if (c.acted) {
            EXPECT_TRUE(c.acted(h));
        } else {
            // A closed gate does nothing and reports nothing.
            EXPECT_FALSE(app.refreshing_drives);
            EXPECT_TRUE(h.dialogs().calls.empty());
            EXPECT_FALSE(app.focus_search);
            EXPECT_TRUE(app.selected_ids.empty());
            // The cancel flag is either absent or still false.
            EXPECT_TRUE(!app.cancel_flag || !app.cancel_flag->load());
            EXPECT_EQ(app.status, before);
        }
    }
}

// Two rounds with the status overwritten in between show each Esc posts the cancel notice again,
// not just the first. The job stays Imaging, because Esc only asks the worker to stop.
TEST(Shortcuts, EscapeReportsTheCancelEveryTime) {
    Harness h;
    h.frame();
    make_busy(h.app(), Busy::Imaging);
    for (int i = 0; i < 2; ++i) {
        set_status(h.app(), StatusTone::Neutral, "between");
        h.press(ShortcutKey::Escape);
        EXPECT_EQ(h.app().status, (StatusLine{"현재 섹터 읽기가 끝나면 이미지 생성을 중단합니다.",
                                              StatusTone::Working, std::nullopt}));
        EXPECT_EQ(h.app().job, JobKind::Imaging);
    }
}

TEST(Shortcuts, CtrlAWithAFocusedFieldSelectsNothing) {
    Harness h;
    std::string text;
    h.extra_draw = [&] { ui::text_input("field", "검색어", &text, true); };
    h.frame();
    with_scan(h.app());
    // Clicking the field gives it keyboard focus; the next frame lets that focus take hold before
    // the key arrives.
    ASSERT_TRUE(h.click("검색어"));
    h.frame();
    // Even with Shift held, the focused field keeps Ctrl+A from selecting candidates.
    h.press(ShortcutKey::A, true, true);
    EXPECT_TRUE(h.app().selected_ids.empty());
    // Focus elsewhere: the shortcut acts.
    ImGui::GetIO().MousePos = ImVec2(1270, 700);
    ImGui::GetIO().MouseDown[0] = true;
    h.frame();
    ImGui::GetIO().MouseDown[0] = false;
    h.frames(2);
    h.press(ShortcutKey::A, true);
    EXPECT_EQ(h.app().selected_ids.size(), 3u);
}

// h.press runs the key through a frame. focus_search is false when that frame ends, so an untaken
// focus request cannot reach a later frame.
TEST(Shortcuts, AFocusRequestNobodyTookIsClearedAfterThePanels) {
    Harness h;
    h.frame();
    with_scan(h.app());
    h.press(ShortcutKey::F, true);
    EXPECT_FALSE(h.app().focus_search);
}

// ---- Quick input: a press and its release in one batch of events ----

// What the toolkit sees in each frame the window draws for one batch, the pointer resting at 0,0
// before it. A press, a release and a wheel turn act where their own events say the pointer was,
// whatever moves came before.
TEST(QuickInput, EachStateChangeOfABatchGetsAFrameOfItsOwn) {
    // The state read after each frame. The defaulted == lets whole lists of frames be compared at
    // once.
    struct Seen {
        bool button = false;
        bool key_a = false;
        bool ctrl = false;
        float x = 0.0f;
        float wheel = 0.0f;
        bool operator==(const Seen&) const = default;
    };
    const struct {
        const char* what;
        std::function<void(InputQueue&)> batch;
        std::vector<Seen> frames;
    } cases[] = {
        {"click",
         [](InputQueue& q) {
             // Press and release come in one batch but get separate frames, so the toolkit sees
             // the button down in the first frame and up in the next.
             q.mouse_moved(10, 10);
             q.mouse_button(0, true, {10, 10});
             q.mouse_button(0, false, {10, 10});
         },
         {{.button = true, .x = 10}, {.x = 10}}},
        {"double click",
         [](InputQueue& q) {
             for (int i = 0; i < 2; ++i) {
                 q.mouse_button(0, true, {0, 0});
                 q.mouse_button(0, false, {0, 0});
             }
         },
         {{.button = true}, {}, {.button = true}, {}}},
        {"a click where no move went",
         [](InputQueue& q) {
             // The button events carry x 30, and that wins over the earlier move to 10.
             q.mouse_moved(10, 10);
             q.mouse_button(0, true, {30, 10});
             q.mouse_button(0, false, {30, 10});
         },
         {{.button = true, .x = 30}, {.x = 30}}},
        {"a click, then one elsewhere",
         [](InputQueue& q) {
             for (const float x : {10.0f, 30.0f}) {
                 q.mouse_button(0, true, {x, 10});
                 q.mouse_button(0, false, {x, 10});
             }
         },
         {{.button = true, .x = 10}, {.x = 10}, {.button = true, .x = 30}, {.x = 30}}},
        {"a wheel turn where no move went, then a move",
         [](InputQueue& q) {
             q.mouse_moved(10, 10);
             // The wheel turn gets its own frame at its own x 30; the later move gives a second
             // frame at 50 with the wheel back at 0.
             q.wheel(0, 1, {30, 10});
             q.mouse_moved(50, 10);
         },
         {{.x = 30, .wheel = 1}, {.x = 50}}},
        {"Ctrl+A",
         [](InputQueue& q) {
             // Three frames: A down with Ctrl, A up with Ctrl still held, then Ctrl let go.
             q.modifiers({.ctrl = true});
             q.key('A', true);
             q.key('A', false);
             q.modifiers({});
         },
         {{.key_a = true, .ctrl = true}, {.ctrl = true}, {}}},
        {"Ctrl let go before A",
         [](InputQueue& q) {
             // Ctrl's release and A's release share the second frame, so there are two frames
             // here, not three.
             q.modifiers({.ctrl = true});
             q.key('A', true);
             q.modifiers({});
             q.key('A', false);
         },
         {{.key_a = true, .ctrl = true}, {}}},
    };
    for (const auto& c : cases) {
        // A fresh io and queue for each case. The first move to 0,0 is taken by its own frame, so
        // every batch starts with the pointer there and nothing queued.
        ImGuiIO io;
        InputQueue queue;
        queue.mouse_moved(0, 0);
        queue.next_frame(io);
        c.batch(queue);
        std::vector<Seen> seen;
        // The cap of 10 stops a queue that never drains from looping forever.
        while (queue.pending() && seen.size() < 10) {
            io.MouseWheel = 0.0f; // as the toolkit's new frame does
            queue.next_frame(io);
            seen.push_back(
                {io.MouseDown[0], io.KeysDown['A'], io.KeyCtrl, io.MousePos.x, io.MouseWheel});
        }
        EXPECT_EQ(seen, c.frames) << c.what;
    }
}

// Press and release arrive in one batch. After settle the flag is set and the step line already
// reads step 2, so the redraw happened before any wait.
TEST(QuickInput, ATapOnTheChecklistIsDrawnBeforeTheWindowSleeps) {
    Harness h;
    h.frames(2); // the layout settled
    const ui::Item* box = h.find("지원 범위와 원본 보호 원칙을 확인했습니다.");
    ASSERT_NE(box, nullptr);
    // The checkbox's centre, from its min and max corners.
    const PointerAt at{(box->min.x + box->max.x) / 2, (box->min.y + box->max.y) / 2};
    h.input().mouse_moved(at.x, at.y);
    h.input().mouse_button(0, true, at);
    h.input().mouse_button(0, false, at);
    h.settle();
    EXPECT_TRUE(h.app().acknowledged);
    EXPECT_TRUE(h.drawn().contains("현재 2단계 · 원본 선택"));
}

// Fails the test if the item is missing or disabled, but returns the default PointerAt so the
// caller can continue.
PointerAt centre_of(Harness& h, std::string_view label) {
    const ui::Item* item = h.find(label);
    EXPECT_TRUE(item != nullptr && item->enabled) << label;
    return item == nullptr
               ? PointerAt{}
               : PointerAt{(item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2};
}

// A dialog opened while a button was held takes its release: once it closed, nothing counts as
// held, so the release over the button starts nothing and the first click, elsewhere, acts.
TEST(QuickInput, AButtonHeldIntoADialogIsLetGoThere) {
    Harness h;
    // Acknowledging first enables both open buttons, which centre_of requires.
    h.app().acknowledged = true;
    h.frames(2);
    const PointerAt held = centre_of(h, "기존 이미지 열기 · Ctrl+O");
    const PointerAt other = centre_of(h, "스캔 세션 열기 · Ctrl+Shift+O");
    h.input().mouse_moved(held.x, held.y);
    h.input().mouse_button(0, true, held);
    h.settle();
    h.input().drop_pending(held, true); // as the window does once a dialog closed
    h.settle();
    // drop_pending with true leaves nothing counted as held, so the button saw no release over
    // itself and opened no dialog.
    EXPECT_TRUE(h.dialogs().calls.empty()) << "the button acted on a release it never got";
    h.input().mouse_moved(other.x, other.y);
    h.input().mouse_button(0, true, other);
    h.input().mouse_button(0, false, other);
    h.settle();
    // The first real click, on the session button, opens exactly one dialog of kind open.
    ASSERT_EQ(h.dialogs().calls.size(), 1u);
    EXPECT_EQ(h.dialogs().calls[0].kind, "open");
}

// The search field being edited when Ctrl+Shift+S opened the save dialog takes the next key
// after it, without a click.
TEST(QuickInput, TheSearchFieldKeepsItsEditAfterADialog) {
    Harness h;
    h.frame();
    with_scan(h.app());
    h.frame();
    ASSERT_TRUE(h.type_into("파일명·확장자·FAT32·exFAT·신뢰도", "abc"));
    h.input().modifiers({.ctrl = true, .shift = true});
    // Ctrl+Shift+S arrives both as a raw key and as the shortcut it means; the shortcut opens the
    // save dialog while the field is still being edited.
    h.input().key('S', true, KeyPress{ShortcutKey::S, true, true});
    h.settle();
    ASSERT_EQ(h.dialogs().calls.size(), 1u);
    EXPECT_EQ(h.dialogs().calls[0].kind, "save");
    h.input().drop_pending(std::nullopt, true); // closed by Esc, the pointer off the window
    // No click reaches the field, yet the character is appended to it, and the toolkit still wants
    // text input.
    h.input().character('x');
    h.settle();
    EXPECT_EQ(h.app().filter_text, "abcx");
    EXPECT_TRUE(ImGui::GetIO().WantTextInput);
}

TEST(QuickInput, AQuickCtrlAInTheSearchFieldSelectsItsText) {
    Harness h;
    h.frame();
    with_scan(h.app());
    h.frame();
    ASSERT_TRUE(h.type_into("파일명·확장자·FAT32·exFAT·신뢰도", "사진abc"));
    ASSERT_EQ(h.app().filter_text, "사진abc");
    h.input().modifiers({.ctrl = true});
    // A press with both the raw key and the Ctrl+A shortcut attached; the focused field handles it
    // as select-all.
    h.input().key('A', true, KeyPress{ShortcutKey::A, true, false});
    h.input().key('A', false);
    h.input().modifiers({});
    // 'x' replaces the selected "사진abc", leaving only "x".
    h.input().character('x');
    h.settle();
    EXPECT_EQ(h.app().filter_text, "x");
    // The field held the focus: the shortcut selected no candidate.
    EXPECT_TRUE(h.app().selected_ids.empty());
}

// ---- Repaint ----

TEST(Repaint, WakesEvery100msOnlyWhileWorkIsPending) {
    Harness h({.threads = TestThreads::Mode::Queue});
    h.start();
    EXPECT_TRUE(h.frame().wake_after_100ms); // the first refresh
    h.threads().run_queued();
    EXPECT_FALSE(h.frame().wake_after_100ms); // its result applied: nothing pending
    EXPECT_FALSE(h.frame().wake_after_100ms);
    // Each busy state alone keeps the wake; clearing both the job and the preview id ends it.
    for (const Busy busy : {Busy::Imaging, Busy::Scanning, Busy::Recovering, Busy::Preview}) {
        make_busy(h.app(), busy);
        EXPECT_TRUE(h.frame().wake_after_100ms);
        h.app().job.reset();
        h.app().pending_preview_id.reset();
        EXPECT_FALSE(h.frame().wake_after_100ms);
    }
    // Work started by a shortcut of this very frame is waited for too.
    EXPECT_TRUE(h.press(ShortcutKey::F5).wake_after_100ms);
}

// ---- Preview start ----

TEST(PreviewStart, GatesThenMarkerWindowAndJob) {
    Harness h({.threads = TestThreads::Mode::Queue});
    h.start();
    h.threads().run_queued();
    h.frame();
    RecoveryApp& app = h.app();
    with_scan(app);
    const core::RecoveryCandidate wanted = candidate("fat32:1:2", "문서.pdf");

    // A running scan blocks the preview: no marker is set and no worker is queued.
    app.job = JobKind::Scanning;
    start_preview(app, wanted);
    EXPECT_FALSE(app.pending_preview_id);
    EXPECT_EQ(h.threads().queued(), 0u);
    app.job.reset();

    // Without an image path the preview fails at once, with guidance naming the cause and no
    // marker left.
    app.image_path.reset();
    start_preview(app, wanted);
    EXPECT_EQ(app.status.text, "미리보기 원본 이미지가 없습니다.");
    EXPECT_EQ(app.status.guidance->cause, "선택한 후보가 참조할 이미지 경로를 확인할 수 없습니다.");
    EXPECT_FALSE(app.pending_preview_id);

    app.image_path = "/images/card.img";
    // An already shown preview is dropped as a new one starts; the window opens with a working
    // status and one queued worker.
    app.shown_preview = ShownPreview{nullptr, CandidatePreview{}};
    start_preview(app, wanted);
    EXPECT_EQ(app.pending_preview_id, "fat32:1:2");
    EXPECT_FALSE(app.shown_preview);
    EXPECT_TRUE(app.preview_window_open);
    EXPECT_EQ(app.status,
              (StatusLine{"읽기 전용 이미지에서 제한된 미리보기를 준비합니다 · 문서.pdf",
                          StatusTone::Working, std::nullopt}));
    EXPECT_EQ(h.threads().queued(), 1u);
    // The placeholder builder answers with an error for the same candidate id.
    h.threads().run_queued();
    h.frame();
    // The error result clears the marker while the window stays open to show it.
    EXPECT_FALSE(app.pending_preview_id);
    EXPECT_EQ(app.status.text, "후보 미리보기에 실패했습니다.");
    EXPECT_TRUE(app.preview_window_open);
}

// The preview window first opens at 720 by 620.
TEST(PreviewWindow, ItsCloseControlClosesIt) {
    Harness h;
    h.frame();
    h.app().preview_window_open = true;
    h.frame();
    const ImGuiWindow* window = ImGui::FindWindowByName("###candidate-preview-window");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 720.0f);
    EXPECT_EQ(window->Size.y, 620.0f);
    // The close button sits at the right end of the title bar.
    const ImRect title = window->TitleBarRect();
    // The close button's centre: the title bar's right edge, less the frame padding and half a
    // font height.
    const float close_x =
        title.Max.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() * 0.5f;
    ImGui::GetIO().MousePos = ImVec2(close_x, (title.Min.y + title.Max.y) * 0.5f);
    // One frame to hover, one to press, one to release: the button closes the window on the
    // release over it.
    h.frame();
    ImGui::GetIO().MouseDown[0] = true;
    h.frame();
    ImGui::GetIO().MouseDown[0] = false;
    h.frame();
    EXPECT_FALSE(h.app().preview_window_open);
}

// ---- Workers the system refuses ----

TEST(RefusedThreads, MarkerUndoneAndReportedUnderTheJobsTitle) {
    // In refuse mode every worker start fails, so each start function must undo its own marker and
    // report the failure.
    Harness h({.threads = TestThreads::Mode::Refuse});
    h.start();
    RecoveryApp& app = h.app();
    // The start-up refresh.
    EXPECT_FALSE(app.refreshing_drives);
    EXPECT_EQ(app.status.text, "장치 확인에 실패했습니다.");
    EXPECT_EQ(app.status.tone, StatusTone::Error);
    EXPECT_NE(app.status.guidance->cause.find("(os error"), std::string::npos);

    with_scan(app);
    // The job is cleared again and the scan failure is reported.
    start_scan(app);
    EXPECT_FALSE(app.job);
    EXPECT_EQ(app.status.text, "이미지 스캔에 실패했습니다.");

    start_preview(app, candidate("fat32:1:1"));
    EXPECT_FALSE(app.pending_preview_id);
    EXPECT_EQ(app.status.text, "후보 미리보기에 실패했습니다.");

    // A drive matching the selected source and a queued save answer get start_imaging past its
    // dialog to the worker start.
    app.drives = {core::ExternalDrive{}};
    app.drives[0].identity.stable_id = "usb-1";
    app.selected_source_id = "usb-1";
    h.dialogs().save_answers.push_back("/images/new.img");
    start_imaging(app);
    EXPECT_FALSE(app.job);
    // The cancel flag is dropped along with the job, so the app counts as idle.
    EXPECT_FALSE(app.cancel_flag);
    EXPECT_EQ(app.status.text, "이미지 생성에 실패했습니다.");
    EXPECT_TRUE(is_idle(app));
    // A frame or two more bring the error into view; then nothing is left to wake for.
    h.frames(3);
    // No work is pending, so the frame asks for no timed wake.
    EXPECT_FALSE(h.frame().wake_after_100ms);
}

} // namespace
} // namespace kestrel::app
