#include "candidate_labels.hpp"
#include "conditions.hpp"
#include "format.hpp"
#include "panels/workflow.hpp"
#include "recovery_actions.hpp"
#include "ui.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <imgui.h>
#include <set>
#include <span>

namespace kestrel::app {

namespace {

constexpr std::array<const char*, 8> grid_headers = {"선택", "파일명", "파일 시스템", "추정 유형",
                                                     "크기", "판정",   "복구 방식",   "확인"};
constexpr std::size_t name_column = 1;
constexpr float min_column_width = 116.0f;
// Beyond the cell padding, so that a column's widest text does not run into the next column's.
constexpr float column_gap = 12.0f;

std::string notes_text(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& note : notes) {
        text += text.empty() ? note : "\n" + note;
    }
    return text;
}

std::string verdict_text(core::Confidence confidence, unsigned score) {
    return std::string(confidence_label(confidence)) + " · " + std::to_string(score) + "점";
}

// Each column as wide as its widest cell, header included, and never under the minimum. Names and
// sizes are measured once per candidate; labels and verdicts once per value that occurs.
std::vector<float> measure_columns(const RecoveryApp& app) {
    std::vector<float> widths(grid_headers.size(), min_column_width);
    const auto widen_to = [&](std::size_t column, float content) {
        widths[column] = std::max(widths[column], content + column_gap);
    };
    const auto widen = [&](std::size_t column, std::string_view text) {
        widen_to(column, ui::text_width(text));
    };
    for (std::size_t column = 0; column < grid_headers.size(); ++column) {
        widen_to(column, ui::text_width(grid_headers[column], ui::Font::Strong));
    }
    widen_to(0, ImGui::GetFrameHeight());
    widen_to(7, ui::button_width("미리보기"));

    std::set<core::FileSystemKind> file_systems;
    std::set<std::optional<core::DetectedKind>> kinds;
    std::set<std::pair<core::Confidence, unsigned>> verdicts;
    std::set<core::Recoverability> methods;
    for (const core::FileSystemScan& scan : app.scans) {
        for (const core::RecoveryCandidate& c : scan.candidates) {
            widen(1, c.name);
            widen(4, byte_size_text(c.size));
            file_systems.insert(c.file_system);
            kinds.insert(c.detected_kind);
            verdicts.emplace(c.confidence, c.confidence_score);
            methods.insert(c.recoverability);
        }
    }
    for (const core::FileSystemKind kind : file_systems) {
        widen(2, file_system_label(kind));
    }
    for (const std::optional<core::DetectedKind>& kind : kinds) {
        widen(3, detected_kind_label(kind));
    }
    for (const auto& [confidence, score] : verdicts) {
        widen(5, verdict_text(confidence, score));
    }
    for (const core::Recoverability method : methods) {
        widen(6, recoverability_label(method));
    }
    return widths;
}

std::array<ui::GridColumn, grid_headers.size()> grid_columns(RecoveryApp& app) {
    std::vector<float>& widths = app.search_index.grid_widths();
    if (widths.size() != grid_headers.size()) {
        widths = measure_columns(app);
    }
    std::array<ui::GridColumn, grid_headers.size()> columns{};
    for (std::size_t column = 0; column < columns.size(); ++column) {
        columns[column] = {widths[column], column == name_column};
    }
    return columns;
}

// The name column stays at the left while the grid scrolls sideways: it may take only what
// leaves the preview button's column in view beside it.
float name_room(std::span<const ui::GridColumn> columns) {
    const float visible = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize;
    // A cell padding either side of the three edges: check box | name | ... | preview.
    const float edges = 6.0f * ImGui::GetStyle().CellPadding.x;
    return std::max(min_column_width, std::floor(visible - std::ceil(columns.front().width) -
                                                 std::ceil(columns.back().width) - edges));
}

void candidate_row(RecoveryApp& app, const core::RecoveryCandidate& candidate, float name_width,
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
    const std::string name = ui::fitted_text(candidate.name, name_width - column_gap);
    ui::text(name);
    if (name.size() != candidate.name.size()) {
        ui::tooltip(candidate.name);
    }
    ui::grid_next_cell();
    ui::text(file_system_label(candidate.file_system));
    ui::grid_next_cell();
    ui::text(detected_kind_label(candidate.detected_kind));
    ui::grid_next_cell();
    ui::text(byte_size_text(candidate.size));
    ui::grid_next_cell();
    ui::text(verdict_text(candidate.confidence, candidate.confidence_score));
    if (!candidate.validation_notes.empty()) {
        ui::tooltip(notes_text(candidate.validation_notes));
    }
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
    // A field being edited keeps its own copy and writes it back every frame: a search text the
    // program set meanwhile (a restored session) would be lost, the box showing another search
    // than the one that filters. Such a change ends the edit.
    if (app.filter_text != app.drawn_filter_text) {
        ui::end_text_edit("candidate-search");
    }
    ui::text_input("candidate-search", "파일명·확장자·FAT32·exFAT·신뢰도", &app.filter_text,
                   enabled, enabled && app.focus_search);
    app.drawn_filter_text = app.filter_text;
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
    const std::vector<CandidateRef>& rows = visible_rows(app, query);
    auto columns = grid_columns(app);
    // A longer name is cut and shown whole on hover.
    const float name_width = std::min(columns[name_column].width, name_room(columns));
    columns[name_column].width = name_width;
    // At most 360 points high; it keeps that height rather than shrinking to its rows.
    const float height = std::min(360.0f, ImGui::GetContentRegionAvail().y);
    // A new search starts at the top: the old offset may lie past the rows that are left.
    const std::uint64_t search_key = std::hash<std::string_view>{}(query);
    // The check box and the name stay at the left, so that scrolling sideways brings a row's
    // other cells, its preview button last, next to its name.
    if (!ui::begin_grid("candidates", columns, ImVec2(0.0f, height), search_key, name_column + 1)) {
        return;
    }
    ui::grid_next_row(true);
    for (const char* header : grid_headers) {
        ui::grid_next_cell();
        ui::text(header, ui::strong());
    }
    // Only the rows on screen are drawn; the clipper measures the first to place the rest.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const CandidateRef ref = rows[static_cast<std::size_t>(i)];
            candidate_row(app, app.scans[ref.scan].candidates[ref.candidate], name_width,
                          preview_request);
        }
    }
    clipper.End();
    ui::end_grid();
}

} // namespace kestrel::app
