/*
 * Runs shell commands and fixture scripts for file-system scan tests, and reads the manifest a
 * script leaves beside its images. build_fixtures builds a command with shell_quote and hands it
 * to run_command, which captures standard output and the exit status. fixture_files parses the
 * manifest.tsv the script wrote. On Windows run_command runs nothing and returns status -1.
 */
#include "support/fs_images.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace kestrel::test {

// Each embedded quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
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
    // popen captures standard output only; build_fixtures adds 2>&1 to get error text as well.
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
    // A command killed by a signal reports -1, the same as one that never started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)command;
#endif
    return result;
}

std::optional<std::string> build_fixtures(const std::string& script,
                                          const std::filesystem::path& out) {
    const std::string path = std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/" + script;
    // Tests run in parallel processes; one builds the cached fixtures while the others wait.
    std::filesystem::create_directories(out.parent_path());
    // flock holds an exclusive lock on out.lock while the script runs, so parallel test processes
    // run it one at a time.
    const CommandResult r =
        run_command("flock " + shell_quote(out.string() + ".lock") + " bash " + shell_quote(path) +
                    " " + shell_quote(out.string()) + " 2>&1");
    if (r.status == 0) {
        return std::nullopt;
    }
    // Exit status 77 turns into a skip reason; any other nonzero status throws with the script's
    // output.
    if (r.status == 77) {
        return script + " cannot run here: " + r.output;
    }
    throw std::runtime_error(script + " failed: " + r.output);
}

std::vector<FixtureFile> fixture_files(const std::filesystem::path& dir, const std::string& image) {
    std::vector<FixtureFile> files;
    // A missing manifest yields an empty list, because the stream just reads nothing.
    std::ifstream manifest(dir / "manifest.tsv");
    for (std::string line; std::getline(manifest, line);) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, '\t');) {
            cells.push_back(cell);
        }
        // Six-cell rows are dropped unless they name this image. Their first two cells are then
        // removed, so they line up with the shorter rows.
        if (cells.size() == 6) { // image, partition offset, name, size, first cluster, content
            if (cells[0] != image) {
                continue;
            }
            cells.erase(cells.begin(), cells.begin() + 2);
        }
        if (cells.size() < 3) {
            throw std::runtime_error("bad manifest row: " + line);
        }
        // Name and size come first, and the last cell names the content file, "-" meaning none.
        // For example, the row "a.img\t0\tFOO.TXT\t1200\t5\tfoo.bin" with image "a.img" gives
        // FOO.TXT, 1200 and dir/foo.bin.
        FixtureFile file{cells[0], std::stoull(cells[1]), std::nullopt};
        if (cells.back() != "-") {
            file.content = dir / cells.back();
        }
        files.push_back(std::move(file));
    }
    return files;
}

} // namespace kestrel::test
