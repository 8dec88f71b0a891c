// A fixture sysfs and /dev tree in which a block device (a loop device in the tests) is a USB
// stick beside the disk that holds "/", for the linux layer pointed at it.
#pragma once
#ifndef _WIN32

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

namespace kestrel::test {

inline void put_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A sysfs disk hanging from device folder `device`; returns its folder.
inline std::filesystem::path add_sysfs_disk(const std::filesystem::path& sys,
                                            const std::string& name, const std::string& device,
                                            std::uint64_t diskseq, dev_t dev) {
    namespace fs = std::filesystem;
    const fs::path disk = sys / "devices" / device / "block" / name;
    put_text(disk / "diskseq", std::to_string(diskseq) + "\n");
    put_text(disk / "dev", std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "\n");
    put_text(disk / "removable", "1\n");
    put_text(disk / "queue" / "logical_block_size", "512\n");
    put_text(disk / "queue" / "physical_block_size", "512\n");
    fs::create_directories(disk / "slaves"); // every real disk has one
    fs::create_directories(sys / "block");
    fs::create_directory_symlink(fs::path("..") / "devices" / device / "block" / name,
                                 sys / "block" / name);
    fs::create_directory_symlink(fs::path("..") / "..", disk / "device");
    return disk;
}

// nvme0n1 (diskseq 5) holds "/" (`root`); sdb (diskseq 31), a SanDisk stick on USB, is
// `stick`. Its node in `dev` is a device node of its own, so the tree also serves where it is
// mounted over /dev. Returns false when the node cannot be made.
inline bool make_usb_stick_tree(const std::filesystem::path& sys, const std::filesystem::path& dev,
                                dev_t root, dev_t stick) {
    namespace fs = std::filesystem;
    add_sysfs_disk(sys, "nvme0n1", "pci0000:00/0000:00:1d.0/nvme/nvme0", 5, root);
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1";
    const fs::path disk =
        add_sysfs_disk(sys, "sdb", usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0", 31, stick);
    put_text(sys / "devices" / usb / "serial", "4C530001230101115391\n");
    put_text(disk / "device" / "vendor", "SanDisk \n");
    put_text(disk / "device" / "model", "Cruzer Blade    \n");
    fs::create_directories(dev);
    put_text(dev / "nvme0n1", "");
    return ::mknod((dev / "sdb").c_str(), S_IFBLK | 0400, stick) == 0;
}

} // namespace kestrel::test
#endif
