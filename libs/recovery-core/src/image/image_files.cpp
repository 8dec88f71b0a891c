/*
 * Places and guards the files of one imaging run: the image, its checkpoint sibling and an
 * optional manifest sibling. image_run_files derives the names; hold_image_run opens the output
 * folder, refuses destinations on the source's physical disk, and opens the image under a lock
 * into a HeldImageRun. That object later checks that the image was not replaced or resized, and
 * removes an image it made itself if it is dropped unkept. Checkpoints are loaded and
 * length-limited from disk, and written as a fixed JSON layout. CheckpointFile writes them in two
 * steps, stage before publish.
 */
#include "kestrel/core/image_files.hpp"

#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrel::core {

namespace {

// Turns an OS error code into the same text IoError gives for it.
std::string os_text(OsErrorCode code) {
    return IoError::from_os(code).text();
}

// "\\server\share\..." and its extended form "\\?\UNC\server\share\...".
bool is_network_path(std::string_view text) {
    // For example, "\\server\x" and "\\?\UNC\s\x" are shares, while "\\?\C:\x" (third character
    // '?') and "\\.\x" (third character '.') are not.
    if (text.rfind("\\\\?\\UNC\\", 0) == 0) {
        return true;
    }
    return text.size() > 2 && text[0] == '\\' && text[1] == '\\' && text[2] != '?' &&
           text[2] != '.';
}

// "\\?\E:\img" names the same place as "E:\img", which the volume queries understand everywhere.
std::string without_extended_prefix(std::string text) {
    // The prefix is removed only when a drive-letter colon follows it: "\\?\E:\img" becomes
    // "E:\img", while "\\?\UNC\..." is left for is_network_path.
    if (text.rfind("\\\\?\\", 0) == 0 && text.size() >= 6 && text[5] == ':') {
        text.erase(0, 4);
    }
    return text;
}

// The cast differs by platform because the native handle type does.
RawHandle raw_handle_of(const platform::File& file) {
#ifdef _WIN32
    return reinterpret_cast<RawHandle>(file.native());
#else
    return static_cast<RawHandle>(file.native());
#endif
}

} // namespace

// On Windows, codes outside the system category get their own message and number, since their
// values are not OS codes. Everywhere else, the value is read as an OS code.
std::string filesystem_error_text(const std::error_code& ec) {
#ifdef _WIN32
    if (ec.category() != std::system_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
#endif
    return os_text(static_cast<OsErrorCode>(ec.value()));
}

// Makes a relative path absolute from the current directory, then compares the physical drive of
// where it resolves with the source drive. A share is accepted unchecked, both when given directly
// and when the resolved path turns out to be one. Resolution and drive-lookup failures get the
// `unresolved` prefix.
Result<void, std::string> check_destination_disk(OsInterface& os, std::uint32_t source_drive,
                                                 const std::filesystem::path& path,
                                                 const DestinationTexts& texts) {
    std::filesystem::path absolute = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        const std::filesystem::path current = std::filesystem::current_path(ec);
        if (ec) {
            return err(filesystem_error_text(ec));
        }
        absolute = current / path;
    }
    if (is_network_path(platform::path_text(absolute))) {
        return Ok{};
    }
    auto resolved = platform::resolve_location(absolute);
    if (!resolved) {
        return err(texts.unresolved + resolved.error().text());
    }
    const std::string text = without_extended_prefix(platform::path_text(*resolved));
    if (is_network_path(text)) {
        return Ok{};
    }
    auto disk = os.physical_drive_number_of_path(to_utf16(text));
    if (!disk) {
        return err(texts.unresolved + os_text(disk.error()));
    }
    if (*disk == source_drive) {
        return err(texts.same_disk);
    }
    return Ok{};
}

// Fails only when the output has no file name. For example, "D:\out\disk.img" gives the checkpoint
// "D:\out\disk.img.partial.json" and, when asked, "D:\out\disk.img.manifest.json".
Result<ImageRunFiles, std::string> image_run_files(const std::filesystem::path& output,
                                                   bool with_manifest) {
    KESTREL_TRY(std::filesystem::path checkpoint, checkpoint_path_for(output));
    ImageRunFiles files{output, std::move(checkpoint), std::nullopt};
    if (with_manifest) {
        files.manifest = image_sibling_path(output, ".manifest.json");
    }
    return files;
}

std::optional<std::filesystem::path> HeldImageRun::manifest_name() const {
    if (!files_.manifest) {
        return std::nullopt;
    }
    return files_.manifest->filename();
}

// Asks the held folder whether the name still leads to the held file, asks the same of the path as
// given, and reads the held file's length. Any I/O error is reported before the answers are
// judged, and replacement is reported before a length change. For example, an image grown to 4096
// bytes when 2048 were written fails with `image_changed`.
Result<void, std::string> HeldImageRun::check_image_unchanged(const DestinationTexts& texts,
                                                              std::uint64_t written) const {
    const std::string image_text = platform::path_text(files_.image);
    auto named = folder_->still_names(image_name(), image_entry_, image_);
    if (!named) {
        return err(image_text + ": " + named.error().text());
    }
    // The held folder can move with the image in it, so the output is also looked up as given.
    auto reached = platform::path_leads_to(files_.image, image_);
    if (!reached) {
        return err(image_text + ": " + reached.error().text());
    }
    auto length = image_.length();
    if (!length) {
        return err(image_text + ": " + length.error().text());
    }
    if (!*named || !*reached) {
        return err(texts.output_replaced + image_text);
    }
    if (*length != written) {
        return err(texts.image_changed + image_text);
    }
    return Ok{};
}

std::string HeldImageRun::run_error_text(const RecoveryError& error,
                                         const DestinationTexts& texts) const {
    // Only the image-changed kind gets the run's own text with the image path.
    if (error.kind() == RecoveryError::Kind::ImageChanged) {
        return texts.image_changed + platform::path_text(files_.image);
    }
    return display_recovery_error(error);
}

HeldImageRun::~HeldImageRun() {
    // Removal happens only when this run created the file and it is not marked to be kept. A file
    // that existed before the run is never touched here.
    if (image_.is_open() && created_ && !keep_) {
        // Only the empty file this run made; nothing is reported from here.
        (void)folder_->remove_created(image_, image_name());
    }
}

// Opens the folder, checks the entry kinds of the three names, refuses a folder on the source
// disk, and only then opens the image under a lock, so a refusal before the lock creates nothing.
// The folder handle is kept in the run so later lookups go through the same opened folder, even if
// the path is renamed.
Result<HeldImageRun, std::string> hold_image_run(OsInterface& os, std::uint32_t source_drive,
                                                 const ImageRunFiles& files,
                                                 const DestinationTexts& texts,
                                                 const std::function<void()>& before_create) {
    const std::string image_text = platform::path_text(files.image);
    std::filesystem::path folder_path = files.image.parent_path();
    // A bare name such as "out.img" has an empty parent, which is the current folder.
    if (folder_path.empty()) {
        folder_path = ".";
    }
    // A share is passed without being examined, as check_destination_disk does.
    std::filesystem::path absolute = files.image;
    if (!absolute.is_absolute()) {
        std::error_code ec;
        absolute = std::filesystem::current_path(ec) / files.image;
    }
    const bool network = is_network_path(platform::path_text(absolute));
    // Drive check by open handle, so it judges where the opened object really is rather than what
    // its path names now.
    const auto judge = [&](const platform::File& held) -> Result<void, std::string> {
        if (network) {
            return Ok{};
        }
        auto disk = os.physical_drive_number_of_file(raw_handle_of(held));
        if (!disk) {
            return err(texts.unresolved + os_text(disk.error()));
        }
        if (*disk == source_drive) {
            return err(texts.same_disk);
        }
        return Ok{};
    };

    auto opened = platform::Directory::open(folder_path);
    if (!opened) {
        const IoErrorKind kind = opened.error().kind;
        // The same-disk checks run first, so a missing folder on the source disk is refused as
        // same disk rather than as missing.
        if (kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory) {
            // Where the folder would be, for the same-disk text; nothing is made.
            KESTREL_TRY_VOID(check_destination_disk(os, source_drive, files.image, texts));
            KESTREL_TRY_VOID(check_destination_disk(os, source_drive, folder_path, texts));
            return err(texts.folder_missing + platform::path_text(folder_path));
        }
        return err(platform::path_text(folder_path) + ": " + opened.error().text());
    }
    HeldImageRun run(files, std::make_shared<platform::Directory>(std::move(opened).value()));
    platform::Directory& folder = run.folder();
    // The kinds first, as the texts of a refusal before anything is opened for writing.
    auto image_kind = folder.entry_kind(run.image_name());
    if (!image_kind) {
        return err(image_text + ": " + image_kind.error().text());
    }
    if (*image_kind == platform::PathKind::Directory) {
        return err(texts.output_is_folder + image_text);
    }
    if (*image_kind == platform::PathKind::Other) {
        return err(texts.output_not_file + image_text);
    }
    // Both are written over by a rename. The checkpoint is also read to resume, so it must be a
    // plain file itself: a link there would resume from whatever it leads to. A link at the
    // manifest's name is replaced.
    struct Renamed {
        const std::filesystem::path& path;
        const std::string& refusal;
        bool follow_links;
    };
    std::vector<Renamed> renamed{{files.checkpoint, texts.checkpoint_not_file, false}};
    if (files.manifest) {
        renamed.push_back({*files.manifest, texts.manifest_not_file, true});
    }
    for (const auto& [path, refusal, follow_links] : renamed) {
        auto kind = folder.entry_kind(path.filename(), follow_links);
        if (!kind) {
            return err(platform::path_text(path) + ": " + kind.error().text());
        }
        // Only absent or regular files pass. For example, a folder at the checkpoint's name is
        // refused with `checkpoint_not_file`.
        if (*kind != platform::PathKind::Absent && *kind != platform::PathKind::RegularFile) {
            return err(refusal + platform::path_text(path));
        }
    }

    // Done before the locked open, so a folder on the source disk is refused before any image file
    // is created there.
    KESTREL_TRY_VOID(judge(folder.handle()));

    auto held = folder.open_locked(run.image_name(), before_create);
    if (!held) {
        return err(texts.lock_failed + image_text + ": " + held.error().text());
    }
    // Every refusal from the locked open returns before the run takes the file, so nothing it did
    // not create is owned.
    switch (held->refusal) {
    case platform::HoldRefusal::Folder:
        return err(texts.output_is_folder + image_text);
    case platform::HoldRefusal::NotFile:
        return err(texts.output_not_file + image_text);
    case platform::HoldRefusal::LinkToNothing:
        // Where a file made through it would land, for the same-disk text; nothing is made.
        KESTREL_TRY_VOID(check_destination_disk(os, source_drive, files.image, texts));
        return err(texts.output_link_to_nothing + image_text);
    case platform::HoldRefusal::Locked:
        return err(texts.output_in_use + image_text);
    case platform::HoldRefusal::None:
        break;
    }
    run.image_ = std::move(held->file);
    // Records whether the open made the file, which the destructor checks before removing
    // anything.
    run.created_ = held->created;
    // Taken after the open: a swap in between is caught later, the file it names not being the
    // one held.
    auto entry = folder.name_identity(run.image_name());
    if (!entry) {
        return err(image_text + ": " + entry.error().text());
    }
    run.image_entry_ = *entry;
    // Where the opened image lies, links followed: a refusal removes only the file made here.
    KESTREL_TRY_VOID(judge(run.image_));
    return run;
}

// Finds the root of the volume holding `folder`, reads that volume's cluster counts and converts
// them to bytes. For example, 8 sectors of 512 bytes give 4096-byte clusters, so 1000 free
// clusters are 4,096,000 bytes.
Result<VolumeSpace, std::string> volume_free_space(OsInterface& os,
                                                   const std::filesystem::path& folder) {
    std::array<char16_t, 261> root{};
    if (auto found = os.get_volume_path_name(to_utf16(platform::path_text(folder)), root); !found) {
        return err(os_text(found.error()));
    }
    // The root text ends at the first NUL; with none, the whole buffer is taken.
    const auto end = std::find(root.begin(), root.end(), u'\0');
    auto space = os.get_disk_free_space(
        std::u16string_view(root.data(), static_cast<std::size_t>(end - root.begin())));
    if (!space) {
        return err(os_text(space.error()));
    }
    const std::uint64_t cluster = space->sectors_per_cluster * space->bytes_per_sector;
    return VolumeSpace{cluster * space->free_clusters, cluster * space->total_clusters, cluster};
}

// Appends to the whole file name rather than replacing its extension: "disk.img" with
// ".partial.json" becomes "disk.img.partial.json". An empty name, as in a path ending in a
// separator, or "." or "..", gives nothing.
std::optional<std::filesystem::path> image_sibling_path(const std::filesystem::path& image,
                                                        std::string_view suffix) {
    const std::filesystem::path name = image.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    std::filesystem::path file = name;
    file += platform::path_from_text(suffix);
    return image.parent_path() / file;
}

Result<std::filesystem::path, std::string>
checkpoint_path_for(const std::filesystem::path& output) {
    if (auto path = image_sibling_path(output, ".partial.json")) {
        return *std::move(path);
    }
    return err(std::string("image output filename is missing"));
}

namespace {

// Its length from the opened file, so that a huge one is refused before anything is read.
Result<std::string, IoError> read_checkpoint(Result<platform::File, IoError> opened,
                                             bool& too_large) {
    KESTREL_TRY(platform::File file, std::move(opened));
    KESTREL_TRY(const std::uint64_t length, file.length());
    // `too_large` is how the caller tells this case apart from a file read as empty.
    if (length > max_checkpoint_bytes) {
        too_large = true;
        return std::string();
    }
    return platform::read_whole_file(file, max_checkpoint_bytes);
}

// Four outcomes: too large is an error; absent with no partial image (`existing` is 0) is a fresh
// start; absent beside a partial image is an error, since that image cannot be resumed; otherwise
// the text is parsed. Only the JSON shape is checked here, not the values.
Result<std::optional<ImageCheckpoint>, std::string>
parse_loaded_checkpoint(Result<platform::File, IoError> opened,
                        const std::filesystem::path& checkpoint_path, std::uint64_t existing) {
    bool too_large = false;
    auto bytes = read_checkpoint(std::move(opened), too_large);
    if (too_large) {
        return err("image checkpoint is larger than the limit of " +
                   std::to_string(max_checkpoint_bytes) +
                   " bytes: " + platform::path_text(checkpoint_path));
    }
    if (!bytes) {
        if (bytes.error().kind != IoErrorKind::NotFound) {
            return err(bytes.error().text());
        }
        if (existing == 0) {
            return std::optional<ImageCheckpoint>{};
        }
        return err("partial image exists but its checkpoint is missing: " +
                   platform::path_text(checkpoint_path));
    }
    auto parsed = parse_image_checkpoint(*bytes);
    if (!parsed) {
        return err("invalid image checkpoint: " + parsed.error());
    }
    return std::optional<ImageCheckpoint>(std::move(parsed).value());
}

} // namespace

// Opens by path, following whatever the path leads to at the moment.
Result<std::optional<ImageCheckpoint>, std::string>
load_image_checkpoint(const std::filesystem::path& checkpoint_path, std::uint64_t existing) {
    return parse_loaded_checkpoint(platform::File::open_read(checkpoint_path), checkpoint_path,
                                   existing);
}

Result<std::optional<ImageCheckpoint>, std::string> load_image_checkpoint(HeldImageRun& run,
                                                                          std::uint64_t existing) {
    const std::filesystem::path& path = run.files().checkpoint;
    // Never through a link: one put there since the run looked is refused by the open.
    return parse_loaded_checkpoint(run.folder().open_read(run.checkpoint_name()), path, existing);
}

std::string checkpoint_file_text(const ImageCheckpoint& checkpoint) {
    std::string text;
    write_checkpoint_file_text(checkpoint, text);
    return text;
}

// Writes the same layout pretty_json gives: two-space indent and members in schema order. The
// buffer is cleared first, so CheckpointFile can reuse one string for every write.
void write_checkpoint_file_text(const ImageCheckpoint& c, std::string& out) {
    out.clear();
    // Texts that need no escaping (stable ids, digests, most error texts) are copied as they are;
    // any other goes through the JSON writer, so the bytes are the ones pretty_json gives.
    const auto string = [&](std::string_view text) {
        // Printable ASCII other than quote and backslash is plain: "disk 1" is copied as it is,
        // while "a\"b" or any non-ASCII UTF-8 goes through the JSON writer.
        const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
            return ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\';
        });
        if (plain) {
            out += '"';
            out += text;
            out += '"';
        } else {
            out += pretty_json(nlohmann::ordered_json(std::string(text)));
        }
    };
    const auto number = [&](std::uint64_t value) {
        // Twenty characters hold the largest 64-bit value, 18446744073709551615.
        std::array<char, 20> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        out.append(digits.data(), end);
    };
    out += "{\n  \"schema\": ";
    string(c.schema);
    out += ",\n  \"source_stable_id\": ";
    string(c.source_stable_id);
    out += ",\n  \"source_capacity\": ";
    number(c.source_capacity);
    out += ",\n  \"logical_sector_size\": ";
    number(c.logical_sector_size);
    out += ",\n  \"bytes_written\": ";
    number(c.bytes_written);
    out += ",\n  \"image_prefix_sha256\": ";
    string(c.image_prefix_sha256);
    out += ",\n  \"read_errors\": ";
    // An empty list is written as "[]" on one line, as the JSON writer prints it.
    if (c.read_errors.empty()) {
        out += "[]";
    } else {
        out += '[';
        for (std::size_t i = 0; i < c.read_errors.size(); ++i) {
            const ReadErrorRange& r = c.read_errors[i];
            out += i == 0 ? "\n    {\n      \"offset\": " : ",\n    {\n      \"offset\": ";
            number(r.offset);
            out += ",\n      \"length\": ";
            number(r.length);
            out += ",\n      \"error\": ";
            string(r.error);
            out += "\n    }";
        }
        out += "\n  ]";
    }
    out += ",\n  \"checkpoint_sha256\": ";
    string(c.checkpoint_sha256);
    out += "\n}";
}

// Writes the checkpoint aside without replacing the published one. Leftovers from a killed run are
// removed once, on the first call, and their errors are ignored. The staged replacement is held
// until publish commits it.
Result<void, RecoveryError> CheckpointFile::stage(const ImageCheckpoint& checkpoint) {
    if (first_) {
        first_ = false;
        // What a killed run left is only clutter: the stores that follow do not need it gone.
        if (folder_ != nullptr) {
            (void)platform::remove_store_temporaries(*folder_, path_);
        } else {
            (void)platform::remove_store_temporaries(path_);
        }
    }
    staged_.reset(); // one left by a failed run step is not this checkpoint
    // The writer replaces invalid UTF-8 instead of failing, so there is no writer error to map.
    write_checkpoint_file_text(checkpoint, text_);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size());
    // Through the held folder when there is one, otherwise by path.
    auto staged = folder_ != nullptr ? platform::StagedReplacement::stage(*folder_, path_, bytes)
                                     : platform::StagedReplacement::stage(path_, bytes);
    if (!staged) {
        return err(RecoveryError::io(std::move(staged).error()));
    }
    staged_.emplace(std::move(staged).value());
    return Ok{};
}

// Commits the staged checkpoint in place of the published one. Fails when nothing is staged. The
// staged copy is dropped whether or not the commit succeeds, so after a failed publish the
// checkpoint must be staged again.
Result<void, RecoveryError> CheckpointFile::publish() {
    if (!staged_) {
        return err(RecoveryError::io(
            IoError::custom(IoErrorKind::InvalidInput, "no checkpoint staged to publish")));
    }
    auto committed = staged_->commit();
    staged_.reset();
    if (!committed) {
        return err(RecoveryError::io(std::move(committed).error()));
    }
    return Ok{};
}

Result<void, RecoveryError> CheckpointFile::store(const ImageCheckpoint& checkpoint) {
    KESTREL_TRY_VOID(stage(checkpoint));
    return publish();
}

// Writes the same text as CheckpointFile, stored by path in one step with no staging.
Result<void, RecoveryError> write_checkpoint_file(const std::filesystem::path& checkpoint_path,
                                                  const ImageCheckpoint& checkpoint) {
    const std::string text = checkpoint_file_text(checkpoint);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto stored = platform::store_file_atomically(checkpoint_path, bytes); !stored) {
        return err(RecoveryError::io(std::move(stored).error()));
    }
    return Ok{};
}

// std::filesystem::remove reports no error when the file does not exist, so an absent checkpoint
// counts as removed.
Result<void, std::string> remove_checkpoint_file(const std::filesystem::path& checkpoint_path) {
    std::error_code ec;
    std::filesystem::remove(checkpoint_path, ec);
    if (ec) {
        return err(filesystem_error_text(ec));
    }
    return Ok{};
}

} // namespace kestrel::core
