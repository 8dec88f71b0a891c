/*
 * Carries results from detached worker threads to the window thread, serialises calls into the OS
 * interface behind one mutex, and holds the thread bodies that run the device, imaging, scan,
 * recovery and preview jobs. A sender and a receiver share one ChannelState: send queues under its
 * mutex, wakes the window only for the first waiting message that counts, and notifies a blocked
 * receiver. Once the receiver closes, queued messages are dropped and every later send returns
 * false. Each thread body sends one final message, which for most jobs starts out as an
 * out-of-memory error so that a bad_alloc still produces a reply.
 */
#include "workers.hpp"

#include <condition_variable>
#include <deque>
#include <new>
#include <thread>

namespace kestrel::app {

namespace detail {
// waking_queued counts the queued messages for which wakes_window is true; send raises it, pop
// lowers it and close resets it. For a queue of progress, Devices, progress it is 1.
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<WorkerMessage> queue;
    std::size_t waking_queued = 0; // of the queue, the messages that wake the window
    bool open = true;
    std::function<void()> wake_window;

    // Precondition: the queue is not empty and the mutex is held; both callers check this first.
    WorkerMessage pop() {
        WorkerMessage message = std::move(queue.front());
        queue.pop_front();
        if (wakes_window(message)) {
            --waking_queued;
        }
        return message;
    }
};
} // namespace detail

// Only progress updates are left out, so a stream of them is queued without waking the window.
bool wakes_window(const WorkerMessage& message) {
    return !std::holds_alternative<ImagingProgress>(message);
}

// Returns false and drops the message once the receiver has closed. Two Devices messages sent
// before any pop: the first sees waking_queued 0 and wakes the window, the second sees 1 and does
// not.
bool WorkerSender::send(WorkerMessage message) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->open) {
            return false;
        }
        // One queued already has woken the window, which takes this one with it.
        bool wake = false;
        if (wakes_window(message)) {
            wake = state_->waking_queued == 0;
            ++state_->waking_queued;
        }
        state_->queue.push_back(std::move(message));
        // Under the lock: the receiver closes before its window goes, and a late sender must not
        // wake a window that is gone.
        if (wake && state_->wake_window) {
            state_->wake_window();
        }
    }
    // The notify comes after the lock is released, so a receiver blocked in receive_until can take
    // the mutex as soon as it wakes.
    state_->arrived.notify_one();
    return true;
}

// The channel this receiver held is closed first, so its senders start getting false.
WorkerReceiver& WorkerReceiver::operator=(WorkerReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

WorkerReceiver::~WorkerReceiver() {
    close();
}

// A moved-from or already closed receiver has no state and returns here, which makes close safe to
// call twice and from the destructor.
void WorkerReceiver::close() {
    if (!state_) {
        return;
    }
    std::deque<WorkerMessage> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
        // Swapping the queue into a local destroys the dropped messages after the lock is
        // released, when the function returns.
        dropped.swap(state_->queue);
        state_->waking_queued = 0;
    }
    state_.reset();
}

// Never blocks. The state is dereferenced without a check, so this must not be called after close.
std::optional<WorkerMessage> WorkerReceiver::try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) {
        return std::nullopt;
    }
    return state_->pop();
}

std::optional<WorkerMessage>
WorkerReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    // The predicate guards against spurious wakeups. Any message ends the wait, a progress update
    // included, and nullopt is returned only if the queue is still empty at the deadline.
    if (!state_->arrived.wait_until(lock, deadline, [&] { return !state_->queue.empty(); })) {
        return std::nullopt;
    }
    return state_->pop();
}

// wake_window may be empty; send then never calls it.
WorkerChannel WorkerChannel::make(std::function<void()> wake_window) {
    auto state = std::make_shared<detail::ChannelState>();
    state->wake_window = std::move(wake_window);
    return WorkerChannel{WorkerSender(state), WorkerReceiver(state)};
}

// Nothing joins the thread, so the body must own everything it uses.
void DetachedThreads::start(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

// ---- SerializedOs ----

Result<std::uint32_t, core::OsErrorCode> SerializedOs::get_logical_drives() {
    // Every forwarding method below holds mutex_ for the whole inner call, so at most one call
    // reaches inner_ at a time, whichever thread makes it.
    std::lock_guard lock(mutex_);
    return inner_->get_logical_drives();
}
Result<void, core::OsErrorCode>
SerializedOs::get_volume_information(std::u16string_view root_path, std::span<char16_t> volume_name,
                                     std::span<char16_t> file_system_name) {
    std::lock_guard lock(mutex_);
    return inner_->get_volume_information(root_path, volume_name, file_system_name);
}
Result<std::uint32_t, core::OsErrorCode>
SerializedOs::get_system_windows_directory(std::span<char16_t> buffer) {
    std::lock_guard lock(mutex_);
    return inner_->get_system_windows_directory(buffer);
}
Result<core::RawHandle, core::OsErrorCode>
SerializedOs::create_file(std::u16string_view path, std::uint32_t desired_access,
                          std::uint32_t share_mode, std::uint32_t creation_disposition,
                          std::uint32_t flags_and_attributes) {
    std::lock_guard lock(mutex_);
    return inner_->create_file(path, desired_access, share_mode, creation_disposition,
                               flags_and_attributes);
}
Result<std::uint32_t, core::OsErrorCode>
SerializedOs::device_io_control(core::RawHandle handle, std::uint32_t control_code,
                                std::span<const std::uint8_t> input,
                                std::span<std::uint8_t> output) {
    std::lock_guard lock(mutex_);
    return inner_->device_io_control(handle, control_code, input, output);
}
Result<void, core::OsErrorCode> SerializedOs::set_file_pointer_ex(core::RawHandle handle,
                                                                  std::int64_t distance,
                                                                  std::uint32_t move_method) {
    std::lock_guard lock(mutex_);
    return inner_->set_file_pointer_ex(handle, distance, move_method);
}
Result<std::uint32_t, core::OsErrorCode> SerializedOs::read_file(core::RawHandle handle,
                                                                 std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    return inner_->read_file(handle, buffer);
}
void SerializedOs::close_handle(core::RawHandle handle) {
    std::lock_guard lock(mutex_);
    inner_->close_handle(handle);
}
void SerializedOs::read_ahead(core::RawHandle handle, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    inner_->read_ahead(handle, offset, length);
}
Result<void, core::OsErrorCode> SerializedOs::get_volume_path_name(std::u16string_view path,
                                                                   std::span<char16_t> root) {
    std::lock_guard lock(mutex_);
    return inner_->get_volume_path_name(path, root);
}
Result<core::DiskFreeSpace, core::OsErrorCode>
SerializedOs::get_disk_free_space(std::u16string_view root) {
    std::lock_guard lock(mutex_);
    return inner_->get_disk_free_space(root);
}
Result<std::uint32_t, core::OsErrorCode>
SerializedOs::physical_drive_number_of_path(std::u16string_view path) {
    std::lock_guard lock(mutex_);
    return inner_->physical_drive_number_of_path(path);
}
Result<std::uint32_t, core::OsErrorCode>
SerializedOs::physical_drive_number_of_file(core::RawHandle file) {
    std::lock_guard lock(mutex_);
    return inner_->physical_drive_number_of_file(file);
}

// ---- Thread bodies ----

core::ProgressCallback imaging_progress_callback(WorkerSender sender, CancelFlag cancel_flag) {
    // Each report is sent, and silently dropped once the receiver has closed. The callback returns
    // the cancel flag as it is at that moment, so setting the flag takes effect at the next
    // progress report.
    return [sender = std::move(sender), cancel_flag = std::move(cancel_flag)](std::uint64_t done,
                                                                              std::uint64_t total) {
        sender.send(ImagingProgress{done, total});
        return cancel_flag->load();
    };
}

void device_refresh_thread(std::shared_ptr<core::OsInterface> os, WorkerSender sender) {
    // The error stays only if list_external_drives throws bad_alloc; otherwise it is overwritten.
    Devices message{err(std::string(out_of_memory_text))};
    try {
        message.result = core::list_external_drives(*os);
    } catch (const std::bad_alloc&) {
    }
    sender.send(std::move(message));
}

void imaging_thread(std::shared_ptr<core::OsInterface> os, ImagingJob job) {
    ImagingFinished message{err(std::string(out_of_memory_text))};
    // Filled by run_imaging_job and used afterwards only to remove the checkpoint.
    std::shared_ptr<core::platform::Directory> folder;
    try {
        const core::ProgressCallback progress =
            imaging_progress_callback(job.sender, job.cancel_flag);
        message.result = run_imaging_job(*os, job.source, job.output_path, progress, &folder);
    } catch (const std::bad_alloc&) {
    }
    const bool finished = message.result.has_value();
    // The checkpoint is removed only when all three hold: the receiver was still open, the job
    // succeeded and the folder was set. If the window has gone, the checkpoint is kept.
    if (job.sender.send(std::move(message)) && finished && folder) {
        // The message already told of success; a checkpoint that stays only makes the next run
        // report the finished image again.
        (void)remove_finished_checkpoint(*folder, job.output_path);
    }
}

void scan_thread(ScanJob job) {
    ScanFinished message{err(std::string(out_of_memory_text))};
    try {
        message.result = run_scan_job(std::move(job.image_path));
    } catch (const std::bad_alloc&) {
    }
    job.sender.send(std::move(message));
}

void recovery_thread(RecoveryJob job) {
    RecoveryFinished message;
    try {
        message.run = run_recovery_job(job.image_path, job.candidates, job.output_folder);
    } catch (const std::bad_alloc&) {
        // The run has no error form: record the loss so the result step shows it.
        message.run = RecoveryRun{};
        message.run.output_folder = job.output_folder;
        message.run.report_error = out_of_memory_text;
    }
    job.sender.send(std::move(message));
}

void preview_thread(PreviewJob job) {
    // The candidate id is moved into the reply before the candidate is handed over, so even the
    // error reply names its candidate.
    PreviewReady message{std::move(job.candidate_id), err(std::string(out_of_memory_text))};
    try {
        message.result = build_candidate_preview(job.image_path, std::move(job.candidate));
    } catch (const std::bad_alloc&) {
    }
    job.sender.send(std::move(message));
}

} // namespace kestrel::app
