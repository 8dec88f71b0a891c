// The linux layer: a fixture sysfs tree for a USB stick and an SD card, and this machine itself.
#ifndef _WIN32
#include "kestrel/core/device.hpp"
#include "kestrel/core/platform/linux_os.hpp"
#include "support/loop_device.hpp"
#include "support/shell_tool.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrel::core {
namespace {

namespace fs = std::filesystem;
using platform::LinuxOs;

// 1,048,576 and 2,097,152 bytes; the listing must report exactly these as capacities.
constexpr std::size_t kStickBytes = 1 << 20;
constexpr std::size_t kCardBytes = 2 << 20;

// Creates missing parent folders, then writes the text in binary mode so it lands byte for byte,
// replacing any earlier content.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Formats a device number as "major:minor\n", the form of the fixture's dev attributes, so a
// fixture disk can claim the real root device's number.
std::string dev_text(dev_t dev) {
    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "\n";
}

// Fills each byte with (i >> 9) ^ i cut to eight bits, so each 512-byte sector holds a different
// pattern: byte 1 is 1, but byte 513 is 0. A read from the wrong offset then fails the comparison.
// The OEM text goes at byte 3, the file system name at fs_offset and the label at byte 71.
std::vector<std::uint8_t> volume_image(std::size_t size, std::string_view oem,
                                       std::size_t fs_offset, std::string_view fs_name,
                                       std::string_view label) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i >> 9) ^ i);
    std::copy(oem.begin(), oem.end(), bytes.begin() + 3);
    std::copy(fs_name.begin(), fs_name.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(fs_offset));
    std::copy(label.begin(), label.end(), bytes.begin() + 71);
    return bytes;
}

// A sysfs tree and a /dev folder in a temporary folder.
class Fixture {
  public:
    fs::path sys() const { return dir.path() / "sys"; }
    fs::path dev() const { return dir.path() / "dev"; }

    // A disk hanging from device folder `device` (relative to sys/devices); returns its folder.
    fs::path add_disk(const std::string& name, const std::string& device, std::uint64_t diskseq,
                      const std::string& dev_number) {
        // The disk folder lives under devices, and sys/block only gets a relative symlink to it,
        // so code resolving that link reaches the device path.
        const fs::path device_dir = sys() / "devices" / device;
        const fs::path disk = device_dir / "block" / name;
        fs::create_directories(disk / "queue");
        fs::create_directories(disk / "slaves");
        // diskseq is what the tests later see as the physical drive number (5, 31, 40, 50).
        put(disk / "diskseq", std::to_string(diskseq) + "\n");
        put(disk / "dev", dev_number);
        // Every fixture disk is removable with 512-byte sectors; callers overwrite single
        // attributes afterwards, as the card does for its physical block size.
        put(disk / "removable", "1\n");
        put(disk / "queue" / "logical_block_size", "512\n");
        put(disk / "queue" / "physical_block_size", "512\n");
        fs::create_directories(sys() / "block");
        fs::create_directory_symlink(fs::path("..") / "devices" / device / "block" / name,
                                     sys() / "block" / name);
        // disk/device points two levels up, from devices/<device>/block/<name> back to
        // devices/<device>, so attributes put there are found through it.
        fs::create_directory_symlink(fs::path("..") / "..", disk / "device");
        return disk;
    }
    // Nodes are plain files under dev; their length and bytes are what the layer reports and reads
    // for the drive.
    void add_node(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        fs::create_directories(dev());
        test::write_file(dev() / name, bytes);
    }
    // sys and dev both sit in this one temporary folder.
    test::TempDir dir;
};

// Empty when "/" is on no block device; tests that need it skip then.
std::optional<dev_t> root_device() {
    return LinuxOs::block_device_of_path("/");
}

// The Windows disk (an NVMe disk holding "/"), a USB stick with one partition, an SD card, and
// block devices that are no volumes.
struct Machine {
    // Takes the loop device as an optional, so one machine serves both the image-file run and the
    // loop-device run.
    explicit Machine(const std::optional<test::LoopDevice>& stick_loop) {
        // Giving this disk the real root's device number makes the layer see it as holding "/",
        // the system disk at C:, with diskseq 5.
        f.add_disk("nvme0n1", "pci0000:00/0000:00:1d.0/nvme/nvme0", 5, dev_text(*root_device()));
        put(f.sys() / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/model", "Samsung SSD 980\n");
        // An empty node: the system disk is only ever blocked, never read.
        f.add_node("nvme0n1", {});

        const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1";
        // The vendor id and serial sit on the USB device folder above; the vendor and model texts
        // sit on the SCSI device the disk hangs from.
        const fs::path stick =
            f.add_disk("sdb", usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0", 31, "8:16\n");
        put(f.sys() / "devices" / usb / "idVendor", "0781\n");
        put(f.sys() / "devices" / usb / "serial", "4C530001230101115391\n");
        // Trailing spaces and newlines must be trimmed: the listing reports vendor and product
        // without them.
        put(stick / "device" / "vendor", "SanDisk \n");
        put(stick / "device" / "model", "Cruzer Blade    \n");
        put(stick / "sdb1" / "partition", "1\n");
        // With a loop device the partition reports the loop's real device number and its node
        // links to the loop; otherwise it gets a fixed number over a plain image file.
        put(stick / "sdb1" / "dev", stick_loop ? dev_text(stick_loop->device()) : "8:17\n");
        stick_bytes = volume_image(kStickBytes, "MSDOS5.0", 82, "FAT32   ", "KESTRELUSB ");
        // The whole-disk node is 1 MiB larger than the partition, yet the listing reports
        // kStickBytes as the capacity.
        f.add_node("sdb", std::vector<std::uint8_t>(kStickBytes + 1024 * 1024));
        if (stick_loop) {
            fs::create_symlink(stick_loop->path(), f.dev() / "sdb1");
        } else {
            f.add_node("sdb1", stick_bytes);
        }

        const fs::path card =
            f.add_disk("mmcblk0", "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa", 40, "179:0\n");
        // No vendor file: the listing reports vendor_id as empty and takes the product from name.
        put(card / "device" / "type", "SD\n");
        put(card / "device" / "name", "SD16G\n");
        put(card / "device" / "serial", "0x1234abcd\n");
        // Only the physical block size differs, so logical and physical sector sizes are checked
        // as separate values.
        put(card / "queue" / "physical_block_size", "4096\n");
        // No file system name and an empty label; the listing still reports exFAT and no label.
        card_bytes = volume_image(kCardBytes, "EXFAT   ", 82, "", "");
        f.add_node("mmcblk0", card_bytes);

        // Virtual disks without nodes; none of them may appear in the listing, and zram's diskseq
        // 1 probes to nothing.
        f.add_disk("zram0", "virtual/block/zram0", 1, "253:0\n");
        f.add_disk("ram0", "virtual/block/ram0", 2, "1:0\n");
        f.add_disk("loop3", "virtual/block/loop3", 3, "7:3\n"); // no backing file
    }
    Fixture f;
    std::vector<std::uint8_t> stick_bytes, card_bytes;
};

// Shared by the image-file and loop-device tests, which differ only in what backs partition sdb1.
void check_listing_and_read(const std::optional<test::LoopDevice>& loop) {
    Machine m(loop);
    LinuxOs os(m.f.sys(), m.f.dev());
    ASSERT_EQ(*os.get_logical_drives(), 0b11100U); // C:, D:, E:

    const auto listing = list_external_drives(os);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_EQ(listing->notes, std::vector<std::string>{"C: 검사 제외 · system disk is blocked"});
    // Only the stick and the card remain, and the virtual disks add neither drives nor notes.
    ASSERT_EQ(listing->drives.size(), 2U);

    const ExternalDrive& stick = listing->drives[0];
    EXPECT_EQ(stick.drive_letter, 'D');
    EXPECT_EQ(stick.identity.bus_type, BusType::Tag::Usb);
    EXPECT_EQ(stick.identity.physical_drive_number, 31U);
    EXPECT_EQ(stick.identity.vendor_id, "SanDisk");
    EXPECT_EQ(stick.identity.product_id, "Cruzer Blade");
    EXPECT_EQ(stick.identity.serial_number, "4C530001230101115391");
    // The stable id joins bus, vendor, product and serial in lowercase, with spaces in the product
    // turned into hyphens.
    EXPECT_EQ(stick.identity.stable_id, "usb:sandisk:cruzer-blade:4c530001230101115391");
    EXPECT_EQ(stick.identity.capacity_bytes, kStickBytes);
    EXPECT_EQ(stick.identity.logical_sector_size, 512U);
    // The trailing space of the boot-sector label is trimmed.
    EXPECT_EQ(stick.volume_label, "KESTRELUSB");
    EXPECT_EQ(stick.file_system, "FAT32");

    const ExternalDrive& card = listing->drives[1];
    EXPECT_EQ(card.drive_letter, 'E');
    EXPECT_EQ(card.identity.bus_type, BusType::Tag::Sd);
    EXPECT_EQ(card.identity.physical_drive_number, 40U);
    EXPECT_EQ(card.identity.vendor_id, std::nullopt);
    EXPECT_EQ(card.identity.product_id, "SD16G");
    EXPECT_EQ(card.identity.serial_number, "0x1234abcd");
    EXPECT_EQ(card.identity.capacity_bytes, kCardBytes);
    EXPECT_EQ(card.identity.logical_sector_size, 512U);
    EXPECT_EQ(card.identity.physical_sector_size, 4096U);
    EXPECT_EQ(card.volume_label, std::nullopt);
    EXPECT_EQ(card.file_system, "exFAT");

    // Raw reads return the backing bytes.
    for (const auto& [drive, bytes] :
         {std::pair{&stick, &m.stick_bytes}, std::pair{&card, &m.card_bytes}}) {
        // Each drive is opened by letter, then wrapped as a source checked against its identity.
        auto opened = open_volume_for_imaging(os, drive->drive_letter, drive->identity);
        ASSERT_TRUE(opened.has_value()) << display_source_error(opened.error());
        auto source = open_device_source(std::move(opened->handle), opened->physical_drive_number,
                                         drive->identity, device_max_request_bytes, true);
        ASSERT_TRUE(source.has_value()) << display_source_error(source.error());
        std::vector<std::uint8_t> buffer(8192);
        // 8192 bytes from offset 65536 must equal the backing bytes there; the sector-varying
        // pattern catches a read that lands a sector off.
        ASSERT_TRUE(read_device_at(*source, 65536, buffer).has_value());
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes->begin() + 65536));
        // Starting 512 bytes before the end, 8192 bytes would run 7680 bytes past it, so the read
        // is refused with offset, length and size.
        EXPECT_EQ(read_device_at(*source, bytes->size() - 512, buffer).error(),
                  SourceError::range_exceeds_source(bytes->size() - 512, 8192, bytes->size()));
    }
    // The card has no partitions: its physical drive is the same device.
    const auto by_number = probe_physical_drive(os, 40);
    ASSERT_TRUE(by_number.has_value());
    EXPECT_EQ(by_number->stable_id, card.identity.stable_id);
    // Number 5 is the disk holding "/": it is refused as the system disk rather than as not found.
    EXPECT_EQ(probe_physical_drive(os, 5).error(), SourceError::system_disk_blocked());
    EXPECT_FALSE(probe_physical_drive(os, 1).has_value()); // zram is no drive
}

TEST(LinuxOs, ListsAndReadsAFixtureStickAndCardOverImageFiles) {
    if (!root_device())
        GTEST_SKIP() << "\"/\" is on no block device here";
    // Without a loop device the stick's partition node is a plain image file.
    check_listing_and_read(std::nullopt);
}

TEST(LinuxOs, ListsAndReadsAStickOverALoopDevice) {
    if (!root_device())
        GTEST_SKIP() << "\"/\" is on no block device here";
    // The image matches the fixture's stick bytes, so the same expectations hold when reads go
    // through a real loop device.
    test::TempDir images;
    const auto image = volume_image(kStickBytes, "MSDOS5.0", 82, "FAT32   ", "KESTRELUSB ");
    test::write_file(images / "stick.img", image);
    const auto loop = test::LoopDevice::attach(images / "stick.img");
    if (!loop)
        GTEST_SKIP() << "no loop devices here";
    check_listing_and_read(loop);
}

TEST(LinuxOs, WithoutTheWindowsDiskEverythingIsRefused) {
    Machine m(std::nullopt);
    // The third argument gives the path whose disk counts as the system's; with it and the system
    // disk's dev number changed, no disk can be shown to hold the system.
    LinuxOs os(m.f.sys(), m.f.dev(), m.f.dir.path() / "elsewhere-not-on-nvme");
    put(m.f.sys() / "block" / "nvme0n1" / "dev", "259:99\n"); // "/" is now on no volume
    const auto listing = list_external_drives(os);
    ASSERT_TRUE(listing.has_value());
    EXPECT_TRUE(listing->drives.empty());
    // No drives and one note for each lettered volume (C, D, E): when the system disk cannot be
    // found, every volume is refused.
    ASSERT_EQ(listing->notes.size(), 3U);
    for (const auto& note : listing->notes) {
        EXPECT_TRUE(note.ends_with("system disk state is unknown; fail-closed")) << note;
    }
}

// "/" on a device-mapper volume whose only slave is the second partition of the USB stick: the
// stick holds the running system, so none of it may be listed or read.
struct StackedMachine : Machine {
    // Moves "/" onto dm-0, whose single slave is a second stick partition; letters now run C
    // system disk, D and E stick, F card, G dm-0.
    StackedMachine() : Machine(std::nullopt) {
        // A number different from the root's, so this disk no longer holds "/".
        put(f.sys() / "block" / "nvme0n1" / "dev", "259:98\n");
        // canonical resolves sys/block/sdb to its folder under devices, so the new partition lands
        // beside sdb1.
        const fs::path stick = fs::canonical(f.sys() / "block" / "sdb");
        put(stick / "sdb2" / "partition", "2\n");
        put(stick / "sdb2" / "dev", "8:18\n");
        f.add_node("sdb2", stick_bytes);
        dm = f.add_disk("dm-0", "virtual/block/dm-0", 50, dev_text(*root_device()));
        // This slave link is what lets the layer walk from dm-0 down to the stick.
        fs::create_directory_symlink(stick / "sdb2", dm / "slaves" / "sdb2");
        // A node gives dm-0 a volume of its own, lettered G.
        f.add_node("dm-0", stick_bytes);
    }
    fs::path dm;
};

// Collects the two-character letter prefix, such as "D:", of each note ending with the given text,
// in note order.
std::vector<std::string> notes_ending_in(const DriveListing& listing, std::string_view end) {
    std::vector<std::string> letters;
    for (const auto& note : listing.notes) {
        if (note.ends_with(end)) {
            letters.push_back(note.substr(0, 2));
        }
    }
    return letters;
}

TEST(LinuxOs, EveryDiskUnderTheRootStackIsTheSystemDisk) {
    if (!root_device())
        GTEST_SKIP() << "\"/\" is on no block device here";
    StackedMachine m;
    LinuxOs os(m.f.sys(), m.f.dev());
    ASSERT_EQ(*os.get_logical_drives(), 0b1111100U); // C: nvme, D: E: stick, F: card, G: dm-0

    const auto listing = list_external_drives(os);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    // Only the card is left; both stick partitions and dm-0 are blocked as the system disk.
    ASSERT_EQ(listing->drives.size(), 1U);
    EXPECT_EQ(listing->drives[0].drive_letter, 'F');
    EXPECT_EQ(notes_ending_in(*listing, " · system disk is blocked"),
              (std::vector<std::string>{"D:", "E:", "G:"}));

    // The read guard by number: the stick has no number of its own any more, and the one it
    // shares with the root volume is the system disk's.
    EXPECT_FALSE(probe_physical_drive(os, 31).has_value());
    EXPECT_EQ(probe_physical_drive(os, 50).error(), SourceError::system_disk_blocked());
    // The card, outside the stack, stays readable.
    ASSERT_TRUE(probe_physical_drive(os, 40).has_value());

    // The destination check: a folder on "/" lies on the system disk.
    const auto disk = os.physical_drive_number_of_path(u"/usr/does-not-exist/file");
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(*disk, 50U);
    EXPECT_EQ(system_disk_status_of(os, *disk), SystemDiskStatus::ConfirmedSystem);
}

TEST(LinuxOs, AStackThatCannotBeTracedRefusesEverything) {
    if (!root_device())
        GTEST_SKIP() << "\"/\" is on no block device here";
    // Each entry damages the stacked machine after it is built and before the layer is created.
    const std::vector<std::pair<std::string, std::function<void(StackedMachine&)>>> breaks = {
        {"dangling slave",
         [](StackedMachine& m) {
             // Nothing is ever created at sys/block/gone, so this slave link dangles.
             fs::create_directory_symlink(m.f.sys() / "block" / "gone", m.dm / "slaves" / "sdz");
         }},
        {"no slaves folder", [](StackedMachine& m) { fs::remove_all(m.dm / "slaves"); }},
        {"slave loop",
         [](StackedMachine& m) {
             const fs::path stick = fs::canonical(m.f.sys() / "block" / "sdb");
             // dm-0 under the stick's slaves and the stick under dm-0's make the walk meet itself.
             fs::create_directory_symlink(m.dm, stick / "slaves" / "dm-0");
             fs::create_directory_symlink(stick, m.dm / "slaves" / "sdb");
         }},
    };
    for (const auto& [name, breaking] : breaks) {
        SCOPED_TRACE(name);
        StackedMachine m;
        breaking(m);
        LinuxOs os(m.f.sys(), m.f.dev());
        const auto listing = list_external_drives(os);
        ASSERT_TRUE(listing.has_value()) << listing.error();
        if (name == "slave loop") {
            // A cycle is still a finite set of disks: the stick and dm-0 are the system disk.
            ASSERT_EQ(listing->drives.size(), 1U);
            EXPECT_EQ(notes_ending_in(*listing, " · system disk is blocked"),
                      (std::vector<std::string>{"D:", "E:", "G:"}));
            continue;
        }
        // For an untraceable stack nothing is listed, and each of the five volumes gets a note,
        // none of them the blocked note: the system disk is unknown, not found.
        EXPECT_TRUE(listing->drives.empty());
        EXPECT_EQ(listing->notes.size(), 5U);
        EXPECT_TRUE(notes_ending_in(*listing, " · system disk is blocked").empty());
        // Reads by number and the destination check fail too, even for the card outside the stack.
        EXPECT_FALSE(probe_physical_drive(os, 40).has_value());
        EXPECT_FALSE(os.physical_drive_number_of_path(u"/usr/does-not-exist/file").has_value());
    }
}

TEST(LinuxOs, LabelsAndFileSystemNamesOfRealVolumes) {
    if (!root_device())
        GTEST_SKIP() << "\"/\" is on no block device here";
    if (!test::tool_available("mkfs.exfat") || !test::tool_available("mkfs.fat"))
        GTEST_SKIP() << "mkfs.exfat or mkfs.fat is not installed";
    Machine m(std::nullopt);
    // exFAT keeps its label in the root folder, never in the boot sector; FAT32's is read too.
    const fs::path card = m.f.dev() / "mmcblk0", stick = m.f.dev() / "sdb1";
    // Removing the nodes first lets the tools create fresh files at these paths.
    fs::remove(card);
    fs::remove(stick);
    // truncate makes an 8 MiB file for mkfs.exfat; the label mixes non-ASCII text with a space.
    ASSERT_TRUE(test::run_tool("truncate -s 8M " + test::quoted(card) + " && mkfs.exfat -L " +
                               test::quoted("사진 2024") + " " + test::quoted(card) +
                               " >/dev/null"));
    ASSERT_TRUE(
        test::run_tool("mkfs.fat -C -F 32 -n PHOTOS " + test::quoted(stick) + " 40960 >/dev/null"));
    LinuxOs os(m.f.sys(), m.f.dev());
    const auto listing = list_external_drives(os);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    ASSERT_EQ(listing->drives.size(), 2U);
    EXPECT_EQ(listing->drives[0].volume_label, "PHOTOS");
    EXPECT_EQ(listing->drives[0].file_system, "FAT32");
    EXPECT_EQ(listing->drives[1].volume_label, "사진 2024");
    EXPECT_EQ(listing->drives[1].file_system, "exFAT");
}

// A line of /proc/misc ending in " device-mapper" means the kernel offers the device-mapper
// driver.
bool device_mapper_available() {
    std::ifstream misc("/proc/misc");
    for (std::string line; std::getline(misc, line);) {
        if (line.ends_with(" device-mapper")) {
            return true;
        }
    }
    return false;
}

// A real device-mapper volume over a loop device, mounted, standing for "/".
class MappedVolume {
  public:
    // Maps the whole loop device linearly and read-only under a name carrying the process id, so
    // concurrent runs do not collide, then mounts it read-only as vfat.
    MappedVolume(const std::string& loop_path, std::uint64_t sectors)
        : name_("kestrel-test-" + std::to_string(::getpid())) {
        const std::string table = "0 " + std::to_string(sectors) + " linear " + loop_path + " 0";
        // created_ and mounted_ record which steps succeeded, so the destructor undoes only those;
        // a failed step leaves ready() false and the test skips.
        created_ = test::run_tool("dmsetup create --readonly --noudevsync --verifyudev " + name_ +
                                  " --table " + test::quoted(table) + " 2>/dev/null");
        fs::create_directories(mount_point());
        mounted_ = created_ && ::mount(("/dev/mapper/" + name_).c_str(), mount_point().c_str(),
                                       "vfat", MS_RDONLY, nullptr) == 0;
    }
    // Copying is deleted because two copies would both unmount and remove the same volume.
    MappedVolume(const MappedVolume&) = delete;
    MappedVolume& operator=(const MappedVolume&) = delete;
    ~MappedVolume() {
        // MNT_DETACH unmounts lazily, so teardown does not fail while something still holds the
        // mount.
        if (mounted_)
            ::umount2(mount_point().c_str(), MNT_DETACH);
        if (created_)
            test::run_tool("dmsetup remove --noudevsync " + name_ + " 2>/dev/null");
    }
    bool ready() const { return mounted_; }
    fs::path mount_point() const { return dir_.path() / "mnt"; }

  private:
    test::TempDir dir_;
    std::string name_;
    bool created_ = false, mounted_ = false;
};

TEST(LinuxOs, ARealDeviceMapperRootBlocksTheDiskBeneathIt) {
    if (!device_mapper_available())
        GTEST_SKIP() << "device-mapper is not available in this kernel (none in /proc/misc)";
    test::TempDir dir;
    const fs::path image = dir / "stick.img";
    if (!test::run_tool("mkfs.fat -C -F 32 " + test::quoted(image) + " 40960 >/dev/null"))
        GTEST_SKIP() << "mkfs.fat is not installed";
    const auto loop = test::LoopDevice::attach(image);
    if (!loop)
        GTEST_SKIP() << "no loop devices here";
    // The table length is in 512-byte sectors: 40960 KiB is 81920 of them, the whole image.
    MappedVolume volume(loop->path(), 40960 * 2);
    if (!volume.ready())
        GTEST_SKIP() << "cannot create and mount a device-mapper volume here";
    // Nodes of every block device, whether or not udev made them under /dev.
    const fs::path dev = dir / "dev";
    fs::create_directories(dev);
    // Reads each "major:minor" from /sys/block/<name>/dev and makes a block node with that number;
    // entries that do not parse are skipped.
    for (const auto& entry : fs::directory_iterator("/sys/block")) {
        std::ifstream in(entry.path() / "dev");
        unsigned major_number = 0, minor_number = 0;
        char colon = 0;
        if (in >> major_number >> colon >> minor_number) {
            ::mknod((dev / entry.path().filename()).c_str(), S_IFBLK | 0600,
                    makedev(major_number, minor_number));
        }
    }
    // Real sysfs, the private node folder, and the mounted volume as the path whose disk counts as
    // the system's.
    LinuxOs os("/sys", dev, volume.mount_point());

    // The loop device holds "/" now: blocked like the volume on it, not refused for its bus.
    const auto listing = list_external_drives(os);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    // At least two blocked notes: the mapped volume and the loop device beneath it.
    EXPECT_GE(notes_ending_in(*listing, " · system disk is blocked").size(), 2U);
    // The loop's diskseq is its physical drive number; probing it must fail rather than reach the
    // disk holding the system.
    const auto diskseq = [&] {
        std::ifstream in(fs::path("/sys/block") / loop->name() / "diskseq");
        std::uint32_t n = 0;
        in >> n;
        return n;
    }();
    EXPECT_FALSE(probe_physical_drive(os, diskseq).has_value());
    // The mount point resolves to a disk confirmed as the system's.
    const auto disk = os.physical_drive_number_of_path(to_utf16(volume.mount_point().string()));
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(system_disk_status_of(os, *disk), SystemDiskStatus::ConfirmedSystem);
}

TEST(LinuxOs, OpensForReadingOnly) {
    Machine m(std::nullopt);
    LinuxOs os(m.f.sys(), m.f.dev());
    // Each of these access masks is refused with EACCES.
    for (const std::uint32_t access : {0x40000000U, 0xC0000000U, 0x10000000U, 0x00010000U}) {
        const auto handle = os.create_file(u"\\\\.\\D:", access, 3, win::open_existing, 0);
        ASSERT_FALSE(handle.has_value());
        EXPECT_EQ(handle.error(), static_cast<OsErrorCode>(EACCES));
    }
    // A handle without read rights answers the device number but neither length nor reads.
    auto handle = open_device_path(os, "\\\\.\\D:", 0);
    ASSERT_TRUE(handle.has_value());
    // 31 is the stick's diskseq.
    EXPECT_EQ(*storage_device_number(os, handle->raw()), 31U);
    std::array<std::uint8_t, 8> length{};
    EXPECT_FALSE(os.device_io_control(handle->raw(), win::ioctl_disk_get_length_info, {}, length));
    std::array<std::uint8_t, 512> sector{};
    EXPECT_FALSE(os.read_file(handle->raw(), sector));
    // The file behind the node is unchanged after everything the tests did.
    EXPECT_EQ(test::read_file(m.f.dev() / "sdb1"), m.stick_bytes);
}

// The stick is opened once and read twice; what happens to it in between must be caught by the
// second read. A fixture file written in place is sysfs re-reading the attribute; a folder made
// afresh is the kernel enumerating the device again.
TEST(LinuxOs, AChangeBetweenTwoReadsIsCaughtByTheSecond) {
    if (!root_device())
        GTEST_SKIP() << "\"/\" is on no block device here";
    const fs::path usb = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
    const fs::path scsi = usb / "1-1:1.0/host6/target6:0:0/6:0:0:0";
    // Renames a folder away, copies it back under the old name and deletes the original, so the
    // content is equal but the folder is new.
    const auto recreate = [](const fs::path& dir) {
        const fs::path moved = dir.string() + ".old";
        fs::rename(dir, moved);
        fs::copy(moved, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(moved);
    };
    struct Case {
        const char* name;
        std::function<void(Machine&)> change;
        std::optional<SourceError> expected;
    };
    // Each case starts from a fresh machine, reads once, applies its change and reads again; an
    // empty expectation means the second read must succeed with the right bytes.
    const std::vector<Case> cases = {
        {"nothing", [](Machine&) {}, std::nullopt},
        {"the same stick renumbered",
         [](Machine& m) { put(m.f.sys() / "block" / "sdb" / "diskseq", "32\n"); }, std::nullopt},
        {"another stick of the model under the same name",
         [&](Machine& m) {
             put(m.f.sys() / "block" / "sdb" / "diskseq", "32\n");
             put(m.f.sys() / usb / "serial", "4C530001230101115392\n");
         },
         SourceError::identity_mismatch("serial_number")},
        {"another vendor text", [&](Machine& m) { put(m.f.sys() / scsi / "vendor", "Kingston\n"); },
         SourceError::identity_mismatch("vendor_id")},
        {"grown by a sector",
         [](Machine& m) { fs::resize_file(m.f.dev() / "sdb1", kStickBytes + 512); },
         SourceError::identity_mismatch("capacity_bytes")},
        {"removed", [&](Machine& m) { fs::remove_all(m.f.sys() / scsi / "block"); },
         SourceError::disconnected()},
        {"enumerated again under the same name",
         [&](Machine& m) { recreate(m.f.sys() / scsi / "block" / "sdb"); },
         SourceError::disconnected()},
        {"the Windows disk gone",
         [](Machine& m) {
             // Without its block folder the system disk vanishes, so the second read stops with
             // system_disk_unknown.
             fs::remove_all(m.f.sys() / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/block");
         },
         SourceError::system_disk_unknown()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(std::nullopt);
        LinuxOs os(m.f.sys(), m.f.dev());
        // The identity probed for D: is what the second read is checked against.
        const auto expected = probe_drive_letter(os, 'D');
        ASSERT_TRUE(expected.has_value());
        auto opened = open_volume_for_imaging(os, 'D', *expected);
        ASSERT_TRUE(opened.has_value());
        auto source = open_device_source(std::move(opened->handle), opened->physical_drive_number,
                                         *expected, device_max_request_bytes, true);
        ASSERT_TRUE(source.has_value());
        std::vector<std::uint8_t> buffer(4096);
        // The first read must succeed before any change, so the second read alone shows the
        // effect.
        ASSERT_TRUE(read_device_at(*source, 0, buffer).has_value());
        c.change(m);
        const auto second = read_device_at(*source, 4096, buffer);
        if (c.expected) {
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error(), *c.expected) << display_source_error(second.error());
        } else {
            ASSERT_TRUE(second.has_value()) << display_source_error(second.error());
            // Offset 4096 of the partition bytes; with the varying pattern this confirms the read
            // went to the right place.
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), m.stick_bytes.begin() + 4096));
        }
    }
}

// Fills a 261-unit buffer from the layer and converts the returned count of UTF-16 units; an empty
// result gives "none".
std::string windows_directory(LinuxOs& os) {
    std::array<char16_t, 261> buffer{};
    const auto count = os.get_system_windows_directory(buffer);
    return count ? from_utf16(std::u16string_view(buffer.data(), *count)) : "none";
}

// A disk listed before the Windows disk moves its letter when it leaves; one listed after, or a
// new one (whose sequence number is higher), does not.
TEST(LinuxOs, TheWindowsDiskLetterFollowsTheDisksBeforeIt) {
    if (!root_device())
        GTEST_SKIP() << "\"/\" is on no block device here";
    Machine m(std::nullopt);
    // sda gets diskseq 4, below the system disk's 5, so it is lettered first and pushes the system
    // disk to D:.
    const fs::path early =
        m.f.add_disk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", 4, "8:0\n");
    m.f.add_node("sda", std::vector<std::uint8_t>(kStickBytes));
    LinuxOs os(m.f.sys(), m.f.dev());
    EXPECT_EQ(windows_directory(os), "D:\\");
    EXPECT_EQ(system_disk_status_of(os, 5), SystemDiskStatus::ConfirmedSystem);
    fs::remove_all(m.f.sys() / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/model"); // not watched
    // The card comes after the system disk, so its removal leaves D: in place.
    fs::remove_all(m.f.sys() / "block" / "mmcblk0");
    EXPECT_EQ(windows_directory(os), "D:\\");
    fs::remove_all(early);
    // With the disk before it gone, the system disk is C: again and still confirmed by number 5.
    fs::remove(m.f.sys() / "block" / "sda");
    EXPECT_EQ(windows_directory(os), "C:\\");
    EXPECT_EQ(system_disk_status_of(os, 5), SystemDiskStatus::ConfirmedSystem);
    // The stick, 31, is positively not the system disk.
    EXPECT_EQ(system_disk_status_of(os, 31), SystemDiskStatus::ConfirmedNonSystem);
    put(m.f.sys() / "block" / "nvme0n1" / "dev", "259:99\n"); // "/" is now on no volume
    EXPECT_EQ(windows_directory(os), "none");
    // With "/" on no volume the status is unknown, not non-system.
    EXPECT_EQ(system_disk_status_of(os, 5), SystemDiskStatus::Unknown);
}

TEST(LinuxOs, ThisMachineListsNoDriveAndBlocksTheRootDisk) {
    // A loop device, when one can be attached, gives the real machine a disk whose bus type is
    // refused.
    test::TempDir images;
    test::write_file(images / "loop.img", std::vector<std::uint8_t>(1 << 20));
    const auto loop = test::LoopDevice::attach(images / "loop.img");
    // Default construction uses this machine's real sysfs and /dev.
    LinuxOs os;
    const auto listing = list_external_drives(os);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_TRUE(listing->drives.empty());
    const auto blocked =
        std::count_if(listing->notes.begin(), listing->notes.end(), [](const std::string& n) {
            return n.ends_with(" · system disk is blocked");
        });
    if (root_device()) {
        // Exactly one note blocks the system disk when "/" is on a block device.
        EXPECT_EQ(blocked, 1);
    }
    if (loop) {
        const auto other =
            std::count_if(listing->notes.begin(), listing->notes.end(), [](const std::string& n) {
                return n.ends_with(" · physical raw reading is not allowed for bus type: other");
            });
        // The loop device is refused for its bus type, which the layer reports as other.
        EXPECT_GE(other, 1);
    }
    // The path guard finds the disk of a folder without a drive letter.
    if (root_device()) {
        const auto root_disk = os.physical_drive_number_of_path(u"/usr/does-not-exist/file");
        ASSERT_TRUE(root_disk.has_value());
        EXPECT_EQ(system_disk_status_of(os, *root_disk), SystemDiskStatus::ConfirmedSystem);
    }
}

} // namespace
} // namespace kestrel::core
#endif
