/*
 * Runs one imaging job. It resolves the image's companion file names, holds the output folder,
 * reads any existing partial image and checkpoint to resume from, and checks free space. It then
 * opens the source drive for imaging, calls core::create_image, and finally stores the manifest.
 * Each step returns early with a display string on failure, so the manifest is stored only after
 * the image is finished and checked as unchanged. All destination messages come from
 * destination_texts, built fresh per call.
 */
#include "jobs/imaging_job.hpp"

#include "format.hpp"
#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"

namespace kestrel::app {

namespace {

constexpr std::uint64_t kChunkSize = 1048576;

// Made for each caller: a worker still running when the program ends must not read objects
// that static destruction has already torn down.
core::DestinationTexts destination_texts() {
    return {
        "원본 장치와 같은 물리 디스크에는 이미지를 저장할 수 없습니다.",
        "저장 위치의 물리 디스크를 확인할 수 없습니다: ",
        "이미지 출력 경로가 파일이 아닌 폴더입니다: ",
        "이미지 출력 경로가 일반 파일이 아닙니다: ",
        "이미지 체크포인트 경로가 일반 파일이 아닙니다: ",
        "이미지 매니페스트 경로가 일반 파일이 아닙니다: ",
        "이미지 출력 폴더가 없습니다: ",
        "이미지 출력 경로의 링크가 가리키는 파일이 없습니다: ",
        "다른 이미징 작업 또는 다른 프로그램이 이 이미지 파일에 쓰고 있습니다: ",
        "이미지 출력 파일을 잠글 수 없습니다: ",
        "이미지 출력 파일이 작업 중에 옮겨지거나 바뀌었습니다: ",
        "이미지 출력 파일이 작업 중에 다른 프로그램에 의해 변경되었습니다: ",
    };
}

// Converts a source-opening error into its display text so KESTREL_TRY can return it through this
// file's string error type. A success passes its value through.
template <typename T> Result<T, std::string> source_text(Result<T, core::SourceError> r) {
    if (!r) {
        return err(core::display_source_error(r.error()));
    }
    return std::move(r).value();
}

} // namespace

Result<void, std::string> check_destination_disk(core::OsInterface& os, std::uint32_t source_drive,
                                                 const std::filesystem::path& path) {
    return core::check_destination_disk(os, source_drive, path, destination_texts());
}

Result<ImagingOutcome, std::string>
run_imaging_job(core::OsInterface& os, const core::ExternalDrive& source,
                const std::filesystem::path& output_path, const core::ProgressCallback& progress,
                std::shared_ptr<core::platform::Directory>* held_folder) {
    const core::DeviceIdentity& identity = source.identity;
    const core::DestinationTexts texts = destination_texts();
    KESTREL_TRY(const core::ImageRunFiles files, core::image_run_files(output_path, true));
    KESTREL_TRY(core::HeldImageRun run,
                core::hold_image_run(os, identity.physical_drive_number, files, texts));
    if (held_folder != nullptr) {
        *held_folder = run.shared_folder();
    }
    // A bare file name has an empty parent path, and "." makes the free-space query ask about the
    // current folder instead.
    std::filesystem::path folder = output_path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    auto length = run.image().length();
    if (!length) {
        return err(length.error().text());
    }
    // The image's current length is what a resumed run already has. It is passed to the checkpoint
    // loader and subtracted from the capacity below.
    const std::uint64_t existing = *length;
    KESTREL_TRY(const std::optional<core::ImageCheckpoint> checkpoint,
                core::load_image_checkpoint(run, existing));
    const std::uint64_t capacity = identity.capacity_bytes;
    // Only the missing part must fit. With a 500 GB drive and 200 GB already imaged, 300 GB must
    // be free; an image already as long as the drive needs 0.
    const std::uint64_t needed = existing >= capacity ? 0 : capacity - existing;
    KESTREL_TRY(const core::VolumeSpace space, core::volume_free_space(os, folder));
    if (space.free_bytes < needed) {
        // The message begins with a keyword from guidance's disk-space group, so this failure gets
        // that group's guidance.
        return err("저장 공간 부족 · 사용 가능 " + byte_size_text(space.free_bytes) +
                   " · 추가 필요 " + byte_size_text(needed));
    }

    KESTREL_TRY(core::OpenedDevice opened,
                source_text(core::open_volume_for_imaging(os, source.drive_letter, identity)));
    KESTREL_TRY(
        core::DeviceSource device,
        source_text(core::open_device_source(std::move(opened.handle), opened.physical_drive_number,
                                             identity, core::device_max_request_bytes, true)));
    const core::ImagingOptions options{kChunkSize, 2, true, true};
    run.keep();
    core::CheckpointFile checkpoints(run.folder(), run.checkpoint_name());
    auto result =
        core::create_image(device, run.image(), options, checkpoint, progress, checkpoints);
    // Failures from create_image are turned into text by the held run, using the same destination
    // texts as the checks above.
    if (!result) {
        return err(run.run_error_text(result.error(), texts));
    }
    // The manifest vouches for the file under the image's name: only while that still is the
    // file written.
    KESTREL_TRY_VOID(run.check_image_unchanged(texts, result->bytes_written));
    // Like the checkpoint: renamed over its name in the held folder, never written through a link.
    const std::string text = core::pretty_json(core::serialize_image_result(*result));
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto staged =
        core::platform::StagedReplacement::stage(run.folder(), *run.manifest_name(), bytes);
    // Either a staging or a commit failure is returned as text, and no outcome is reported.
    if (!staged) {
        return err(staged.error().text());
    }
    if (auto stored = staged->commit(); !stored) {
        return err(stored.error().text());
    }
    // The outcome reports the image path the caller gave and the manifest path from
    // image_run_files, with only the count of read errors.
    return ImagingOutcome{output_path,
                          *files.manifest,
                          result->sha256,
                          result->source_capacity,
                          result->bytes_written,
                          result->resumed_from,
                          result->read_errors.size()};
}

Result<void, std::string> remove_finished_checkpoint(core::platform::Directory& folder,
                                                     const std::filesystem::path& output_path) {
    KESTREL_TRY(const std::filesystem::path checkpoint_path,
                core::checkpoint_path_for(output_path));
    // Removes the checkpoint by its file name within the held folder, not by full path.
    if (auto removed = folder.remove_name(checkpoint_path.filename()); !removed) {
        return err(removed.error().text());
    }
    return Ok{};
}

} // namespace kestrel::app
