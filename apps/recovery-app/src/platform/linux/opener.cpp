#include "platform/opener.hpp"

#include "kestrel/core/errors.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ; // NOLINT: POSIX declares it nowhere else

namespace kestrel::app {

namespace {

// xdg-open's output goes into a memory file of a fixed size rather than a pipe: the program it
// starts inherits the descriptors and may outlive both xdg-open and this window, and writing past
// the end of a sealed file fails quietly where a pipe without a reader would kill it.
constexpr off_t captured_bytes = 4096;

int output_capture() {
    const int fd = ::memfd_create("xdg-open-output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    if (::ftruncate(fd, captured_bytes) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the child wrote: the file holds zeros past it.
std::string captured_text(int fd) {
    std::string text(static_cast<std::size_t>(captured_bytes), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    text.resize(got);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

Result<void, std::string> answer_of(int status, const std::string& printed) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return Ok{};
    }
    std::string said = opener_output_text(printed);
    if (said.empty()) {
        said = WIFEXITED(status) ? "xdg-open exit status " + std::to_string(WEXITSTATUS(status))
                                 : "xdg-open ended by signal " + std::to_string(WTERMSIG(status));
    }
    return err(open_failure_text(said));
}

class XdgOpener final : public Opener {
  public:
    Result<void, std::string> open(const std::filesystem::path& path, OpenerEnded ended) override {
        std::string argument = path.native();
        // A path is never taken for an option.
        if (argument.starts_with('-')) {
            argument.insert(0, "./");
        }
        std::string program = "xdg-open";
        char* argv[] = {program.data(), argument.data(), nullptr};
        const int capture = output_capture();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (capture >= 0) {
            posix_spawn_file_actions_adddup2(&actions, capture, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, capture, STDERR_FILENO);
        }
        pid_t pid = 0;
        const int code = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (code != 0) {
            if (capture >= 0) {
                ::close(capture);
            }
            return err(open_failure_text(
                core::IoError::from_os(static_cast<core::OsErrorCode>(code)).text()));
        }
        wait_later(pid, capture, std::move(ended));
        return Ok{};
    }

  private:
    // The UI never waits for the opener: a thread collects its exit and tells how it ended.
    static void wait_later(pid_t pid, int capture, OpenerEnded ended) {
        try {
            std::thread([pid, capture, ended = std::move(ended)] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                const std::string printed = capture >= 0 ? captured_text(capture) : std::string();
                if (capture >= 0) {
                    ::close(capture);
                }
                if (ended) {
                    ended(answer_of(status, printed));
                }
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread the child stays a zombie until the program ends and its answer is
            // not heard; it was started.
            if (capture >= 0) {
                ::close(capture);
            }
        }
    }
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string opener_output_text(std::string_view printed) {
    while (!printed.empty() && is_blank(printed.front())) {
        printed.remove_prefix(1);
    }
    while (!printed.empty() && is_blank(printed.back())) {
        printed.remove_suffix(1);
    }
    if (printed.size() <= opener_output_limit) {
        return std::string(printed);
    }
    std::size_t cut = opener_output_limit;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(printed[cut]) & 0xC0u) == 0x80u) {
        --cut;
    }
    return std::string(printed.substr(0, cut)) + "…";
}

std::unique_ptr<Opener> make_native_opener() {
    return std::make_unique<XdgOpener>();
}

} // namespace kestrel::app
