// zenity as a child process: the texts travel as separate arguments, never through a shell.
#include "platform/linux/dialogs.hpp"

#include "kestrel/core/platform/file.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kestrel::app {

namespace {

// zenity 3.44 ignores --attach for file selections: the dialog would be a window of its own that a
// click on the main window buries. Each window of the child, found by its _NET_WM_PID, is made
// transient for the owner as soon as it appears, watched on a connection of its own. The active
// window is followed there too, as it stood when the child's window went: the owner takes the
// focus back from the dialog, never from a program the user turned to meanwhile. Each window tied
// is told to `follow`.
class DialogWatch {
  public:
    DialogWatch(OwnerWindow owner, pid_t child, std::function<void(unsigned long)> follow)
        : owner_(owner), child_(child), follow_(std::move(follow)) {
        if (owner_ == 0) {
            return;
        }
        display_ = ::XOpenDisplay(nullptr);
        if (display_ == nullptr) {
            return;
        }
        // A window may go away between finding and asking: its errors mean nothing here.
        previous_handler_ = ::XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        pid_atom_ = ::XInternAtom(display_, "_NET_WM_PID", False);
        active_atom_ = ::XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        // New windows, reparenting under a window manager's frame and mapping are told here, and
        // a change of the active window.
        ::XSelectInput(display_, DefaultRootWindow(display_),
                       SubstructureNotifyMask | PropertyChangeMask);
        active_ = active_window();
        look();
    }
    ~DialogWatch() {
        if (display_ != nullptr) {
            ::XCloseDisplay(display_);
            ::XSetErrorHandler(previous_handler_);
        }
    }
    DialogWatch(const DialogWatch&) = delete;
    DialogWatch& operator=(const DialogWatch&) = delete;

    // The connection to wait on; -1 when there is none.
    int fd() const { return display_ != nullptr ? ConnectionNumber(display_) : -1; }

    void on_readable() {
        while (::XPending(display_) > 0) {
            XEvent event;
            ::XNextEvent(display_, &event);
            take(event);
        }
        look();
    }

    // Once the child ended: whether the owner should ask for the focus. Yes where the dialog or
    // the owner was active as the dialog's window went, where nothing holds the focus now, and
    // where nothing is known.
    bool owner_takes_focus() {
        if (display_ == nullptr) {
            return true;
        }
        ::XSync(display_, False);
        on_readable();
        if (active_ == owner_ || is_tied(active_)) {
            return true;
        }
        const Window root = DefaultRootWindow(display_);
        const Window active = active_window();
        Window focus = 0;
        int revert = 0;
        ::XGetInputFocus(display_, &focus, &revert);
        return active == 0 || active == root || focus == None || focus == PointerRoot;
    }

  private:
    // In the order the server sent them, so that the active window is kept as it was when the
    // child's window went: a window manager may hand the focus to another program after.
    void take(const XEvent& event) {
        if (event.type == PropertyNotify && event.xproperty.atom == active_atom_ &&
            event.xproperty.window == DefaultRootWindow(display_)) {
            if (!dialog_gone_) {
                active_ = active_window();
            }
        } else if (event.type == UnmapNotify && is_tied(event.xunmap.window)) {
            dialog_gone_ = true;
        } else if (event.type == MapNotify && is_tied(event.xmap.window)) {
            dialog_gone_ = false;
        }
    }

    // As the window manager names it; 0 for none, or without a window manager.
    Window active_window() {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        Window active = 0;
        if (::XGetWindowProperty(display_, DefaultRootWindow(display_), active_atom_, 0, 1, False,
                                 XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32 && items == 1) {
                active = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
            }
            ::XFree(data);
        }
        return active;
    }

    bool is_tied(Window window) const {
        return window != 0 && std::find(tied_.begin(), tied_.end(), window) != tied_.end();
    }

    void look() {
        visit(DefaultRootWindow(display_), 0);
        ::XFlush(display_);
    }

    // The windows at the top: children of the root, and of a frame (two levels down under some
    // window managers).
    void visit(Window parent, int depth) {
        Window root = 0;
        Window parent_of = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree(display_, parent, &root, &parent_of, &children, &count) == 0) {
            return;
        }
        for (unsigned int i = 0; i < count; ++i) {
            const Window window = children[i];
            if (is_tied(window)) {
                continue;
            }
            if (is_childs(window)) {
                ::XSetTransientForHint(display_, window, static_cast<Window>(owner_));
                // Its unmapping tells when the dialog went.
                ::XSelectInput(display_, window, StructureNotifyMask);
                tied_.push_back(window);
                if (follow_) {
                    follow_(window);
                }
                continue;
            }
            // The child may name its window only after creating it.
            if (depth == 0 &&
                std::find(watched_.begin(), watched_.end(), window) == watched_.end()) {
                ::XSelectInput(display_, window, PropertyChangeMask);
                watched_.push_back(window);
            }
            if (depth < 2) {
                visit(window, depth + 1);
            }
        }
        if (children != nullptr) {
            ::XFree(children);
        }
    }

    bool is_childs(Window window) {
        XWindowAttributes attributes;
        if (::XGetWindowAttributes(display_, window, &attributes) == 0 ||
            attributes.override_redirect != False || attributes.c_class != InputOutput) {
            return false;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (::XGetWindowProperty(display_, window, pid_atom_, 0, 1, False, XA_CARDINAL, &type,
                                 &format, &items, &after, &data) != Success) {
            return false;
        }
        bool ours = false;
        if (data != nullptr) {
            ours =
                format == 32 && items == 1 &&
                *reinterpret_cast<const unsigned long*>(data) == static_cast<unsigned long>(child_);
            ::XFree(data);
        }
        return ours;
    }

    OwnerWindow owner_;
    pid_t child_;
    std::function<void(unsigned long)> follow_;
    Display* display_ = nullptr;
    XErrorHandler previous_handler_ = nullptr;
    Atom pid_atom_ = 0;
    Atom active_atom_ = 0;
    Window active_ = 0;
    bool dialog_gone_ = false;
    std::vector<Window> tied_;
    std::vector<Window> watched_;
};

// Runs the program found on PATH with these arguments; its standard output when it exits with 0.
// Its window is made transient for `owner` (0: none), whose connection is served meanwhile, and
// the owner asks for the focus after it where the dialog had it.
std::optional<std::string> run_for_output(const std::vector<std::string>& arguments,
                                          OwnerWindow owner, const OwnerConnection& connection) {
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
    std::optional<DialogWatch> watch;
    if (started == 0) {
        watch.emplace(owner, child, connection.follow_window);
        char buffer[4096];
        for (;;) {
            // Before sleeping: what the connection has taken in already makes its socket no
            // longer readable.
            if (connection.process) {
                connection.process();
            }
            std::array<pollfd, 3> waiting{};
            nfds_t count = 0;
            waiting[count++] = {pipe_ends[0], POLLIN, 0};
            for (const int fd : {watch->fd(), connection.fd}) {
                if (fd >= 0) {
                    waiting[count++] = {fd, POLLIN, 0};
                }
            }
            if (::poll(waiting.data(), count, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (watch->fd() >= 0 && waiting[1].revents != 0) {
                watch->on_readable();
            }
            if (waiting[0].revents == 0) {
                continue;
            }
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
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (connection.take_focus && watch->owner_takes_focus()) {
        connection.take_focus();
    }
    if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
    ZenityDialogs(OwnerWindow owner, OwnerConnection connection)
        : owner_(owner), connection_(std::move(connection)) {}

    std::optional<std::filesystem::path>
    open_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        std::vector<std::string> arguments = command("--title=" + title);
        add_filters(arguments, filters);
        return chosen_path(run_for_output(arguments, owner_, connection_));
    }

    std::optional<std::filesystem::path>
    save_file(const std::string& title, const std::string& default_name,
              const std::vector<FileFilter>& filters) override {
        std::vector<std::string> arguments = command("--save");
        arguments.push_back("--title=" + title);
        arguments.push_back("--filename=" + default_name);
        add_filters(arguments, filters);
        return chosen_path(run_for_output(arguments, owner_, connection_));
    }

    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        std::vector<std::string> arguments = command("--directory");
        arguments.push_back("--title=" + title);
        return chosen_path(run_for_output(arguments, owner_, connection_));
    }

  private:
    // The window draws nothing while zenity runs; a dialog attached to it stays above it, so a
    // click on the window cannot bury the dialog behind a picture that is not redrawn. zenity's own
    // attaching is asked for too, for the versions that do it.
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
    OwnerConnection connection_;
};

} // namespace

std::unique_ptr<Dialogs> make_zenity_dialogs(OwnerWindow owner, OwnerConnection connection) {
    return std::make_unique<ZenityDialogs>(owner, std::move(connection));
}

std::unique_ptr<Dialogs> make_native_dialogs(OwnerWindow owner) {
    return make_zenity_dialogs(owner, {});
}

} // namespace kestrel::app
