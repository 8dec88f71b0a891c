/*
 * Attaches an image file to a free Linux loop device through /dev/loop-control and LOOP_CONFIGURE,
 * and wraps the open device descriptor in a move-only owner. attach returns the descriptor, node
 * path, name and device number. change_medium swaps the backing file under the open device, and
 * the destructor clears the backing file and closes the descriptor.
 */
#ifndef _WIN32
#include "support/loop_device.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrel::test {

std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path& image, bool writable) {
    const int control = ::open("/dev/loop-control", O_RDONLY | O_CLOEXEC);
    // Without loop-control (no permission or no loop support) there is nothing to attach.
    if (control < 0) {
        return std::nullopt;
    }
    std::optional<LoopDevice> attached;
    // Other processes may take the free device between the two calls: try again.
    for (int attempt = 0; attempt < 20 && !attached; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        const std::string name = "loop" + std::to_string(number);
        const std::string path = "/dev/" + name;
        // The kernel makes a device configured through a read-only descriptor read-only.
        const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        const int backing = ::open(image.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0 || backing < 0) {
            if (fd >= 0)
                ::close(fd);
            if (backing >= 0)
                ::close(backing);
            // A failed open is not a race with another process, so retrying would not help.
            break;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        // With autoclear the kernel also detaches the device when its last descriptor closes.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (!writable) {
            config.info.lo_flags |= LO_FLAGS_READ_ONLY;
        }
        const int rc = ::ioctl(fd, LOOP_CONFIGURE, &config);
        // errno is saved before close and fstat can overwrite it.
        const int saved = errno;
        ::close(backing);
        struct stat st {};
        if (rc == 0 && ::fstat(fd, &st) == 0) {
            attached.emplace(LoopDevice(fd, path, name, st.st_rdev));
        } else {
            ::close(fd);
            // EBUSY means another process configured this number first, so the loop asks for a
            // fresh one; any other error stops.
            if (saved != EBUSY)
                break;
        }
    }
    ::close(control);
    return attached;
}

// The moved-from object gets -1, so its destructor neither clears nor closes the device.
LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      name_(std::move(other.name_)), device_(other.device_) {}

bool LoopDevice::change_medium(const std::filesystem::path& image) {
    // Opened read-only, in line with the read-only device this call requires.
    const int backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing < 0) {
        return false;
    }
    const int rc = ::ioctl(fd_, LOOP_CHANGE_FD, backing);
    ::close(backing);
    return rc == 0;
}

LoopDevice::~LoopDevice() {
    // Skipped for a moved-from object.
    if (fd_ >= 0) {
        ::ioctl(fd_, LOOP_CLR_FD, 0);
        ::close(fd_);
    }
}

} // namespace kestrel::test
#endif
