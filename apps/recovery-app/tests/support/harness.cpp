/*
 * Implements the test doubles and the headless harness declared in the header. Scripted dialogs
 * pop answers set up in advance, the thread starter runs bodies inline, queued, refused or on
 * counted detached threads, and the texture uploader records uploads and counts textures still
 * alive. Each Harness owns its own ImGui context over one process-wide font atlas, builds the app
 * lazily with these doubles as its services, and runs frames by hand. It merges queued input into
 * each frame and records the drawn items, so click and type_into can find widgets from the
 * previous frame. Free helpers set up simulated disks and build candidates and post-scan state.
 */
#include "support/harness.hpp"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kestrel::app::testing {

std::optional<std::filesystem::path>
ScriptedDialogs::answer(std::deque<std::optional<std::filesystem::path>>& answers) {
    // while_open runs before an answer is taken, even when none is left, so a test can change
    // state as if under a modal dialog.
    if (while_open) {
        while_open();
    }
    // An exhausted queue gives nullopt, the same value a scripted cancellation gives.
    if (answers.empty()) {
        return std::nullopt;
    }
    auto next = answers.front();
    answers.pop_front();
    return next;
}

std::optional<std::filesystem::path>
ScriptedDialogs::open_file(const std::string& title, const std::vector<FileFilter>& filters) {
    // Every call is logged before it is answered; open and folder calls log an empty default name,
    // and folder calls log no filters.
    calls.push_back({"open", title, "", filters});
    return answer(open_answers);
}

std::optional<std::filesystem::path>
ScriptedDialogs::save_file(const std::string& title, const std::string& default_name,
                           const std::vector<FileFilter>& filters) {
    calls.push_back({"save", title, default_name, filters});
    return answer(save_answers);
}

std::optional<std::filesystem::path> ScriptedDialogs::pick_folder(const std::string& title) {
    calls.push_back({"folder", title, "", {}});
    return answer(folder_answers);
}

void TestThreads::start(std::function<void()> body) {
    switch (mode) {
    case Mode::Inline:
        ++started;
        body();
        return;
    case Mode::Queue:
        // Counted when queued, though the body only runs in run_queued().
        ++started;
        queue_.push_back(std::move(body));
        return;
    case Mode::Refuse:
        // The error std::thread reports when the system cannot create a thread; refused starts are
        // not counted in started.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    case Mode::Real: {
        ++started;
        // The thread holds its own shared_ptr, so the counter outlives this object if a detached
        // body ends after the harness is gone.
        auto running = running_;
        {
            std::lock_guard lock(running->mutex);
            // Raised before the thread exists, so wait_for_threads cannot see zero between the
            // start and the increment.
            ++running->count;
        }
        std::thread([running, body = std::move(body)] {
            body();
            // The decrement and notify happen under the lock, so a waiter cannot miss the last
            // thread ending.
            std::lock_guard lock(running->mutex);
            --running->count;
            running->ended.notify_all();
        }).detach();
        return;
    }
    }
}

void TestThreads::run_queued() {
    // The emptiness check is repeated each time, so bodies queued by a running body also run, in
    // FIFO order.
    while (!queue_.empty()) {
        auto body = std::move(queue_.front());
        // Popped before it runs, so anything the body queues lands behind the remaining work.
        queue_.pop_front();
        body();
    }
}

bool TestThreads::wait_for_threads(std::chrono::milliseconds timeout) {
    std::unique_lock lock(running_->mutex);
    // The predicate form absorbs spurious wakeups and returns false only if threads are still
    // counted at the timeout.
    return running_->ended.wait_for(lock, timeout, [&] { return running_->count == 0; });
}

namespace {
class RecordedTexture final : public PreviewTexture {
  public:
    explicit RecordedTexture(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {
        // Raised here and lowered in the destructor, so live equals the textures the app still
        // holds.
        ++*live_;
    }
    ~RecordedTexture() override { --*live_; }
    ImTextureID id() const override { return nullptr; }

  private:
    std::shared_ptr<std::atomic<int>> live_;
};
} // namespace

std::unique_ptr<PreviewTexture> RecordingTextures::upload(const std::string& name,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgba) {
    // Only the size of the pixel span is kept, not the pixels.
    uploads.push_back({name, width, height, rgba.size()});
    return std::make_unique<RecordedTexture>(live);
}

namespace {
// Building the Hangul atlas takes about a second and always gives the same atlas: the harnesses
// of one process share the first one built.
struct SharedFonts {
    ImFontAtlas atlas;
    std::optional<AppFonts> fonts;
};

SharedFonts& shared_fonts() {
    // A function-local static, built on first call and shared by every harness in the process.
    static SharedFonts shared;
    return shared;
}
} // namespace

Harness::Harness(HarnessOptions options) : options_(options) {
    threads_->mode = options.threads;
    SharedFonts& shared = shared_fonts();
    // Every context is created over the shared atlas, so fonts are not rebuilt per harness.
    context_ = ImGui::CreateContext(&shared.atlas);
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // No ini file, so no window settings leak between tests.
    io.IniFilename = nullptr;
    io.DisplaySize = options.display;
    io.DeltaTime = 1.0f / 60.0f;
    // As a backend maps them: the keys the text fields act on, by their letters.
    for (const auto& [key, index] : {std::pair{ImGuiKey_A, 'A'}, std::pair{ImGuiKey_C, 'C'},
                                     std::pair{ImGuiKey_V, 'V'}, std::pair{ImGuiKey_X, 'X'}}) {
        // Each key's index is its letter's character code; for example, ImGuiKey_A maps to 'A'.
        io.KeyMap[key] = index;
    }
    if (!shared.fonts) {
        // Only the first harness loads fonts. Asking for the RGBA data builds the atlas pixels
        // once; nothing is uploaded because there is no renderer.
        shared.fonts = load_fonts(io);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    fonts_ = *shared.fonts;
}

Harness::~Harness() {
    // The app is closed and the recording hook cleared before the context they draw into is
    // destroyed.
    close();
    ui::set_recording(nullptr);
    ImGui::DestroyContext(context_);
}

void Harness::start() {
    // Makes start idempotent; app() calls it on every use.
    if (app_) {
        return;
    }
    AppServices services{os_, dialogs_, threads_, textures_, opener_};
    // Options may swap in other dialogs or opener; the harness's own recorders then go unused.
    if (options_.dialogs) {
        services.dialogs = options_.dialogs;
    }
    if (options_.opener) {
        services.opener = options_.opener;
    }
    app_ = create_app(std::move(services), fonts_);
}

RecoveryApp& Harness::app() {
    start();
    return *app_;
}

void Harness::close() {
    if (app_) {
        // close_wait bounds how long closing waits for a running imaging job.
        close_app(*app_, options_.close_wait);
        app_.reset();
    }
}

FrameOutput Harness::frame(const FrameInput& input) {
    RecoveryApp& state = app();
    // Several harnesses may exist, and another one's context may be current.
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = options_.display;
    io.DeltaTime = 1.0f / 60.0f;
    // Cleared each frame, so find() only sees items from the latest frame.
    recording_.items.clear();
    ui::set_recording(&recording_);
    FrameInput all = input;
    // Only the keys of the next queued frame are appended, after the caller's own keys.
    if (input_.pending()) {
        const FrameInput queued = input_.next_frame(io);
        all.keys.insert(all.keys.end(), queued.keys.begin(), queued.keys.end());
    }
    ImGui::NewFrame();
    // run_frame and extra_draw share one NewFrame/Render pair, with recording active for both.
    const FrameOutput output = run_frame(state, all);
    if (extra_draw) {
        ImGui::Begin("extra", nullptr, ImGuiWindowFlags_NoSavedSettings);
        extra_draw();
        ImGui::End();
    }
    ImGui::Render();
    ui::set_recording(nullptr);
    return output;
}

int Harness::settle() {
    FrameSchedule schedule;
    schedule.woke();
    int drawn = 0;
    // Frames are drawn until the schedule would sleep and no input is queued. Each frame reports
    // whether it consumed input, which can keep the schedule awake.
    while (!schedule.may_sleep() || input_.pending()) {
        const bool took_input = input_.pending();
        frame();
        schedule.drew(took_input);
        ++drawn;
    }
    return drawn;
}

void Harness::frames(int count) {
    for (int i = 0; i < count; ++i) {
        frame();
    }
}

FrameOutput Harness::press(ShortcutKey key, bool ctrl, bool shift) {
    FrameInput input;
    input.keys.push_back({key, ctrl, shift});
    return frame(input);
}

bool Harness::click(std::string_view label) {
    const ui::Item* item = find(label);
    if (item == nullptr) {
        return false;
    }
    // For example, min (10,20) and max (110,40) give the centre (60,30).
    const ImVec2 centre((item->min.x + item->max.x) * 0.5f, (item->min.y + item->max.y) * 0.5f);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centre;
    // Hover with the button up, then press, then release: ImGui registers a click only as a press
    // followed by a release over the item.
    io.MouseDown[0] = false;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    // Away again, so later frames do not hover it.
    io.MousePos = ImVec2(-1.0f, -1.0f);
    return true;
}

bool Harness::type_into(std::string_view hint, std::string_view text) {
    if (!click(hint)) {
        return false;
    }
    // Characters queued after the click has focused the field; one more frame lets the field
    // consume them.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame();
    return true;
}

void Harness::send(WorkerMessage message) {
    // Goes through the app's real channel; app() builds the app first if needed.
    app().sender.send(std::move(message));
}

void add_system_disk(test::SimulatedOs& os) {
    test::SimulatedDisk system;
    system.number = 0;
    system.bus = test::bus_code::nvme;
    system.serial = "SYSTEM";
    // A 1 MiB (1U << 20) zeroed disk.
    system.bytes.assign(1U << 20, 0);
    os.add_disk(system);
    os.add_volume('C', 0);
}

void add_usb_stick(test::SimulatedOs& os, std::uint32_t number, char letter,
                   const std::string& serial, std::size_t bytes) {
    test::SimulatedDisk stick;
    stick.number = number;
    stick.bus = test::bus_code::usb;
    stick.serial = serial;
    stick.bytes.assign(bytes, 0);
    os.add_disk(stick);
    os.add_volume(letter, number);
}

core::RecoveryCandidate candidate(std::string id, std::string name) {
    core::RecoveryCandidate c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.file_system = core::FileSystemKind::Fat32;
    c.size = 1536;
    return c;
}

core::FileSystemScan scan_of(std::vector<core::RecoveryCandidate> candidates,
                             std::uint32_t partition) {
    core::FileSystemScan scan;
    scan.partition_index = partition;
    scan.kind = core::FileSystemKind::Fat32;
    scan.candidates = std::move(candidates);
    return scan;
}

std::vector<core::RecoveryCandidate> long_named_candidates(std::size_t count) {
    struct Row {
        const char* name;
        core::DetectedKind kind;
        core::Recoverability method;
    };
    constexpr Row rows[] = {
        {"가족사진_2023_여름휴가_제주도_해변에서.jpg", core::DetectedKind::Jpeg,
         core::Recoverability::FatChain},
        {"IMG_20240006610.HEIC", core::DetectedKind::Heic, core::Recoverability::ContiguousLikely},
        {"카카오톡_대화_백업_2024년_1월부터_6월까지.db", core::DetectedKind::Sqlite,
         core::Recoverability::MetadataOnly},
        {"회사_분기보고서_최종_수정본_검토완료.docx", core::DetectedKind::ZipContainer,
         core::Recoverability::FatChain},
        {"VID_20230815_143022_아이_첫걸음.mp4", core::DetectedKind::Mp4,
         core::Recoverability::ContiguousLikely},
        {"옛날_엑셀_가계부.xls", core::DetectedKind::OleCompound, core::Recoverability::FatChain},
    };
    std::vector<core::RecoveryCandidate> candidates;
    for (std::size_t i = 0; i < count; ++i) {
        const Row& row = rows[i % std::size(rows)];
        core::RecoveryCandidate c =
            candidate("fat32:1:" + std::to_string(i + 3), std::to_string(i) + "_" + row.name);
        c.detected_kind = row.kind;
        c.recoverability = row.method;
        // Confidence cycles 0, 1, 2. The score falls from 100 to 41, then restarts at 100 when i =
        // 60.
        c.confidence = static_cast<core::Confidence>(i % 3);
        c.confidence_score = static_cast<std::uint8_t>(100 - i % 60);
        // 3 × 2^30 bytes, plus i, so every size differs.
        c.size = 3'221'225'472ULL + i;
        if (i % 2 == 0) {
            c.validation_notes = {"JPEG 시그니처", "확장자 일치"};
        }
        candidates.push_back(std::move(c));
    }
    return candidates;
}

std::string forty_syllable_name(std::string_view prefix) {
    std::string name(prefix);
    for (int i = 0; i < 4; ++i) {
        // Four passes of ten syllables make forty.
        name += "우리가족제주도여행사진"; // 10 syllables
    }
    return name + ".jpg";
}

void show_scan_results(RecoveryApp& app, std::vector<core::RecoveryCandidate> candidates) {
    app.acknowledged = true;
    app.image_path = "/media/backup/card-readonly.img";
    app.scans = {scan_of(std::move(candidates))};
    // The index is rebuilt from the new scans; an index built from the old scans would not match
    // them.
    app.search_index = CandidateSearchIndex(app.scans);
    app.results_ready = true;
}

} // namespace kestrel::app::testing
