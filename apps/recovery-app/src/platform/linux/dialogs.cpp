// zenity as a child process: the texts travel as separate arguments, never through a shell.
#include "platform/dialogs.hpp"

#include "kestrel/core/platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrel::app {

namespace {

// Runs the program found on PATH with these arguments; its standard output when it exits with 0.
std::optional<std::string> run_for_output(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    const int started = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);

    std::string output;
    if (started == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    ::close(pipe_ends[0]);
    if (started != 0) {
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt; // 1: cancelled; anything else: no dialog could be shown
    }
    return output;
}

// zenity ends the chosen path with one line feed; a path may itself end in blanks.
std::optional<std::filesystem::path> chosen_path(std::optional<std::string> output) {
    if (!output) {
        return std::nullopt;
    }
    if (!output->empty() && output->back() == '\n') {
        output->pop_back();
    }
    if (output->empty()) {
        return std::nullopt;
    }
    return core::platform::path_from_text(*output);
}

// "NAME | *.a *.b": zenity's filter form.
void add_filters(std::vector<std::string>& arguments, const std::vector<FileFilter>& filters) {
    for (const FileFilter& filter : filters) {
        std::string text = "--file-filter=" + filter.name + " |";
        for (const std::string& extension : filter.extensions) {
            text += " *." + extension;
        }
        arguments.push_back(std::move(text));
    }
}

class ZenityDialogs final : public Dialogs {
  public:
    explicit ZenityDialogs(OwnerWindow owner) : owner_(owner) {}

    std::optional<std::filesystem::path>
    open_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        std::vector<std::string> arguments = command("--title=" + title);
        add_filters(arguments, filters);
        return chosen_path(run_for_output(arguments));
    }

    std::optional<std::filesystem::path>
    save_file(const std::string& title, const std::string& default_name,
              const std::vector<FileFilter>& filters) override {
        std::vector<std::string> arguments = command("--save");
        arguments.push_back("--title=" + title);
        arguments.push_back("--filename=" + default_name);
        add_filters(arguments, filters);
        return chosen_path(run_for_output(arguments));
    }

    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        std::vector<std::string> arguments = command("--directory");
        arguments.push_back("--title=" + title);
        return chosen_path(run_for_output(arguments));
    }

  private:
    // The window is blocked while zenity runs; a dialog attached to it stays above it, so a click
    // on the window cannot bury the dialog behind a picture that no longer answers.
    std::vector<std::string> command(std::string first) const {
        std::vector<std::string> arguments = {"zenity", "--file-selection"};
        if (owner_ != 0) {
            arguments.push_back("--modal");
            arguments.push_back("--attach=" + std::to_string(owner_));
        }
        arguments.push_back(std::move(first));
        return arguments;
    }

    OwnerWindow owner_;
};

} // namespace

std::unique_ptr<Dialogs> make_native_dialogs(OwnerWindow owner) {
    return std::make_unique<ZenityDialogs>(owner);
}

} // namespace kestrel::app
