#include "candidate_labels.hpp"
#include "conditions.hpp"
#include "format.hpp"
#include "panels/workflow.hpp"
#include "recovery_actions.hpp"
#include "ui.hpp"

#include <imgui.h>

namespace kestrel::app {

namespace {

constexpr const char* grid_headers[] = {"선택", "파일명", "파일 시스템", "추정 유형",
                                        "크기", "판정",   "복구 방식",   "확인"};

std::string notes_text(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& note : notes) {
        text += text.empty() ? note : "\n" + note;
    }
    return text;
}

void candidate_row(RecoveryApp& app, const core::RecoveryCandidate& candidate,
                   std::optional<core::RecoveryCandidate>& preview_request) {
    const ui::IdScope id(candidate.id);
    ui::grid_next_row();
    ui::grid_next_cell();
    bool selected = app.selected_ids.contains(candidate.id);
    if (ui::checkbox("", &selected, checkboxes_enabled(app))) {
        if (selected) {
            app.selected_ids.insert(candidate.id);
        } else {
            app.selected_ids.erase(candidate.id);
        }
    }
    ui::grid_next_cell();
    ui::text(candidate.name);
    ui::grid_next_cell();
    ui::text(file_system_label(candidate.file_system));
    ui::grid_next_cell();
    ui::text(detected_kind_label(candidate.detected_kind));
    ui::grid_next_cell();
    ui::text(byte_size_text(candidate.size));
    ui::grid_next_cell();
    ui::text(std::string(confidence_label(candidate.confidence)) + " · " +
             std::to_string(candidate.confidence_score) + "점");
    ui::tooltip(notes_text(candidate.validation_notes));
    ui::grid_next_cell();
    ui::text(recoverability_label(candidate.recoverability));
    ui::grid_next_cell();
    if (ui::button("미리보기", preview_enabled(app))) {
        preview_request = candidate;
    }
    ui::tooltip("현재 디스크 이미지에서 제한된 바이트만 읽습니다.");
}

} // namespace

void candidate_search_bar(RecoveryApp& app) {
    ui::WrappedRow row;
    row.next(ui::text_width("후보 검색"));
    ui::text("후보 검색");
    const bool enabled = search_field_enabled(app);
    row.next(260.0f);
    ImGui::SetNextItemWidth(260.0f);
    ui::text_input("candidate-search", "파일명·확장자·FAT32·exFAT·신뢰도", &app.filter_text,
                   enabled, enabled && app.focus_search);
    // Taken or not, the request ends here: a disabled field must not steal the focus later.
    app.focus_search = false;
    row.next(ui::button_width("검색 지우기"));
    if (ui::button("검색 지우기", clear_search_enabled(app))) {
        app.filter_text.clear();
    }
    row.next(ui::button_width("모든 후보 선택"));
    if (ui::button("모든 후보 선택", select_all_enabled(app))) {
        select_all_candidates(app);
    }
}

void candidate_grid(RecoveryApp& app, std::string_view query,
                    std::optional<core::RecoveryCandidate>& preview_request) {
    if (!ui::begin_grid("candidates", 8, 116.0f)) {
        return;
    }
    ui::grid_next_row();
    for (const char* header : grid_headers) {
        ui::grid_next_cell();
        ui::text(header, ui::strong());
    }
    const std::vector<CandidateRef>& rows = visible_rows(app, query);
    // Only the rows on screen are drawn; the clipper measures the first to place the rest.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const CandidateRef ref = rows[static_cast<std::size_t>(i)];
            candidate_row(app, app.scans[ref.scan].candidates[ref.candidate], preview_request);
        }
    }
    clipper.End();
    ui::end_grid();
}

} // namespace kestrel::app
