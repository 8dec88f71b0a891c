/*
 * Draws the left side panel inside one scroll area. It holds drive selection with a refresh
 * button, the selected drive's identity, the imaging and open-image buttons, the current image and
 * session paths, imaging progress, the six-step list, a fixed safety table and the job status. The
 * rules for what is enabled or shown live in small functions at the end that only read their
 * arguments; choose_source_drive is the handler that changes the selection. The status block is
 * scrolled into view while app.reveal_status_frames counts down.
 */
#include "panels/source_panel.hpp"

#include "actions.hpp"
#include "conditions.hpp"
#include "format.hpp"
#include "kestrel/core/text.hpp"
#include "panels/panels.hpp"
#include "ui.hpp"

#include <array>
#include <utility>

namespace kestrel::app {

namespace {

constexpr ImU32 grey = ui::colour::pending;

struct SafetyRow {
    const char* item;
    const char* value;
};
// Fixed text: nothing in these rows is read from the app's state.
constexpr std::array<SafetyRow, 5> safety_rows = {{
    {"원본 장치 쓰기", "코드 경로 없음"},
    {"시스템 디스크", "차단"},
    {"동일 물리 장치 출력", "차단"},
    {"기존 결과 덮어쓰기", "차단"},
    {"지원 파일시스템", "FAT32 · exFAT"},
}};

// A label at the left and another at the right end of the same line.
void label_with_right_value(const char* item, const char* value) {
    const float line_top = ImGui::GetCursorScreenPos().y;
    ui::text(item);
    const float height = ImGui::GetItemRectSize().y;
    // The measured height of the item is passed as both the value's height and the line's height,
    // so the value lines up with the item's row.
    ui::align_right(ui::text_width(value, ui::Font::Strong), height, line_top, height);
    ui::text(value, ui::strong(ui::colour::safe));
}

void heading_with_refresh(RecoveryApp& app) {
    const char* label = "장치 새로고침 · F5";
    const float line_top = ImGui::GetCursorScreenPos().y;
    ui::heading("2. 원본 선택");
    const float line_height = ImGui::GetItemRectSize().y;
    // The button is a frame-height item placed at the right of the heading's line, using the
    // heading's measured height for that line.
    ui::align_right(ui::button_width(label), ImGui::GetFrameHeight(), line_top, line_height);
    if (ui::button(label, refresh_button_enabled(app))) {
        refresh_devices(app);
    }
}

void device_rows_ui(RecoveryApp& app) {
    const std::vector<DeviceRowText> rows = device_row_text(app.drives);
    // With no drives there is no scroll area at all, rather than an empty one.
    if (rows.empty()) {
        return;
    }
    const bool enabled = drive_rows_enabled(app);
    // Two text lines per drive (title and details) plus the spacing between rows. For example, 21
    // px lines and 4 px spacing give 46, so two drives take 92, and four would take 184 but are
    // capped at 150 with a scroll bar.
    const float row_height =
        ImGui::GetTextLineHeightWithSpacing() * 2.0f + ImGui::GetStyle().ItemSpacing.y;
    const float height = std::min(150.0f, row_height * static_cast<float>(rows.size()));
    if (ui::begin_scroll_area("source-drive-rows", ImVec2(0.0f, height))) {
        for (const DeviceRowText& row : rows) {
            // The stable id scopes the widget id, so each row's "drive-row" selectable is
            // distinct.
            ui::IdScope id(row.key);
            const bool selected = app.selected_source_id == row.key;
            if (ui::selectable("drive-row", row.title, selected, enabled)) {
                // Also runs for a click on the already selected drive; the status is set again but
                // nothing is reset.
                choose_source_drive(app, row.key);
            }
            ui::text(row.details, ui::coloured(grey));
        }
    }
    ui::end_scroll_area();
}

void selected_source_block(const core::ExternalDrive& drive) {
    const core::DeviceIdentity& id = drive.identity;
    ui::separator();
    ui::text("선택한 원본 신원", ui::strong());
    // drive_letter is a single char turned into a one-letter string; a missing product id falls
    // back to a placeholder text.
    ui::wrapped_text(std::string(1, drive.drive_letter) + ": · " +
                     id.product_id.value_or("모델 정보 없음") + " · " +
                     byte_size_text(id.capacity_bytes));
    ui::wrapped_text("PhysicalDrive" + std::to_string(id.physical_drive_number) + " · " +
                     std::string(id.bus_type.text()) + " · 시스템 디스크 아님");
    ui::wrapped_text("장치 ID: " + id.stable_id, {ui::Font::Mono, std::nullopt});
}

void path_lines(const char* label, ui::Style label_style, const std::filesystem::path& path) {
    ui::text(label, label_style);
    ui::wrapped_text(core::platform::path_text(path), {ui::Font::Mono, std::nullopt});
}

// A status can quote a whole file's worth of outside text; wrapping that costs seconds a frame.
constexpr std::size_t drawn_status_bytes = 4096;

void status_text(std::string_view text) {
    ui::wrapped_text(core::text_excerpt(text, drawn_status_bytes));
}

void error_explanation_box(const ErrorGuidance& guidance) {
    ui::text("원인", ui::strong(ui::colour::error));
    status_text(guidance.cause);
    ui::text("영향", ui::strong());
    status_text(guidance.impact);
    ui::text("다음 행동", ui::strong(ui::colour::current));
    status_text(guidance.next_action);
}

// The status block sits at the foot of the panel, below the fold of a small window: every new
// status is scrolled into view, or the user would not see that anything happened.
void reveal_new_status(RecoveryApp& app, float top, float bottom) {
    if (app.reveal_status_frames == 0) {
        return;
    }
    const float x = ImGui::GetCursorScreenPos().x;
    if (ui::in_view(ImVec2(x, top), ImVec2(x, bottom))) {
        app.reveal_status_frames = 0;
        return;
    }
    ui::scroll_into_view(ImVec2(x, top), ImVec2(x, bottom));
    --app.reveal_status_frames;
}

void source_panel_body(RecoveryApp& app, std::uint8_t step) {
    ui::vertical_space(16.0f);
    heading_with_refresh(app);
    ui::text("연결된 USB·SD 외장 장치");
    if (app.refreshing_drives) {
        ui::spinner();
        ImGui::SameLine();
        ui::text("장치 확인 중");
    }
    device_rows_ui(app);
    if (show_empty_drive_text(app)) {
        ui::text("외장 장치가 없습니다.", ui::coloured(grey));
    }
    if (const std::string note = skip_note_text(app); !note.empty()) {
        ui::wrapped_text(note, ui::coloured(ui::colour::warning));
    }
    if (const core::ExternalDrive* drive = selected_drive(app)) {
        selected_source_block(*drive);
    }
    ui::vertical_space(8.0f);

    if (ui::button("3. 읽기 전용 이미지 만들기", imaging_button_enabled(app))) {
        start_imaging(app);
    }
    ui::tooltip("권장 경로 · 원본 USB에는 쓰지 않고 다른 물리 디스크에 전체 이미지를 만듭니다.");
    if (ui::button("기존 이미지 열기 · Ctrl+O", open_image_button_enabled(app))) {
        open_existing_image(app);
    }

    if (app.image_destination) {
        ui::separator();
        path_lines("이미지 목적지", {}, *app.image_destination);
    }
    if (app.image_path) {
        path_lines("현재 분석 이미지", ui::strong(), *app.image_path);
        if (app.image_capacity) {
            ui::text("이미지 크기: " + byte_size_text(*app.image_capacity));
        }
    }
    if (app.session_path) {
        path_lines("최근 스캔 세션", ui::strong(), *app.session_path);
        if (app.session_sha256) {
            ui::wrapped_text("SHA-256: " + *app.session_sha256, {ui::Font::Mono, std::nullopt});
        }
    }

    if (app.job == JobKind::Imaging) {
        ui::separator();
        // The bar shows only once progress exists, while the cancel button shows for the whole
        // imaging job.
        if (app.imaging_progress) {
            const auto [done, total] = *app.imaging_progress;
            ui::progress_bar(progress_fraction(done, total), progress_text(done, total));
        }
        if (ui::button("이미지 생성 취소")) {
            request_imaging_cancel(app);
        }
    }

    ui::separator();
    ui::heading("진행 단계");
    for (std::uint8_t s = 1; s <= 6; ++s) {
        step_row_ui(app, s, step);
    }

    ui::separator();
    ui::heading("안전 상태");
    for (const SafetyRow& row : safety_rows) {
        label_with_right_value(row.item, row.value);
    }

    ui::separator();
    // Taken before the heading, so the revealed span runs from the heading down to the last item
    // drawn.
    const float status_top = ImGui::GetCursorScreenPos().y;
    ui::heading("작업 상태");
    // The busy row replaces the badge; the status text below shows in both cases.
    if (show_busy_row(app)) {
        ui::spinner();
        ImGui::SameLine();
        ui::text(busy_label(app));
    } else {
        const StatusBadge badge = status_badge(app.status.tone);
        ui::text(badge.text, ui::strong(badge.colour));
    }
    ui::vertical_space(6.0f);
    status_text(app.status.text);
    if (app.status.guidance) {
        ui::begin_group_box();
        error_explanation_box(*app.status.guidance);
        ui::end_group_box();
    }
    // The bottom is that of the last item drawn above, which ends the status block.
    reveal_new_status(app, status_top, ImGui::GetItemRectMax().y);
}

} // namespace

// One row per drive, in the drives' order, keyed by the stable id that the selection is compared
// against.
std::vector<DeviceRowText> device_row_text(const std::vector<core::ExternalDrive>& drives) {
    std::vector<DeviceRowText> rows;
    rows.reserve(drives.size());
    for (const core::ExternalDrive& drive : drives) {
        const core::DeviceIdentity& id = drive.identity;
        rows.push_back({id.stable_id, core::describe_external_drive(drive),
                        byte_size_text(id.capacity_bytes) + " · PhysicalDrive" +
                            std::to_string(id.physical_drive_number) + " · " +
                            std::string(id.bus_type.text())});
    }
    return rows;
}

bool refresh_button_enabled(const RecoveryApp& app) {
    // Every enabling rule here needs acknowledged; refresh also waits for a running refresh to
    // end.
    return app.acknowledged && !app.refreshing_drives && is_idle(app);
}

bool drive_rows_enabled(const RecoveryApp& app) {
    return app.acknowledged && is_idle(app);
}

bool imaging_button_enabled(const RecoveryApp& app) {
    // Imaging also needs a drive that selected_drive can currently find.
    return app.acknowledged && is_idle(app) && selected_drive(app) != nullptr;
}

bool open_image_button_enabled(const RecoveryApp& app) {
    return app.acknowledged && is_idle(app);
}

bool show_empty_drive_text(const RecoveryApp& app) {
    // Hidden during a refresh, when the "checking" line shows instead of an empty-list message.
    return app.drives.empty() && !app.refreshing_drives;
}

std::string skip_note_text(const RecoveryApp& app) {
    if (app.skipped_drive_notes.empty()) {
        return {};
    }
    // Only the first note shows, however many drives were skipped.
    return "일부 장치 검사 제외: " + app.skipped_drive_notes.front();
}

bool show_busy_row(const RecoveryApp& app) {
    return app.job || app.pending_preview_id || app.refreshing_drives;
}

const char* busy_label(const RecoveryApp& app) {
    // Job kind is checked before the refresh, so a refresh during a job shows the job's label. A
    // pending preview alone falls through to the generic label.
    if (app.job == JobKind::Imaging) {
        return "이미지 생성 중";
    }
    if (app.job == JobKind::Scanning) {
        return "삭제 후보 스캔 중";
    }
    if (app.job == JobKind::Recovering) {
        return "선택 파일 복구 중";
    }
    if (app.refreshing_drives) {
        return "외장 장치 확인 중";
    }
    return "처리 중";
}

StatusBadge status_badge(StatusTone tone) {
    switch (tone) {
    case StatusTone::Neutral:
        return {"● 대기", grey};
    case StatusTone::Working:
        return {"● 처리 중", ui::colour::current};
    case StatusTone::Success:
        return {"● 완료", ui::colour::safe};
    case StatusTone::Warning:
        return {"● 주의", ui::colour::warning};
    case StatusTone::Error:
        // Error, and any value outside the listed ones, reaches the fallback after the switch.
        break;
    }
    return {"● 확인 필요", ui::colour::error};
}

float progress_fraction(std::uint64_t done, std::uint64_t total) {
    // Guards the division: a total of 0 gives 0 rather than NaN or infinity.
    if (total == 0) {
        return 0.0f;
    }
    // Clamped so that done above total shows as full; 3 GiB of 2 GiB gives 1.0.
    return std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
}

std::string progress_text(std::uint64_t done, std::uint64_t total) {
    return byte_size_text(done) + " / " + byte_size_text(total);
}

void choose_source_drive(RecoveryApp& app, const std::string& key) {
    // Any key different from the current selection, the first one included, clears the image path,
    // destination and capacity and the rest of the image context. The same key keeps them.
    if (app.selected_source_id != key) {
        app.image_path.reset();
        app.image_destination.reset();
        app.image_capacity.reset();
        reset_image_context(app);
    }
    app.selected_source_id = key;
    // Set on every click, whether the drive is the same or not.
    set_drive_list_status(app,
               "원본 장치를 선택했습니다. 모델·용량·PhysicalDrive 번호를 확인하세요.");
}

void draw_source_panel(RecoveryApp& app, std::uint8_t step) {
    // A zero size fills the remaining space, so the whole panel body scrolls as one.
    if (ui::begin_scroll_area("source-panel-scroll", ImVec2(0.0f, 0.0f))) {
        source_panel_body(app, step);
    }
    ui::end_scroll_area();
}

} // namespace kestrel::app
