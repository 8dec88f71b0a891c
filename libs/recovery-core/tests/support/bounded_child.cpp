/*
 * Runs a test body in a forked child under an alarm and, outside AddressSanitizer builds, an
 * RLIMIT_AS cap. It reports the body's string, the child's peak resident size and why the child
 * died. The child sends its result through a pipe and exits. The parent reads the pipe to end of
 * file before reaping, so a long result cannot block the child while the parent waits.
 */
#ifndef _WIN32
#include "support/bounded_child.hpp"

#include <csignal>
#include <fstream>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::test {

std::uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) {
            // VmSize is given in kB: "VmSize:  123456 kB" becomes 123456 * 1024 bytes, and stoull
            // skips the blanks and stops at the unit.
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    // 0 when /proc is absent or has no VmSize row.
    return 0;
}

BoundedRun run_bounded(const std::function<std::string()>& body, unsigned seconds,
                       [[maybe_unused]] const std::function<std::uint64_t()>& address_space) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {{}, "pipe", 0};
    }
    const pid_t child = ::fork();
    // In the child, the alarm's default action kills it with SIGALRM, which the parent reports as
    // a hang.
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(seconds);
#ifndef KESTREL_UNDER_ASAN
        if (address_space) {
            const std::uint64_t bytes = address_space();
            // Soft and hard limits are equal, so the child cannot raise its own cap.
            const rlimit limit{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &limit);
        }
#endif
        std::string result;
        try {
            result = body();
        } catch (const std::bad_alloc&) {
            result = "out of memory";
        }
        // The result is written only after body returns, so a crashing body leaves the parent an
        // empty result; a short write exits with 3.
        const ssize_t written = ::write(fds[1], result.data(), result.size());
        ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    BoundedRun run;
    char buffer[4096];
    // End of file comes only once every write end is closed, which is why the parent closed its
    // copy first.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        run.result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    // ru_maxrss is in kilobytes on Linux.
    run.peak_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    if (WIFSIGNALED(status)) {
        run.failure = WTERMSIG(status) == SIGALRM
                          ? std::string("hang: time limit reached")
                          : "killed by signal " + std::to_string(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A nonzero exit, such as 3 after a short write, keeps whatever result was read.
        run.failure = "child failed";
    }
    return run;
}

} // namespace kestrel::test
#endif
