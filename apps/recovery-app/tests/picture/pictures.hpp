// The ImageMagick pictures of the preview tests, made once per build folder.
#pragma once

#include "support/fs_images.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const fs::path& picture_dir() {
    static const fs::path dir = fs::path(KESTREL_BINARY_DIR) / "fixtures" / "pictures";
    return dir;
}

// The pictures, or the reason they are missing. Linux makes them now; the Windows build made
// them on the build host, since wine cannot run the tools.
inline std::optional<std::string> pictures_missing() {
#ifndef _WIN32
    static const std::optional<std::string> missing =
        test::build_fixtures("make_pictures.sh", picture_dir());
    return missing;
#else
    if (!fs::exists(picture_dir() / "stamp")) {
        return std::string("the build made no test pictures (no ImageMagick on the host)");
    }
    return std::nullopt;
#endif
}

#define REQUIRE_PICTURES()                                                                         \
    if (const auto missing = ::kestrel::test::pictures_missing()) {                                \
        GTEST_SKIP() << *missing;                                                                  \
    }

struct Listed {
    std::string file;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline std::vector<Listed> listed_pictures() {
    std::ifstream in(picture_dir() / "list.tsv");
    std::vector<Listed> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Listed l;
        fields >> l.file >> l.width >> l.height;
        out.push_back(l);
    }
    return out;
}

inline Bytes picture_bytes(const std::string& name) {
    return test::read_file(picture_dir() / name);
}

} // namespace kestrel::test
