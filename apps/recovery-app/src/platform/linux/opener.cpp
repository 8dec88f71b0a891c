#include "platform/opener.hpp"

#include "kestrel/core/errors.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

extern char** environ; // NOLINT: POSIX declares it nowhere else

namespace kestrel::app {

namespace {

class XdgOpener final : public Opener {
  public:
    Result<void, std::string> open(const std::filesystem::path& path) override {
        std::string argument = path.native();
        // A path is never taken for an option.
        if (argument.starts_with('-')) {
            argument.insert(0, "./");
        }
        std::string program = "xdg-open";
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        const int code = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
        if (code != 0) {
            return err(open_failure_text(
                core::IoError::from_os(static_cast<core::OsErrorCode>(code)).text()));
        }
        reap_later(pid);
        return Ok{};
    }

  private:
    // The UI never waits for the opener; a thread collects its exit so no zombie stays behind.
    static void reap_later(pid_t pid) {
        try {
            std::thread([pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread the child stays a zombie until the program ends; it was started.
        }
    }
};

} // namespace

std::unique_ptr<Opener> make_native_opener() {
    return std::make_unique<XdgOpener>();
}

} // namespace kestrel::app
