// A loop device over an image file, for tests that run as root; detached when dropped.
#pragma once
#ifndef _WIN32

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrel::test {

class LoopDevice {
  public:
    // Absent when loop devices cannot be set up here (no permission, no loop support).
    // Read-only unless `writable`, for tests that show a drive is never written.
    static std::optional<LoopDevice> attach(const std::filesystem::path& image,
                                            bool writable = false);
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&&) = delete;
    LoopDevice(const LoopDevice&) = delete;
    ~LoopDevice();

    const std::string& path() const { return path_; } // "/dev/loopN"
    const std::string& name() const { return name_; } // "loopN"
    dev_t device() const { return device_; }
    // Another medium in the drive: the device reads `image` from now on, as after a card swap
    // (the kernel counts a media change). Only a read-only device can; the size must be the same.
    bool change_medium(const std::filesystem::path& image);

  private:
    LoopDevice(int fd, std::string path, std::string name, dev_t device)
        : fd_(fd), path_(std::move(path)), name_(std::move(name)), device_(device) {}
    int fd_ = -1;
    std::string path_;
    std::string name_;
    dev_t device_ = 0;
};

} // namespace kestrel::test
#endif
