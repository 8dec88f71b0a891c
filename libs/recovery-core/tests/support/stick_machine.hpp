// A simulated machine for imaging tests: one USB stick (disk 3, volume K: over all of it) and
// the test folders on the Windows disk (disk 9, volume W:).
#pragma once

#include "kestrel/core/platform/file.hpp"
#include "support/simulated_os.hpp"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

namespace kestrel::test {

struct StickMachine {
    static constexpr std::uint32_t stick = 3;
    static constexpr std::uint32_t other_disk = 9;
    static constexpr char stick_letter = 'K';

    SimulatedOs os;
    std::vector<std::uint8_t> data;

    // `reported_length`: the stick claims this length, beyond its bytes (which read as zeros).
    StickMachine(std::vector<std::uint8_t> bytes, const std::filesystem::path& folder,
                 std::uint64_t free = std::numeric_limits<std::uint64_t>::max(),
                 std::optional<std::int64_t> reported_length = std::nullopt)
        : data(std::move(bytes)) {
        SimulatedDisk disk;
        disk.number = stick;
        disk.bytes = data;
        disk.length = reported_length;
        os.add_disk(disk);
        os.add_volume(stick_letter, stick);
        SimulatedDisk system;
        system.number = other_disk;
        system.bus = bus_code::nvme;
        system.bytes.assign(4096, 0);
        os.add_disk(system);
        // A letter no test folder has, so that placing folders leaves the Windows disk alone.
        os.add_volume('W', other_disk);
        os.set_windows_directory(u"W:\\Windows");
        place(folder, other_disk, free);
    }

    // Puts `folder` on a volume of disk `disk` with `free` bytes free.
    void place(const std::filesystem::path& folder, std::uint32_t disk, std::uint64_t free) {
        namespace fs = std::filesystem;
        const std::string text =
            core::platform::path_text(fs::weakly_canonical(fs::absolute(folder)));
#ifdef _WIN32
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        os.add_volume(letter, disk);
        const std::u16string root = std::u16string(1, static_cast<char16_t>(letter)) + u":\\";
#else
        const std::u16string root = core::to_utf16(text);
        os.set_path_disk(root, disk);
#endif
        os.set_free_space(root, {1, 1, free, free});
    }
};

} // namespace kestrel::test
