// The operating-system layer over Linux: volumes from sysfs lettered like Windows drives, the
// disk's diskseq as its physical drive number, and the Windows storage structures produced from
// sysfs and the block-device requests. Devices are only ever opened read-only.
#pragma once
#ifndef _WIN32

#include "kestrel/core/os.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrel::core::platform {

class LinuxOs final : public OsInterface {
  public:
    // `sysfs_root` holds block/; `dev_root` holds the device nodes by name; `system_root` is
    // the folder whose volume stands for the Windows disk.
    explicit LinuxOs(std::filesystem::path sysfs_root = "/sys",
                     std::filesystem::path dev_root = "/dev",
                     std::filesystem::path system_root = "/");
    ~LinuxOs() override;

    Result<std::uint32_t, OsErrorCode> get_logical_drives() override;
    Result<void, OsErrorCode> get_volume_information(std::u16string_view root_path,
                                                     std::span<char16_t> volume_name,
                                                     std::span<char16_t> file_system_name) override;
    Result<std::uint32_t, OsErrorCode>
    get_system_windows_directory(std::span<char16_t> buffer) override;
    Result<RawHandle, OsErrorCode>
    create_file(std::u16string_view path, std::uint32_t desired_access, std::uint32_t share_mode,
                std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) override;
    Result<std::uint32_t, OsErrorCode> device_io_control(RawHandle handle,
                                                         std::uint32_t control_code,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<std::uint8_t> output) override;
    Result<void, OsErrorCode> set_file_pointer_ex(RawHandle handle, std::int64_t distance,
                                                  std::uint32_t move_method) override;
    Result<std::uint32_t, OsErrorCode> read_file(RawHandle handle,
                                                 std::span<std::uint8_t> buffer) override;
    void close_handle(RawHandle handle) override;
    void read_ahead(RawHandle handle, std::uint64_t offset, std::uint64_t length) override;
    Result<void, OsErrorCode> get_volume_path_name(std::u16string_view path,
                                                   std::span<char16_t> root) override;
    Result<DiskFreeSpace, OsErrorCode> get_disk_free_space(std::u16string_view root) override;
    Result<std::uint32_t, OsErrorCode>
    physical_drive_number_of_path(std::u16string_view path) override;
    Result<std::uint32_t, OsErrorCode> physical_drive_number_of_file(RawHandle file) override;

    // The block device that holds a path's file system (through the mount table for file
    // systems with anonymous device numbers, such as btrfs); absent when none.
    static std::optional<dev_t> block_device_of_path(const std::filesystem::path& path);
    // The block device of a file system's device number (st_dev).
    static std::optional<dev_t> block_device_of_file_system(dev_t device);

    // One block device of sysfs: a whole disk, or a partition of one.
    struct BlockEntry {
        std::string name;                // node name under the dev root
        std::filesystem::path sysfs_dir; // its own sysfs folder
        std::filesystem::path disk_dir;  // the disk's sysfs folder
        std::uint64_t diskseq = 0;
        std::uint32_t partition = 0; // 0 for a whole disk
        std::optional<dev_t> dev;
    };

    struct DiskFacts;
    class Attribute;
    struct FactSources;
    struct Resolved;
    struct SystemView;

  private:
    Result<std::uint32_t, OsErrorCode>
    physical_drive_number_of_block_device(std::optional<dev_t> dev);
    struct Open {
        int fd = -1;
        std::uint32_t access = 0;
        BlockEntry entry;
        std::uint64_t position = 0;
        // The sysfs nodes of the device, found at the first request and held open; found afresh
        // when the disk's sequence number changes (it is never reused, so a swapped medium or a
        // re-plugged drive always reads afresh).
        std::unique_ptr<Resolved> resolved;
        // The disk's sequence number as the device answered it when opened: a new medium gets
        // a new one, so its distance from this is the media change count Windows keeps.
        std::optional<std::uint64_t> sequence_at_open;
    };

    Result<std::vector<BlockEntry>, OsErrorCode> scan(bool volumes_only) const;
    Result<BlockEntry, OsErrorCode> volume_of_letter(char letter) const;
    Result<std::uint32_t, OsErrorCode> control(Open& open, std::uint32_t code,
                                               std::span<const std::uint8_t> input,
                                               std::span<std::uint8_t> output);
    // The resolved nodes of an open device, checked to still describe it.
    Result<Resolved*, OsErrorCode> resolve(Open& open);
    // The cached place of "/", when nothing it rests on has changed; dropped otherwise.
    const SystemView* system_view();
    void remember_system_view(dev_t root_dev, const std::vector<BlockEntry>& volumes,
                              std::size_t index, const std::set<std::string>& stack_disks,
                              std::uint32_t number);

    std::filesystem::path sysfs_root_;
    std::filesystem::path dev_root_;
    std::filesystem::path system_root_;
    std::map<RawHandle, Open> open_;
    RawHandle next_handle_ = 1;
    std::unique_ptr<SystemView> system_view_;
    bool real_sysfs_ = false; // a fixture tree cannot tell a held attribute that it is gone
};

} // namespace kestrel::core::platform

#endif
