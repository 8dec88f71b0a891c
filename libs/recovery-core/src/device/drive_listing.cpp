// The drive list and the guard that keeps the Windows disk out of reach.
#include "device/device_text.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/image.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kestrel::core {

namespace {

constexpr std::size_t kWindowsDirectoryUnits = 32768;
constexpr std::size_t kVolumeNameUnits = 261;
constexpr std::size_t kFileSystemNameUnits = 64;

// The device number of a path opened without access rights; the handle is closed here.
Result<std::uint32_t, SourceError> device_number_of_path(OsInterface& os, std::string_view path) {
    KESTREL_TRY(OwnedHandle handle, open_device_path(os, path, 0));
    auto number = storage_device_number(os, handle.raw());
    close_handle(std::move(handle));
    return number;
}


} // namespace

std::string volume_device_path(char upper_letter) {
    return std::string("\\\\.\\") + upper_letter + ":";
}

std::string physical_drive_path(std::uint32_t number) {
    return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

Result<OwnedHandle, SourceError> open_device_path(OsInterface& os, std::string_view path,
                                                  std::uint32_t desired_access) {
    // Devices are only ever opened to ask about them or to read them.
    if (desired_access != 0 && desired_access != win::generic_read) {
        return err(SourceError::io("device paths are opened for reading only",
                                   IoErrorKind::PermissionDenied));
    }
    const std::u16string units = to_utf16(path);
    auto handle = os.create_file(
        units, desired_access, win::file_share_read | win::file_share_write, win::open_existing, 0);
    if (!handle) {
        return err(source_error_from_os_error(handle.error()));
    }
    return OwnedHandle(os, *handle);
}

void close_handle(OwnedHandle handle) {
    handle.close();
}

std::optional<std::string> wide_buffer_text(std::span<const char16_t> buffer, std::size_t n) {
    const auto window = buffer.first(std::min(n, buffer.size()));
    const auto zero = std::find(window.begin(), window.end(), u'\0');
    const std::string text = from_utf16(
        std::u16string_view(window.data(), static_cast<std::size_t>(zero - window.begin())));
    const std::string_view trimmed = detail::trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

SystemDiskStatus system_disk_status_of(OsInterface& os, std::uint32_t physical_drive_number) {
    std::vector<char16_t> buffer(kWindowsDirectoryUnits, u'\0');
    const auto count = os.get_system_windows_directory(buffer);
    if (!count || *count == 0 || *count >= kWindowsDirectoryUnits) {
        return SystemDiskStatus::Unknown;
    }
    const std::string directory = from_utf16(std::u16string_view(buffer.data(), *count));
    if (directory.size() < 2 || directory[1] != ':') {
        return SystemDiskStatus::Unknown;
    }
    const auto letter = detail::upper_drive_letter(directory[0]);
    if (!letter) {
        return SystemDiskStatus::Unknown;
    }
    const auto number = device_number_of_path(os, volume_device_path(*letter));
    if (!number) {
        return SystemDiskStatus::Unknown;
    }
    return *number == physical_drive_number ? SystemDiskStatus::ConfirmedSystem
                                            : SystemDiskStatus::ConfirmedNonSystem;
}

Result<std::uint32_t, SourceError> physical_drive_number_of_letter(OsInterface& os, char letter) {
    KESTREL_TRY(const char upper, detail::upper_drive_letter(letter));
    return device_number_of_path(os, volume_device_path(upper));
}

Result<DeviceIdentity, SourceError> probe_drive_letter(OsInterface& os, char letter) {
    KESTREL_TRY(const char upper, detail::upper_drive_letter(letter));
    const std::string path = volume_device_path(upper);
    KESTREL_TRY(const std::uint32_t number, device_number_of_path(os, path));
    KESTREL_TRY_VOID(detail::refuse_system_disk(system_disk_status_of(os, number)));

    KESTREL_TRY(OwnedHandle handle, open_device_path(os, path, win::generic_read));
    KESTREL_TRY(DeviceIdentity identity, query_device_identity(os, handle.raw(), number));
    KESTREL_TRY_VOID(check_source_validity(identity));
    if (!identity.bus_type.raw_read_allowed()) {
        return err(SourceError::bus_type_not_allowed(std::string(identity.bus_type.text())));
    }
    close_handle(std::move(handle));
    return identity;
}

Result<DriveListing, std::string> list_external_drives(OsInterface& os) {
    const auto mask = os.get_logical_drives();
    if (!mask) {
        return err("Windows 드라이브 목록을 읽지 못했습니다: " +
                   IoError::from_os(mask.error()).text());
    }
    DriveListing listing;
    for (std::uint32_t bit = 0; bit < 26; ++bit) {
        if ((*mask & (1U << bit)) == 0) {
            continue;
        }
        const char letter = static_cast<char>('A' + bit);
        auto identity = probe_drive_letter(os, letter);
        if (!identity) {
            listing.notes.push_back(std::string(1, letter) + ": 검사 제외 · " +
                                    display_source_error(identity.error()));
            continue;
        }
        ExternalDrive drive;
        drive.identity = std::move(identity).value();
        drive.drive_letter = letter;
        std::array<char16_t, kVolumeNameUnits> name{};
        std::array<char16_t, kFileSystemNameUnits> file_system{};
        const std::u16string root = to_utf16(std::string(1, letter) + ":\\");
        if (os.get_volume_information(root, name, file_system)) {
            drive.volume_label = wide_buffer_text(name, kVolumeNameUnits);
            drive.file_system = wide_buffer_text(file_system, kFileSystemNameUnits);
        }
        listing.drives.push_back(std::move(drive));
    }
    std::stable_sort(listing.drives.begin(), listing.drives.end(),
                     [](const ExternalDrive& a, const ExternalDrive& b) {
                         return a.drive_letter < b.drive_letter;
                     });
    return listing;
}

std::string describe_external_drive(const ExternalDrive& drive) {
    const auto shown = [](const std::optional<std::string>& text, std::string_view fallback) {
        return text && !text->empty() ? *text : std::string(fallback);
    };
    return std::string(1, drive.drive_letter) + ": · " +
           shown(drive.identity.product_id, "외장 저장장치") + " · " +
           shown(drive.volume_label, "이름 없음") + " · " +
           shown(drive.file_system, "파일시스템 미확인");
}

} // namespace kestrel::core
