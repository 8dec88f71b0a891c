// Drives the desktop program headlessly: an ImGui context without a renderer, the real state and
// frame loop with test doubles for the drive layer, dialogs, threads and textures, frames run by
// hand, worker messages injected through the real channel.
#pragma once

#include "app.hpp"
#include "frame_input.hpp"
#include "input_queue.hpp"
#include "support/simulated_os.hpp"
#include "ui.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <imgui.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::app::testing {

// Answers scripted in advance, in order; with none left a dialog counts as cancelled.
class ScriptedDialogs final : public Dialogs {
  public:
    struct Call {
        std::string kind; // "open", "save", "folder"
        std::string title;
        std::string default_name;
        std::vector<FileFilter> filters;
    };
    std::deque<std::optional<std::filesystem::path>> open_answers;
    std::deque<std::optional<std::filesystem::path>> save_answers;
    std::deque<std::optional<std::filesystem::path>> folder_answers;
    std::vector<Call> calls;
    // Runs while a dialog is open (the state may change under a modal dialog).
    std::function<void()> while_open;

    std::optional<std::filesystem::path> open_file(const std::string& title,
                                                   const std::vector<FileFilter>& filters) override;
    std::optional<std::filesystem::path> save_file(const std::string& title,
                                                   const std::string& default_name,
                                                   const std::vector<FileFilter>& filters) override;
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override;

  private:
    std::optional<std::filesystem::path>
    answer(std::deque<std::optional<std::filesystem::path>>& answers);
};

// Inline: the body runs at once, inside the action. Queue: bodies wait for run_queued(). Refuse:
// the system refuses every thread. Real: detached threads, counted so a test can wait for them.
class TestThreads final : public ThreadStarter {
  public:
    enum class Mode { Inline, Queue, Refuse, Real };
    Mode mode = Mode::Inline;
    std::size_t started = 0;

    void start(std::function<void()> body) override;
    // Runs the queued bodies in order (and any they queue).
    void run_queued();
    std::size_t queued() const { return queue_.size(); }
    // Real threads: true when all ended before the timeout.
    bool wait_for_threads(std::chrono::milliseconds timeout);

  private:
    std::deque<std::function<void()>> queue_;
    struct Running {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t count = 0;
    };
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

class RecordingTextures final : public TextureUploader {
  public:
    struct Upload {
        std::string name;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::size_t bytes = 0;
    };
    std::vector<Upload> uploads;
    // Textures uploaded and not yet freed.
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

    std::unique_ptr<PreviewTexture> upload(const std::string& name, std::uint32_t width,
                                           std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) override;
};

// Records the paths it is asked to open and what it is to tell when each opener ends; `failure`
// makes every start fail with that text.
class RecordingOpener final : public Opener {
  public:
    std::vector<std::filesystem::path> opened;
    std::vector<OpenerEnded> ended;
    std::optional<std::string> failure;

    Result<void, std::string> open(const std::filesystem::path& path, OpenerEnded on_end) override {
        opened.push_back(path);
        ended.push_back(std::move(on_end));
        if (failure) {
            return err(*failure);
        }
        return Ok{};
    }
};

struct HarnessOptions {
    ImVec2 display{1280.0f, 720.0f};
    TestThreads::Mode threads = TestThreads::Mode::Inline;
    // How long closing waits for a running imaging job.
    std::chrono::milliseconds close_wait{20};
    // The platform's own dialogs or opener in place of the recording ones, when set.
    std::shared_ptr<Dialogs> dialogs = nullptr;
    std::shared_ptr<Opener> opener = nullptr;
};

class Harness {
  public:
    explicit Harness(HarnessOptions options = {});
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // The app is built on first use, so the drive layer can be set up before the first refresh.
    RecoveryApp& app();
    void start();
    // Drops the app as the window's close does.
    void close();
    test::SimulatedOs& os() { return *os_; }
    ScriptedDialogs& dialogs() { return *dialogs_; }
    TestThreads& threads() { return *threads_; }
    RecordingTextures& textures() { return *textures_; }
    RecordingOpener& opener() { return *opener_; }

    // A frame; queued input, when there is any, is taken as the window takes it.
    FrameOutput frame(const FrameInput& input = {});
    void frames(int count);
    // Input events as one batch from the system: fill the queue, then settle().
    InputQueue& input() { return input_; }
    // The frames the window draws after a wake, until it would sleep again; how many.
    int settle();
    FrameOutput press(ShortcutKey key, bool ctrl = false, bool shift = false);
    // Moves the mouse onto the item found by its text, presses and releases: three frames.
    // False when no such item was drawn in the last frame.
    bool click(std::string_view label);
    // Clicks into a text field (found by its hint) and types.
    bool type_into(std::string_view hint, std::string_view text);
    void send(WorkerMessage message);

    // Drawn in each frame after the app's own frame (tests of the widget layer).
    std::function<void()> extra_draw;

    const ui::Recording& drawn() const { return recording_; }
    const ui::Item* find(std::string_view label) const { return recording_.find(label); }

  private:
    ImGuiContext* context_ = nullptr;
    HarnessOptions options_;
    std::shared_ptr<test::SimulatedOs> os_ = std::make_shared<test::SimulatedOs>();
    std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<TestThreads> threads_ = std::make_shared<TestThreads>();
    std::shared_ptr<RecordingTextures> textures_ = std::make_shared<RecordingTextures>();
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    AppFonts fonts_;
    AppHandle app_;
    InputQueue input_;
    ui::Recording recording_;
};

// A USB stick with one volume; the system disk (0, NVMe) holds C:.
void add_usb_stick(test::SimulatedOs& os, std::uint32_t number, char letter,
                   const std::string& serial, std::size_t bytes = 1U << 20);
void add_system_disk(test::SimulatedOs& os);

// A candidate and a scan for message tables.
core::RecoveryCandidate candidate(std::string id, std::string name = "photo.jpg");
core::FileSystemScan scan_of(std::vector<core::RecoveryCandidate> candidates,
                             std::uint32_t partition = 1);
// Candidates named as a phone's card holds them ("0_가족사진_2023_여름휴가_제주도_해변에서.jpg"),
// the longest labels of every label table among them; every other one has validation notes.
std::vector<core::RecoveryCandidate> long_named_candidates(std::size_t count);
// "{prefix}" and 40 Hangul syllables, ".jpg" after them: wider than a 980-point window leaves a
// name.
std::string forty_syllable_name(std::string_view prefix);
// The state after a scan of an opened image found these candidates, in step 5.
void show_scan_results(RecoveryApp& app, std::vector<core::RecoveryCandidate> candidates);

} // namespace kestrel::app::testing
