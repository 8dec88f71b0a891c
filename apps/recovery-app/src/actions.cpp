/*
 * Starts and steers the background jobs of the desktop program: device refresh, imaging, scanning,
 * cancelling imaging and opening an existing image. Each action checks acknowledgement first, then
 * its inputs, then whether the app is idle, before it touches any state. It then sets its busy
 * marker, writes a working status and hands a job value to start_worker. start_worker starts the
 * thread on the app's thread starter; if the system refuses, it runs the marker's undo and shows
 * the error. Workers capture only shared services, the sender and their own job, never the app
 * itself.
 */
#include "actions.hpp"

#include "conditions.hpp"
#include "guidance.hpp"

#include <filesystem>
#include <system_error>

namespace kestrel::app {

namespace {
const char* const acknowledgement_title = "안전 안내 확인이 필요합니다.";
const char* const retry_after_step_one = "1단계 안내를 확인한 뒤 다시 시도하세요.";
} // namespace

// The caller sets its busy marker before calling, so the undo has something to clear; without the
// undo, a refused thread would leave the marker set with no worker to clear it.
bool start_worker(RecoveryApp& app, std::function<void()> body, std::string_view title,
                  const std::function<void(RecoveryApp&)>& undo_marker) {
    try {
        app.services.threads->start(std::move(body));
        return true;
    } catch (const std::system_error& refused) {
        undo_marker(app);
        // The guidance text is the system's message followed by the raw code; for example, a code
        // value of 11 gives the message and then " (os error 11)".
        show_error_guidance(app, title,
                            refused.code().message() + " (os error " +
                                std::to_string(refused.code().value()) + ")");
        return false;
    }
}

std::string default_image_name(char drive_letter) {
    // The drive letter is the only part that varies, so each drive gets its own default file name.
    return "dizidividuduvo-" + std::string(1, drive_letter) + "-readonly.img";
}

void refresh_devices(RecoveryApp& app) {
    // A second refresh while one is running is dropped; the undo clears this flag only when the
    // thread is refused.
    if (app.refreshing_drives) {
        return;
    }
    app.refreshing_drives = true;
    start_worker(
        app, [os = app.services.os, sender = app.sender] { device_refresh_thread(os, sender); },
        "장치 확인", [](RecoveryApp& a) { a.refreshing_drives = false; });
}

void request_imaging_cancel(RecoveryApp& app) {
    // Only an imaging job that holds a cancel flag can be cancelled; any other job, or none,
    // leaves the state as it is.
    if (app.job != JobKind::Imaging || !app.cancel_flag) {
        return;
    }
    // Only the shared flag is set here; the job marker is left set, so the app still counts as
    // busy.
    app.cancel_flag->store(true);
    set_status(app, StatusTone::Working, "현재 섹터 읽기가 끝나면 이미지 생성을 중단합니다.");
}

void open_existing_image(RecoveryApp& app) {
    if (!app.acknowledged) {
        set_error(app, acknowledgement_title,
                  "지원 범위와 원본 보호 원칙을 아직 확인하지 않았습니다.",
                  "이미지 선택과 스캔을 시작하지 않았습니다.",
                  "1단계의 확인란을 선택한 뒤 다시 시도하세요.");
        return;
    }
    // Opening during a job would reset the image context under it.
    if (!is_idle(app)) {
        return;
    }
    // The dialog runs before any state changes, so cancelling it leaves the previous image context
    // intact.
    auto chosen = app.services.dialogs->open_file("읽기 전용으로 분석할 복구 이미지 선택",
                                                  {{"디스크 이미지", {"img", "bin", "dd", "raw"}}});
    if (!chosen) {
        return;
    }
    // The reset keeps paths, so they are set after it: the chosen file becomes both the scan
    // source and the destination, and the capacity is cleared because no drive supplied it.
    reset_image_context(app);
    app.image_path = *chosen;
    app.image_destination = *chosen;
    app.image_capacity.reset();
    set_status(app, StatusTone::Neutral,
               "기존 이미지를 선택했습니다. 4단계 읽기 전용 스캔을 시작해 주세요.");
}

void start_imaging(RecoveryApp& app) {
    if (!app.acknowledged) {
        set_error(app, acknowledgement_title, "원본 보호 원칙을 아직 확인하지 않았습니다.",
                  "장치 읽기와 이미지 생성을 시작하지 않았습니다.", retry_after_step_one);
        return;
    }
    const core::ExternalDrive* listed = selected_drive(app);
    if (listed == nullptr) {
        set_error(app, "원본 장치를 선택하지 않았습니다.",
                  "연결된 USB·SD 목록에서 사용할 원본이 지정되지 않았습니다.",
                  "잘못된 장치를 읽는 것을 막기 위해 이미지 생성을 시작하지 않았습니다.",
                  "장치를 연결하고 F5로 새로고침한 뒤 모델·용량·PhysicalDrive 번호를 확인하세요.");
        return;
    }
    // A copy is taken because listed points into app.drives, which may change while the save
    // dialog is open.
    core::ExternalDrive drive = *listed;
    auto chosen = app.services.dialogs->save_file("원본과 다른 물리 장치에 이미지 저장",
                                                  default_image_name(drive.drive_letter),
                                                  {{"Recovery Zerith 이미지", {"img"}}});
    if (!chosen) {
        return;
    }
    // The dialog is modal, but the state may have moved on while it was open.
    if (!is_idle(app) || !app.acknowledged) {
        return;
    }
    // A new flag for each job, shared with the worker through the job below, so setting it reaches
    // only this job.
    app.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Progress starts at zero of the drive's full capacity, for example 0 of 16000000000 bytes for
    // a 16 GB drive.
    app.imaging_progress =
        std::pair<std::uint64_t, std::uint64_t>{0, drive.identity.capacity_bytes};
    app.job = JobKind::Imaging;
    app.image_destination = *chosen;
    reset_image_context(app);

    std::error_code ec;
    // The error code stops a failed status query from throwing, and such a failure counts as not
    // existing; symlink_status does not follow a link, so a link at the path counts by itself.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(*chosen, ec));
    set_status(app, StatusTone::Working,
               exists ? "기존 부분 이미지를 확인하고 안전하게 이어서 생성합니다."
                      : "원본 장치를 읽기 전용으로 열고 이미지를 생성합니다.");

    // The job owns its copy of the drive and path, and shares the cancel flag with the app, which
    // is how request_imaging_cancel reaches the worker.
    ImagingJob job{app.sender, std::move(drive), *chosen, app.cancel_flag};
    start_worker(
        app,
        [os = app.services.os, job = std::move(job)]() mutable {
            imaging_thread(os, std::move(job));
        },
        "이미지 생성",
        [](RecoveryApp& a) {
            a.job.reset();
            a.cancel_flag.reset();
        });
}

void start_scan(RecoveryApp& app) {
    if (!app.acknowledged) {
        set_error(app, acknowledgement_title,
                  "지원 범위와 읽기 전용 원칙을 아직 확인하지 않았습니다.",
                  "이미지 스캔을 시작하지 않았습니다.", retry_after_step_one);
        return;
    }
    if (!app.image_path) {
        set_error(app, "스캔할 이미지가 없습니다.",
                  "완료된 장치 이미지 또는 기존 이미지 파일이 선택되지 않았습니다.",
                  "원본 USB를 직접 변경하지 않도록 스캔을 중단했습니다.",
                  "3단계에서 읽기 전용 이미지를 만들거나 기존 이미지를 여세요.");
        return;
    }
    if (!is_idle(app)) {
        return;
    }
    // The existing scans are not cleared here; only readiness, the selection and the last recovery
    // run are cleared.
    app.job = JobKind::Scanning;
    app.results_ready = false;
    app.selected_ids.clear();
    app.recovery_run.reset();
    set_status(app, StatusTone::Working,
               "파티션과 삭제 파일 후보를 읽기 전용으로 스캔하고 있습니다.");
    ScanJob job{app.sender, *app.image_path};
    start_worker(
        app, [job = std::move(job)]() mutable { scan_thread(std::move(job)); }, "이미지 스캔",
        [](RecoveryApp& a) { a.job.reset(); });
}

} // namespace kestrel::app
