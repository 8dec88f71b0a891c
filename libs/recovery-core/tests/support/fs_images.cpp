#include "support/fs_images.hpp"

#include <cstdio>
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace kestrel::test {

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
#ifndef _WIN32
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)command;
#endif
    return result;
}

std::optional<std::string> build_fixtures(const std::string& script,
                                          const std::filesystem::path& out) {
    const std::string path = std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/" + script;
    const CommandResult r =
        run_command("bash " + shell_quote(path) + " " + shell_quote(out.string()) + " 2>&1");
    if (r.status == 0) {
        return std::nullopt;
    }
    if (r.status == 77) {
        return script + " cannot run here: " + r.output;
    }
    throw std::runtime_error(script + " failed: " + r.output);
}

} // namespace kestrel::test
