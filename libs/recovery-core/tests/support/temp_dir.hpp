// A scratch folder per test, removed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kestrel::test {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("kestrel-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        remove_tree(path_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec); // whatever the listing missed
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    // Each folder is listed whole before anything in it is removed: under wine, removing while
    // the folder is being listed takes half a minute for 10,000 files, against 2 s this way.
    static void remove_tree(const std::filesystem::path& folder) {
        std::error_code ec;
        std::vector<std::filesystem::path> entries;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            entries.push_back(it->path());
        }
        for (const auto& entry : entries) {
            if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, ec))) {
                remove_tree(entry);
            }
            std::filesystem::remove(entry, ec);
        }
    }

    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::filesystem::file_size(p)));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline std::string read_text(const std::filesystem::path& p) {
    const std::vector<std::uint8_t> bytes = read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    write_file(p, std::vector<std::uint8_t>(text.begin(), text.end()));
}

} // namespace kestrel::test
