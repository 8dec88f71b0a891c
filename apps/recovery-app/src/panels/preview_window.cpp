// The preview window's body: it only draws what the preview builder produced.
#include "candidate_labels.hpp"
#include "format.hpp"
#include "panels/panels.hpp"
#include "ui.hpp"

#include <string>

namespace kestrel::app {

namespace {

// Shared by the fixed warning line and every note from the preview builder.
constexpr ImU32 warning_colour = ui::rgba(0xA46914FF);

// The spinner and the label are each measured before being drawn; the spinner is given the frame
// height as its width.
void preview_pending_row_ui(const std::string& pending_id) {
    const std::string label = "후보 " + pending_id + "의 앞부분을 읽고 있습니다.";
    ui::WrappedRow row;
    row.next(ImGui::GetFrameHeight());
    ui::spinner();
    row.next(ui::text_width(label));
    ui::text(label);
}

void preview_summary_ui(const ShownPreview& shown) {
    const CandidatePreview& preview = shown.preview;
    const core::RecoveryCandidate& c = preview.candidate;
    // Joins file system, detected kind, recoverability and confidence score with " · "; a score of
    // 72, for example, ends the line with "72점".
    const std::string verdict = std::string(file_system_label(c.file_system)) + " · " +
                                std::string(detected_kind_label(c.detected_kind)) + " · " +
                                std::string(recoverability_label(c.recoverability)) + " · " +
                                std::to_string(c.confidence_score) + "점";
    const std::string read =
        "읽음 " + byte_size_text(preview.bytes_read) + " / " + byte_size_text(c.size);
    // whole_candidate picks which label shows: whether bytes_read covers the whole candidate or
    // only its start.
    const std::string extent = preview.whole_candidate ? "전체 후보 바이트" : "제한된 앞부분";
    ui::WrappedRow row;
    // Iterates over pointers, so the three strings are not copied into the initializer list.
    for (const std::string* label : {&verdict, &read, &extent}) {
        row.next(ui::text_width(*label));
        ui::text(*label);
    }
}

void preview_content_ui(const ShownPreview& shown) {
    const CandidatePreview& preview = shown.preview;
    // Drawing order is: name, fixed warning, summary, digest, validation notes, builder notes,
    // then the optional image and text, then the hex dump.
    ui::heading(preview.candidate.name);
    ui::text("미리보기는 복구 성공 보장이 아니며 원본 이미지에 쓰지 않습니다.",
             ui::strong(warning_colour));
    preview_summary_ui(shown);
    ui::text("미리보기 바이트 SHA-256: " + preview.sha256, {ui::Font::Mono, std::nullopt});
    for (const std::string& note : preview.candidate.validation_notes) {
        ui::wrapped_text("판정 근거: " + note);
    }
    for (const std::string& note : preview.notes) {
        ui::wrapped_text("주의: " + note, ui::coloured(warning_colour));
    }
    // Needs both the decoded picture and a texture. With a picture but no texture, the whole image
    // section, caption included, is skipped.
    if (preview.picture && shown.texture) {
        const PreviewPicture& picture = *preview.picture;
        ui::separator();
        ui::text("이미지 미리보기 · 원본 " + std::to_string(picture.source_width) + "×" +
                 std::to_string(picture.source_height) + " · 표시 " +
                 std::to_string(picture.width) + "×" + std::to_string(picture.height));
        // Already fitted into 760 x 520 by the builder.
        ImGui::Image(shown.texture->id(),
                     ImVec2(static_cast<float>(picture.width), static_cast<float>(picture.height)));
    }
    if (preview.text) {
        ui::separator();
        ui::text("텍스트 미리보기", ui::strong());
        ui::text_box("preview-text", *preview.text, 12);
    }
    // The hex dump is drawn for every preview, whether or not a picture or text was shown.
    ui::separator();
    ui::text("앞부분 256바이트", ui::strong());
    ui::text_box("preview-hex", preview.hex_dump, 16);
}

} // namespace

void preview_window_ui(const std::optional<std::string>& pending_preview_id,
                       const std::optional<ShownPreview>& shown_preview, bool scroll_to_top) {
    // Pending takes precedence: while a new preview loads, the spinner replaces the previous
    // preview even if shown_preview still holds it.
    if (pending_preview_id) {
        preview_pending_row_ui(*pending_preview_id);
        ui::text("원본 장치는 사용하지 않으며 현재 디스크 이미지만 읽습니다.");
    } else if (shown_preview) {
        // The area is the same for every preview: a new one would open where the last was left.
        if (ui::begin_scroll_area("candidate-preview-scroll", ImVec2(0, 0), false, scroll_to_top)) {
            preview_content_ui(*shown_preview);
        }
        // Called whether or not begin_scroll_area returned true, as every scroll area in these
        // panels does.
        ui::end_scroll_area();
    } else {
        ui::text("표의 ‘미리보기’ 버튼으로 후보를 선택하세요.");
    }
}

} // namespace kestrel::app
