// The files beside an imaging run that both programs handle alike: the checks on the destination
// and the lock on the image before a drive is opened, the checkpoint file and the free space of
// the destination volume.
// Refusals whose wording belongs to a program take their texts from the caller.
#pragma once

#include "kestrel/core/checkpoint.hpp"
#include "kestrel/core/errors.hpp"
#include "kestrel/core/imaging.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::core {

// The wording of the destination refusals; `unresolved` and the kind texts are followed by the
// reason or the path, `lock_failed` by the path, ": " and the reason, `output_replaced` and
// `image_changed` by the path.
struct DestinationTexts {
    std::string same_disk;
    std::string unresolved;
    std::string output_is_folder;
    std::string output_not_file;
    std::string checkpoint_not_file;
    std::string manifest_not_file;
    std::string folder_missing;
    std::string output_link_to_nothing;
    std::string output_in_use;
    std::string lock_failed;
    std::string output_replaced;
    std::string image_changed;
};

// Refuses a destination on the source's physical disk, and one whose disk cannot be established.
// Every link is followed, a dangling one to where a file would be created; only a network path
// is passed without being examined.
Result<void, std::string> check_destination_disk(OsInterface& os, std::uint32_t source_drive,
                                                 const std::filesystem::path& path,
                                                 const DestinationTexts& texts);

// Every file an imaging run creates or writes over: the image (continued through its links), its
// checkpoint and, for the program that writes one, its manifest (both renamed over their names).
struct ImageRunFiles {
    std::filesystem::path image;
    std::filesystem::path checkpoint;
    std::optional<std::filesystem::path> manifest;
};
// Fails with "image output filename is missing".
Result<ImageRunFiles, std::string> image_run_files(const std::filesystem::path& output,
                                                   bool with_manifest);

// One imaging run's files, held from the checks before the drive is opened to the run's end:
// the image name's folder held open, so that the checkpoint and the manifest are made, renamed
// and removed in it and nowhere else, and the image opened once and locked. Unless `keep` is
// called, an image this run made is removed again when it goes.
class HeldImageRun {
  public:
    HeldImageRun(HeldImageRun&&) noexcept = default;
    HeldImageRun& operator=(HeldImageRun&&) = delete;
    HeldImageRun(const HeldImageRun&) = delete;
    HeldImageRun& operator=(const HeldImageRun&) = delete;
    ~HeldImageRun();

    const ImageRunFiles& files() const { return files_; }
    platform::Directory& folder() { return *folder_; }
    // Shared, so that a caller can keep the folder beyond the run for its last removal.
    const std::shared_ptr<platform::Directory>& shared_folder() const { return folder_; }
    platform::File& image() { return image_; }
    // Whether the image did not exist before.
    bool created() const { return created_; }
    void keep() { keep_ = true; }
    // The names of the run's files inside the held folder.
    std::filesystem::path image_name() const { return files_.image.filename(); }
    std::filesystem::path checkpoint_name() const { return files_.checkpoint.filename(); }
    std::optional<std::filesystem::path> manifest_name() const;
    // Whether the image's name, in the held folder, is still the entry the run took and leads to
    // the file it wrote, whether the output path as given (links followed) leads there too, and
    // whether the image is still the `written` bytes long: a result is reported only then, never
    // for an image another process moved away or replaced during the run, or cut or extended
    // after its last chunk (create_image stops at one before and after each chunk). What changes
    // after this look is not seen: the result describes the image as it was then. Fails with
    // `output_replaced` and the path for the name, `image_changed` and the path for the length,
    // or with the path and the system's text when either cannot be looked at.
    Result<void, std::string> check_image_unchanged(const DestinationTexts& texts,
                                                    std::uint64_t written) const;
    // The text of create_image's failure on this run: `image_changed` and the path for an image
    // another process cut or extended, display_recovery_error's text for any other.
    std::string run_error_text(const RecoveryError& error, const DestinationTexts& texts) const;

  private:
    friend Result<HeldImageRun, std::string> hold_image_run(OsInterface&, std::uint32_t,
                                                            const ImageRunFiles&,
                                                            const DestinationTexts&,
                                                            const std::function<void()>&);
    HeldImageRun(ImageRunFiles files, std::shared_ptr<platform::Directory> folder)
        : files_(std::move(files)), folder_(std::move(folder)) {}

    ImageRunFiles files_;
    std::shared_ptr<platform::Directory> folder_;
    platform::File image_;
    platform::NameIdentity image_entry_;
    bool created_ = false;
    bool keep_ = false;
};
// Each file a plain file or absent (the image where its links lead, the checkpoint itself and
// never a link; a link at the manifest's name is replaced), the image not a link to nothing,
// their folder there and each file off the source's disk, and the image held exclusively, so
// that a second run on it (under any name) is refused at once; judged on the held folder and the
// opened image: where each lies is judged by what is held, never by a name looked up again.
// An image this run made that lies on the source's disk is removed before the refusal.
// `before_create` runs between finding the image's name free and creating it.
Result<HeldImageRun, std::string> hold_image_run(OsInterface& os, std::uint32_t source_drive,
                                                 const ImageRunFiles& files,
                                                 const DestinationTexts& texts,
                                                 const std::function<void()>& before_create = {});

struct VolumeSpace {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_per_cluster = 0;
};
// Of the volume that holds `folder`; the error is the system's text.
Result<VolumeSpace, std::string> volume_free_space(OsInterface& os,
                                                   const std::filesystem::path& folder);

// The image's name with `suffix` appended, in the image's folder; absent without a file name.
std::optional<std::filesystem::path> image_sibling_path(const std::filesystem::path& image,
                                                        std::string_view suffix);
// "<image>.partial.json", or "image output filename is missing".
Result<std::filesystem::path, std::string> checkpoint_path_for(const std::filesystem::path& output);

// None for a new image (no checkpoint and an empty or missing image); `existing` is the image's
// current length.
Result<std::optional<ImageCheckpoint>, std::string>
load_image_checkpoint(const std::filesystem::path& checkpoint_path, std::uint64_t existing);
// The same from the held folder of a run, never through a link at the checkpoint's name.
Result<std::optional<ImageCheckpoint>, std::string> load_image_checkpoint(HeldImageRun& run,
                                                                          std::uint64_t existing);
// Far above any checkpoint the engine writes; a larger one is refused before it is read.
inline constexpr std::uint64_t max_checkpoint_bytes = std::uint64_t{64} << 20;

// The checkpoint file's text: two-space pretty JSON, no line feed at the end.
std::string checkpoint_file_text(const ImageCheckpoint& checkpoint);
// The same text written over `out`, whose storage is kept: a buffer reused from chunk to chunk
// is not allocated again.
void write_checkpoint_file_text(const ImageCheckpoint& checkpoint, std::string& out);
// The checkpoint sink of both programs: replaces the file atomically and durably, so that a crash
// leaves the previous checkpoint or the new one, and a link there is replaced, not followed.
Result<void, RecoveryError> write_checkpoint_file(const std::filesystem::path& checkpoint_path,
                                                  const ImageCheckpoint& checkpoint);
// The checkpoint store of both programs for the many checkpoints of one run: its text built in
// one kept buffer, each staged in a temporary file beside the checkpoint and renamed over it when
// published. Its first stage, made once the run has proved the partial image, first removes the
// temporary checkpoint files that a killed run left beside the checkpoint.
class CheckpointFile final : public CheckpointStore {
  public:
    explicit CheckpointFile(std::filesystem::path path) : path_(std::move(path)) {}
    // Named `name` in a held folder, which must outlive it.
    CheckpointFile(platform::Directory& folder, std::filesystem::path name)
        : path_(std::move(name)), folder_(&folder) {}
    Result<void, RecoveryError> stage(const ImageCheckpoint& checkpoint) override;
    Result<void, RecoveryError> publish() override;
    // Both steps at once.
    Result<void, RecoveryError> store(const ImageCheckpoint& checkpoint);

  private:
    std::filesystem::path path_;
    platform::Directory* folder_ = nullptr;
    std::string text_;
    std::optional<platform::StagedReplacement> staged_;
    bool first_ = true;
};
// A file that is not there counts as removed.
Result<void, std::string> remove_checkpoint_file(const std::filesystem::path& checkpoint_path);

// The text of a std::filesystem failure in the " (os error N)" form of every other OS error.
std::string filesystem_error_text(const std::error_code& ec);

} // namespace kestrel::core
