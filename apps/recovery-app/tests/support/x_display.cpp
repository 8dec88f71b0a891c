/*
 * Provides an X display for tests that open windows, on non-Windows builds only. ensure_x_display
 * reads DISPLAY once. If it is unset or empty, an OwnServer starts a private Xvfb, reads the
 * display number that Xvfb chose from a pipe, and exports DISPLAY. The server object is a
 * function-local static, so its destructor stops Xvfb when the program exits.
 */
#if !defined(_WIN32)
#include "x_display.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::app::test {

namespace {

// Owns at most one Xvfb child. pid_ stays -1 until a fork succeeds, and the destructor acts only
// when it is positive.
class OwnServer {
  public:
    // SIGTERM is followed by waitpid, so the child is reaped and no zombie is left.
    ~OwnServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Returns empty text on success, else what failed. Xvfb writes its display number and a
    // newline to the descriptor named after -displayfd.
    std::string start() {
        int ends[2];
        if (::pipe(ends) != 0) {
            return "pipe failed";
        }
        ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        const std::string fd_text = std::to_string(ends[1]);
        const pid_t child = ::fork();
        if (child < 0) {
            return "fork failed";
        }
        if (child == 0) {
            // The server goes with the test program, also when a test crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Xvfb's standard streams all go to /dev/null, so its output never mixes with the test
            // output.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            // Without -noreset the server resets whenever its last client leaves, and a client
            // that connects meanwhile (a window manager started after a probe) is dropped.
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1920x1080x24",
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The pid is recorded before the wait, so a server that never reports is still stopped by
        // the destructor. The parent then closes its copy of the write end, so read returns 0 if
        // Xvfb exits.
        pid_ = child;
        ::close(ends[1]);
        std::string number;
        pollfd waiting{ends[0], POLLIN, 0};
        // Reads one byte at a time until a newline arrives. Each wait lasts at most 20 seconds, a
        // read cut by EINTR is retried, and end-of-file or any other error stops the loop.
        while (number.empty() || number.back() != '\n') {
            if (::poll(&waiting, 1, 20'000) <= 0) {
                break;
            }
            char c = 0;
            const ssize_t n = ::read(ends[0], &c, 1);
            if (n == 1) {
                number.push_back(c);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(ends[0]);
        // At least one digit must come before the newline: "1\n" passes, while "\n" alone or a
        // cut-off "12" fails.
        if (number.size() < 2 || number.back() != '\n') {
            return "Xvfb did not report a display (is xvfb installed?)";
        }
        number.pop_back();
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return {};
    }

  private:
    pid_t pid_ = -1;
};

} // namespace

std::string ensure_x_display() {
    // Static so the server lives until the program exits. start runs at most once, because outcome
    // is initialised only once.
    static OwnServer server;
    static const std::string outcome = [] {
        const char* display = std::getenv("DISPLAY");
        return display != nullptr && *display != '\0' ? std::string() : server.start();
    }();
    return outcome;
}

} // namespace kestrel::app::test
#endif
