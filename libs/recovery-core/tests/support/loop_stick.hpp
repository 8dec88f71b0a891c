// A loop device over test bytes that a fixture sysfs and /dev tree shows as a USB stick beside
// the disk that holds "/", for the linux layer pointed at the tree (or a program that sees the
// tree as /sys and /dev).
#pragma once
#ifndef _WIN32

#include "kestrel/core/platform/linux_os.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_stick_sysfs.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

struct LoopStick {
    LoopDevice loop;
    std::filesystem::path sys;
    std::filesystem::path dev; // its node "sdb" is the stick
    bool tree_made = false;    // false when the node could not be made
};

// The stick's bytes go to `folder`/stick.bin, the tree to `folder`/sys and `folder`/dev. Absent,
// with the reason to skip in `why`, where this machine cannot have one.
inline std::optional<LoopStick> attach_loop_stick(const std::filesystem::path& folder,
                                                  const std::vector<std::uint8_t>& bytes,
                                                  bool writable, std::string& why) {
    const auto root = core::platform::LinuxOs::block_device_of_path("/");
    if (!root) {
        why = "\"/\" is on no block device here";
        return std::nullopt;
    }
    write_file(folder / "stick.bin", bytes);
    auto loop = LoopDevice::attach(folder / "stick.bin", writable);
    if (!loop) {
        why = "no loop devices here";
        return std::nullopt;
    }
    LoopStick stick{std::move(*loop), folder / "sys", folder / "dev"};
    stick.tree_made = make_usb_stick_tree(stick.sys, stick.dev, *root, stick.loop.device());
    return stick;
}

} // namespace kestrel::test
#endif
