/*
 * Supplies the step names, hints and per-step look, and draws the header row and the boxed step
 * tracker from them. `steps` holds six name and hint pairs indexed by step number minus one.
 * step_look works out a step's fill, marker and colour from step_done and the current step on
 * every call. step_box draws a box and step_box_width measures the same text in the same fonts, so
 * the wrapped row lays out exactly what is drawn. The header row places the title, separator,
 * version and banner by screen position, then moves the cursor below the tallest of them.
 */
#include "conditions.hpp"
#include "panels/panels.hpp"
#include "ui.hpp"

#include <array>
#include <string>

namespace kestrel::app {

namespace {

struct StepText {
    const char* name;
    const char* hint;
};

// Indexed by step - 1, so step numbers run 1 to 6; the loops in step_tracker_ui and the source
// panel rely on there being exactly six entries.
const std::array<StepText, 6> steps = {{
    {"시작 안내", "지원 범위와 원본 보호 원칙을 확인하세요."},
    {"원본 선택", "모델·용량·PhysicalDrive 번호로 원본을 확인하세요."},
    {"이미지 확보", "권장: 원본과 다른 물리 디스크에 전체 이미지를 만드세요."},
    {"읽기 전용 스캔", "확보한 이미지에서만 삭제 후보를 읽기 전용으로 찾습니다."},
    {"선택·복구", "유형·점수·판정 근거를 보고 복구 대상을 선택하세요."},
    {"결과 검증", "복구 출력의 SHA-256과 HTML·JSON 보고서를 확인하세요."},
}};

constexpr ImU32 build_colour = ui::colour::secondary;
constexpr ImU32 fill_current = ui::rgba(0xE8F1FCFF);
constexpr ImU32 fill_done = ui::rgba(0xEAF7F0FF);
constexpr ImU32 fill_pending = ui::rgba(0xF6F8FBFF);
const ImVec2 box_padding{10.0f, 6.0f};
constexpr float box_rounding = 6.0f;

// For example, marker "▶" and step 3 give "▶ 3".
std::string marker_text(const StepLook& look, std::uint8_t step) {
    return std::string(look.marker) + " " + std::to_string(step);
}

// The next item of the row centred on the line that began at `top` with height `height`.
void centre_on_line(float top, float height, float item_height) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, top + (height - item_height) * 0.5f));
}

void step_box(const RecoveryApp& app, std::uint8_t step, std::uint8_t current) {
    const StepLook look = step_look(app, step, current);
    ui::begin_filled_box(look.fill, box_padding, box_rounding);
    ui::text(marker_text(look, step), ui::strong(look.marker_colour));
    ImGui::SameLine();
    ui::text(step_name(step),
             {look.name_strong ? ui::Font::Strong : ui::Font::Body, look.marker_colour});
    ui::end_filled_box();
}

// This must add up the same pieces step_box draws: padding on both sides, the marker in the strong
// font, the SameLine gap of ItemSpacing.x, and the name in its chosen font. A mismatch lets the
// row wrap too early or lets a box run past the edge.
float step_box_width(const RecoveryApp& app, std::uint8_t step, std::uint8_t current) {
    const StepLook look = step_look(app, step, current);
    return box_padding.x * 2.0f + ui::text_width(marker_text(look, step), ui::Font::Strong) +
           ImGui::GetStyle().ItemSpacing.x +
           ui::text_width(step_name(step), look.name_strong ? ui::Font::Strong : ui::Font::Body);
}

} // namespace

const char* step_name(std::uint8_t step) {
    // step is 1-based. A step of 0 wraps to a huge unsigned index and 7 or more is past the end;
    // either makes at() throw std::out_of_range.
    return steps.at(step - 1U).name;
}

const char* step_hint(std::uint8_t step) {
    return steps.at(step - 1U).hint;
}

StepLook step_look(const RecoveryApp& app, std::uint8_t step, std::uint8_t current) {
    StepLook look;
    look.done = step_done(app, step);
    look.current = step == current;
    // Current wins over done for the fill, but done wins for the marker below. A step that is both
    // current and done gets fill_current, the "●" marker in the safe colour, and a strong name.
    look.fill = look.current ? fill_current : look.done ? fill_done : fill_pending;
    if (look.done) {
        look.marker = "●";
        look.marker_colour = ui::colour::safe;
    } else if (look.current) {
        look.marker = "▶";
        look.marker_colour = ui::colour::current;
    } else {
        look.marker = "○";
        look.marker_colour = ui::colour::pending;
    }
    look.name_strong = look.current;
    return look;
}

void header_panel_ui(RecoveryApp& app, std::uint8_t step) {
    ui::vertical_space(12.0f);

    const float line_top = ImGui::GetCursorScreenPos().y;
    ui::text(product_title, {ui::Font::Heading, std::nullopt});
    const float line_height = ImGui::GetItemRectSize().y;
    const float body_height = ImGui::GetTextLineHeight();
    // With the item height equal to the line height, the offset is 0 and the separator starts at
    // the line's top. The version text is body height and is pushed down by half the difference,
    // e.g. (30 − 18) / 2 = 6.
    centre_on_line(line_top, line_height, line_height);
    ui::vertical_separator();
    centre_on_line(line_top, line_height, body_height);
    ui::text(product_version, ui::coloured(build_colour));
    const char* banner = "원본 쓰기 0 · 읽기 전용 안전 모드";
    const float banner_width = ui::text_width(banner, ui::Font::Strong);
    ui::align_right(banner_width, body_height, line_top, line_height);
    ui::text(banner, ui::strong(ui::colour::safe));
    // Centring left the cursor under the shorter items. Taking the max with the heading's bottom
    // plus item spacing makes the content below start under the heading, never over it.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x,
               std::max(ImGui::GetCursorScreenPos().y,
                        line_top + line_height + ImGui::GetStyle().ItemSpacing.y)));

    ui::vertical_space(10.0f);
    ui::separator();
    ui::vertical_space(6.0f);
    step_tracker_ui(app, step);
    ui::vertical_space(6.0f);
}

void step_tracker_ui(const RecoveryApp& app, std::uint8_t step) {
    ui::WrappedRow row;
    for (std::uint8_t s = 1; s <= 6; ++s) {
        row.next(step_box_width(app, s, step));
        step_box(app, s, step);
    }
}

void step_row_ui(const RecoveryApp& app, std::uint8_t step, std::uint8_t current) {
    const StepLook look = step_look(app, step, current);
    ui::text(marker_text(look, step), ui::strong(look.marker_colour));
    ImGui::SameLine();
    ui::text(step_name(step),
             {look.name_strong ? ui::Font::Strong : ui::Font::Body, look.marker_colour});
}

void step_indicator_text(std::uint8_t step) {
    const std::string line =
        "현재 " + std::to_string(step) + "단계 · " + std::string(step_name(step));
    const char* hint = step_hint(step);
    ui::WrappedRow row;
    row.next(ui::text_width(line, ui::Font::Strong));
    ui::text(line, ui::strong(ui::colour::current));
    row.next(ui::text_width(hint));
    ui::text(hint);
}

} // namespace kestrel::app
