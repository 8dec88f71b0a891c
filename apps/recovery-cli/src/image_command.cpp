/*
 * Images a physical drive or a volume into a file for the two image commands. Each entry point
 * builds the run's file paths, holds the output, probes and opens the source, then hands all of it
 * to image_opened. image_opened checks free space, opens the device source, loads a checkpoint
 * when resuming, runs core::create_image, prints the JSON result and only then removes the
 * checkpoint. destination_texts gives every destination check this program's wording, and
 * print_progress writes the progress lines to err.
 */
#include "image_command.hpp"

#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"
#include "standard_output.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <system_error>

namespace kestrel::cli {

namespace {

using core::IoError;

// 1 MiB, handed to create_image as the first imaging option.
constexpr std::uint64_t kChunkSize = 1048576;

// Steps shared by both sources once the drive is opened: space, source, checkpoint, run.
Outcome image_opened(core::OsInterface& os, const core::DeviceIdentity& expected,
                     core::OpenedDevice opened, core::HeldImageRun& run, bool resume,
                     Console console) {
    const std::filesystem::path& output = run.files().image;
    std::filesystem::path folder = output.parent_path();
    // A bare file name has an empty parent, so free space is asked of the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    KESTREL_TRY(const core::VolumeSpace space, core::volume_free_space(os, folder));
    const std::uint64_t free = space.free_bytes;
    auto length = run.image().length();
    if (!length) {
        return err(length.error().text());
    }
    const std::uint64_t existing = *length;
    const std::uint64_t capacity = expected.capacity_bytes;
    // Only the bytes still missing are required: capacity 1000 and existing 400 gives 600, while
    // existing 1200 gives 0 instead of an unsigned wrap.
    const std::uint64_t required = existing >= capacity ? 0 : capacity - existing;
    if (free < required) {
        return err("insufficient destination space: available=" + std::to_string(free) +
                   " required=" + std::to_string(required));
    }
    // The opened handle is moved into the source, so `opened` is not used after this.
    auto source = core::open_device_source(std::move(opened.handle), opened.physical_drive_number,
                                           expected, core::device_max_request_bytes, true);
    if (!source) {
        return err(core::display_source_error(source.error()));
    }

    std::optional<core::ImageCheckpoint> checkpoint;
    // Without resume no checkpoint is loaded and imaging starts with none.
    if (resume) {
        KESTREL_TRY(checkpoint, load_image_checkpoint(run, existing));
    }
    // The empty file made for the lock is this run's own new image.
    const core::ImagingOptions options{kChunkSize, 2, resume || run.created(), true};
    run.keep();
    core::CheckpointFile checkpoints(run.folder(), run.checkpoint_name());
    // Checkpoints go to the run folder under run.checkpoint_name(), the same name removed once the
    // result is printed.
    auto result = core::create_image(*source, run.image(), options, checkpoint,
                                     print_progress(console), checkpoints);
    const core::DestinationTexts texts = destination_texts();
    // The failure text is built by the held run with this program's wording.
    if (!result) {
        return err(run.run_error_text(result.error(), texts));
    }
    // A result names the image by the output name: only while that still is the file written.
    KESTREL_TRY_VOID(run.check_image_unchanged(texts, result->bytes_written));
    console.out << core::pretty_json(core::serialize_image_result(*result)) << '\n';
    console.out.flush();
    // Until the result is out, the checkpoint is what lets a later run report the finished image.
    if (!console.out) {
        return err(standard_output_failure_text(console.out.rdbuf()));
    }
    // A failed removal turns an image that was fully written into an error outcome.
    if (auto removed = run.folder().remove_name(run.checkpoint_name()); !removed) {
        return err(removed.error().text());
    }
    return Ok{};
}

// Held until the run ends; refuses, without resuming, an output that was there before.
Result<core::HeldImageRun, std::string> hold_output(core::OsInterface& os,
                                                    std::uint32_t source_drive,
                                                    const core::ImageRunFiles& files, bool resume) {
    // source_drive is the drive being imaged, passed so the hold can compare the destination
    // against it.
    KESTREL_TRY(core::HeldImageRun run,
                core::hold_image_run(os, source_drive, files, destination_texts()));
    // created() false means the output already existed; without resume that is refused, and the
    // hold is dropped on return.
    if (!resume && !run.created()) {
        return err(core::display_recovery_error(core::RecoveryError::destination_already_exists()));
    }
    return run;
}

// Turns a SourceError into its display text so KESTREL_TRY can pass it up from functions whose
// error is a string.
template <typename T> Result<T, std::string> source_text(Result<T, core::SourceError> r) {
    if (!r) {
        return err(core::display_source_error(r.error()));
    }
    return std::move(r).value();
}

} // namespace

// The output is held before the drive is probed or opened.
Outcome run_image_physical_drive_on(core::OsInterface& os, const command::ImagePhysicalDrive& cmd,
                                    Console console) {
    KESTREL_TRY(const core::ImageRunFiles files, core::image_run_files(cmd.output, false));
    KESTREL_TRY(core::HeldImageRun run, hold_output(os, cmd.drive_number, files, cmd.resume));
    KESTREL_TRY(const core::DeviceIdentity expected,
                source_text(core::probe_physical_drive(os, cmd.drive_number)));
    KESTREL_TRY(core::OpenedDevice opened,
                source_text(core::open_physical_drive_for_imaging(os, expected)));
    return image_opened(os, expected, std::move(opened), run, cmd.resume, console);
}

// The probe comes first here because the hold needs the physical drive number behind the letter.
Outcome run_image_volume_on(core::OsInterface& os, const command::ImageVolume& cmd,
                            Console console) {
    KESTREL_TRY(const core::ImageRunFiles files, core::image_run_files(cmd.output, false));
    KESTREL_TRY(const core::DeviceIdentity expected,
                source_text(core::probe_drive_letter(os, cmd.letter)));
    KESTREL_TRY(core::HeldImageRun run,
                hold_output(os, expected.physical_drive_number, files, cmd.resume));
    KESTREL_TRY(core::OpenedDevice opened,
                source_text(core::open_volume_for_imaging(os, cmd.letter, expected)));
    return image_opened(os, expected, std::move(opened), run, cmd.resume, console);
}

Outcome run_image_physical_drive(const command::ImagePhysicalDrive& cmd, Console console) {
    // The native layer lives for this call; the _on variants accept any OsInterface.
    const auto os = core::make_native_os();
    return run_image_physical_drive_on(*os, cmd, console);
}

Outcome run_image_volume(const command::ImageVolume& cmd, Console console) {
    const auto os = core::make_native_os();
    return run_image_volume_on(*os, cmd, console);
}

// Positional: each text fills the DestinationTexts member at its place, so the order must follow
// that struct's.
core::DestinationTexts destination_texts() {
    return {
        "image destination is on the source physical disk",
        "cannot tell which disk holds the image destination: ",
        "image output is a folder, not a file: ",
        "image output is not a regular file: ",
        "image checkpoint is not a regular file: ",
        "", // this program writes no manifest
        "image output folder does not exist: ",
        "image output is a link to a missing file: ",
        "image output is being written by another imaging run or another program: ",
        "cannot lock the image output ",
        "image output was moved or replaced during the run: ",
        "image output was changed by another process during the run: ",
    };
}

core::ProgressCallback print_progress(Console console) {
    return [console](std::uint64_t done, std::uint64_t total) {
        // One line per call, such as PROGRESS=1048576/4194304.
        console.err << "PROGRESS=" << done << '/' << total << '\n';
        return false;
    };
}

} // namespace kestrel::cli
