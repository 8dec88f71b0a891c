// A writable folder on a file system mounted through FUSE from a loop device. exFAT: no nameless
// files, no rename without replacing and no hard links, the hardest case for writing files
// safely. NTFS through ntfs-3g: no nameless files and no rename without replacing, but links.
#pragma once
#ifndef _WIN32

#include "support/shell_tool.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace kestrel::test {

class FuseFolder {
  public:
    // Absent when it cannot be set up here (needs root, loop devices, /dev/fuse, exfat-fuse or
    // ntfs-3g).
    static std::unique_ptr<FuseFolder> exfat() { return mount("mkfs.exfat", "mount.exfat-fuse"); }
    static std::unique_ptr<FuseFolder> ntfs() { return mount("mkntfs -F -Q -q", "ntfs-3g"); }

    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;
    ~FuseFolder() {
        if (mounted_) {
            run_tool("umount " + quoted(path()) + " 2>/dev/null");
        }
        if (!loop_.empty()) {
            run_tool("losetup -d " + loop_ + " 2>/dev/null");
        }
    }
    std::filesystem::path path() const { return dir_ / "mnt"; }

  private:
    FuseFolder() = default;

    // `make` and `mounter` are command lines whose first word is the tool.
    static std::unique_ptr<FuseFolder> mount(const std::string& make, const std::string& mounter) {
        auto folder = std::unique_ptr<FuseFolder>(new FuseFolder());
        const TempDir& dir = folder->dir_;
        const std::filesystem::path image = dir / "volume.img";
        std::filesystem::create_directory(dir / "mnt");
        std::string loop;
        if (!tool_available(make.substr(0, make.find(' '))) || !tool_available(mounter) ||
            !run_tool("truncate -s 64M " + quoted(image) + " && " + make + " " + quoted(image) +
                      " >/dev/null 2>&1") ||
            !run_tool("losetup -f --show " + quoted(image) + " 2>/dev/null", &loop)) {
            return nullptr;
        }
        while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) {
            loop.pop_back();
        }
        folder->loop_ = loop;
        if (!run_tool(mounter + " " + loop + " " + quoted(dir / "mnt") + " >/dev/null 2>&1")) {
            return nullptr;
        }
        folder->mounted_ = true;
        return folder;
    }

    TempDir dir_;
    std::string loop_;
    bool mounted_ = false;
};

} // namespace kestrel::test
#endif
