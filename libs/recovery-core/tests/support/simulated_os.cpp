/*
 * Implements the operating-system interface over scripted disks so tests can drive disk code
 * without real devices. Each added disk lives in a heap slot that is shared by the disk list, by
 * volumes and by open handles, so disconnecting, replacing or swapping a medium reaches handles
 * that are already open. create_file hands out a numbered handle for a volume or a whole disk, and
 * the ioctl, seek and read calls look that handle up, check the slot's faults and count each
 * request. Disks must be added before volumes that use them, because a volume resolves its disk
 * only when it is added. Fault and change setters find a disk by its current number and do nothing
 * when no disk has it.
 */
#include "support/simulated_os.hpp"

#include "kestrel/core/bytes.hpp"
#include "kestrel/core/storage_structures.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>
#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrel::test {

namespace native_error {
#ifdef _WIN32
// Windows gets plain numeric system codes and other platforms get errno constants, so each
// function yields a native code of the platform the tests build for.
OsErrorCode access_denied() {
    return 5;
}
OsErrorCode not_found() {
    return 2;
}
OsErrorCode disconnected() {
    return 1167;
} // ERROR_DEVICE_NOT_CONNECTED
OsErrorCode io_error() {
    return 23;
} // ERROR_CRC
OsErrorCode bad_handle() {
    return 6;
}
OsErrorCode not_supported() {
    return 1;
} // ERROR_INVALID_FUNCTION
#else
OsErrorCode access_denied() {
    return EACCES;
}
OsErrorCode not_found() {
    return ENOENT;
}
OsErrorCode disconnected() {
    return ENODEV;
}
OsErrorCode io_error() {
    return EIO;
}
OsErrorCode bad_handle() {
    return EBADF;
}
OsErrorCode not_supported() {
    return ENOTTY;
}
#endif
} // namespace native_error

namespace {

// Wraps a code as the error alternative, so this one helper serves every Result type returned
// below.
Unexpected<OsErrorCode> fail(OsErrorCode code) {
    return err(code);
}

// Takes a drive letter from a leading letter and colon and upper-cases it, so u"e:\\x" gives 'E'.
// A path shorter than two units, or one with a non-letter before the colon, gives no letter.
std::optional<char> letter_of(std::u16string_view path) {
    if (path.size() >= 2 && path[1] == u':') {
        const char16_t c = path[0];
        if (c >= u'a' && c <= u'z')
            return static_cast<char>(c - u'a' + 'A');
        if (c >= u'A' && c <= u'Z')
            return static_cast<char>(c);
    }
    return std::nullopt;
}

// Copies as many units as fit and silently cuts off the rest. A terminator is added only if room
// remains. For example, 7 units into 8 slots writes 7 units plus a zero, while 7 units into 7
// slots writes no zero.
void write_units(std::u16string_view text, std::span<char16_t> out) {
    const std::size_t n = std::min(text.size(), out.size());
    std::copy_n(text.begin(), n, out.begin());
    if (n < out.size())
        out[n] = u'\0';
}

} // namespace

SimulatedOs::SimulatedOs() = default;
SimulatedOs::~SimulatedOs() = default;

// Duplicate disk numbers are not rejected, and slot_of then finds the one added first.
void SimulatedOs::add_disk(SimulatedDisk disk) {
    auto slot = std::make_shared<Slot>();
    slot->disk = std::move(disk);
    slots_.push_back(std::move(slot));
}

// The disk is looked up now and only now. A volume added before its disk keeps a null slot and
// reads as absent everywhere. A later volume with the same letter replaces the earlier one.
void SimulatedOs::add_volume(SimulatedVolume volume) {
    const char letter = volume.letter;
    auto slot = slot_of(volume.disk);
    volumes_[letter] = Volume{std::move(volume), std::move(slot)};
}

// The remaining fields keep SimulatedVolume's defaults: offset 0 and no length, so the volume
// spans the whole disk.
void SimulatedOs::add_volume(char letter, std::uint32_t disk) {
    SimulatedVolume volume;
    volume.letter = letter;
    volume.disk = disk;
    add_volume(std::move(volume));
}

void SimulatedOs::set_windows_directory(std::optional<std::u16string> directory) {
    windows_directory_ = std::move(directory);
}
void SimulatedOs::fail_logical_drives(OsErrorCode code) {
    logical_drives_failure_ = code;
}
void SimulatedOs::set_free_space(std::u16string root, core::DiskFreeSpace space) {
    free_space_[std::move(root)] = space;
}
void SimulatedOs::set_path_disk(std::u16string prefix, std::uint32_t number) {
    path_disks_[std::move(prefix)] = number;
}

// Searches by current number, so after renumber the old number no longer matches. A null result
// makes every fault and change setter below a no-op.
std::shared_ptr<SimulatedOs::Slot> SimulatedOs::slot_of(std::uint32_t number) const {
    for (const auto& slot : slots_) {
        if (slot->disk.number == number)
            return slot;
    }
    return nullptr;
}

// A later fault for the same request replaces the earlier one, whether that came from here or from
// short_request.
void SimulatedOs::fail_request(std::uint32_t disk, Request request, OsErrorCode code) {
    if (auto slot = slot_of(disk))
        slot->faults[request] = Fault{code, std::nullopt};
}
void SimulatedOs::short_request(std::uint32_t disk, Request request, std::uint32_t returned) {
    if (auto slot = slot_of(disk))
        slot->faults[request] = Fault{std::nullopt, returned};
}
void SimulatedOs::clear_faults(std::uint32_t disk) {
    if (auto slot = slot_of(disk)) {
        slot->faults.clear();
        slot->sector_faults.clear();
    }
}
// The offset becomes a sector index using the disk's logical sector size at this moment, which
// must not be zero. For example, offset 1536 with 512-byte sectors marks sector 3, and a later
// change of sector size does not move the mark.
void SimulatedOs::fail_sector(std::uint32_t disk, std::uint64_t byte_offset, unsigned times,
                              OsErrorCode code) {
    if (auto slot = slot_of(disk)) {
        slot->sector_faults[byte_offset / slot->disk.logical_sector_size] =
            SectorFault{times, code};
    }
}
// Several actions may share one count, and the multimap keeps all of them.
void SimulatedOs::after_reads(std::uint64_t n, std::function<void(SimulatedOs&)> action) {
    read_actions_.emplace(n, std::move(action));
}
// Only one action is pending at a time, so a new call replaces one that has not yet run.
void SimulatedOs::on_disk_query(std::function<void()> action) {
    disk_query_action_ = std::move(action);
}
// The slot stays, so existing handles still resolve but fail as disconnected. New opens, drive
// listing and volume information then treat the disk as absent.
void SimulatedOs::disconnect(std::uint32_t disk) {
    if (auto slot = slot_of(disk))
        slot->connected = false;
}
// Swapping the disk inside the shared slot lets existing handles see the new one. Faults are
// dropped, while the connected state and the media change count are kept.
void SimulatedOs::replace_disk(std::uint32_t number, SimulatedDisk replacement) {
    if (auto slot = slot_of(number)) {
        slot->disk = std::move(replacement);
        slot->faults.clear();
        slot->sector_faults.clear();
    }
}
// Only the number changes, so slot_of now finds the disk under `to` and the device-number request
// reports the new number.
void SimulatedOs::renumber(std::uint32_t from, std::uint32_t to) {
    if (auto slot = slot_of(from))
        slot->disk.number = to;
}
// Clearing the image makes reads and length use the new in-memory bytes, though an explicit disk
// length still overrides their size. Request and sector faults stay in place.
void SimulatedOs::change_medium(std::uint32_t disk, std::vector<std::uint8_t> bytes) {
    if (auto slot = slot_of(disk)) {
        slot->disk.bytes = std::move(bytes);
        slot->disk.image.reset();
        ++slot->media_changes;
    }
}

std::size_t SimulatedOs::request_count(Request request) const {
    const auto it = request_counts_.find(request);
    return it == request_counts_.end() ? 0 : it->second;
}

// The length comes first from an explicit length, with a negative one clamped to 0. Failing that
// it comes from the image file's size, which is 0 if the size cannot be read, and otherwise from
// the in-memory byte count.
std::uint64_t SimulatedOs::disk_length(const Slot& slot) const {
    if (slot.disk.length)
        return static_cast<std::uint64_t>(std::max<std::int64_t>(*slot.disk.length, 0));
    if (slot.disk.image) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*slot.disk.image, ec);
        return ec ? 0 : size;
    }
    return slot.disk.bytes.size();
}

// Gives the length seen through a handle: what lies past its offset, capped by a volume's length.
// For example, a 1000-byte disk with offset 400 and length 800 gives 600, and offset 1200 gives 0.
std::uint64_t SimulatedOs::open_length(const Open& open) const {
    const std::uint64_t disk = disk_length(*open.slot);
    const std::uint64_t rest = disk > open.offset ? disk - open.offset : 0;
    return open.length ? std::min(*open.length, rest) : rest;
}

// Counts every request that reaches it, faulted or not, so request_count includes requests that
// failed.
const SimulatedOs::Fault* SimulatedOs::fault_of(const Slot& slot, Request request) {
    ++request_counts_[request];
    const auto it = slot.faults.find(request);
    return it == slot.faults.end() ? nullptr : &it->second;
}

// An error fault fails before any output is written. Otherwise all encoded data go through
// copy_ioctl_output, and a short fault lowers only the reported count: 24 copied bytes with
// `returned` 8 report 8.
Result<std::uint32_t, OsErrorCode> SimulatedOs::answer(const Open& open, Request request,
                                                       std::span<const std::uint8_t> data,
                                                       std::span<std::uint8_t> output) {
    const Fault* fault = fault_of(*open.slot, request);
    if (fault && fault->error)
        return fail(*fault->error);
    const std::uint32_t count = core::copy_ioctl_output(data, output);
    return fault && fault->returned ? std::min(*fault->returned, count) : count;
}

// Bit n stands for letter 'A'+n, so E sets bit 4. Volumes with no slot or on a disconnected disk
// are left out.
Result<std::uint32_t, OsErrorCode> SimulatedOs::get_logical_drives() {
    if (logical_drives_failure_)
        return fail(*logical_drives_failure_);
    std::uint32_t mask = 0;
    for (const auto& [letter, volume] : volumes_) {
        if (volume.slot && volume.slot->connected)
            mask |= 1U << static_cast<unsigned>(letter - 'A');
    }
    return mask;
}

// Only a leading letter and colon of the root path are examined. If one of label and file system
// is absent, it is written as an empty string. The call fails as unsupported only when both are
// absent.
Result<void, OsErrorCode>
SimulatedOs::get_volume_information(std::u16string_view root_path, std::span<char16_t> volume_name,
                                    std::span<char16_t> file_system_name) {
    const auto letter = letter_of(root_path);
    const auto it = letter ? volumes_.find(*letter) : volumes_.end();
    if (it == volumes_.end() || !it->second.slot || !it->second.slot->connected) {
        return fail(native_error::not_found());
    }
    const SimulatedVolume& info = it->second.info;
    if (!info.label && !info.file_system)
        return fail(native_error::not_supported());
    write_units(info.label.value_or(u""), volume_name);
    write_units(info.file_system.value_or(u""), file_system_name);
    return Ok{};
}

// Returns the full length in units, without a terminator, even when the buffer was too small and
// the copy was cut off.
Result<std::uint32_t, OsErrorCode>
SimulatedOs::get_system_windows_directory(std::span<char16_t> buffer) {
    if (!windows_directory_)
        return fail(native_error::not_found());
    write_units(*windows_directory_, buffer);
    return static_cast<std::uint32_t>(windows_directory_->size());
}

// Every access mask is recorded before it is checked. Only access 0 or generic read, combined with
// open_existing, is accepted, and anything else is refused as access denied.
Result<RawHandle, OsErrorCode> SimulatedOs::create_file(std::u16string_view path,
                                                        std::uint32_t desired_access,
                                                        std::uint32_t /*share_mode*/,
                                                        std::uint32_t creation_disposition,
                                                        std::uint32_t /*flags*/) {
    requested_access_.push_back(desired_access);
    if (desired_access != 0 && desired_access != core::win::generic_read) {
        return fail(native_error::access_denied());
    }
    if (creation_disposition != core::win::open_existing)
        return fail(native_error::access_denied());
    Open open;
    open.access = desired_access;
    constexpr std::u16string_view device_prefix = u"\\\\.\\";
    constexpr std::u16string_view drive_prefix = u"\\\\.\\PhysicalDrive";
    // The volume form must be exactly six units: the device prefix, a letter and a colon. Its
    // handle carries the volume's offset and length and reports partition 1.
    if (path.size() == 6 && path.substr(0, 4) == device_prefix && path[5] == u':') {
        const auto letter = letter_of(path.substr(4));
        const auto it = letter ? volumes_.find(*letter) : volumes_.end();
        if (it == volumes_.end())
            return fail(native_error::not_found());
        open.slot = it->second.slot;
        open.offset = it->second.info.offset;
        open.length = it->second.info.length;
        open.partition = 1;
    } else if (path.substr(0, std::min(path.size(), drive_prefix.size())) == drive_prefix &&
               path.size() > drive_prefix.size()) {
        std::uint64_t number = 0;
        for (const char16_t c : path.substr(drive_prefix.size())) {
            if (c < u'0' || c > u'9' || number > 0xFFFFFFFFULL)
                return fail(native_error::not_found());
            number = number * 10 + static_cast<std::uint64_t>(c - u'0');
        }
        if (number > 0xFFFFFFFFULL)
            return fail(native_error::not_found());
        open.slot = slot_of(static_cast<std::uint32_t>(number));
    } else {
        return fail(native_error::not_found());
    }
    // This also rejects a volume whose disk was missing when it was added.
    if (!open.slot || !open.slot->connected)
        return fail(native_error::not_found());
    // Handle values count up from the member's start value and are never reused, so a closed
    // handle stays unknown.
    const RawHandle token = next_handle_++;
    open_[token] = std::move(open);
    opened_paths_.emplace_back(path);
    ++opened_;
    return token;
}

Result<std::uint32_t, OsErrorCode>
SimulatedOs::device_io_control(RawHandle handle, std::uint32_t control_code,
                               std::span<const std::uint8_t> input,
                               std::span<std::uint8_t> output) {
    const auto it = open_.find(handle);
    if (it == open_.end())
        return fail(native_error::bad_handle());
    const Open& open = it->second;
    if (!open.slot->connected)
        return fail(native_error::disconnected());
    const SimulatedDisk& disk = open.slot->disk;
    namespace w = core::win;
    switch (control_code) {
    case w::ioctl_disk_get_length_info: {
        if (open.access != w::generic_read)
            return fail(native_error::access_denied());
        // The raw disk length, even a negative one, is reported only for a whole-disk handle at
        // offset 0. Volume handles get the clamped open length.
        const std::int64_t length = disk.length && !open.length && open.offset == 0
                                        ? *disk.length
                                        : static_cast<std::int64_t>(open_length(open));
        return answer(open, Request::Length, core::encode_length_info(length), output);
    }
    case w::ioctl_disk_get_drive_geometry:
        return answer(
            open, Request::Geometry,
            core::encode_drive_geometry(open_length(open), disk.geometry_sector_size, true),
            output);
    case w::ioctl_storage_get_device_number:
        return answer(open, Request::DeviceNumber,
                      core::encode_device_number(disk.number, open.partition), output);
    // A disk that does not count media fails without reaching fault_of, so the request is counted
    // here by hand. The alignment branch below does the same.
    case w::ioctl_storage_check_verify2:
        if (!disk.counts_media) {
            ++request_counts_[Request::MediaChange];
            return fail(native_error::not_supported());
        }
        return answer(open, Request::MediaChange,
                      core::encode_media_change_count(open.slot->media_changes), output);
    case w::ioctl_storage_query_property: {
        const auto property = core::parse_property_query(input);
        if (property == w::storage_access_alignment_property) {
            if (!disk.alignment_descriptor) {
                ++request_counts_[Request::Alignment];
                return fail(native_error::not_supported());
            }
            return answer(open, Request::Alignment,
                          core::encode_alignment_descriptor(disk.logical_sector_size,
                                                            disk.physical_sector_size),
                          output);
        }
        // A raw descriptor, when given, is used as is. When there are at least 8 bytes,
        // descriptor_size overwrites the 32-bit field at byte 4, so the header can claim a size
        // different from the real one.
        if (property == w::storage_device_property) {
            const auto view = [](const std::optional<std::string>& s) {
                return s ? std::optional<std::string_view>(*s) : std::nullopt;
            };
            std::vector<std::uint8_t> bytes =
                disk.descriptor
                    ? *disk.descriptor
                    : core::encode_device_descriptor(view(disk.vendor), view(disk.product),
                                                     view(disk.serial), disk.bus, true);
            if (disk.descriptor_size && bytes.size() >= 8) {
                core::store_le<std::uint32_t>(bytes, 4, *disk.descriptor_size);
            }
            return answer(open, Request::Descriptor, bytes, output);
        }
        // Any other property id is answered as unsupported.
        return fail(native_error::not_supported());
    }
    default:
        return fail(native_error::not_supported());
    }
}

// The seek fault is checked before the arguments, so a faulted seek fails even when its arguments
// are valid. Only non-negative positions from the start are accepted. A position past the end is
// kept, and the next read then returns 0 bytes.
Result<void, OsErrorCode> SimulatedOs::set_file_pointer_ex(RawHandle handle, std::int64_t distance,
                                                           std::uint32_t move_method) {
    const auto it = open_.find(handle);
    if (it == open_.end())
        return fail(native_error::bad_handle());
    Open& open = it->second;
    if (!open.slot->connected)
        return fail(native_error::disconnected());
    const Fault* fault = fault_of(*open.slot, Request::Seek);
    if (fault && fault->error)
        return fail(*fault->error);
    if (move_method != core::win::file_begin || distance < 0)
        return fail(native_error::not_supported());
    open.position = static_cast<std::uint64_t>(distance);
    return Ok{};
}

// Checks the handle, then the connection, then the access, and then the read fault, which counts
// the request before the range is computed. A failed read leaves the position and the read count
// unchanged.
Result<std::uint32_t, OsErrorCode> SimulatedOs::read_file(RawHandle handle,
                                                          std::span<std::uint8_t> buffer) {
    const auto it = open_.find(handle);
    if (it == open_.end())
        return fail(native_error::bad_handle());
    Open& open = it->second;
    Slot& slot = *open.slot;
    if (!slot.connected)
        return fail(native_error::disconnected());
    if (open.access != core::win::generic_read)
        return fail(native_error::access_denied());
    const Fault* fault = fault_of(slot, Request::Read);
    if (fault && fault->error)
        return fail(*fault->error);

    // The range is clamped to the handle's view. For example, a view of 1000, position 900 and a
    // 512-byte buffer give a count of 100.
    const std::uint64_t length = open_length(open);
    const std::uint64_t start = std::min(open.position, length);
    std::uint64_t count = std::min<std::uint64_t>(buffer.size(), length - start);
    if (fault && fault->returned)
        count = std::min<std::uint64_t>(count, *fault->returned);
    const std::uint64_t disk_start = open.offset + start;
    // A zero sector size is treated as 1 so the overlap test below stays defined.
    const std::uint32_t sector = std::max<std::uint32_t>(slot.disk.logical_sector_size, 1);
    // The lowest faulted sector that still has tries and overlaps the bytes about to be read fails
    // the whole read and uses up one try. With 512-byte sectors and a fault at sector 3, a read of
    // 1024 bytes from byte 1024 overlaps bytes 1536 to 2047 and fails. This test runs after the
    // short-read cap, so a shortened read can miss a bad sector.
    for (auto& [index, bad] : slot.sector_faults) {
        const std::uint64_t bad_start = index * sector;
        if (bad.remaining > 0 && count > 0 && bad_start < disk_start + count &&
            bad_start + sector > disk_start) {
            --bad.remaining;
            return fail(bad.code);
        }
    }
    // The image is reopened on each read. The count follows gcount, so a file shorter than the
    // reported length yields fewer bytes and is not zero-filled.
    if (slot.disk.image) {
        std::ifstream in(*slot.disk.image, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(disk_start));
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(count));
        count = static_cast<std::uint64_t>(std::max<std::streamsize>(in.gcount(), 0));
    } else {
        // For example, with 100 stored bytes, start 80 and count 50, 20 bytes are copied and the
        // other 30 are zeroed.
        const std::uint64_t stored = slot.disk.bytes.size();
        const std::uint64_t available =
            disk_start < stored ? std::min(count, stored - disk_start) : 0;
        std::copy_n(slot.disk.bytes.begin() + static_cast<std::ptrdiff_t>(disk_start),
                    static_cast<std::ptrdiff_t>(available), buffer.begin());
        // A reported length beyond the stored bytes reads as zeros.
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(available),
                  buffer.begin() + static_cast<std::ptrdiff_t>(count), std::uint8_t{0});
    }
    // The position advances only on success, by the bytes actually delivered.
    open.position = start + count;
    ++reads_;
    // Due actions are copied out first, so an action may register further actions without
    // disturbing this loop. They run after the data are in the buffer. An action registered for a
    // count that has already passed never runs.
    const auto [first, last] = read_actions_.equal_range(reads_);
    std::vector<std::function<void(SimulatedOs&)>> due;
    for (auto a = first; a != last; ++a)
        due.push_back(a->second);
    for (auto& action : due)
        action(*this);
    return static_cast<std::uint32_t>(count);
}

// This is only recorded and has no effect on later reads.
void SimulatedOs::read_ahead(RawHandle handle, std::uint64_t offset, std::uint64_t length) {
    read_aheads_.push_back({handle, offset, length});
}

// An unknown or already closed handle counts as a bad close, not a close.
void SimulatedOs::close_handle(RawHandle handle) {
    if (open_.erase(handle) == 0) {
        ++bad_closes_;
        return;
    }
    ++closed_;
}

// A lettered path gives its letter root, so u"e:\\x" gives u"E:\\", without checking that such a
// volume exists.
Result<void, OsErrorCode> SimulatedOs::get_volume_path_name(std::u16string_view path,
                                                            std::span<char16_t> root) {
    if (const auto letter = letter_of(path)) {
        write_units(std::u16string(1, static_cast<char16_t>(*letter)) + u":\\", root);
        return Ok{};
    }
    // Without a letter the longest matching path prefix stands for the volume root.
    const auto it = path_disk_of(path);
    if (it == path_disks_.end())
        return fail(native_error::not_found());
    write_units(it->first, root);
    return Ok{};
}

// Roots match only exactly as stored, so u"E:\\" and u"e:\\" are different keys.
Result<core::DiskFreeSpace, OsErrorCode>
SimulatedOs::get_disk_free_space(std::u16string_view root) {
    const auto it = free_space_.find(std::u16string(root));
    if (it == free_space_.end())
        return fail(native_error::not_found());
    return it->second;
}

// The pending action is taken out before it runs, so it runs once, and a new one it sets waits for
// the next query. The answer is the slot's current number, even for a disconnected disk.
Result<std::uint32_t, OsErrorCode>
SimulatedOs::physical_drive_number_of_path(std::u16string_view path) {
    if (auto action = std::exchange(disk_query_action_, {}))
        action();
    if (const auto letter = letter_of(path)) {
        const auto it = volumes_.find(*letter);
        if (it == volumes_.end() || !it->second.slot)
            return fail(native_error::not_found());
        return it->second.slot->disk.number;
    }
    const auto it = path_disk_of(path);
    if (it == path_disks_.end())
        return fail(native_error::not_found());
    return it->second;
}

// The handle is a real handle of the host, not one issued by this layer, and its current path is
// read from the host. The pending action runs before that path is read. The nested path query then
// finds nothing pending, so the action does not run twice.
Result<std::uint32_t, OsErrorCode> SimulatedOs::physical_drive_number_of_file(RawHandle file) {
    if (auto action = std::exchange(disk_query_action_, {}))
        action();
#ifdef _WIN32
    // A result of 0, or one as large as the buffer, means the path could not be read in full and
    // is reported as not found.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(file), buffer.data(),
                                              static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buffer.size())
        return fail(native_error::not_found());
    buffer.resize(n);
    if (buffer.rfind(L"\\\\?\\", 0) == 0)
        buffer.erase(0, 4);
    const std::u16string path(buffer.begin(), buffer.end());
#else
    // Off Windows the handle is taken as a file descriptor, and its /proc link gives the file's
    // current path.
    const std::string link = "/proc/self/fd/" + std::to_string(file);
    std::error_code ec;
    const std::filesystem::path now = std::filesystem::read_symlink(link, ec);
    if (ec)
        return fail(native_error::not_found());
    const std::u16string path = core::to_utf16(now.string());
#endif
    return physical_drive_number_of_path(path);
}

// Picks the longest stored prefix that begins the path, comparing case-sensitively. For example,
// prefixes u"/mnt" and u"/mnt/card" with path u"/mnt/card/x" choose u"/mnt/card". An empty prefix
// matches every path.
std::map<std::u16string, std::uint32_t>::const_iterator
SimulatedOs::path_disk_of(std::u16string_view path) const {
    auto best = path_disks_.end();
    for (auto it = path_disks_.begin(); it != path_disks_.end(); ++it) {
        const std::u16string& prefix = it->first;
        if (path.substr(0, std::min(path.size(), prefix.size())) == prefix &&
            (best == path_disks_.end() || prefix.size() >= best->first.size())) {
            best = it;
        }
    }
    return best;
}

} // namespace kestrel::test
