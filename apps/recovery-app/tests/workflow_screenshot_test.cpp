// Steps 1 to 3, imaging in progress and the preview window, drawn by the real frame code with the
// real renderer and left as PNG files in the build folder to be looked at.
#if !defined(_WIN32)
#include "entry.hpp"
#include "gl_textures.hpp"
#include "jobs/preview_job.hpp"
#include "session_actions.hpp"
#include "support/harness.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace kestrel::app {
namespace {

using testing::Harness;

// `before_frame` runs inside the renderer's context, ahead of each frame.
void shoot(Harness& h, const char* file, ImVec2 size = {1280.0f, 720.0f},
           const std::function<void(RecoveryApp&)>& before_frame = {}) {
    // The harness's app is drawn inside the renderer's ImGui context. Each frame copies that
    // context's fonts into app.fonts before run_frame, so the frame code uses fonts of the current
    // context.
    RecoveryApp& app = h.app();
    const test::ScreenshotResult result = test::render_frames(
        {static_cast<int>(size.x), static_cast<int>(size.y), 3}, [&](const AppFonts& fonts) {
            app.fonts = fonts;
            if (before_frame) {
                before_frame(app);
            }
            run_frame(app, FrameInput{});
        });
    // A failed render ends this shot. The file name is added to the failure message.
    ASSERT_EQ(result.error, "") << file;
    // More than two colours rules out a frame that shows only the background clear.
    EXPECT_GT(result.shot.colour_count(), 2u) << file << " is blank";
    EXPECT_TRUE(test::write_png(result.shot, test::screenshot_folder() / file));
}

// One fixed SD-card drive serves every shot. Tests select it by its stable_id.
core::ExternalDrive sd_card() {
    core::ExternalDrive d;
    d.identity.physical_drive_number = 3;
    d.identity.bus_type = core::BusType::Tag::Sd;
    d.identity.vendor_id = "Generic";
    d.identity.product_id = "STORAGE DEVICE";
    d.identity.serial_number = "000000001532";
    // 31914983424 bytes divided by 2^30 is about 29.7, the total in the imaging status text below.
    d.identity.capacity_bytes = 31'914'983'424ULL;
    d.identity.logical_sector_size = 512;
    d.identity.stable_id = "usb-generic-storage-device-000000001532";
    d.volume_label = "카메라";
    d.file_system = "FAT32";
    d.drive_letter = 'E';
    return d;
}

// Fills the drive list and its notes and marks refreshing as done, so the frames show a settled
// list.
void with_drives(RecoveryApp& app) {
    app.drives = {sd_card()};
    app.skipped_drive_notes = {"C: 검사 제외 · system disk is blocked"};
    app.refreshing_drives = false;
}

TEST(WorkflowScreenshots, StepsOneToThreeAndImaging) {
    Harness h({.threads = testing::TestThreads::Mode::Queue});
    h.start();
    RecoveryApp& app = h.app();
    with_drives(app);
    // State carries over between shots within this test. Each later step changes fields on the
    // same app and draws again.
    shoot(h, "step1-start.png");
    // The 980x640 shots show the smallest layout of each step.
    shoot(h, "step1-start-minimum.png", {980.0f, 640.0f});

    app.acknowledged = true;
    set_drive_list_status(app, "안전 안내를 확인했습니다. 2단계에서 원본 장치를 선택하세요.");
    shoot(h, "step2-choose.png");

    app.selected_source_id = sd_card().identity.stable_id;
    set_drive_list_status(app,
                          "원본 장치를 선택했습니다. 모델·용량·PhysicalDrive 번호를 확인하세요.");
    shoot(h, "step3-selected.png");
    shoot(h, "step3-selected-minimum.png", {980.0f, 640.0f});

    // Imaging is shown as running by setting the job, a cancel flag and the progress directly. No
    // imaging work is started.
    app.job = JobKind::Imaging;
    app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    app.image_destination = "/media/backup/dizidividuduvo-E-readonly.img";
    // 12884901888 is exactly 12 x 2^30, the "12.0" in the status text.
    app.imaging_progress =
        std::make_pair(std::uint64_t{12'884'901'888ULL}, std::uint64_t{31'914'983'424ULL});
    set_status(app, StatusTone::Working, "읽기 전용 이미지 생성 중 · 12.0 GB / 29.7 GB");
    shoot(h, "step3-imaging.png");
    shoot(h, "step3-imaging-minimum.png", {980.0f, 640.0f});
    // The job and the progress are cleared before the error shot, so that shot shows no imaging in
    // progress.
    app.job.reset();

    app.imaging_progress.reset();
    set_error(app, "이미지 생성에 실패했습니다.",
              "원본 또는 시스템 디스크와 목적지가 안전 정책상 충돌합니다.",
              "원본 덮어쓰기 위험을 막기 위해 파일 생성 전에 차단했습니다.",
              "원본과 다른 물리 디스크의 폴더를 목적지로 선택하세요.");
    shoot(h, "step3-error-minimum.png", {980.0f, 640.0f});

    // An image another process moved or replaced during the run, as the finished message says it.
    app.job = JobKind::Imaging;
    // The job is set back to Imaging first, and the finished message is then passed through the
    // harness. The app's own handling of that message sets what the shot shows.
    h.send(ImagingFinished{err(std::string("이미지 출력 파일이 작업 중에 옮겨지거나 바뀌었습니다: "
                                           "/media/backup/dizidividuduvo-E-readonly.img"))});
    shoot(h, "step3-image-replaced-minimum.png", {980.0f, 640.0f});

    // An image another process cut or extended during the run.
    app.job = JobKind::Imaging;
    h.send(ImagingFinished{err(std::string("이미지 출력 파일이 작업 중에 다른 프로그램에 의해 "
                                           "변경되었습니다: "
                                           "/media/backup/dizidividuduvo-E-readonly.img"))});
    shoot(h, "step3-image-changed-minimum.png", {980.0f, 640.0f});
}

// Saves a scan session during rendering, so the shot shows the side panel after a save, and checks
// that the save ended in success.
TEST(WorkflowScreenshots, SidePanelAfterASessionSave) {
    kestrel::test::TempDir dir;
    const std::filesystem::path image = dir / "card.img";
    // A 4096-byte file of 'c' gives image_path and image_destination an existing file.
    std::ofstream(image) << std::string(4096, 'c');
    Harness h({.threads = testing::TestThreads::Mode::Queue});
    h.start();
    RecoveryApp& app = h.app();
    with_drives(app);
    testing::show_scan_results(app, testing::long_named_candidates(6));
    app.selected_source_id = sd_card().identity.stable_id;
    app.image_path = image;
    app.image_destination = image;
    // One queued dialog answer serves the single save below.
    h.dialogs().save_answers.push_back(dir / "card.dizidividuduvo-session.json");
    bool saved = false;
    // Saved in the renderer's context, so that its frames scroll the panel as the window's would.
    shoot(h, "side-panel-session-saved.png", {1280.0f, 720.0f}, [&](RecoveryApp& a) {
        // std::exchange lets only the first of the four frames save the session.
        if (!std::exchange(saved, true)) {
            save_scan_session(a);
        }
    });
    // Checked after the renderer's context is gone, on the harness's app.
    EXPECT_EQ(app.status.tone, StatusTone::Success) << app.status.text;
}

// An image file holding one candidate's bytes right after a first sector of zeros.
core::RecoveryCandidate candidate_in(const std::filesystem::path& image,
                                     const std::vector<char>& bytes, std::string id,
                                     std::string name, std::optional<core::DetectedKind> kind) {
    // trunc rewrites the file on every call, so the image holds only this candidate's bytes.
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    const std::vector<char> zeros(512, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    core::RecoveryCandidate c = testing::candidate(std::move(id), std::move(name));
    c.size = bytes.size();
    // data_offset 512 points just past the zero sector, where the bytes begin, and size equals
    // their count.
    c.data_offset = 512;
    c.cluster_size = 512;
    c.first_cluster = 3;
    c.detected_kind = kind;
    c.confidence = core::Confidence::High;
    c.confidence_score = 85;
    return c;
}

std::vector<char> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void shoot_preview(const std::filesystem::path& image, const core::RecoveryCandidate& candidate,
                   const char* file) {
    // The preview is built before the harness starts. A failure stops this shot with the preview's
    // error text.
    auto preview = build_candidate_preview(image, candidate);
    ASSERT_TRUE(preview) << preview.error();
    Harness h({.threads = testing::TestThreads::Mode::Queue});
    h.start();
    RecoveryApp& app = h.app();
    with_drives(app);
    app.acknowledged = true;
    app.image_path = image;
    // A single scan holding just this candidate, indexed for search and marked ready, with the
    // preview window open and waiting for this id.
    app.scans = {testing::scan_of({candidate})};
    app.search_index = CandidateSearchIndex(app.scans);
    app.results_ready = true;
    app.pending_preview_id = candidate.id;
    app.preview_window_open = true;
    bool sent = false;
    shoot(h, file, {1280.0f, 720.0f}, [&](RecoveryApp& a) {
        // Only the first frame installs the GL texture uploader and delivers the preview, so the
        // later frames draw the uploaded texture.
        if (!sent) {
            // Uploaded in the renderer's context, as the window's frame would do it.
            a.services.textures = make_gl_texture_uploader();
            h.send(PreviewReady{candidate.id, *preview});
            sent = true;
        }
    });
    app.shown_preview.reset(); // its texture belongs to the context that is gone
}

TEST(WorkflowScreenshots, PreviewOfAJpegAndOfAText) {
    kestrel::test::TempDir dir;
    const std::filesystem::path jpeg = dir / "sunset.jpg";
    // Needs ImageMagick's convert on PATH. Any non-zero exit fails the test.
    const std::string command = "convert -size 640x400 gradient:'#f4a460-#2b4c7e' -fill '#ffd700' "
                                "-draw 'circle 320,260 320,200' -quality 90 '" +
                                jpeg.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    shoot_preview(dir / "card.img",
                  candidate_in(dir / "card.img", read_all(jpeg), "fat32:1:4096", "_UNSET.JPG",
                               core::DetectedKind::Jpeg),
                  "preview-jpeg.png");
    // The same photo with its second half overwritten: the top still shows, with the note.
    std::vector<char> damaged = read_all(jpeg);
    // Zeroes everything from the middle byte to the end. For example, a 20000-byte file keeps
    // bytes 0 to 9999.
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(damaged.size() / 2), damaged.end(), 0);
    shoot_preview(dir / "damaged.img",
                  candidate_in(dir / "damaged.img", damaged, "fat32:1:4096", "_UNSET.JPG",
                               core::DetectedKind::Jpeg),
                  "preview-jpeg-damaged.png");

    const std::string text = "복구 메모\n- 여름 휴가 사진 312장\n- 보고서 최종본은 USB에서 삭제됨\n"
                             "Recovered notes: check the SHA-256 before use.\n";
    // No detected kind is given for the text candidate.
    shoot_preview(dir / "notes.img",
                  candidate_in(dir / "notes.img", std::vector<char>(text.begin(), text.end()),
                               "fat32:1:8192", "_OTES.TXT", std::nullopt),
                  "preview-text.png");
}

} // namespace
} // namespace kestrel::app
#endif
