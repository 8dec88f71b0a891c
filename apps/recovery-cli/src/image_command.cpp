#include "image_command.hpp"

#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <system_error>

namespace kestrel::cli {

namespace {

using core::IoError;

constexpr std::uint64_t kChunkSize = 1048576;

std::string os_text(core::OsErrorCode code) {
    return IoError::from_os(code).text();
}

// A std::filesystem failure in the " (os error N)" form of every other OS error.
std::string fs_error_text(const std::error_code& ec) {
#ifdef _WIN32
    if (ec.category() != std::system_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
#endif
    return os_text(static_cast<core::OsErrorCode>(ec.value()));
}

Result<std::uint64_t, std::string> existing_length(const std::filesystem::path& output) {
    auto file = core::platform::File::open_read(output);
    if (!file) {
        if (file.error().kind == core::IoErrorKind::NotFound) {
            return std::uint64_t{0};
        }
        return err(file.error().text());
    }
    auto length = file->length();
    if (!length) {
        return err(length.error().text());
    }
    return *length;
}

// Steps shared by both sources once the drive is opened: space, source, checkpoint, run.
Outcome image_opened(core::OsInterface& os, const core::DeviceIdentity& expected,
                     core::OpenedDevice opened, const std::filesystem::path& output, bool resume,
                     Console console) {
    std::filesystem::path folder = output.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    KESTREL_TRY(const std::uint64_t free, volume_free_space(os, folder));
    KESTREL_TRY(const std::uint64_t existing, existing_length(output));
    const std::uint64_t capacity = expected.capacity_bytes;
    const std::uint64_t required = existing >= capacity ? 0 : capacity - existing;
    if (free < required) {
        return err("insufficient destination space: available=" + std::to_string(free) +
                   " required=" + std::to_string(required));
    }
    auto source = core::open_device_source(std::move(opened.handle), opened.physical_drive_number,
                                           expected, core::device_max_request_bytes, true);
    if (!source) {
        return err(core::display_source_error(source.error()));
    }

    KESTREL_TRY(const std::filesystem::path checkpoint_path, checkpoint_path_for(output));
    std::optional<core::ImageCheckpoint> checkpoint;
    if (resume) {
        KESTREL_TRY(checkpoint, load_image_checkpoint(checkpoint_path, existing));
    }
    const core::ImagingOptions options{kChunkSize, 2, resume, true};
    auto result = core::create_image(
        *source, output, options, checkpoint, print_progress(console),
        [&](const core::ImageCheckpoint& c) { return write_checkpoint_file(checkpoint_path, c); });
    if (!result) {
        return err(core::display_recovery_error(result.error()));
    }
    const std::string text = core::pretty_json(core::serialize_image_result(*result));
    KESTREL_TRY_VOID(remove_checkpoint_file(checkpoint_path));
    console.out << text << '\n';
    return Ok{};
}

template <typename T> Result<T, std::string> source_text(Result<T, core::SourceError> r) {
    if (!r) {
        return err(core::display_source_error(r.error()));
    }
    return std::move(r).value();
}

} // namespace

Outcome run_image_physical_drive_on(core::OsInterface& os, const command::ImagePhysicalDrive& cmd,
                                    Console console) {
    KESTREL_TRY_VOID(check_destination_disk(os, cmd.drive_number, cmd.output));
    KESTREL_TRY(const core::DeviceIdentity expected,
                source_text(core::probe_physical_drive(os, cmd.drive_number)));
    KESTREL_TRY(core::OpenedDevice opened,
                source_text(core::open_physical_drive_for_imaging(os, expected)));
    return image_opened(os, expected, std::move(opened), cmd.output, cmd.resume, console);
}

Outcome run_image_volume_on(core::OsInterface& os, const command::ImageVolume& cmd,
                            Console console) {
    KESTREL_TRY(const core::DeviceIdentity expected,
                source_text(core::probe_drive_letter(os, cmd.letter)));
    KESTREL_TRY_VOID(check_destination_disk(os, expected.physical_drive_number, cmd.output));
    KESTREL_TRY(core::OpenedDevice opened,
                source_text(core::open_volume_for_imaging(os, cmd.letter, expected)));
    return image_opened(os, expected, std::move(opened), cmd.output, cmd.resume, console);
}

Outcome run_image_physical_drive(const command::ImagePhysicalDrive& cmd, Console console) {
    const auto os = core::make_native_os();
    return run_image_physical_drive_on(*os, cmd, console);
}

Outcome run_image_volume(const command::ImageVolume& cmd, Console console) {
    const auto os = core::make_native_os();
    return run_image_volume_on(*os, cmd, console);
}

Outcome check_destination_disk(core::OsInterface& os, std::uint32_t source_drive,
                               const std::filesystem::path& output) {
    std::filesystem::path absolute = output;
    if (!output.is_absolute()) {
        std::error_code ec;
        const std::filesystem::path current = std::filesystem::current_path(ec);
        if (ec) {
            return err(fs_error_text(ec));
        }
        absolute = current / output;
    }
    const std::string text = core::platform::path_text(absolute);
    std::optional<std::uint32_t> disk;
    if (text.size() >= 2 && text[1] == ':') {
        KESTREL_TRY(disk, source_text(core::physical_drive_number_of_letter(os, text[0])));
    } else if (auto found = os.physical_drive_number_of_path(core::to_utf16(text))) {
        // Paths without a drive letter (every Linux path, UNC paths) are resolved when they lie
        // on a disk at all; one that is on none cannot be on the source.
        disk = *found;
    }
    if (disk && *disk == source_drive) {
        return err(std::string("image destination is on the source physical disk"));
    }
    return Ok{};
}

Result<std::uint64_t, std::string> volume_free_space(core::OsInterface& os,
                                                     const std::filesystem::path& folder) {
    std::array<char16_t, 261> root{};
    if (auto found =
            os.get_volume_path_name(core::to_utf16(core::platform::path_text(folder)), root);
        !found) {
        return err(os_text(found.error()));
    }
    const auto end = std::find(root.begin(), root.end(), u'\0');
    auto space = os.get_disk_free_space(
        std::u16string_view(root.data(), static_cast<std::size_t>(end - root.begin())));
    if (!space) {
        return err(os_text(space.error()));
    }
    return space->sectors_per_cluster * space->bytes_per_sector * space->free_clusters;
}

Result<std::filesystem::path, std::string>
checkpoint_path_for(const std::filesystem::path& output) {
    const std::filesystem::path name = output.filename();
    if (name.empty() || name == "." || name == "..") {
        return err(std::string("image output filename is missing"));
    }
    std::filesystem::path file = name;
    file += ".partial.json";
    return output.parent_path() / file;
}

Result<std::optional<core::ImageCheckpoint>, std::string>
load_image_checkpoint(const std::filesystem::path& checkpoint_path, std::uint64_t existing) {
    auto bytes = core::platform::read_whole_file(checkpoint_path, ~std::uint64_t{0});
    if (!bytes) {
        if (bytes.error().kind != core::IoErrorKind::NotFound) {
            return err(bytes.error().text());
        }
        if (existing == 0) {
            return std::optional<core::ImageCheckpoint>{};
        }
        return err("partial image exists but its checkpoint is missing: " +
                   core::platform::path_text(checkpoint_path));
    }
    auto parsed = core::parse_image_checkpoint(*bytes);
    if (!parsed) {
        return err("invalid image checkpoint: " + parsed.error());
    }
    return std::optional<core::ImageCheckpoint>(std::move(parsed).value());
}

std::string checkpoint_file_text(const core::ImageCheckpoint& checkpoint) {
    return core::pretty_json(core::serialize_image_checkpoint(checkpoint));
}

Result<void, core::RecoveryError>
write_checkpoint_file(const std::filesystem::path& checkpoint_path,
                      const core::ImageCheckpoint& checkpoint) {
    using core::RecoveryError;
    // The writer replaces invalid UTF-8 instead of failing, so there is no writer error to map.
    const std::string text = checkpoint_file_text(checkpoint);
    auto file = core::platform::File::create_or_truncate(checkpoint_path);
    if (!file) {
        return err(RecoveryError::io(std::move(file).error()));
    }
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = file->write_all_at(0, bytes); !written) {
        return err(RecoveryError::io(std::move(written).error()));
    }
    if (auto synced = file->sync(); !synced) {
        return err(RecoveryError::io(std::move(synced).error()));
    }
    return Ok{};
}

Outcome remove_checkpoint_file(const std::filesystem::path& checkpoint_path) {
    std::error_code ec;
    std::filesystem::remove(checkpoint_path, ec);
    if (ec) {
        return err(fs_error_text(ec));
    }
    return Ok{};
}

core::ProgressCallback print_progress(Console console) {
    return [console](std::uint64_t done, std::uint64_t total) {
        console.err << "PROGRESS=" << done << '/' << total << '\n';
        return false;
    };
}

} // namespace kestrel::cli
