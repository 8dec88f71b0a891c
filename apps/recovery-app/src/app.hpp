// The one application state of the desktop program and the writers of its status line.
#pragma once

#include "candidate_search.hpp"
#include "entry.hpp"
#include "fonts.hpp"
#include "jobs/imaging_job.hpp"
#include "jobs/preview_job.hpp"
#include "jobs/recovery_job.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/records.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "session.hpp"
#include "workers.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <imgui.h>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::app {

inline constexpr const char* product_title = "Recovery Zerith";
inline constexpr const char* product_version = "0.4.0 Beta 1 Dev 9";
inline constexpr const char* start_status_text = "안전 안내와 지원 범위를 확인한 뒤 시작해 주세요.";

enum class StatusTone : std::uint8_t {
    Neutral = 0,
    Working = 1,
    Success = 2,
    Warning = 3,
    Error = 4
};

struct ErrorGuidance {
    std::string cause;
    std::string impact;
    std::string next_action;

    bool operator==(const ErrorGuidance&) const = default;
};

struct StatusLine {
    std::string text;
    StatusTone tone = StatusTone::Neutral;
    std::optional<ErrorGuidance> guidance;

    bool operator==(const StatusLine&) const = default;
};

// ---- Preview textures ----

// A picture uploaded to the renderer; freed when dropped.
class PreviewTexture {
  public:
    virtual ~PreviewTexture() = default;
    virtual ImTextureID id() const = 0;
};

class TextureUploader {
  public:
    virtual ~TextureUploader() = default;
    // RGBA pixels, 4 bytes a pixel, rows from the top, linear filtering. None when the renderer
    // cannot take the picture.
    virtual std::unique_ptr<PreviewTexture> upload(const std::string& name, std::uint32_t width,
                                                   std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) = 0;
};

// Uploads nothing: the preview shows without its picture.
class NoTextureUploader final : public TextureUploader {
  public:
    std::unique_ptr<PreviewTexture> upload(const std::string&, std::uint32_t, std::uint32_t,
                                           std::span<const std::uint8_t>) override {
        return nullptr;
    }
};

struct ShownPreview {
    std::unique_ptr<PreviewTexture> texture;
    CandidatePreview preview;
};

// ---- Services ----

// Everything a detached worker touches is held here by shared ownership, so a worker that outlives
// the window still has it.
struct AppServices {
    std::shared_ptr<core::OsInterface> os;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<ThreadStarter> threads;
    std::shared_ptr<TextureUploader> textures;
    std::shared_ptr<Opener> opener;
};

// ---- The state ----

class RecoveryApp {
  public:
    // `wake_window` as WorkerChannel::make takes it.
    RecoveryApp(AppServices services, AppFonts fonts, std::function<void()> wake_window);

    AppServices services;
    AppFonts fonts;

    WorkerSender sender;
    WorkerReceiver receiver;

    bool acknowledged = false;
    std::vector<core::ExternalDrive> drives;
    std::vector<std::string> skipped_drive_notes;
    bool refreshing_drives = false;
    std::optional<std::string> selected_source_id;

    std::optional<std::filesystem::path> image_path;
    std::optional<std::filesystem::path> image_destination;
    std::optional<std::uint64_t> image_capacity;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> imaging_progress; // done, total
    CancelFlag cancel_flag;                                                  // null: none
    std::optional<JobKind> job;
    std::optional<ImagingOutcome> imaging_outcome;

    std::vector<core::FileSystemScan> scans;
    // The lower-cased texts of `scans` for the search, rebuilt whenever a scan result arrives.
    CandidateSearchIndex search_index;
    bool results_ready = false;
    std::set<std::string> selected_ids;
    std::string filter_text;
    // The text the search field was last drawn with: a different `filter_text` was set by the
    // program, not typed.
    std::string drawn_filter_text;
    bool focus_search = false;

    std::optional<PendingSessionCheck> pending_session_check;
    std::optional<std::filesystem::path> session_path;
    std::optional<std::string> session_sha256;

    std::optional<RecoveryRun> recovery_run;

    std::optional<std::string> pending_preview_id;
    std::optional<ShownPreview> shown_preview;
    bool preview_window_open = false;
    bool new_preview_shown = false; // not drawn yet: the window starts at its top

    // The step the central panel showed last; another step opens at its top.
    std::uint8_t central_step = 0;

    StatusLine status{start_status_text, StatusTone::Neutral, std::nullopt};
    // Frames left in which the source panel scrolls a new status into view.
    std::uint8_t reveal_status_frames = 0;

  private:
    RecoveryApp(AppServices services, AppFonts fonts, WorkerChannel channel);
};

// Builds the state with a new channel and starts the first device refresh. `wake_window` wakes
// the window's loop from any thread; none where frames are run by hand.
AppHandle create_app(AppServices services, const AppFonts& fonts,
                     std::function<void()> wake_window = {});

// The window is closing: a running imaging job is asked to stop and given up to `wait` to send its
// result (close_app waits 2 s).
void close_app(RecoveryApp& app, std::chrono::milliseconds wait);

// ---- The status writers: the only code that changes `status` besides show_error_guidance ----

void set_status(RecoveryApp& app, StatusTone tone, std::string text);
// A status that sends the user to the drive list at the top of the side panel (the list answered,
// the checklist done, a drive chosen): the panel is not scrolled away from the list it speaks of.
void set_drive_list_status(RecoveryApp& app, std::string text);
void set_error(RecoveryApp& app, std::string title, std::string cause, std::string impact,
               std::string next_action);
// As set_error, for a cause the caller already holds (an error text).
void set_error_with_cause(RecoveryApp& app, std::string title, std::string&& cause,
                          std::string impact, std::string next_action);

// The part of the image-context reset that choosing another drive, opening an image, starting
// imaging and opening a session share: results, selection, evidence, session and preview go.
// Each caller then sets its own column (image path, destination, capacity, session fields).
void reset_image_context(RecoveryApp& app);

} // namespace kestrel::app
