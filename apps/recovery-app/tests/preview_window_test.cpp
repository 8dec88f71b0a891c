// The preview window's three states, and what a preview's arrival does to them.
#include "support/harness.hpp"
#include "workers.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace kestrel::app {
namespace {

using testing::Harness;

const std::string id = "fat32:1:4096";

// Builds a finished preview of the candidate `id`: ten bytes read out of ten, so the whole
// candidate was read. It carries three validation notes, a 64-character digest and a one-line hex
// dump. A picture is attached only when `with_picture` is true, so a test can check both the image
// branch and the no-image branch.
CandidatePreview ready_preview(bool with_picture) {
    CandidatePreview p;
    p.candidate = testing::candidate(id, "photo.jpg");
    p.candidate.size = 10;
    p.candidate.detected_kind = core::DetectedKind::Jpeg;
    p.candidate.validation_notes = {"one", "two", "three"};
    p.bytes_read = 10;
    p.whole_candidate = true;
    p.sha256 = std::string(64, 'a');
    p.hex_dump = "00000000  ff d8 ff\n";
    if (with_picture) {
        // The pixel buffer holds 97 × 61 × 4 bytes, four bytes for each pixel at the 97×61 display
        // size. The 194×122 pair is the source size that the window prints next to the display
        // size.
        p.picture = PreviewPicture{std::vector<std::uint8_t>(97 * 61 * 4, 0x80), 194, 122, 97, 61};
    }
    return p;
}

// Draws one frame right after `start()`, so the app has already been through a frame before a test
// changes its state.
Harness& started(Harness& h) {
    h.start();
    h.frame();
    return h;
}

// Puts the app into the waiting state for `id` by setting the pending id and opening the window.
// Only an arrival whose id equals this pending id is taken up.
void await_preview(Harness& h) {
    h.app().pending_preview_id = id;
    h.app().preview_window_open = true;
}

TEST(PreviewWindow, PendingShowsOnlyTheWaitingRowEvenOverAnOlderPreview) {
    Harness h;
    started(h);
    // Places an older preview with no texture, to show that a pending request hides it rather than
    // drawing it under the waiting row.
    h.app().shown_preview = ShownPreview{nullptr, ready_preview(false)};
    await_preview(h);
    h.frame();
    EXPECT_TRUE(h.drawn().contains("후보 " + id + "의 앞부분을 읽고 있습니다."));
    EXPECT_TRUE(h.drawn().contains("원본 장치는 사용하지 않으며 현재 디스크 이미지만 읽습니다."));
    // The hex dump heading is part of the preview content, so its absence proves the older preview
    // was not drawn.
    EXPECT_FALSE(h.drawn().contains("앞부분 256바이트"));
}

TEST(PreviewWindow, ArrivalUploadsThePictureAndDrawsTheContent) {
    Harness h;
    started(h);
    await_preview(h);
    h.send(PreviewReady{id, ready_preview(true)});
    h.frame();
    // Exactly one upload happens, because only the picture needs a texture. Its name is built from
    // the candidate id, and its byte count is the whole 97 × 61 × 4 buffer.
    ASSERT_EQ(h.textures().uploads.size(), 1u);
    EXPECT_EQ(h.textures().uploads[0].name, "recovery-preview-" + id);
    EXPECT_EQ(h.textures().uploads[0].width, 97u);
    EXPECT_EQ(h.textures().uploads[0].bytes, 97u * 61 * 4);
    // `live` counts textures that are currently held. It rises to 1 on upload and is checked again
    // after the preview is dropped.
    EXPECT_EQ(*h.textures().live, 1);
    EXPECT_FALSE(h.app().pending_preview_id.has_value());
    EXPECT_TRUE(h.app().preview_window_open);
    const ui::Recording& drawn = h.drawn();
    EXPECT_TRUE(drawn.contains("photo.jpg"));
    EXPECT_TRUE(drawn.contains("미리보기는 복구 성공 보장이 아니며 원본 이미지에 쓰지 않습니다."));
    EXPECT_TRUE(drawn.contains("읽음 10 B / 10 B"));
    EXPECT_TRUE(drawn.contains("전체 후보 바이트"));
    EXPECT_TRUE(drawn.contains("미리보기 바이트 SHA-256: " + std::string(64, 'a')));
    // Each of the three validation notes is drawn once with its prefix, so the three counts add up
    // to 3.
    EXPECT_EQ(drawn.all("판정 근거: one").size() + drawn.all("판정 근거: two").size() +
                  drawn.all("판정 근거: three").size(),
              3u);
    // `notes` is empty in this preview, so no warning line may appear.
    EXPECT_FALSE(drawn.contains("주의: "));
    EXPECT_TRUE(drawn.contains("이미지 미리보기 · 원본 194×122 · 표시 97×61"));
    EXPECT_FALSE(drawn.contains("텍스트 미리보기"));
    EXPECT_TRUE(drawn.contains("앞부분 256바이트"));

    // A new request drops the preview and frees its texture.
    await_preview(h);
    // Resetting the shown preview must release its texture, taking the live count from 1 back to
    // 0.
    h.app().shown_preview.reset();
    EXPECT_EQ(*h.textures().live, 0);
}

TEST(PreviewWindow, CutPreviewWithNotesAndTextButNoPicture) {
    Harness h;
    started(h);
    await_preview(h);
    CandidatePreview p = ready_preview(false);
    // With 3,000,000 bytes total and 65,536 read, the sizes print in binary units. 65,536 / 1,024
    // gives 64.0 KB, and 3,000,000 / 1,048,576 ≈ 2.86, which prints as 2.9 MB.
    p.candidate.size = 3'000'000;
    p.bytes_read = 65'536;
    p.whole_candidate = false;
    p.notes = {"안전 상한에 따라 앞부분 64.0 KB만 읽었습니다."};
    p.text = "hello";
    h.send(PreviewReady{id, p});
    h.frame();
    // No picture was attached, so nothing is uploaded, and the text section is drawn instead of
    // the image section.
    EXPECT_TRUE(h.textures().uploads.empty());
    EXPECT_TRUE(h.drawn().contains("읽음 64.0 KB / 2.9 MB"));
    EXPECT_TRUE(h.drawn().contains("제한된 앞부분"));
    EXPECT_TRUE(h.drawn().contains("주의: 안전 상한에 따라 앞부분 64.0 KB만 읽었습니다."));
    EXPECT_TRUE(h.drawn().contains("텍스트 미리보기"));
    EXPECT_FALSE(h.drawn().contains("이미지 미리보기"));
}

// One scroll area serves every preview: a new one must not open where the last was left.
TEST(PreviewWindow, ANewPreviewOpensAtItsTop) {
    Harness h;
    started(h);
    CandidatePreview long_one = ready_preview(false);
    // Sixty notes and 4,000 characters of text make the content taller than the scroll area, so
    // the wheel has room to move it.
    long_one.candidate.validation_notes.assign(60, "판정 근거 한 줄");
    long_one.text = std::string(4000, 't');
    await_preview(h);
    h.send(PreviewReady{id, long_one});
    h.frames(2);
    const ui::Item* heading = h.find("photo.jpg");
    ASSERT_NE(heading, nullptr);
    // Puts the mouse just below the heading, inside the scroll area, and turns the wheel down by
    // 30 steps for one frame. The wheel is then zeroed so later frames do not keep scrolling.
    ImGui::GetIO().MousePos = ImVec2(heading->min.x + 20, heading->max.y + 40);
    ImGui::GetIO().MouseWheel = -30.0f;
    h.frame();
    ImGui::GetIO().MouseWheel = 0.0f;
    h.frames(2);
    heading = h.find("photo.jpg");
    ASSERT_NE(heading, nullptr);
    // A heading whose bottom edge lies above its clip rectangle has scrolled out of view, which
    // confirms the first preview really moved.
    ASSERT_LT(heading->max.y, heading->clip_min.y) << "the first preview scrolled down";

    CandidatePreview next = long_one;
    next.candidate.name = "다음 사진.jpg";
    // A new request is drawn for one frame before the next preview arrives, just as a real request
    // would be.
    await_preview(h);
    h.frame();
    h.send(PreviewReady{id, next});
    h.frame();
    heading = h.find("다음 사진.jpg");
    ASSERT_NE(heading, nullptr);
    // The new heading must lie wholly inside the clip rectangle, meaning the scroll position was
    // reset to the top.
    EXPECT_GE(heading->min.y, heading->clip_min.y);
    EXPECT_LE(heading->max.y, heading->clip_max.y);
}

TEST(PreviewWindow, StaleArrivalsChangeNothing) {
    Harness h;
    started(h);
    await_preview(h);
    // For another candidate.
    h.send(PreviewReady{"fat32:1:8192", ready_preview(true)});
    h.frame();
    EXPECT_EQ(h.app().pending_preview_id, id);
    EXPECT_FALSE(h.app().shown_preview.has_value());
    EXPECT_TRUE(h.textures().uploads.empty());
    // After the image context was reset, nothing is pending any more.
    reset_image_context(h.app());
    h.send(PreviewReady{id, ready_preview(true)});
    h.frame();
    EXPECT_FALSE(h.app().shown_preview.has_value());
    EXPECT_TRUE(h.textures().uploads.empty());
}

TEST(PreviewWindow, FailedPreviewLeavesTheWindowOpenAndEmpty) {
    Harness h;
    started(h);
    h.app().shown_preview = ShownPreview{nullptr, ready_preview(false)};
    await_preview(h);
    // A failed result still clears the older preview. The window stays open and shows the prompt
    // for choosing a candidate.
    h.send(PreviewReady{id, err(std::string("I/O error: short read"))});
    h.frame();
    EXPECT_TRUE(h.app().preview_window_open);
    EXPECT_FALSE(h.app().shown_preview.has_value());
    EXPECT_TRUE(h.drawn().contains("표의 ‘미리보기’ 버튼으로 후보를 선택하세요."));
    EXPECT_FALSE(h.drawn().contains("앞부분 256바이트"));
}

} // namespace
} // namespace kestrel::app
