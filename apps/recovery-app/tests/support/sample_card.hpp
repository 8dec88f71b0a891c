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

} // namespace kestrel::app::testing
