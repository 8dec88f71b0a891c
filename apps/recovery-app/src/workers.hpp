// Worker threads and the one channel their results come back on. The UI thread never waits for a
// worker: sending never blocks, and the frame loop takes only what is already queued. A message
// other than progress wakes the window's wait for events, so it is drawn without any input.
#pragma once

#include "jobs/imaging_job.hpp"
#include "jobs/preview_job.hpp"
#include "jobs/recovery_job.hpp"
#include "jobs/scan_job.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/imaging.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrel::app {

enum class JobKind : std::uint8_t { Imaging = 0, Scanning = 1, Recovering = 2 };

// ---- Messages, in the order of their variants ----

struct Devices {
    Result<core::DriveListing, std::string> result;
};
struct ImagingProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
struct ImagingFinished {
    Result<ImagingOutcome, std::string> result;
};
struct ScanFinished {
    Result<ScanOutput, std::string> result;
};
struct RecoveryFinished {
    RecoveryRun run;
};
struct PreviewReady {
    std::string candidate_id;
    Result<CandidatePreview, std::string> result;
};
// The opener of a result folder or report started and then failed.
struct OpenerFailed {
    std::string error;
};

using WorkerMessage = std::variant<Devices, ImagingProgress, ImagingFinished, ScanFinished,
                                   RecoveryFinished, PreviewReady, OpenerFailed>;

// Whether the message ends the window's wait for events. Progress does not: the window draws every
// 100 ms anyway while a job runs, and imaging sends progress twice for every 1 MiB chunk.
bool wakes_window(const WorkerMessage& message);

// ---- The channel: unbounded, first in first out, any number of senders, one receiver ----

namespace detail {
struct ChannelState;
}

class WorkerSender {
  public:
    // False when the receiver is gone (the window has closed); the message is dropped.
    bool send(WorkerMessage message) const;

  private:
    friend struct WorkerChannel;
    explicit WorkerSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState> state_;
};

class WorkerReceiver {
  public:
    WorkerReceiver(WorkerReceiver&&) noexcept = default;
    WorkerReceiver& operator=(WorkerReceiver&&) noexcept;
    WorkerReceiver(const WorkerReceiver&) = delete;
    WorkerReceiver& operator=(const WorkerReceiver&) = delete;
    // Closes the channel: later sends fail and what is queued is dropped.
    ~WorkerReceiver();

    std::optional<WorkerMessage> try_receive();
    // Waits for a message until the deadline; only for shutting down.
    std::optional<WorkerMessage> receive_until(std::chrono::steady_clock::time_point deadline);

  private:
    friend struct WorkerChannel;
    explicit WorkerReceiver(std::shared_ptr<detail::ChannelState> state)
        : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::ChannelState> state_;
};

struct WorkerChannel {
    WorkerSender sender;
    WorkerReceiver receiver;
    // `wake_window` runs on the sending thread when a message that wakes the window finds none such
    // queued (the loop takes all that is queued at once), never once the receiver is gone; none:
    // nothing is woken.
    static WorkerChannel make(std::function<void()> wake_window = {});
};

// ---- Job input records: built on the UI thread, moved whole into their thread ----

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ImagingJob {
    WorkerSender sender;
    core::ExternalDrive source;
    std::filesystem::path output_path;
    CancelFlag cancel_flag;
};

struct ScanJob {
    WorkerSender sender;
    std::filesystem::path image_path;
};

struct RecoveryJob {
    WorkerSender sender;
    std::filesystem::path image_path;
    std::vector<core::RecoveryCandidate> candidates;
    std::filesystem::path output_folder;
};

struct PreviewJob {
    WorkerSender sender;
    std::filesystem::path image_path;
    core::RecoveryCandidate candidate;
    std::string candidate_id;
};

// ---- Starting threads ----

// Starts one thread per job. The default detaches a std::thread; a refusal of the system surfaces
// as std::system_error, which the actions report.
class ThreadStarter {
  public:
    virtual ~ThreadStarter() = default;
    virtual void start(std::function<void()> body) = 0;
};

class DetachedThreads final : public ThreadStarter {
  public:
    void start(std::function<void()> body) override;
};

// The drive layer shared by the workers. Device refresh and imaging may run at the same time, and
// the platform layers keep per-handle state, so every call goes through one lock.
class SerializedOs final : public core::OsInterface {
  public:
    explicit SerializedOs(std::shared_ptr<core::OsInterface> inner) : inner_(std::move(inner)) {}

    Result<std::uint32_t, core::OsErrorCode> get_logical_drives() override;
    Result<void, core::OsErrorCode>
    get_volume_information(std::u16string_view root_path, std::span<char16_t> volume_name,
                           std::span<char16_t> file_system_name) override;
    Result<std::uint32_t, core::OsErrorCode>
    get_system_windows_directory(std::span<char16_t> buffer) override;
    Result<core::RawHandle, core::OsErrorCode>
    create_file(std::u16string_view path, std::uint32_t desired_access, std::uint32_t share_mode,
                std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) override;
    Result<std::uint32_t, core::OsErrorCode>
    device_io_control(core::RawHandle handle, std::uint32_t control_code,
                      std::span<const std::uint8_t> input, std::span<std::uint8_t> output) override;
    Result<void, core::OsErrorCode> set_file_pointer_ex(core::RawHandle handle,
                                                        std::int64_t distance,
                                                        std::uint32_t move_method) override;
    Result<std::uint32_t, core::OsErrorCode> read_file(core::RawHandle handle,
                                                       std::span<std::uint8_t> buffer) override;
    void close_handle(core::RawHandle handle) override;
    void read_ahead(core::RawHandle handle, std::uint64_t offset, std::uint64_t length) override;
    Result<void, core::OsErrorCode> get_volume_path_name(std::u16string_view path,
                                                         std::span<char16_t> root) override;
    Result<core::DiskFreeSpace, core::OsErrorCode>
    get_disk_free_space(std::u16string_view root) override;
    Result<std::uint32_t, core::OsErrorCode>
    physical_drive_number_of_path(std::u16string_view path) override;
    Result<std::uint32_t, core::OsErrorCode>
    physical_drive_number_of_file(core::RawHandle file) override;

  private:
    std::shared_ptr<core::OsInterface> inner_;
    std::mutex mutex_;
};

// ---- The thread bodies: run the job, send its one result, end ----

// Sends progress and reads the cancel flag; once set, every later call returns true.
core::ProgressCallback imaging_progress_callback(WorkerSender sender, CancelFlag cancel_flag);

void device_refresh_thread(std::shared_ptr<core::OsInterface> os, WorkerSender sender);
void imaging_thread(std::shared_ptr<core::OsInterface> os, ImagingJob job);
void scan_thread(ScanJob job);
void recovery_thread(RecoveryJob job);
void preview_thread(PreviewJob job);

// The error text a job sends when memory ran out.
inline constexpr const char* out_of_memory_text = "out of memory";

} // namespace kestrel::app
