/*
 * Draws the middle of the main window for the current workflow step. Until the safety notes are
 * acknowledged, only step one is drawn. After that, a step indicator sits above the section for
 * the step: the source choice, the imaging step, result checking, or the candidate search and grid
 * for any other step. Button states and headings come from small helpers that read the app state.
 * A preview the user asks for is passed back through preview_request for the caller to handle.
 */
#include "actions.hpp"
#include "candidate_search.hpp"
#include "conditions.hpp"
#include "format.hpp"
#include "panels/panels.hpp"
#include "panels/workflow.hpp"
#include "recovery_actions.hpp"
#include "session_actions.hpp"
#include "ui.hpp"

#include <array>

namespace kestrel::app {

namespace {

constexpr ImU32 help_colour = ui::colour::secondary;

// Items centred horizontally in the panel.
void centred(std::string_view value, ui::Style style) {
    // When the text fits, the cursor moves right by half the spare width: text 100 wide in 400
    // starts 150 in. Wider text is wrapped from the left edge.
    const float width = ui::text_width(value, style.font);
    const float avail = ImGui::GetContentRegionAvail().x;
    if (width < avail) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
        ui::text(value, style);
    } else {
        ui::wrapped_text(value, style);
    }
}

void step_one_section(RecoveryApp& app) {
    centred("1. 시작 안내와 지원 범위", {ui::Font::Heading, std::nullopt});
    ui::vertical_space(8.0f);
    centred("원본을 먼저 보존하고, 복구 결과는 다른 위치에 저장합니다.",
            {ui::Font::LargeStrong, std::nullopt});
    ui::vertical_space(16.0f);
    ui::begin_group_box();
    safety_checklist_ui(app);
    ui::end_group_box();
    ui::vertical_space(12.0f);
    ui::wrapped_text("키보드: F5 장치 새로고침 · Ctrl+O 이미지 · Ctrl+Shift+O 세션 열기 · "
                     "Ctrl+Shift+S 세션 저장 · Ctrl+F 검색 · Ctrl+A 전체 선택 · Esc 이미지 취소",
                     ui::coloured(help_colour));
}

void step_two_section(RecoveryApp& app) {
    ui::heading("2. 원본을 직접 선택하세요");
    ui::vertical_space(8.0f);
    ui::begin_group_box();
    ui::text("자동 선택하지 않습니다.", ui::strong(ui::colour::current));
    ui::wrapped_text(
        "왼쪽 목록에서 모델·용량·PhysicalDrive 번호를 실제 원본과 대조한 뒤 한 번 클릭하세요.");
    ui::wrapped_text(
        "이미 만들어 둔 디스크 이미지가 있다면 USB 대신 그 파일을 바로 열 수 있습니다.");
    ui::end_group_box();
    ui::vertical_space(12.0f);
    // Always enabled: the actions test their own gates.
    if (ui::button("기존 이미지 열기 · Ctrl+O")) {
        open_existing_image(app);
    }
    if (ui::button("스캔 세션 열기 · Ctrl+Shift+O")) {
        open_scan_session(app);
    }
}

void step_three_section(RecoveryApp& app) {
    ui::heading("3. 읽기 전용 이미지 확보");
    ui::vertical_space(8.0f);
    if (const core::ExternalDrive* drive = selected_drive(app)) {
        const core::ExternalDrive copy = *drive;
        ui::begin_group_box();
        selected_source_ui(copy);
        ui::end_group_box();
    } else {
        ui::wrapped_text("선택한 장치가 현재 목록에 없습니다. F5로 다시 확인하세요.",
                         ui::coloured(ui::colour::error));
    }
    ui::vertical_space(12.0f);
    image_step_ui(app);
    if (app.imaging_progress) {
        const auto [done, total] = *app.imaging_progress;
        ui::vertical_space(12.0f);
        // A total of zero shows an empty bar rather than dividing by zero; 3 of 4 bytes gives
        // 0.75. The clamp keeps a count past the total at a full bar.
        const float fraction =
            total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
        ui::progress_bar(std::clamp(fraction, 0.0f, 1.0f),
                         byte_size_text(done) + " / " + byte_size_text(total));
        // Progress can stay on screen after imaging ends, but the cancel button appears only while
        // imaging runs.
        if (app.job == JobKind::Imaging && ui::button("현재 섹터 후 취소 · Esc")) {
            request_imaging_cancel(app);
        }
    }
}

void scan_select_section(RecoveryApp& app,
                         std::optional<core::RecoveryCandidate>& preview_request) {
    // The query is normalised once and used for both the count and the grid. total counts every
    // candidate; visible counts only the rows that match.
    const std::string query = candidate_search_query(app.filter_text);
    const std::uint64_t total = candidate_total(app.scans);
    // Over the per-scan index: lower-casing every name each frame would not scale.
    const std::uint64_t visible = visible_rows(app, query).size();

    ui::heading(scan_select_heading(app, total));
    scan_and_recover_steps_ui(app, visible);
    candidate_search_bar(app);
    ui::separator();
    // Also without candidates: a volume that was not read must not pass for one without
    // deleted files.
    for (const std::string& warning : shown_scan_warnings(app.scans)) {
        ui::wrapped_text("주의: " + warning, {ui::Font::Small, ui::colour::warning});
    }
    // With no candidates at all, hints take the grid's place.
    if (total > 0) {
        candidate_grid(app, query, preview_request);
    } else {
        ui::vertical_space(60.0f);
        centred("실제 장치의 이미지를 만들거나 기존 이미지를 선택해 스캔하세요.",
                {ui::Font::Large, std::nullopt});
        ui::vertical_space(8.0f);
        centred("원본 장치는 읽기 전용으로 열며 복구 결과는 별도 위치에 저장합니다.", {});
    }
    // Evidence from the latest imaging is shown under the grid while an outcome is kept.
    if (app.imaging_outcome) {
        ui::separator();
        ui::heading("최근 이미지 증거");
        image_evidence_lines(*app.imaging_outcome);
    }
}

} // namespace

void safety_checklist_ui(RecoveryApp& app) {
    static constexpr std::array<const char*, 5> lines = {
        "• 가장 안전한 기본 경로는 원본 USB의 전체 이미지를 먼저 만드는 것입니다.",
        "• 지원: Windows 10/11 x64 · FAT32 · exFAT · USB/SD · 디스크 이미지",
        "• 비지원: NTFS·APFS·물리 고장 수리·암호 해제·덮어쓴 데이터 보장",
        "• 복구 가능성 점수는 성공 보장이 아니며, 낮음 결과는 반드시 별도 검증해야 합니다.",
        "• 원본 장치와 같은 물리 디스크에는 이미지와 복구 결과를 저장하지 않습니다.",
    };
    ui::heading("시작 전에 확인하세요");
    for (const char* line : lines) {
        ui::wrapped_text(line);
    }
    ui::vertical_space(12.0f);
    // The status changes only on the click that sets the box; clearing it leaves the status as it
    // was.
    if (ui::checkbox("지원 범위와 원본 보호 원칙을 확인했습니다.", &app.acknowledged) &&
        app.acknowledged) {
        set_drive_list_status(app,
                   "안전 안내를 확인했습니다. 2단계에서 원본 장치를 선택하세요.");
    }
}

void selected_source_ui(const core::ExternalDrive& drive) {
    const core::DeviceIdentity& id = drive.identity;
    ui::text("선택한 원본", ui::strong());
    ui::wrapped_text(core::describe_external_drive(drive));
    // Capacity, drive number and bus type on one line, for checking against the real device.
    ui::wrapped_text(byte_size_text(id.capacity_bytes) + " · PhysicalDrive" +
                     std::to_string(id.physical_drive_number) + " · " +
                     std::string(id.bus_type.text()));
    ui::wrapped_text("이미지와 복구 결과는 이 원본과 다른 물리 디스크에 저장합니다.",
                     ui::coloured(ui::colour::safe));
}

void image_step_ui(RecoveryApp& app) {
    const char* create = "읽기 전용 이미지 만들기";
    const char* skip = "기존 이미지로 건너뛰기";
    ui::WrappedRow row;
    row.next(ui::button_width(create));
    if (ui::button(create, create_image_button_enabled(app))) {
        start_imaging(app);
    }
    row.next(ui::button_width(skip));
    if (ui::button(skip, skip_to_image_button_enabled(app))) {
        open_existing_image(app);
    }
}

void image_evidence_lines(const ImagingOutcome& outcome) {
    ui::wrapped_text("Manifest: " + core::platform::path_text(outcome.manifest_path));
    ui::wrapped_text("SHA-256: " + outcome.sha256);
    ui::wrapped_text("이어받기 시작점: " + byte_size_text(outcome.resumed_from) + " · 읽기 오류 " +
                     std::to_string(outcome.read_error_count) + "건");
}

// Creating an image needs a selected drive that is still in the list. Skipping to an existing
// image needs only an idle app.
bool create_image_button_enabled(const RecoveryApp& app) {
    return is_idle(app) && selected_drive(app) != nullptr;
}

bool skip_to_image_button_enabled(const RecoveryApp& app) {
    return is_idle(app);
}

// Shows at most three warnings across all scans, in scan order: two scans with two warnings each
// give both of the first scan's and the first of the second's.
std::vector<std::string> shown_scan_warnings(const std::vector<core::FileSystemScan>& scans) {
    std::vector<std::string> shown;
    for (const core::FileSystemScan& scan : scans) {
        for (const std::string& warning : scan.warnings) {
            // Checked before adding, so it returns as soon as a fourth warning comes up.
            if (shown.size() == 3) {
                return shown;
            }
            shown.push_back(warning);
        }
    }
    return shown;
}

std::string scan_select_heading(const RecoveryApp& app, std::uint64_t total) {
    // The heading says step 5, with the total, once results are ready; before that it says step 4.
    if (app.results_ready) {
        return "5. 복구 후보 선택 · " + std::to_string(total) + "개";
    }
    return "4. 읽기 전용 이미지 스캔";
}

void draw_central_panel(RecoveryApp& app, std::uint8_t step,
                        std::optional<core::RecoveryCandidate>& preview_request) {
    ui::vertical_space(16.0f);
    // Before the acknowledgement, step one stands alone, without the step indicator.
    if (!app.acknowledged) {
        step_one_section(app);
        return;
    }
    ui::begin_group_box();
    step_indicator_text(step);
    ui::end_group_box();
    ui::vertical_space(8.0f);
    // Steps 6, 3 and 2 have their own sections; every other value, 4 and 5 included, draws the
    // scan and selection section.
    switch (step) {
    case 6:
        result_verification_ui(app);
        break;
    case 3:
        step_three_section(app);
        break;
    case 2:
        step_two_section(app);
        break;
    default:
        scan_select_section(app, preview_request);
        break;
    }
}

} // namespace kestrel::app
