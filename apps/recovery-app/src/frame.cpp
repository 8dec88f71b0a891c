/*
 * Drains the worker channel on the UI thread each frame and folds every message into the
 * RecoveryApp state through one apply overload per message type. A finished image chains a scan,
 * and a finished scan may re-check a saved session. The loop then reads the shortcuts, works out
 * the workflow step, draws the header, source and central windows, and starts any preview the
 * central panel handed back. Messages are applied before the wake-up check and the step are
 * computed, so the drawing and the repaint request see the latest results.
 */
#include "frame.hpp"

#include "actions.hpp"
#include "conditions.hpp"
#include "format.hpp"
#include "guidance.hpp"
#include "kestrel/core/platform/file.hpp"
#include "panels/panels.hpp"
#include "session_actions.hpp"
#include "ui.hpp"

#include <algorithm>
#include <imgui.h>
#include <imgui_internal.h> // SetNextWindowScroll

namespace kestrel::app {

namespace {

// An imaging error equal to this text counts as a user cancel: it gets a warning about resuming
// instead of the error guidance.
constexpr const char* cancelled_text = "operation cancelled";

void apply(RecoveryApp& app, Devices& message) {
    app.refreshing_drives = false;
    if (!message.result) {
        show_error_guidance(app, "장치 확인", message.result.error());
        return;
    }
    core::DriveListing& listing = *message.result;
    // This is checked before listing.drives is moved out below. The selection survives a refresh
    // only when its stable id is still listed; otherwise it is cleared.
    const bool still_listed =
        app.selected_source_id &&
        std::any_of(listing.drives.begin(), listing.drives.end(),
                    [&](const core::ExternalDrive& drive) {
                        return drive.identity.stable_id == *app.selected_source_id;
                    });
    app.drives = std::move(listing.drives);
    app.skipped_drive_notes = std::move(listing.notes);
    if (!still_listed) {
        app.selected_source_id.reset();
    }
    set_drive_list_status(app,
               app.drives.empty()
                   ? std::string("연결된 USB·SD 외장 장치를 찾지 못했습니다.")
                   : "외장 장치 " + std::to_string(app.drives.size()) +
                         "개를 확인했습니다. 모델·용량을 보고 원본을 직접 선택하세요.");
}

void apply(RecoveryApp& app, const ImagingProgress& message) {
    // Stores done and total so the panels can draw progress; it is replaced on every tick.
    app.imaging_progress = std::pair{message.done, message.total};
    // A tick of the same run is no new status: it must not pull back a panel the user scrolled.
    const std::uint8_t reveal = app.reveal_status_frames;
    set_status(app, StatusTone::Working,
               "읽기 전용 이미지 생성 중 · " + byte_size_text(message.done) + " / " +
                   byte_size_text(message.total));
    // This puts back whatever set_status did to the reveal counter, so only the text and tone
    // change.
    app.reveal_status_frames = reveal;
}

// True when an image was made: the scan follows in the same frame.
bool apply(RecoveryApp& app, ImagingFinished& message) {
    // The job and the cancel flag are cleared first, on success and failure alike, so the app
    // counts as idle again.
    app.job.reset();
    app.cancel_flag.reset();
    if (!message.result) {
        if (message.result.error() == cancelled_text) {
            set_status(app, StatusTone::Warning,
                       "이미지 생성을 취소했습니다. 부분 이미지와 .partial.json 체크포인트를 함께 "
                       "보존하고 같은 원본·출력 파일을 선택하면 이어서 만들 수 있습니다.");
        } else {
            show_error_guidance(app, "이미지 생성", message.result.error());
        }
        return false;
    }
    ImagingOutcome& outcome = *message.result;
    // The new image is both what gets scanned next and the output the source panel shows.
    app.image_path = outcome.image_path;
    app.image_destination = outcome.image_path;
    app.image_capacity = outcome.source_capacity;
    // Old results no longer match the new image; they come back only when the chained scan
    // finishes.
    app.results_ready = false;
    set_status(app, StatusTone::Success,
               "이미지 생성 완료 · " + byte_size_text(outcome.bytes_written) + " · 읽기 오류 " +
                   std::to_string(outcome.read_error_count) + "건 · 자동 스캔을 시작합니다.");
    // Moved last, because the status text above still reads outcome's fields.
    app.imaging_outcome = std::move(outcome);
    return true;
}

// Sets the session path and filter even when the check fails, so the user keeps the opened
// session. The selection comes back only when the fingerprint can be computed and matches, the
// candidate count and capacity match, and the image time is unchanged.
void verify_session(RecoveryApp& app, const PendingSessionCheck& check, std::uint64_t total,
                    std::uint64_t capacity) {
    app.session_path = check.session_path;
    app.filter_text = check.filter_text;
    const auto fingerprint = scan_fingerprint(app.scans);
    const bool verified = fingerprint && *fingerprint == check.scan_sha256 &&
                          total == check.candidate_count && capacity == check.scan_capacity &&
                          !check.image_time_changed;
    if (!verified) {
        // The reasons are tested in this order: a changed image time is named first, then a
        // fingerprint that could not be computed, and otherwise a mismatch.
        const char* reason = check.image_time_changed ? "이미지 수정 시간이 저장 당시와 다릅니다."
                             : !fingerprint ? "새 스캔 지문을 계산하지 못했습니다."
                                            : "새 스캔 결과가 저장된 지문과 다릅니다.";
        set_status(app, StatusTone::Warning,
                   std::string("세션을 열고 이미지를 다시 스캔했습니다. ") + reason +
                       " 안전을 위해 저장된 선택은 복원하지 않았습니다.");
        return;
    }
    // Saved ids that are absent from the new scan are dropped. Example: saved {a, b, c} with only
    // a and c found restores two and reports "선택 2개".
    std::set<std::string> present;
    for (const core::FileSystemScan& scan : app.scans) {
        for (const core::RecoveryCandidate& candidate : scan.candidates) {
            if (check.selected_ids.contains(candidate.id)) {
                present.insert(candidate.id);
            }
        }
    }
    app.selected_ids = std::move(present);
    set_status(app, total > 0 ? StatusTone::Success : StatusTone::Warning,
               "세션 재검증 완료 · 후보 " + std::to_string(total) + "개 · 선택 " +
                   std::to_string(app.selected_ids.size()) + "개 복원 · 스캔 지문 일치");
}

void apply(RecoveryApp& app, ScanFinished& message) {
    app.job.reset();
    // A scan result ends the life of the check, whatever the result.
    std::optional<PendingSessionCheck> check = std::exchange(app.pending_session_check, {});
    if (!message.result) {
        app.results_ready = false;
        show_error_guidance(app, "이미지 스캔", message.result.error());
        return;
    }
    ScanOutput& output = *message.result;
    // Counted before output.scans is moved into the app.
    const std::uint64_t total = candidate_total(output.scans);
    app.image_capacity = output.capacity;
    app.scans = std::move(output.scans);
    // The search index is rebuilt from the new scans so searches never point into the old results.
    app.search_index = CandidateSearchIndex(app.scans);
    app.results_ready = true;
    // Clearing the selection and the last recovery run ties both to the current scan. A selection
    // comes back only through verify_session.
    app.selected_ids.clear();
    app.recovery_run.reset();
    if (check) {
        verify_session(app, *check, total, output.capacity);
        return;
    }
    if (total == 0) {
        set_status(app, StatusTone::Warning, "스캔을 완료했지만 삭제 파일 후보를 찾지 못했습니다.");
    } else {
        set_status(app, StatusTone::Success,
                   "스캔 완료 · 삭제 파일 후보 " + std::to_string(total) + "개");
    }
}

void apply(RecoveryApp& app, RecoveryFinished& message) {
    app.job.reset();
    const RecoveryRun& run = message.run;
    // Files that were written but failed verification count as warnings, not failures.
    const auto warnings =
        std::count_if(run.files.begin(), run.files.end(), [](const RecoveredFile& file) {
            return file.verification_error.has_value();
        });
    const std::string folder = core::platform::path_text(run.output_folder);
    // Success needs all three conditions: no failures, no verification warnings and no report
    // error. Anything else is reported with its counts as a warning.
    if (run.failures.empty() && warnings == 0 && !run.report_error) {
        set_status(app, StatusTone::Success,
                   "복구·검증 완료 · " + std::to_string(run.files.size()) + "개 파일 · " + folder);
    } else {
        set_status(app, StatusTone::Warning,
                   "복구 종료 · 성공 " + std::to_string(run.files.size()) + "개 · 복구 실패 " +
                       std::to_string(run.failures.size()) + "개 · 검증 경고 " +
                       std::to_string(warnings) + "개 · " + folder);
    }
    // Must stay last: run refers to message.run, which this move empties.
    app.recovery_run = std::move(message.run);
}

void apply(RecoveryApp& app, OpenerFailed& message) {
    show_error_guidance(app, "결과 열기", message.error);
}

void apply(RecoveryApp& app, PreviewReady& message) {
    // A result for a candidate other than the pending one is dropped, and so is any result once
    // the pending id has been cleared. Only the latest request is shown.
    if (app.pending_preview_id != message.candidate_id) {
        return;
    }
    app.pending_preview_id.reset();
    if (!message.result) {
        app.shown_preview.reset();
        show_error_guidance(app, "후보 미리보기", message.result.error());
        return;
    }
    CandidatePreview& preview = *message.result;
    std::unique_ptr<PreviewTexture> texture;
    // The texture stays null when the preview has no picture or the upload fails; the rest of the
    // preview is still shown.
    if (preview.picture) {
        const PreviewPicture& picture = *preview.picture;
        texture = app.services.textures->upload("recovery-preview-" + message.candidate_id,
                                                picture.width, picture.height, picture.rgba);
    }
    // A copy, because the preview is moved into shown_preview before the status text is built.
    const std::string name = preview.candidate.name;
    app.shown_preview.reset(); // the earlier texture goes first
    app.shown_preview = ShownPreview{std::move(texture), std::move(preview)};
    app.new_preview_shown = true;
    app.preview_window_open = true;
    set_status(app, StatusTone::Success,
               "읽기 전용 미리보기 준비 완료 · " + name + " · 원본 장치 쓰기 없음");
}

struct Shortcuts {
    bool refresh = false;
    bool open_image = false;
    bool open_session = false;
    bool save_session = false;
    bool find = false;
    bool select_all = false;
    bool cancel = false;
};

// Several presses in one frame combine with OR. Ctrl+O opens an image and Ctrl+Shift+O a session.
// Saving needs Ctrl+Shift+S, so plain Ctrl+S does nothing. F5 and Escape ignore the modifiers.
Shortcuts read_shortcuts(const FrameInput& input) {
    Shortcuts pressed;
    for (const KeyPress& key : input.keys) {
        switch (key.key) {
        case ShortcutKey::F5:
            pressed.refresh = true;
            break;
        case ShortcutKey::O:
            if (key.ctrl) {
                (key.shift ? pressed.open_session : pressed.open_image) = true;
            }
            break;
        case ShortcutKey::S:
            pressed.save_session = pressed.save_session || (key.ctrl && key.shift);
            break;
        case ShortcutKey::F:
            pressed.find = pressed.find || key.ctrl;
            break;
        case ShortcutKey::A:
            pressed.select_all = pressed.select_all || key.ctrl;
            break;
        case ShortcutKey::Escape:
            pressed.cancel = true;
            break;
        }
    }
    return pressed;
}

// The three panels are pinned in place. Because they are never brought to the front on focus, the
// floating preview window stays above them.
constexpr ImGuiWindowFlags fixed_window =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void draw_panels(RecoveryApp& app, std::uint8_t step,
                 std::optional<core::RecoveryCandidate>& preview_request) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 origin = viewport->WorkPos;
    const ImVec2 size = viewport->WorkSize;

    // Width fixed, height fitted to the content.
    ImGui::SetNextWindowPos(origin);
    // A height of 0 lets the header fit its content height while the width spans the viewport.
    ImGui::SetNextWindowSize(ImVec2(size.x, 0.0f));
    float header_height = 0.0f;
    if (ImGui::Begin("header", nullptr,
                     fixed_window | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar)) {
        header_panel_ui(app, step);
    }
    // Read even when Begin returned false, so the panels below are always placed under the
    // header's real height.
    header_height = ImGui::GetWindowHeight();
    ImGui::End();

    const float body_height = std::max(0.0f, size.y - header_height);
    ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + header_height));
    ImGui::SetNextWindowSize(ImVec2(330.0f, body_height), ImGuiCond_FirstUseEver);
    // Equal minimum and maximum heights pin the side panel to the body height. The user can only
    // resize its width, between 300 and 390 pixels.
    ImGui::SetNextWindowSizeConstraints(ImVec2(300.0f, body_height), ImVec2(390.0f, body_height));
    float side_width = 330.0f;
    if (ImGui::Begin("source", nullptr, fixed_window | ImGuiWindowFlags_NoScrollbar)) {
        draw_source_panel(app, step);
    }
    // The width the user left is read back so the central window starts exactly where the side
    // panel ends.
    side_width = ImGui::GetWindowWidth();
    ImGui::End();

    ImGui::SetNextWindowPos(ImVec2(origin.x + side_width, origin.y + header_height));
    ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, size.x - side_width), body_height));
    // Scrolls the central window to the top only on the frame the step changes, and records the
    // new step.
    if (std::exchange(app.central_step, step) != step) {
        ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
    }
    if (ImGui::Begin("central", nullptr, fixed_window | ImGuiWindowFlags_NoResize)) {
        draw_central_panel(app, step, preview_request);
    }
    ImGui::End();
}

void draw_preview_window(RecoveryApp& app) {
    // The title bar's close button clears this flag, and preview_window_open takes its value after
    // the window is drawn.
    bool open = true;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(720.0f, 620.0f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(900.0f, 760.0f));
    if (ImGui::Begin("읽기 전용 후보 미리보기###candidate-preview-window", &open,
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
        // new_preview_shown is passed once and then cleared, so the window sees a new preview on
        // one frame only.
        preview_window_ui(app.pending_preview_id, app.shown_preview,
                          std::exchange(app.new_preview_shown, false));
    }
    ImGui::End();
    app.preview_window_open = open;
}

} // namespace

bool apply_message(RecoveryApp& app, WorkerMessage message) {
    // Only a finished image can report true. Every other message type is applied and answers
    // false.
    return std::visit(
        [&](auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Payload, ImagingFinished>) {
                return apply(app, payload);
            } else {
                apply(app, payload);
                return false;
            }
        },
        message);
}

void handle_shortcuts(RecoveryApp& app, const FrameInput& input, bool text_input_active) {
    const Shortcuts pressed = read_shortcuts(input);
    // Each gate is tested when its turn comes: an earlier action may close a later gate.
    if (pressed.refresh && is_idle(app)) {
        refresh_devices(app);
    }
    if (pressed.open_image && is_idle(app) && app.acknowledged) {
        open_existing_image(app);
    }
    if (pressed.open_session && is_idle(app) && app.acknowledged) {
        open_scan_session(app);
    }
    if (pressed.save_session && is_idle(app) && app.results_ready) {
        save_scan_session(app);
    }
    if (pressed.find && app.results_ready) {
        app.focus_search = true;
    }
    // Replaces the selection with the id of every candidate in every scan. It is skipped while a
    // text field holds the keyboard, so Ctrl+A there stays with the field.
    if (pressed.select_all && app.results_ready && is_idle(app) && !text_input_active) {
        app.selected_ids.clear();
        for (const core::FileSystemScan& scan : app.scans) {
            for (const core::RecoveryCandidate& candidate : scan.candidates) {
                app.selected_ids.insert(candidate.id);
            }
        }
    }
    // Escape is always forwarded, whatever the state; request_imaging_cancel decides what it
    // means.
    if (pressed.cancel) {
        request_imaging_cancel(app);
    }
}

void start_preview(RecoveryApp& app, core::RecoveryCandidate candidate) {
    // A preview request made while work is pending is dropped quietly.
    if (!is_idle(app)) {
        return;
    }
    if (!app.image_path) {
        set_error(app, "미리보기 원본 이미지가 없습니다.",
                  "선택한 후보가 참조할 이미지 경로를 확인할 수 없습니다.",
                  "원본 장치와 출력 파일은 변경하지 않았습니다.",
                  "이미지를 다시 열고 스캔한 뒤 미리보기를 실행하세요.");
        return;
    }
    // Set before the worker starts, so the PreviewReady that comes back matches and is applied.
    app.pending_preview_id = candidate.id;
    app.shown_preview.reset();
    app.preview_window_open = true;
    set_status(app, StatusTone::Working,
               "읽기 전용 이미지에서 제한된 미리보기를 준비합니다 · " + candidate.name);
    // The id is copied before the candidate is moved into the job.
    std::string id = candidate.id;
    PreviewJob job{app.sender, *app.image_path, std::move(candidate), std::move(id)};
    start_worker(
        app, [job = std::move(job)]() mutable { preview_thread(std::move(job)); }, "후보 미리보기",
        [](RecoveryApp& a) { a.pending_preview_id.reset(); });
}

FrameOutput update(RecoveryApp& app, const FrameInput& input) {
    ui::set_fonts(app.fonts);

    bool automatic_scan = false;
    while (std::optional<WorkerMessage> message = app.receiver.try_receive()) {
        // Every waiting message is applied in this frame. The OR keeps a chain request even when a
        // later message returns false.
        automatic_scan = apply_message(app, std::move(*message)) || automatic_scan;
    }

    if (automatic_scan) {
        // Clears the session check so the scan that follows an image is never verified against a
        // saved session.
        app.pending_session_check.reset();
        start_scan(app);
    }

    FrameOutput output;
    // Computed after the messages are applied, so work finished this frame no longer counts as
    // pending.
    output.wake_after_100ms = work_pending(app);

    handle_shortcuts(app, input, ImGui::GetIO().WantTextInput);

    const std::uint8_t step = current_step(app);

    std::optional<core::RecoveryCandidate> preview_request;
    draw_panels(app, step, preview_request);
    // The search field clears the request when it takes the focus; a field that is disabled or not
    // drawn this frame must not take it later.
    app.focus_search = false;

    if (preview_request) {
        start_preview(app, std::move(*preview_request));
    }

    if (app.preview_window_open) {
        draw_preview_window(app);
    }

    // Work started by a shortcut or a button of this frame needs the wake-up too, or its result
    // would wait for the next input.
    output.wake_after_100ms =
        output.wake_after_100ms || work_pending(app) || app.reveal_status_frames > 0;
    return output;
}

} // namespace kestrel::app
