/*
 * Builds the application state, wires native services into it, and holds the status-line writers
 * and the shutdown wait for imaging. Construction makes one worker channel and splits it into the
 * sender that workers get and the receiver the frame loop reads. Creation then starts the first
 * device refresh. The status writers set the reveal counter that makes the side panel scroll a new
 * status into view.
 */
#include "app.hpp"

#include "actions.hpp"
#include "frame.hpp"
#include "gl_textures.hpp"

#include <chrono>

namespace kestrel::app {

RecoveryApp::RecoveryApp(AppServices services_in, AppFonts fonts_in,
                         std::function<void()> wake_window)
    : RecoveryApp(std::move(services_in), fonts_in, WorkerChannel::make(std::move(wake_window))) {}

// Private, so the channel is made once, by the public constructor, and both halves come from the
// same pair.
RecoveryApp::RecoveryApp(AppServices services_in, AppFonts fonts_in, WorkerChannel channel)
    : services(std::move(services_in)), fonts(fonts_in), sender(std::move(channel.sender)),
      receiver(std::move(channel.receiver)) {}

void RecoveryAppDeleter::operator()(RecoveryApp* app) const {
    delete app;
}

AppHandle create_app(AppServices services, const AppFonts& fonts,
                     std::function<void()> wake_window) {
    // The first refresh starts at once, so the drive list begins loading before the first frame.
    AppHandle app(new RecoveryApp(std::move(services), fonts, std::move(wake_window)));
    refresh_devices(*app);
    return app;
}

AppHandle create_native_app(const AppFonts& fonts, std::shared_ptr<Dialogs> dialogs,
                            std::function<void()> wake_window) {
    AppServices services;
    // Threads are detached, so a worker can outlive the window; the shared services keep alive
    // what it uses.
    services.os = std::make_shared<SerializedOs>(core::make_native_os());
    services.dialogs = std::move(dialogs);
    services.threads = std::make_shared<DetachedThreads>();
    services.textures = make_gl_texture_uploader();
    services.opener = make_native_opener();
    return create_app(std::move(services), fonts, std::move(wake_window));
}

FrameOutput run_frame(RecoveryApp& app, const FrameInput& input) {
    return update(app, input);
}

void close_app(RecoveryApp& app) {
    close_app(app, std::chrono::seconds(2));
}

void close_app(RecoveryApp& app, std::chrono::milliseconds wait) {
    // There is nothing to wait for unless imaging is running with a cancel flag.
    if (app.job != JobKind::Imaging || !app.cancel_flag) {
        return;
    }
    // The partial image and its checkpoint stay resumable; give the job a moment to reach its
    // next cancel point so the last chunk's checkpoint is stored.
    app.cancel_flag->store(true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Messages other than the imaging result are taken from the channel and dropped; the loop ends
    // at the deadline when receive_until yields none.
    while (auto message = app.receiver.receive_until(deadline)) {
        if (std::holds_alternative<ImagingFinished>(*message)) {
            // The result is applied as the frame loop would apply it; if no ImagingFinished
            // arrives by the deadline, the app closes with the job still marked.
            apply_message(app, std::move(*message));
            return;
        }
    }
}

namespace {
// The panel draws the new status, scrolls, and sees it in view: a frame more for a status written
// after the panel was drawn.
constexpr std::uint8_t status_reveal_frames = 3;
} // namespace

void set_status(RecoveryApp& app, StatusTone tone, std::string text) {
    app.status = StatusLine{std::move(text), tone, std::nullopt};
    app.reveal_status_frames = status_reveal_frames;
}

void set_drive_list_status(RecoveryApp& app, std::string text) {
    set_status(app, StatusTone::Neutral, std::move(text));
    // Zero after set_status, so the panel stays at the drive list that this status points to.
    app.reveal_status_frames = 0;
}

void set_error(RecoveryApp& app, std::string title, std::string cause, std::string impact,
               std::string next_action) {
    app.status =
        StatusLine{std::move(title), StatusTone::Error,
                   ErrorGuidance{std::move(cause), std::move(impact), std::move(next_action)}};
    app.reveal_status_frames = status_reveal_frames;
}

void set_error_with_cause(RecoveryApp& app, std::string title, std::string&& cause,
                          std::string impact, std::string next_action) {
    // Moves the held text straight through; the only difference from set_error is the rvalue cause
    // parameter.
    set_error(app, std::move(title), std::move(cause), std::move(impact), std::move(next_action));
}

void reset_image_context(RecoveryApp& app) {
    // Leaves the drive list, job markers, image paths and filter text alone; the search index is
    // replaced with an empty one, so its cached rows and measured grid widths go too.
    app.scans.clear();
    app.search_index = CandidateSearchIndex();
    app.results_ready = false;
    app.selected_ids.clear();
    app.imaging_outcome.reset();
    app.recovery_run.reset();
    app.pending_session_check.reset();
    app.session_path.reset();
    app.session_sha256.reset();
    app.pending_preview_id.reset();
    app.shown_preview.reset();
}

} // namespace kestrel::app
