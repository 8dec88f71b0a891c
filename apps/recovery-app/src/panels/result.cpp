/*
 * Draws step 6, the outcome of the last recovery run. It shows the output folder, counts, what the
 * SHA-256 values do and do not prove, report paths and warnings, one row per recovered file or
 * failure, and the imaging evidence. The two buttons only record a path in a local request, which
 * result_verification_ui hands to open_result once, after the whole section is drawn. Without a
 * run, only a message and the imaging evidence appear.
 */
#include "kestrel/core/platform/file.hpp"
#include "panels/workflow.hpp"
#include "recovery_actions.hpp"
#include "ui.hpp"

namespace kestrel::app {

namespace {

using core::platform::path_text;

// Writes the folder into request instead of opening it, so opening happens only after drawing
// ends.
void output_folder_row_ui(const RecoveryRun& run, std::optional<std::filesystem::path>& request) {
    ui::WrappedRow row;
    const std::string label = "출력 폴더: " + path_text(run.output_folder);
    row.next(ui::text_width(label));
    ui::wrapped_text(label);
    row.next(ui::button_width("결과 폴더 열기"));
    if (ui::button("결과 폴더 열기")) {
        request = run.output_folder;
    }
}

void report_row_ui(const std::filesystem::path& html,
                   std::optional<std::filesystem::path>& request) {
    ui::WrappedRow row;
    const std::string label = "HTML 보고서: " + path_text(html);
    row.next(ui::text_width(label));
    ui::wrapped_text(label);
    row.next(ui::button_width("보고서 열기"));
    if (ui::button("보고서 열기")) {
        request = html;
    }
}

struct ResultLine {
    std::string text;
    std::optional<ImU32> colour;
};

// Each file's verification warning follows right after its own row, and all failures come after
// all files.
std::vector<ResultLine> result_lines(const RecoveryRun& run) {
    std::vector<ResultLine> lines;
    for (const RecoveredFile& file : run.files) {
        lines.push_back({result_row_text(file), std::nullopt});
        if (file.verification_error) {
            lines.push_back({"검증 경고: " + *file.verification_error, ui::colour::warning});
        }
    }
    for (const RecoveryFailure& failure : run.failures) {
        lines.push_back({"✕ " + failure.candidate_name + " · " + failure.error, ui::colour::error});
    }
    return lines;
}

// Long paths wrap rather than run past the right edge; the area shrinks to the wrapped rows,
// measured at the width they will have beside a scroll bar.
void result_rows_ui(const RecoveryRun& run) {
    const std::vector<ResultLine> lines = result_lines(run);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float wrap_width = ImGui::GetContentRegionAvail().x - style.ScrollbarSize;
    constexpr float max_height = 280.0f;
    // The 4 is spare height. For example, rows of 18 px with ItemSpacing.y of 4 add 22 each: three
    // rows give an area 70 tall, while the 13th row reaches 290, stops the loop, and the area is
    // capped at 280.
    float rows_height = 4.0f;
    // Rows past the area's cap change nothing: a run of thousands is not measured every frame.
    for (const ResultLine& line : lines) {
        const char* begin = line.text.data();
        rows_height += ImGui::CalcTextSize(begin, begin + line.text.size(), false, wrap_width).y +
                       style.ItemSpacing.y;
        if (rows_height >= max_height) {
            break;
        }
    }
    // Every line is drawn inside the area; only the area's height came from the measured prefix.
    if (ui::begin_scroll_area("result-rows", ImVec2(0.0f, std::min(max_height, rows_height)))) {
        for (const ResultLine& line : lines) {
            ui::wrapped_text(line.text, {ui::Font::Body, line.colour});
        }
    }
    ui::end_scroll_area();
}

void image_evidence_ui(const RecoveryApp& app) {
    if (app.imaging_outcome) {
        ui::separator();
        ui::text("원본 이미지 증거", ui::strong());
        image_evidence_lines(*app.imaging_outcome);
    }
}

} // namespace

void result_verification_ui(RecoveryApp& app) {
    // Both buttons write here; if both were clicked in one frame, the report button, drawn later,
    // wins.
    std::optional<std::filesystem::path> request;
    ui::heading("6. 결과 검증");
    if (!app.recovery_run) {
        ui::text("아직 복구 결과가 없습니다.");
        // The imaging evidence shows even before any recovery has run.
        image_evidence_ui(app);
        return;
    }
    const RecoveryRun& run = *app.recovery_run;
    output_folder_row_ui(run, request);
    const ResultCounts counts = result_counts(run);
    ui::text("복구 성공 " + std::to_string(counts.recovered) + "개 · SHA-256 계산 " +
                 std::to_string(counts.digested) + "개 · 복구 실패 " +
                 std::to_string(counts.failed) + "개",
             ui::strong());
    ui::begin_group_box();
    ui::text("SHA-256은 이번 복구 출력이 이후 바뀌지 않았는지 확인하는 값입니다.", ui::strong());
    ui::text("삭제 전 원본 해시가 별도로 없으면 원본과 완전히 동일하다는 뜻은 아닙니다.");
    ui::end_group_box();
    if (run.report_html_path) {
        report_row_ui(*run.report_html_path, request);
    }
    if (run.report_json_path) {
        ui::wrapped_text("JSON 증거: " + path_text(*run.report_json_path));
    }
    if (run.report_error) {
        ui::wrapped_text("보고서 경고: " + *run.report_error, ui::coloured(ui::colour::warning));
    }
    result_rows_ui(run);
    image_evidence_ui(app);
    // The request copies its path, so the run may go away meanwhile without harm.
    if (request) {
        open_result(app, *request);
    }
}

} // namespace kestrel::app
