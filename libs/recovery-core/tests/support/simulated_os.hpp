// An operating-system layer for tests: disks in memory or over image files, with scripted
// descriptors, identities and faults. It counts every handle and refuses any access but read.
#pragma once

#include "kestrel/core/os.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

using core::OsErrorCode;
using core::RawHandle;

// Native codes of the platform the tests run on, for faults with a known meaning.
namespace native_error {
OsErrorCode access_denied(); // permission
OsErrorCode not_found();     // no such device path
OsErrorCode disconnected();  // the device went away
OsErrorCode io_error();      // a bad sector: stays an I/O error
OsErrorCode bad_handle();    // a handle this layer never issued
OsErrorCode not_supported(); // a request the device does not answer
} // namespace native_error

// Windows bus codes.
namespace bus_code {
inline constexpr std::uint32_t ieee1394 = 4, usb = 7, sata = 11, sd = 12, mmc = 13, nvme = 17;
}

struct SimulatedDisk {
    std::uint32_t number = 1; // the storage device number Windows reports
    std::uint32_t bus = bus_code::usb;
    std::optional<std::string> vendor = "Kestrel";
    std::optional<std::string> product = "Test Stick";
    std::optional<std::string> serial = "SN0001";
    std::uint32_t logical_sector_size = 512;
    std::uint32_t physical_sector_size = 512; // 0: the alignment descriptor reports none
    bool alignment_descriptor = true;         // false: the request fails, geometry answers
    std::uint32_t geometry_sector_size = 512;
    std::optional<std::uint32_t> descriptor_size; // header Size reported instead of the real one
    std::optional<std::vector<std::uint8_t>> descriptor; // raw descriptor instead of the built one
    std::vector<std::uint8_t> bytes;                     // the contents, in memory
    std::optional<std::filesystem::path> image;          // or the contents of an image file
    std::optional<std::int64_t> length;                  // reported length instead of the contents'
    bool counts_media = true; // false: the media change count request is not supported
};

struct SimulatedVolume {
    char letter = 'E';
    std::uint32_t disk = 1;                           // number of the disk it lies on when added
    std::optional<std::u16string> label = u"KESTREL"; // both absent: the volume call fails
    std::optional<std::u16string> file_system = u"FAT32";
    std::uint64_t offset = 0;            // start on the disk
    std::optional<std::uint64_t> length; // absent: to the end of the disk
};

// The requests a fault can be attached to.
enum class Request {
    Length,
    Geometry,
    Alignment,
    Descriptor,
    DeviceNumber,
    MediaChange,
    Seek,
    Read
};

class SimulatedOs final : public core::OsInterface {
  public:
    SimulatedOs();
    ~SimulatedOs() override;

    // ---- Setup ----
    void add_disk(SimulatedDisk disk);
    void add_volume(SimulatedVolume volume);
    // The whole of disk `disk` as volume `letter`, with the default label and file system.
    void add_volume(char letter, std::uint32_t disk);
    // Absent: the Windows-directory call fails. Default "C:\Windows".
    void set_windows_directory(std::optional<std::u16string> directory);
    void fail_logical_drives(OsErrorCode code);
    void set_free_space(std::u16string root, core::DiskFreeSpace space);
    // Paths without a drive letter that start with `prefix` lie on disk `number`, on a volume
    // whose root is `prefix`.
    void set_path_disk(std::u16string prefix, std::uint32_t number);

    // ---- Faults (by the disk's current number) ----
    void fail_request(std::uint32_t disk, Request request, OsErrorCode code);
    // The request succeeds but reports only `returned` bytes.
    void short_request(std::uint32_t disk, Request request, std::uint32_t returned);
    void clear_faults(std::uint32_t disk);
    // Reads touching the sector that holds `byte_offset` fail `times` times, then succeed.
    void fail_sector(std::uint32_t disk, std::uint64_t byte_offset, unsigned times,
                     OsErrorCode code = native_error::io_error());
    // Runs `action` right after the n-th successful read (counted over all handles).
    void after_reads(std::uint64_t n, std::function<void(SimulatedOs&)> action);
    // Runs `action` once, at the next question of which disk holds a path or an open file: what
    // another process does while a run is between its checks.
    void on_disk_query(std::function<void()> action);
    // The drive goes away: every request and read on its handles fails as disconnected.
    void disconnect(std::uint32_t disk);
    // Another drive takes the place of disk `number`: open handles now see `replacement`.
    void replace_disk(std::uint32_t number, SimulatedDisk replacement);
    // The drive comes back under another number.
    void renumber(std::uint32_t from, std::uint32_t to);
    // Another medium in the drive (a card swapped in its reader): the same identity, the drive's
    // media change count one higher, and `bytes` as its contents.
    void change_medium(std::uint32_t disk, std::vector<std::uint8_t> bytes);

    // ---- Observations ----
    std::size_t handles_opened() const { return opened_; }
    std::size_t handles_closed() const { return closed_; }
    std::size_t open_handles() const { return open_.size(); }
    std::size_t bad_closes() const { return bad_closes_; } // unknown or already closed
    std::uint64_t reads() const { return reads_; }
    // Every access mask asked for, refused ones included.
    const std::vector<std::uint32_t>& requested_access() const { return requested_access_; }
    const std::vector<std::u16string>& opened_paths() const { return opened_paths_; }
    std::size_t request_count(Request request) const;
    struct ReadAhead {
        RawHandle handle;
        std::uint64_t offset, length;
        bool operator==(const ReadAhead&) const = default;
    };
    const std::vector<ReadAhead>& read_aheads() const { return read_aheads_; }

    // ---- The interface ----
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
    Result<core::DiskFreeSpace, OsErrorCode> get_disk_free_space(std::u16string_view root) override;
    Result<std::uint32_t, OsErrorCode>
    physical_drive_number_of_path(std::u16string_view path) override;
    // The disk of the path the open file or folder has now.
    Result<std::uint32_t, OsErrorCode> physical_drive_number_of_file(RawHandle file) override;

  private:
    struct Fault {
        std::optional<OsErrorCode> error;
        std::optional<std::uint32_t> returned;
    };
    struct SectorFault {
        unsigned remaining = 0;
        OsErrorCode code = 0;
    };
    struct Slot {
        SimulatedDisk disk;
        bool connected = true;
        std::uint32_t media_changes = 0;
        std::map<Request, Fault> faults;
        std::map<std::uint64_t, SectorFault> sector_faults; // by sector index
    };
    struct Volume {
        SimulatedVolume info;
        std::shared_ptr<Slot> slot;
    };
    struct Open {
        std::shared_ptr<Slot> slot;
        std::uint64_t offset = 0;
        std::optional<std::uint64_t> length; // a volume's part of the disk
        std::uint32_t partition = 0;
        std::uint32_t access = 0;
        std::uint64_t position = 0;
    };

    std::shared_ptr<Slot> slot_of(std::uint32_t number) const;
    std::map<std::u16string, std::uint32_t>::const_iterator
    path_disk_of(std::u16string_view path) const;
    std::uint64_t disk_length(const Slot& slot) const;
    std::uint64_t open_length(const Open& open) const;
    const Fault* fault_of(const Slot& slot, Request request);
    Result<std::uint32_t, OsErrorCode> answer(const Open& open, Request request,
                                              std::span<const std::uint8_t> data,
                                              std::span<std::uint8_t> output);

    std::vector<std::shared_ptr<Slot>> slots_;
    std::map<char, Volume> volumes_;
    std::optional<std::u16string> windows_directory_ = u"C:\\Windows";
    std::optional<OsErrorCode> logical_drives_failure_;
    std::map<std::u16string, core::DiskFreeSpace> free_space_;
    std::map<std::u16string, std::uint32_t> path_disks_;
    std::multimap<std::uint64_t, std::function<void(SimulatedOs&)>> read_actions_;
    std::function<void()> disk_query_action_;
    std::map<RawHandle, Open> open_;
    RawHandle next_handle_ = 0x100;
    std::size_t opened_ = 0, closed_ = 0, bad_closes_ = 0;
    std::uint64_t reads_ = 0;
    std::vector<std::uint32_t> requested_access_;
    std::vector<ReadAhead> read_aheads_;
    std::vector<std::u16string> opened_paths_;
    std::map<Request, std::size_t> request_counts_;
};

} // namespace kestrel::test
