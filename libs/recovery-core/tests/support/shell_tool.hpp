// Running the real tools that build test images (sfdisk, mkfs.fat, mkfs.exfat).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrel::test {

// The tools are Linux programs; elsewhere every tool counts as missing and its tests skip.
inline bool tool_available(const std::string& name) {
#ifdef _WIN32
    (void)name;
    return false;
#else
    const std::string probe = "command -v " + name + " >/dev/null 2>&1 || test -x /usr/sbin/" +
                              name + " || test -x /sbin/" + name;
    return std::system(probe.c_str()) == 0;
#endif
}

// Runs a shell command line with /usr/sbin on the path; its standard output is returned.
inline bool run_tool(const std::string& command, std::string* output = nullptr) {
#ifdef _WIN32
    (void)command;
    (void)output;
    return false;
#else
    const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = std::move(text);
    }
    return status == 0;
#endif
}

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

} // namespace kestrel::test
