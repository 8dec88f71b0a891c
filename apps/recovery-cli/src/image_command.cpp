#include "image_command.hpp"

#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"

#include <ostream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/statvfs.h>
#endif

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
Outcome image_opened(const core::DeviceIdentity& expected, std::unique_ptr<OpenedDrive> opened,
                     const std::filesystem::path& output, bool resume, const ImageDriveOps& ops,
                     Console console) {
    std::filesystem::path folder = output.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    KESTREL_TRY(const std::uint64_t free, ops.free_space(folder));
    KESTREL_TRY(const std::uint64_t existing, existing_length(output));
    const std::uint64_t capacity = expected.capacity_bytes;
    const std::uint64_t required = existing >= capacity ? 0 : capacity - existing;
    if (free < required) {
        return err("insufficient destination space: available=" + std::to_string(free) +
                   " required=" + std::to_string(required));
    }
    KESTREL_TRY(std::unique_ptr<core::ImagingReader> source, opened->bind(expected));
    opened.reset();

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

Result<std::unique_ptr<core::ImagingReader>, std::string> not_available() {
    return err(std::string("drive access is not available in this build"));
}

} // namespace

Outcome image_physical_drive(const command::ImagePhysicalDrive& cmd, const ImageDriveOps& ops,
                             Console console) {
    KESTREL_TRY_VOID(check_destination_disk(cmd.drive_number, cmd.output, ops));
    KESTREL_TRY(const core::DeviceIdentity expected, ops.probe_physical_drive(cmd.drive_number));
    KESTREL_TRY(std::unique_ptr<OpenedDrive> opened, ops.open_physical_drive_for_imaging(expected));
    return image_opened(expected, std::move(opened), cmd.output, cmd.resume, ops, console);
}

Outcome image_volume(const command::ImageVolume& cmd, const ImageDriveOps& ops, Console console) {
    KESTREL_TRY(const core::DeviceIdentity expected, ops.probe_drive_letter(cmd.letter));
    KESTREL_TRY_VOID(check_destination_disk(expected.physical_drive_number, cmd.output, ops));
    KESTREL_TRY(std::unique_ptr<OpenedDrive> opened,
                ops.open_volume_for_imaging(cmd.letter, expected));
    return image_opened(expected, std::move(opened), cmd.output, cmd.resume, ops, console);
}

Outcome run_image_physical_drive(const command::ImagePhysicalDrive& cmd, Console console) {
    return image_physical_drive(cmd, system_image_drive_ops(), console);
}

Outcome run_image_volume(const command::ImageVolume& cmd, Console console) {
    return image_volume(cmd, system_image_drive_ops(), console);
}

ImageDriveOps system_image_drive_ops() {
    // TODO(devices): bind physical_drive_number_of_letter, the path-to-disk lookup,
    // probe_physical_drive, probe_drive_letter, open_*_for_imaging and open_device_source.
    ImageDriveOps ops;
    ops.disk_of_letter = [](char) -> Result<std::uint32_t, std::string> {
        return err(std::string("drive access is not available in this build"));
    };
    ops.disk_of_path =
        [](const std::filesystem::path&) -> Result<std::optional<std::uint32_t>, std::string> {
        return std::optional<std::uint32_t>{};
    };
    const auto no_probe = [](auto) -> Result<core::DeviceIdentity, std::string> {
        return err(std::string("drive access is not available in this build"));
    };
    ops.probe_physical_drive = no_probe;
    ops.probe_drive_letter = no_probe;
    ops.open_physical_drive_for_imaging =
        [](const core::DeviceIdentity&) -> Result<std::unique_ptr<OpenedDrive>, std::string> {
        return not_available().take_error();
    };
    ops.open_volume_for_imaging =
        [](char, const core::DeviceIdentity&) -> Result<std::unique_ptr<OpenedDrive>, std::string> {
        return not_available().take_error();
    };
    ops.free_space = volume_free_space;
    return ops;
}

Outcome check_destination_disk(std::uint32_t source_drive, const std::filesystem::path& output,
                               const ImageDriveOps& ops) {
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
        KESTREL_TRY(disk, ops.disk_of_letter(text[0]));
    } else {
        // Paths without a drive letter (every Linux path, UNC paths) are resolved when possible.
        KESTREL_TRY(disk, ops.disk_of_path(absolute));
    }
    if (disk && *disk == source_drive) {
        return err(std::string("image destination is on the source physical disk"));
    }
    return Ok{};
}

Result<std::uint64_t, std::string> volume_free_space(const std::filesystem::path& folder) {
#ifdef _WIN32
    const std::wstring wide = folder.native();
    wchar_t root[261] = {};
    if (!GetVolumePathNameW(wide.c_str(), root, 261)) {
        return err(os_text(GetLastError()));
    }
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total_clusters = 0;
    if (!GetDiskFreeSpaceW(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                           &total_clusters)) {
        return err(os_text(GetLastError()));
    }
    return std::uint64_t{sectors_per_cluster} * bytes_per_sector * free_clusters;
#else
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) {
        return err(os_text(core::last_os_error()));
    }
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
#endif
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
