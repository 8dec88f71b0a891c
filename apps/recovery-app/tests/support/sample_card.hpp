// The demo's sample card (scripts/make_sample_image.sh): a FAT32 image made by mkfs.fat and
// mtools with deleted pictures and documents, built once per test program.
#pragma once

#include "support/fs_images.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>

namespace kestrel::app::testing {

// None when the tools the script needs are missing.
inline std::optional<std::filesystem::path> sample_card_image() {
    static test::TempDir dir;
    static const bool built =
        test::run_command(test::shell_quote(KESTREL_SOURCE_DIR "/scripts/make_sample_image.sh") +
                          " " + test::shell_quote(dir.path().string()) + " >/dev/null 2>&1")
            .status == 0;
    if (!built) {
        return std::nullopt;
    }
    return dir / "sample.img";
}

// An SD card of 2 GB and less comes formatted FAT16: a 32 MB one made by mkfs.fat, a photo copied
// onto it with mtools and deleted again. None when the tools are missing.
inline std::optional<std::filesystem::path> fat16_card_image(const std::filesystem::path& dir) {
    const std::filesystem::path image = dir / "fat16-card.img";
    const std::filesystem::path photo = dir / "IMG_0001.JPG";
    kestrel::test::write_text(photo, std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40'000, 'j'));
    const std::string quoted = kestrel::test::shell_quote(image.string());
    const std::string script = "export MTOOLS_SKIP_CHECK=1 PATH=\"$PATH:/usr/sbin:/sbin\"; "
                               "mkfs.fat -F 16 -n CARD -C " +
                               quoted + " 32768 && mcopy -i " + quoted + " " +
                               kestrel::test::shell_quote(photo.string()) + " ::/ && mdel -i " +
                               quoted + " ::/IMG_0001.JPG";
    if (kestrel::test::run_command("( " + script + " ) >/dev/null 2>&1").status != 0) {
        return std::nullopt;
    }
    return image;
}

} // namespace kestrel::app::testing
