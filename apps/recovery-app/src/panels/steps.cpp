/*
 * Draws the count line and the row of scan, session, selection and recovery buttons for steps 4
 * and 5. Each button goes through row_button so the row can place it, takes its enabled state from
 * a separate rule, and starts its action in the same frame it is clicked.
 */
#include "actions.hpp"
#include "panels/workflow.hpp"
#include "recovery_actions.hpp"
#include "session_actions.hpp"
#include "ui.hpp"

namespace kestrel::app {

namespace {

// Reports the button's width to the row before drawing it.
bool row_button(ui::WrappedRow& row, const char* label, bool enabled) {
    row.next(ui::button_width(label));
    return ui::button(label, enabled);
}

} // namespace

void scan_and_recover_steps_ui(RecoveryApp& app, std::uint64_t visible_count) {
    ui::WrappedRow row;
    const std::string counts = "표시 " + std::to_string(visible_count) + "개 · 선택 " +
                               std::to_string(app.selected_ids.size()) + "개";
    row.next(ui::text_width(counts));
    ui::text(counts, ui::coloured(ui::colour::secondary));

    if (row_button(row, scan_button_label(app), scan_enabled(app))) {
        app.pending_session_check.reset();
        start_scan(app);
    }
    if (row_button(row, "스캔 세션 열기 · Ctrl+Shift+O", open_session_enabled(app))) {
        open_scan_session(app);
    }
    ui::tooltip("저장된 결과를 그대로 신뢰하지 않고 연결 이미지를 다시 스캔해 지문을 비교합니다.");
    if (row_button(row, "스캔 세션 저장 · Ctrl+Shift+S", save_session_enabled(app))) {
        save_scan_session(app);
    }
    ui::tooltip("이미지 경로, 후보 메타데이터, 선택과 검색 상태를 새 JSON 파일로 저장합니다.");
    if (row_button(row, "표시 항목 선택", select_visible_enabled(app, visible_count))) {
        // Selects by the current search query, rebuilt from filter_text.
        select_visible_candidates(app, candidate_search_query(app.filter_text));
    }
    if (row_button(row, "선택 해제", unselect_enabled(app))) {
        // Clears the selection directly, without going through an action function.
        app.selected_ids.clear();
    }
    if (row_button(row, "5. 선택 파일 복구·검증", recover_enabled(app))) {
        start_recovery(app);
    }
}

} // namespace kestrel::app
