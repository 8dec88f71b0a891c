#ifndef _WIN32
#include "kestrel/core/platform/linux_os.hpp"

#include "kestrel/core/storage_structures.hpp"

#include <algorithm>
#include <array>
#include <blkid/blkid.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <linux/fs.h>
#include <linux/magic.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrel::core::platform {

namespace fs = std::filesystem;

namespace {

constexpr char kFirstLetter = 'C';
constexpr std::size_t kLetterCount = 24; // C: .. Z:

// Windows bus codes the sysfs device paths map to.
constexpr std::uint32_t kBusUnknown = 0, kBusIeee1394 = 4, kBusUsb = 7, kBusSata = 11, kBusSd = 12,
                        kBusMmc = 13, kBusVirtual = 14, kBusFileBacked = 15, kBusNvme = 17;

Unexpected<OsErrorCode> os_err(int code) {
    return err(static_cast<OsErrorCode>(code));
}
Unexpected<OsErrorCode> last_errno() {
    return os_err(errno);
}

void trim_attribute(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
}

// A sysfs attribute without its trailing line feed; absent when unreadable.
std::optional<std::string> read_attribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    trim_attribute(text);
    return text;
}

std::optional<std::uint64_t> parse_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::uint64_t> read_number(const fs::path& path) {
    return parse_number(read_attribute(path));
}

// "major:minor" of a sysfs dev attribute.
std::optional<dev_t> parse_dev(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    std::istringstream in(*text);
    if (!(in >> major_number >> colon >> minor_number) || colon != ':') {
        return std::nullopt;
    }
    return makedev(major_number, minor_number);
}

std::optional<dev_t> read_dev(const fs::path& path) {
    return parse_dev(read_attribute(path));
}

bool starts_with_digit_after(std::string_view part, std::string_view prefix) {
    return part.size() > prefix.size() && part.substr(0, prefix.size()) == prefix &&
           part[prefix.size()] >= '0' && part[prefix.size()] <= '9';
}

// The Windows bus code of a disk from the path of its sysfs device.
std::uint32_t bus_code_of(const fs::path& disk_dir) {
    std::error_code ec;
    const fs::path real = fs::canonical(disk_dir, ec);
    const fs::path& path = ec ? disk_dir : real;
    bool usb = false, mmc = false, firewire = false, nvme = false, ata = false, virtio = false,
         loop = false;
    for (const auto& component : path) {
        const std::string part = component.string();
        usb = usb || starts_with_digit_after(part, "usb");
        mmc = mmc || starts_with_digit_after(part, "mmc") || part == "mmc_host";
        firewire = firewire || part == "firewire" || starts_with_digit_after(part, "fw");
        nvme = nvme || part == "nvme" || starts_with_digit_after(part, "nvme");
        ata = ata || starts_with_digit_after(part, "ata");
        virtio = virtio || starts_with_digit_after(part, "virtio");
        loop = loop || starts_with_digit_after(part, "loop");
    }
    // The outermost bus decides: a card reader or a SATA bridge on USB is USB.
    if (usb)
        return kBusUsb;
    if (firewire)
        return kBusIeee1394;
    if (mmc) {
        const auto type = read_attribute(disk_dir / "device" / "type");
        if (type == "SD")
            return kBusSd;
        if (type == "MMC")
            return kBusMmc;
        return kBusUnknown;
    }
    if (nvme)
        return kBusNvme;
    if (ata)
        return kBusSata;
    if (virtio)
        return kBusVirtual;
    if (loop)
        return kBusFileBacked;
    return kBusUnknown;
}

// The serial-number attribute of the USB device a disk hangs from.
std::optional<fs::path> usb_serial_path_of(const fs::path& disk_dir) {
    std::error_code ec;
    fs::path dir = fs::canonical(disk_dir, ec);
    if (ec) {
        return std::nullopt;
    }
    for (; dir.has_relative_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec)) {
            return dir / "serial";
        }
    }
    return std::nullopt;
}

#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64) // Linux 5.15
#endif

// The sequence number of the disk an opened block device belongs to, as the device answers it;
// absent where the kernel does not know the request. A new medium gets a new one.
std::optional<std::uint64_t> device_disk_sequence(int fd) {
    __u64 sequence = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &sequence) != 0) {
        return std::nullopt;
    }
    return std::uint64_t{sequence};
}

} // namespace

// A sysfs attribute held open and read again from its start at every look. Sysfs answers ENODEV
// through it once the device it describes is gone, so a device that comes back under the same name
// is never taken for the one resolved. A tree that is no sysfs (a test fixture) cannot answer so:
// there each look also checks that the name still leads to the file held. Absent when the file was
// not there to open.
class LinuxOs::Attribute {
  public:
    Attribute() = default;
    Attribute(const fs::path& path, bool check_path) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        struct stat st {};
        if (fd_ >= 0 && check_path && ::fstat(fd_, &st) == 0) {
            path_ = path;
            file_ = std::pair{st.st_dev, st.st_ino};
        }
    }
    Attribute(Attribute&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), file_(other.file_) {}
    Attribute& operator=(Attribute&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(path_, other.path_);
        std::swap(file_, other.file_);
        return *this;
    }
    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;
    ~Attribute() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool present() const { return fd_ >= 0; }
    // The text without its trailing line feeds; absent when the file was not there.
    Result<std::optional<std::string>, OsErrorCode> read() const {
        if (fd_ < 0) {
            return std::optional<std::string>{};
        }
        if (file_) {
            struct stat st {};
            if (::stat(path_.c_str(), &st) != 0 || std::pair{st.st_dev, st.st_ino} != *file_) {
                return os_err(ENODEV);
            }
        }
        std::array<char, 4096> buffer; // a sysfs attribute is at most a page
        ssize_t got = -1;
        do {
            got = ::pread(fd_, buffer.data(), buffer.size(), 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return last_errno();
        }
        std::string text(buffer.data(), static_cast<std::size_t>(got));
        trim_attribute(text);
        return std::optional<std::string>(std::move(text));
    }

  private:
    int fd_ = -1;
    fs::path path_;
    std::optional<std::pair<dev_t, ino_t>> file_; // checked by name at every look
};

struct LinuxOs::DiskFacts {
    std::optional<std::string> vendor, product, serial;
    std::uint32_t bus_code = kBusUnknown;
    bool removable = false;
};

// Where the facts of a disk are read: found once, read again at every request.
struct LinuxOs::FactSources {
    std::uint32_t bus_code = kBusUnknown;
    bool removable = false;
    Attribute vendor, product, serial;
};

// The sysfs nodes of an opened device, resolved at its first request.
struct LinuxOs::Resolved {
    bool block = false;
    dev_t rdev = 0;
    Attribute dev;     // the node's own "major:minor" (block devices)
    Attribute diskseq; // the disk's sequence number
    std::uint64_t diskseq_value = 0;
    std::optional<std::uint64_t> device_sequence;
    std::optional<FactSources> facts;
};

// Where "/" lies among the volumes, and what that answer rests on: the disks up to and including
// the root's volume in letter order and the disks of the root's stack. Disks are ordered by a
// sequence number that only grows, so a disk that comes later cannot move the root's letter; one
// that leaves, or changes its medium, changes what one of the held attributes reads.
struct LinuxOs::SystemView {
    dev_t root_dev = 0;
    std::size_t letter_index = 0;
    BlockEntry root_volume;
    std::set<std::string> stack_disks;
    std::uint32_t number = 0;
    std::vector<std::pair<Attribute, std::string>> watched;
};

namespace {

using DiskFacts = LinuxOs::DiskFacts;
using FactSources = LinuxOs::FactSources;

FactSources fact_sources(const fs::path& disk_dir, bool check_paths) {
    const auto attribute = [&](const fs::path& path) {
        return LinuxOs::Attribute(path, check_paths);
    };
    FactSources sources;
    sources.bus_code = bus_code_of(disk_dir);
    const fs::path device = disk_dir / "device";
    sources.vendor = attribute(device / "vendor");
    sources.product = attribute(device / "model");
    if (!sources.product.present()) {
        sources.product = attribute(device / "name");
    }
    sources.serial = attribute(disk_dir / "serial");
    if (!sources.serial.present()) {
        if (sources.bus_code == kBusUsb) {
            if (const auto path = usb_serial_path_of(disk_dir)) {
                sources.serial = attribute(*path);
            }
        } else {
            sources.serial = attribute(device / "serial");
        }
    }
    sources.removable = read_attribute(disk_dir / "removable") == "1";
    return sources;
}

Result<DiskFacts, OsErrorCode> read_facts(const FactSources& sources) {
    DiskFacts facts;
    facts.bus_code = sources.bus_code;
    facts.removable = sources.removable;
    KESTREL_TRY(facts.vendor, sources.vendor.read());
    KESTREL_TRY(facts.product, sources.product.read());
    KESTREL_TRY(facts.serial, sources.serial.read());
    return facts;
}

bool is_volume_disk(const std::string& name, const fs::path& disk_dir) {
    if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) {
        return false;
    }
    if (read_attribute(disk_dir / "hidden") == "1") {
        return false;
    }
    if (name.rfind("loop", 0) == 0) {
        const auto backing = read_attribute(disk_dir / "loop" / "backing_file");
        return backing && !backing->empty();
    }
    return true;
}

std::optional<char> letter_of_path(std::string_view path) {
    // "\\.\X:"
    if (path.size() != 6 || path.substr(0, 4) != "\\\\.\\" || path[5] != ':') {
        return std::nullopt;
    }
    const char c = path[4];
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z')
        return c;
    return std::nullopt;
}

std::optional<std::uint64_t> drive_number_of_path(std::string_view path) {
    constexpr std::string_view prefix = "\\\\.\\physicaldrive";
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 10) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = path[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i])
            return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char c : path.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

std::uint32_t windows_number(std::uint64_t diskseq) {
    return diskseq < device_number_unavailable ? static_cast<std::uint32_t>(diskseq)
                                               : device_number_unavailable;
}

// Writes text as zero-terminated UTF-16; the count written without the terminator, or the
// size needed when it does not fit.
std::uint32_t write_units(std::u16string_view text, std::span<char16_t> out) {
    if (text.size() + 1 > out.size()) {
        return static_cast<std::uint32_t>(text.size() + 1);
    }
    std::copy(text.begin(), text.end(), out.begin());
    out[text.size()] = u'\0';
    return static_cast<std::uint32_t>(text.size());
}

// The deepest existing folder of an absolute path.
fs::path nearest_existing(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) {
        p = path;
    }
    while (true) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            return p;
        }
        if (!p.has_relative_path()) {
            return p;
        }
        p = p.parent_path();
    }
}

// Label and file-system name of a FAT or exFAT boot sector, as Windows names them.
void describe_boot_sector(std::span<const std::uint8_t> sector, std::string& label,
                          std::string& file_system) {
    const auto text_at = [&](std::size_t offset, std::size_t length) {
        return std::string(sector.begin() + static_cast<std::ptrdiff_t>(offset),
                           sector.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    const auto trimmed_label = [](std::string t) {
        while (!t.empty() && t.back() == ' ')
            t.pop_back();
        return t == "NO NAME" ? std::string() : t;
    };
    if (text_at(3, 8) == "EXFAT   ") {
        file_system = "exFAT";
    } else if (text_at(3, 8) == "NTFS    ") {
        file_system = "NTFS";
    } else if (text_at(82, 8) == "FAT32   ") {
        file_system = "FAT32";
        label = trimmed_label(text_at(71, 11));
    } else if (text_at(54, 5) == "FAT12" || text_at(54, 5) == "FAT16") {
        file_system = "FAT";
        label = trimmed_label(text_at(43, 11));
    }
}

// Label and file-system name as libblkid finds them, named as Windows names them; false when it
// recognises nothing Windows would mount. Unlike the boot sector, it reads the labels that live
// in the root folder (exFAT's always, FAT's when set from Windows).
bool describe_with_blkid(int fd, std::string& label, std::string& file_system) {
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        return false;
    }
    const auto value = [&](const char* name) -> std::optional<std::string> {
        const char* data = nullptr;
        if (blkid_probe_lookup_value(probe, name, &data, nullptr) != 0 || data == nullptr) {
            return std::nullopt;
        }
        return std::string(data);
    };
    bool found = false;
    if (blkid_probe_set_device(probe, fd, 0, 0) == 0 &&
        blkid_probe_enable_superblocks(probe, 1) == 0 &&
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE |
                                                     BLKID_SUBLKS_VERSION) == 0 &&
        blkid_do_safeprobe(probe) == 0) {
        const auto type = value("TYPE");
        if (type == "vfat") {
            file_system = value("VERSION") == "FAT32" ? "FAT32" : "FAT";
        } else if (type == "exfat") {
            file_system = "exFAT";
        } else if (type == "ntfs") {
            file_system = "NTFS";
        }
        found = !file_system.empty();
        if (found) {
            label = value("LABEL").value_or("");
        }
    }
    blkid_free_probe(probe);
    return found;
}

} // namespace

LinuxOs::LinuxOs(fs::path sysfs_root, fs::path dev_root, fs::path system_root)
    : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)),
      system_root_(std::move(system_root)) {
    struct statfs info {};
    real_sysfs_ = ::statfs(sysfs_root_.c_str(), &info) == 0 && info.f_type == SYSFS_MAGIC;
}

LinuxOs::~LinuxOs() {
    for (auto& [token, open] : open_) {
        ::close(open.fd);
    }
}

std::optional<dev_t> LinuxOs::block_device_of_path(const fs::path& path) {
    struct stat st {};
    if (::stat(nearest_existing(path).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return block_device_of_file_system(st.st_dev);
}

std::optional<dev_t> LinuxOs::block_device_of_file_system(dev_t device) {
    struct stat st {};
    st.st_dev = device;
    if (major(st.st_dev) != 0) {
        return st.st_dev;
    }
    // Anonymous device numbers (btrfs, overlay): the mount table names the source.
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string wanted =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        if (numbers != wanted)
            continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        struct stat src {};
        if (!source.empty() && source[0] == '/' && ::stat(source.c_str(), &src) == 0 &&
            S_ISBLK(src.st_mode)) {
            return src.st_rdev;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

using BlockEntry = LinuxOs::BlockEntry;

constexpr int kMaxStackDepth = 32;

// Adds the disk of a sysfs block folder and, through the slaves folders of device-mapper and md
// devices, every disk beneath it. False when a link cannot be followed: a stack that cannot be
// traced must never pass for a plain disk.
bool collect_disks_beneath(const fs::path& block_dir, std::set<std::string>& disks, int depth) {
    std::error_code ec;
    fs::path dir = fs::canonical(block_dir, ec);
    if (ec || depth > kMaxStackDepth) {
        return false;
    }
    const bool partition = fs::exists(dir / "partition", ec);
    if (ec) {
        return false;
    }
    if (partition) {
        dir = dir.parent_path();
    }
    if (!disks.insert(dir.filename().string()).second) {
        return true;
    }
    fs::directory_iterator slaves(dir / "slaves", ec);
    if (ec) {
        return false;
    }
    for (const auto& slave : slaves) {
        if (!collect_disks_beneath(slave.path(), disks, depth + 1)) {
            return false;
        }
    }
    return true;
}

// Every disk under "/" (its volume's disk, and the disks of a device-mapper or md stack beneath
// it) is the system disk. They all answer with one physical drive number, the root volume's, so
// the one-disk guard refuses each of them.
struct SystemStack {
    std::set<std::string> disks;
    std::uint32_t number = 0;
};

std::string disk_name(const BlockEntry& entry) {
    return entry.disk_dir.filename().string();
}

const BlockEntry* entry_of_dev(const std::vector<BlockEntry>& entries, std::optional<dev_t> dev) {
    if (!dev) {
        return nullptr;
    }
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const BlockEntry& e) { return e.dev == dev; });
    return found == entries.end() ? nullptr : &*found;
}

// Absent when "/" lies on no block device of sysfs (then no disk is known as the system disk and
// the guard refuses everything); an error when its stack cannot be traced.
Result<std::optional<SystemStack>, OsErrorCode>
system_stack_of(const std::vector<BlockEntry>& entries, const fs::path& system_root) {
    const BlockEntry* root = entry_of_dev(entries, LinuxOs::block_device_of_path(system_root));
    if (root == nullptr) {
        return std::optional<SystemStack>{};
    }
    SystemStack stack;
    if (!collect_disks_beneath(root->disk_dir, stack.disks, 0)) {
        return os_err(ENOTRECOVERABLE);
    }
    stack.number = windows_number(root->diskseq);
    return std::optional<SystemStack>(std::move(stack));
}

std::uint32_t number_of(const BlockEntry& entry, const std::optional<SystemStack>& stack) {
    if (stack && stack->disks.contains(disk_name(entry))) {
        return stack->number;
    }
    return windows_number(entry.diskseq);
}

} // namespace

Result<std::vector<LinuxOs::BlockEntry>, OsErrorCode> LinuxOs::scan(bool volumes_only) const {
    std::error_code ec;
    fs::directory_iterator it(sysfs_root_ / "block", ec);
    if (ec) {
        return os_err(ec.value());
    }
    std::vector<BlockEntry> entries;
    for (const auto& item : it) {
        const std::string name = item.path().filename().string();
        const fs::path disk_dir = item.path();
        const auto diskseq = read_number(disk_dir / "diskseq");
        // A disk without a sequence number cannot be told apart from its successor.
        if (!diskseq || (volumes_only && !is_volume_disk(name, disk_dir))) {
            continue;
        }
        const auto disk_dev = read_dev(disk_dir / "dev");
        std::vector<BlockEntry> partitions;
        std::error_code sub_ec;
        for (const auto& sub : fs::directory_iterator(disk_dir, sub_ec)) {
            // The kernel names partitions after their disk (sda1, mmcblk0p1); the disk folder's
            // other entries (queue, power, holders, ...) need not be probed.
            if (sub.path().filename().string().rfind(name, 0) != 0) {
                continue;
            }
            const auto number = read_number(sub.path() / "partition");
            if (!number || *number == 0 || *number > std::numeric_limits<std::uint32_t>::max()) {
                continue;
            }
            partitions.push_back({sub.path().filename().string(), sub.path(), disk_dir, *diskseq,
                                  static_cast<std::uint32_t>(*number),
                                  read_dev(sub.path() / "dev")});
        }
        if (!volumes_only || partitions.empty()) {
            entries.push_back({name, disk_dir, disk_dir, *diskseq, 0, disk_dev});
        }
        entries.insert(entries.end(), partitions.begin(), partitions.end());
    }
    std::sort(entries.begin(), entries.end(), [](const BlockEntry& a, const BlockEntry& b) {
        return a.diskseq != b.diskseq ? a.diskseq < b.diskseq : a.partition < b.partition;
    });
    if (volumes_only && entries.size() > kLetterCount) {
        entries.resize(kLetterCount);
    }
    return entries;
}

Result<LinuxOs::BlockEntry, OsErrorCode> LinuxOs::volume_of_letter(char letter) const {
    KESTREL_TRY(auto volumes, scan(true));
    const auto index = static_cast<std::size_t>(letter - kFirstLetter);
    if (letter < kFirstLetter || index >= volumes.size()) {
        return os_err(ENOENT);
    }
    return volumes[index];
}

Result<std::uint32_t, OsErrorCode> LinuxOs::get_logical_drives() {
    KESTREL_TRY(const auto volumes, scan(true));
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        mask |= 1U << (static_cast<unsigned>(kFirstLetter - 'A') + i);
    }
    return mask;
}

Result<void, OsErrorCode> LinuxOs::get_volume_information(std::u16string_view root_path,
                                                          std::span<char16_t> volume_name,
                                                          std::span<char16_t> file_system_name) {
    const std::string root = from_utf16(root_path);
    if (root.size() != 3 || root[1] != ':' || root[2] != '\\') {
        return os_err(EINVAL);
    }
    const auto letter = letter_of_path(std::string("\\\\.\\") + root[0] + ":");
    if (!letter) {
        return os_err(EINVAL);
    }
    KESTREL_TRY(const BlockEntry volume, volume_of_letter(*letter));
    const int fd = ::open((dev_root_ / volume.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return last_errno();
    }
    std::string label, file_system;
    if (!describe_with_blkid(fd, label, file_system)) {
        std::array<std::uint8_t, 512> sector{};
        const ssize_t got = ::pread(fd, sector.data(), sector.size(), 0);
        const int read_errno = errno;
        if (got != static_cast<ssize_t>(sector.size())) {
            ::close(fd);
            return os_err(got < 0 ? read_errno : EIO);
        }
        describe_boot_sector(sector, label, file_system);
    }
    ::close(fd);
    if (file_system.empty()) {
        return os_err(EOPNOTSUPP); // Windows does not recognise the volume either
    }
    if (write_units(to_utf16(label), volume_name) > label.size() ||
        write_units(to_utf16(file_system), file_system_name) > file_system.size()) {
        return os_err(ERANGE);
    }
    return Ok{};
}

const LinuxOs::SystemView* LinuxOs::system_view() {
    if (!system_view_) {
        return nullptr;
    }
    bool same = block_device_of_path(system_root_) == system_view_->root_dev;
    for (const auto& [attribute, text] : system_view_->watched) {
        if (!same) {
            break;
        }
        const auto now = attribute.read();
        same = now && *now == text;
    }
    if (!same) {
        system_view_.reset();
    }
    return system_view_.get();
}

Result<std::uint32_t, OsErrorCode>
LinuxOs::get_system_windows_directory(std::span<char16_t> buffer) {
    const auto letter_text = [&](std::size_t index) {
        const char letter = static_cast<char>(kFirstLetter + static_cast<char>(index));
        return write_units(to_utf16(std::string(1, letter) + ":\\"), buffer);
    };
    if (const SystemView* system = system_view()) {
        return letter_text(system->letter_index);
    }
    const auto root_dev = block_device_of_path(system_root_);
    if (!root_dev) {
        return os_err(ENODEV);
    }
    KESTREL_TRY(const auto entries, scan(false));
    KESTREL_TRY(const auto stack, system_stack_of(entries, system_root_)); // untraced: refused
    KESTREL_TRY(const auto volumes, scan(true));
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        if (volumes[i].dev == root_dev) {
            if (stack) {
                remember_system_view(*root_dev, volumes, i, stack->disks, stack->number);
            }
            return letter_text(i);
        }
    }
    return os_err(ENOENT); // "/" lies on no lettered volume
}

void LinuxOs::remember_system_view(dev_t root_dev, const std::vector<BlockEntry>& volumes,
                                   std::size_t index, const std::set<std::string>& stack_disks,
                                   std::uint32_t number) {
    auto view = std::make_unique<SystemView>();
    view->root_dev = root_dev;
    view->letter_index = index;
    view->root_volume = volumes[index];
    view->stack_disks = stack_disks;
    view->number = number;
    const auto watch = [&](const fs::path& path) {
        Attribute attribute(path, !real_sysfs_);
        auto text = attribute.read();
        if (!attribute.present() || !text || !*text) {
            return false;
        }
        view->watched.emplace_back(std::move(attribute), std::move(**text));
        return true;
    };
    for (std::size_t i = 0; i <= index; ++i) {
        const BlockEntry& v = volumes[i];
        if (!watch(v.disk_dir / "diskseq") || !watch(v.sysfs_dir / "dev") ||
            (v.name.rfind("loop", 0) == 0 && !watch(v.disk_dir / "loop" / "backing_file"))) {
            return;
        }
    }
    for (const std::string& disk : stack_disks) {
        if (!watch(sysfs_root_ / "block" / disk / "diskseq")) {
            return;
        }
    }
    system_view_ = std::move(view);
}

Result<RawHandle, OsErrorCode> LinuxOs::create_file(std::u16string_view path,
                                                    std::uint32_t desired_access,
                                                    std::uint32_t /*share_mode*/,
                                                    std::uint32_t creation_disposition,
                                                    std::uint32_t flags_and_attributes) {
    // Only ever read: any other access is refused before anything is opened.
    if (desired_access != 0 && desired_access != win::generic_read) {
        return os_err(EACCES);
    }
    if (creation_disposition != win::open_existing || flags_and_attributes != 0) {
        return os_err(EINVAL);
    }
    const std::string text = from_utf16(path);
    BlockEntry entry;
    if (const auto letter = letter_of_path(text)) {
        // Asking about the Windows disk's volume (every identity query does) needs no scan.
        const SystemView* system = desired_access == 0 ? system_view() : nullptr;
        if (system != nullptr &&
            static_cast<std::size_t>(*letter - kFirstLetter) == system->letter_index) {
            entry = system->root_volume;
        } else {
            KESTREL_TRY(entry, volume_of_letter(*letter));
        }
    } else if (const auto number = drive_number_of_path(text)) {
        KESTREL_TRY(const auto disks, scan(false));
        KESTREL_TRY(const auto stack, system_stack_of(disks, system_root_));
        const auto found = std::find_if(disks.begin(), disks.end(), [&](const BlockEntry& e) {
            return e.partition == 0 && number_of(e, stack) == *number &&
                   is_volume_disk(e.name, e.disk_dir);
        });
        if (found == disks.end()) {
            return os_err(ENOENT);
        }
        entry = *found;
    } else {
        return os_err(ENOENT);
    }
    // No access rights (enough for asking about the device) opens the node without opening the
    // device itself, as Windows does; reading opens it read-only. Nothing else exists here.
    const int mode = desired_access == win::generic_read ? O_RDONLY : O_PATH;
    int fd = -1;
    do {
        fd = ::open((dev_root_ / entry.name).c_str(), mode | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return last_errno();
    }
    const RawHandle token = next_handle_++;
    // Only an opened device answers; a node opened to ask about it is not asked.
    const auto sequence = mode == O_RDONLY ? device_disk_sequence(fd) : std::nullopt;
    open_[token] = Open{fd, desired_access, std::move(entry), 0, nullptr, sequence};
    return token;
}

Result<std::uint32_t, OsErrorCode> LinuxOs::device_io_control(RawHandle handle,
                                                              std::uint32_t control_code,
                                                              std::span<const std::uint8_t> input,
                                                              std::span<std::uint8_t> output) {
    const auto it = open_.find(handle);
    if (it == open_.end()) {
        return os_err(EBADF);
    }
    return control(it->second, control_code, input, output);
}

Result<LinuxOs::Resolved*, OsErrorCode> LinuxOs::resolve(Open& open) {
    const BlockEntry& entry = open.entry;
    if (open.resolved) {
        Resolved& r = *open.resolved;
        // The node must still be the device sysfs described under its name.
        if (r.block) {
            KESTREL_TRY(const auto dev, r.dev.read());
            if (parse_dev(dev) != r.rdev) {
                return os_err(ENODEV);
            }
        }
        KESTREL_TRY(const auto diskseq, r.diskseq.read());
        const auto number = parse_number(diskseq);
        if (!number) {
            return os_err(ENODEV);
        }
        if (*number == r.diskseq_value &&
            (r.block ? device_disk_sequence(open.fd) : std::nullopt) == r.device_sequence) {
            return &r;
        }
        open.resolved.reset(); // another medium or another disk: everything afresh
    }
    struct stat st {};
    if (::fstat(open.fd, &st) != 0) {
        return last_errno();
    }
    auto r = std::make_unique<Resolved>();
    r->block = S_ISBLK(st.st_mode);
    r->rdev = st.st_rdev;
    if (r->block) {
        r->dev = Attribute(entry.sysfs_dir / "dev", !real_sysfs_);
        KESTREL_TRY(const auto dev, r->dev.read());
        if (parse_dev(dev) != st.st_rdev) {
            return os_err(ENODEV);
        }
        r->device_sequence = device_disk_sequence(open.fd);
    }
    r->diskseq = Attribute(entry.disk_dir / "diskseq", !real_sysfs_);
    KESTREL_TRY(const auto diskseq, r->diskseq.read());
    const auto number = parse_number(diskseq);
    if (!number) {
        return os_err(ENODEV);
    }
    r->diskseq_value = *number;
    open.resolved = std::move(r);
    return open.resolved.get();
}

Result<std::uint32_t, OsErrorCode> LinuxOs::control(Open& open, std::uint32_t code,
                                                    std::span<const std::uint8_t> input,
                                                    std::span<std::uint8_t> output) {
    const BlockEntry& entry = open.entry;
    KESTREL_TRY(Resolved * resolved, resolve(open));
    const bool block = resolved->block;
    const auto facts = [&]() -> Result<DiskFacts, OsErrorCode> {
        if (!resolved->facts) {
            resolved->facts.emplace(fact_sources(entry.disk_dir, !real_sysfs_));
        }
        return read_facts(*resolved->facts);
    };

    // Block requests need the device opened; sysfs answers the rest.
    const bool device_open = block && open.access == win::generic_read;
    const auto sector_sizes =
        [&]() -> Result<std::pair<std::uint32_t, std::uint32_t>, OsErrorCode> {
        if (device_open) {
            int logical = 0;
            unsigned int physical = 0;
            if (::ioctl(open.fd, BLKSSZGET, &logical) != 0 ||
                ::ioctl(open.fd, BLKPBSZGET, &physical) != 0) {
                return last_errno();
            }
            return std::pair{static_cast<std::uint32_t>(logical), std::uint32_t{physical}};
        }
        const auto logical = read_number(entry.disk_dir / "queue" / "logical_block_size");
        const auto physical = read_number(entry.disk_dir / "queue" / "physical_block_size");
        if (!logical || !physical || *logical > 0xFFFFFFFFU || *physical > 0xFFFFFFFFU) {
            return os_err(ENOTTY);
        }
        return std::pair{static_cast<std::uint32_t>(*logical),
                         static_cast<std::uint32_t>(*physical)};
    };
    const auto length = [&]() -> Result<std::uint64_t, OsErrorCode> {
        if (device_open) {
            std::uint64_t bytes = 0;
            if (::ioctl(open.fd, BLKGETSIZE64, &bytes) != 0) {
                return last_errno();
            }
            return bytes;
        }
        if (!block) {
            struct stat st {};
            if (::fstat(open.fd, &st) != 0) {
                return last_errno();
            }
            if (S_ISREG(st.st_mode)) {
                return static_cast<std::uint64_t>(st.st_size);
            }
        }
        const auto sectors = read_number(entry.sysfs_dir / "size"); // 512-byte units
        if (!sectors || *sectors > std::numeric_limits<std::uint64_t>::max() / 512) {
            return os_err(ENOTTY);
        }
        return *sectors * 512;
    };

    switch (code) {
    case win::ioctl_disk_get_length_info: {
        if (open.access != win::generic_read) {
            return os_err(EACCES);
        }
        KESTREL_TRY(const std::uint64_t bytes, length());
        if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return os_err(EOVERFLOW);
        }
        return copy_ioctl_output(encode_length_info(static_cast<std::int64_t>(bytes)), output);
    }
    case win::ioctl_disk_get_drive_geometry: {
        KESTREL_TRY(const auto sizes, sector_sizes());
        KESTREL_TRY(const std::uint64_t bytes, length());
        KESTREL_TRY(const DiskFacts disk, facts());
        return copy_ioctl_output(encode_drive_geometry(bytes, sizes.first, disk.removable), output);
    }
    case win::ioctl_storage_get_device_number: {
        // A disk whose place in the system stack is unknown has no number to compare.
        std::uint32_t number = device_number_unavailable;
        if (const SystemView* system = system_view()) {
            number = system->stack_disks.contains(disk_name(entry))
                         ? system->number
                         : windows_number(resolved->diskseq_value);
        } else if (const auto entries = scan(false)) {
            if (const auto stack = system_stack_of(*entries, system_root_)) {
                BlockEntry current = entry;
                current.diskseq = resolved->diskseq_value;
                number = number_of(current, *stack);
            }
        }
        return copy_ioctl_output(encode_device_number(number, entry.partition), output);
    }
    case win::ioctl_storage_check_verify2:
        // The resolve above read the device's sequence number afresh. Only an opened block
        // device has one; a number that only grows never comes back to the one at open.
        if (!open.sequence_at_open || !resolved->device_sequence) {
            return os_err(ENOTTY);
        }
        return copy_ioctl_output(encode_media_change_count(static_cast<std::uint32_t>(
                                     *resolved->device_sequence - *open.sequence_at_open)),
                                 output);
    case win::ioctl_storage_query_property: {
        const auto property = parse_property_query(input);
        if (property == win::storage_access_alignment_property) {
            KESTREL_TRY(const auto sizes, sector_sizes());
            return copy_ioctl_output(encode_alignment_descriptor(sizes.first, sizes.second),
                                     output);
        }
        if (property == win::storage_device_property) {
            KESTREL_TRY(const DiskFacts disk, facts());
            const auto view = [](const std::optional<std::string>& s) {
                return s ? std::optional<std::string_view>(*s) : std::nullopt;
            };
            return copy_ioctl_output(encode_device_descriptor(view(disk.vendor), view(disk.product),
                                                              view(disk.serial), disk.bus_code,
                                                              disk.removable),
                                     output);
        }
        return os_err(EINVAL);
    }
    default:
        return os_err(ENOTTY);
    }
}

Result<void, OsErrorCode> LinuxOs::set_file_pointer_ex(RawHandle handle, std::int64_t distance,
                                                       std::uint32_t move_method) {
    const auto it = open_.find(handle);
    if (it == open_.end()) {
        return os_err(EBADF);
    }
    if (move_method != win::file_begin || distance < 0) {
        return os_err(EINVAL);
    }
    it->second.position = static_cast<std::uint64_t>(distance);
    return Ok{};
}

Result<std::uint32_t, OsErrorCode> LinuxOs::read_file(RawHandle handle,
                                                      std::span<std::uint8_t> buffer) {
    const auto it = open_.find(handle);
    if (it == open_.end()) {
        return os_err(EBADF);
    }
    Open& open = it->second;
    if (open.access != win::generic_read) {
        return os_err(EACCES);
    }
    if (buffer.size() > std::numeric_limits<std::uint32_t>::max() ||
        open.position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return os_err(EINVAL);
    }
    // A device read returns the whole request or fails, as on Windows.
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::pread(open.fd, buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(open.position + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return last_errno();
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    open.position += done;
    return static_cast<std::uint32_t>(done);
}

void LinuxOs::read_ahead(RawHandle handle, std::uint64_t offset, std::uint64_t length) {
    const auto it = open_.find(handle);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (it == open_.end() || it->second.access != win::generic_read || offset > kMax ||
        length > kMax - offset) {
        return;
    }
    // Only a hint: the kernel starts reading the range into the cache and returns.
    (void)::posix_fadvise(it->second.fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          POSIX_FADV_WILLNEED);
}

void LinuxOs::close_handle(RawHandle handle) {
    const auto it = open_.find(handle);
    if (it != open_.end()) {
        ::close(it->second.fd);
        open_.erase(it);
    }
}

Result<void, OsErrorCode> LinuxOs::get_volume_path_name(std::u16string_view path,
                                                        std::span<char16_t> root) {
    // The mount point: walk up while the file system stays the same.
    fs::path current = nearest_existing(fs::path(from_utf16(path)));
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) {
        return last_errno();
    }
    while (current.has_relative_path()) {
        struct stat up {};
        const fs::path parent = current.parent_path();
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) {
            break;
        }
        current = parent;
    }
    std::string text = current.string();
    if (text.empty() || text.back() != '/') {
        text.push_back('/');
    }
    const std::u16string units = to_utf16(text);
    if (write_units(units, root) > units.size()) {
        return os_err(ENAMETOOLONG);
    }
    return Ok{};
}

Result<DiskFreeSpace, OsErrorCode> LinuxOs::get_disk_free_space(std::u16string_view root) {
    struct statvfs vfs {};
    if (::statvfs(from_utf16(root).c_str(), &vfs) != 0) {
        return last_errno();
    }
    return DiskFreeSpace{1, vfs.f_frsize, vfs.f_bavail, vfs.f_blocks};
}

Result<std::uint32_t, OsErrorCode>
LinuxOs::physical_drive_number_of_path(std::u16string_view path) {
    return physical_drive_number_of_block_device(block_device_of_path(fs::path(from_utf16(path))));
}

Result<std::uint32_t, OsErrorCode> LinuxOs::physical_drive_number_of_file(RawHandle file) {
    struct stat st {};
    if (::fstat(static_cast<int>(file), &st) != 0) {
        return last_errno();
    }
    return physical_drive_number_of_block_device(block_device_of_file_system(st.st_dev));
}

Result<std::uint32_t, OsErrorCode>
LinuxOs::physical_drive_number_of_block_device(std::optional<dev_t> dev) {
    if (!dev) {
        return os_err(ENODEV);
    }
    KESTREL_TRY(const auto entries, scan(false));
    const BlockEntry* entry = entry_of_dev(entries, dev);
    if (entry == nullptr) {
        return os_err(ENODEV);
    }
    KESTREL_TRY(const auto stack, system_stack_of(entries, system_root_));
    if (stack && stack->disks.contains(disk_name(*entry))) {
        return stack->number;
    }
    // A file system on a device-mapper or md device lies on the physical disks beneath it:
    // with one such disk that disk answers; over several, no one number is the whole truth.
    std::set<std::string> beneath;
    if (!collect_disks_beneath(entry->disk_dir, beneath, 0)) {
        return os_err(ENODEV);
    }
    std::vector<const BlockEntry*> physical;
    for (const auto& e : entries) {
        std::error_code ec;
        if (e.partition == 0 && beneath.contains(e.name) &&
            fs::is_empty(e.disk_dir / "slaves", ec) && !ec) {
            physical.push_back(&e);
        }
    }
    if (physical.size() != 1) {
        return os_err(ENODEV);
    }
    return windows_number(physical.front()->diskseq);
}

} // namespace kestrel::core::platform

namespace kestrel::core {
std::unique_ptr<OsInterface> make_native_os() {
    return std::make_unique<platform::LinuxOs>();
}
} // namespace kestrel::core

#endif
