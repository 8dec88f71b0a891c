// A writable folder on exFAT mounted through FUSE: a file system with no nameless files, no
// rename without replacing and no hard links, the hardest case for writing files safely.
#pragma once
#ifndef _WIN32

#include "support/shell_tool.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace kestrel::test {

class FuseExfatFolder {
  public:
    // Absent when it cannot be set up here (needs root, loop devices, /dev/fuse, exfat-fuse).
    static std::unique_ptr<FuseExfatFolder> mount() {
        auto folder = std::unique_ptr<FuseExfatFolder>(new FuseExfatFolder());
        const TempDir& dir = folder->dir_;
        const std::filesystem::path image = dir / "exfat.img";
        std::filesystem::create_directory(dir / "mnt");
        std::string loop;
        if (!tool_available("mkfs.exfat") || !tool_available("mount.exfat-fuse") ||
            !run_tool("truncate -s 64M " + quoted(image) + " && mkfs.exfat " + quoted(image) +
                      " >/dev/null 2>&1") ||
            !run_tool("losetup -f --show " + quoted(image) + " 2>/dev/null", &loop)) {
            return nullptr;
        }
        while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) {
            loop.pop_back();
        }
        folder->loop_ = loop;
        if (!run_tool("mount.exfat-fuse " + loop + " " + quoted(dir / "mnt") +
                      " >/dev/null 2>&1")) {
            return nullptr;
        }
        folder->mounted_ = true;
        return folder;
    }
    FuseExfatFolder(const FuseExfatFolder&) = delete;
    FuseExfatFolder& operator=(const FuseExfatFolder&) = delete;
    ~FuseExfatFolder() {
        if (mounted_) {
            run_tool("umount " + quoted(path()) + " 2>/dev/null");
        }
        if (!loop_.empty()) {
            run_tool("losetup -d " + loop_ + " 2>/dev/null");
        }
    }
    std::filesystem::path path() const { return dir_ / "mnt"; }

  private:
    FuseExfatFolder() = default;
    TempDir dir_;
    std::string loop_;
    bool mounted_ = false;
};

} // namespace kestrel::test
#endif
