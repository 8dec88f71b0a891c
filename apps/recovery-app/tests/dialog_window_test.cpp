// The real zenity over the real window under a window manager (openbox): the dialog stays in front
// of the window, a click given to the window behind it is not applied once it closes, and one given
// as soon as it went is.
#if !defined(_WIN32)
#include "platform/linux/window_input.hpp"
#include "support/harness.hpp"
#include "support/screenshot.hpp"
#include "support/x_display.hpp"
#include "window_setup.hpp"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros (KeyPress, None, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
extern "C" Display* glfwGetX11Display(void);

namespace kestrel::app {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds for what a loaded machine may take; never a measure of speed.
constexpr auto patience = std::chrono::seconds(60);

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// A tool's standard output; the arguments never pass through a shell.
std::string run(std::vector<std::string> arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) { // not inherited by a dialog started meanwhile
        return {};
    }
    // Made before the fork: the child of a process with other threads may not allocate, since a
    // lock another thread held then (the sanitizers' allocator's, say) is never let go there.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

std::vector<unsigned long> window_ids(const std::string& text) {
    std::vector<unsigned long> ids;
    for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
        ids.push_back(std::stoul(text.substr(at), nullptr, 16));
    }
    return ids;
}

// openbox on the test's display, for as long as the test program runs; none is started where a
// window manager runs already. One that ends before it took the display fails the start at once,
// with what it printed.
class WindowManager {
  public:
    std::string start() {
        if (!managed()) {
            std::FILE* log = std::tmpfile();
            if (log == nullptr) {
                return "no file for openbox's output";
            }
            log_ = log;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                ::dup2(::fileno(log), STDOUT_FILENO);
                ::dup2(::fileno(log), STDERR_FILENO);
                ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
                ::_exit(127);
            }
        }
        for (const auto until = Clock::now() + patience; Clock::now() < until;) {
            if (managed()) {
                return {};
            }
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "openbox ended before it took the display (status " +
                       std::to_string(status) + "): " + printed();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "openbox did not take the display: " + printed();
    }
    ~WindowManager() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (log_ != nullptr) {
            std::fclose(log_);
        }
    }

  private:
    // The root names the manager's check window, which names itself: a manager that ended leaves
    // the root's property behind.
    static bool managed() {
        const auto check = window_ids(run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}));
        return check.size() == 1 && window_ids(run({"xprop", "-id", std::to_string(check[0]),
                                                    "_NET_SUPPORTING_WM_CHECK"})) == check;
    }
    std::string printed() const {
        std::string text;
        // Read from the start without moving the offset openbox writes at.
        char buffer[512];
        for (ssize_t n; log_ != nullptr && (n = ::pread(::fileno(log_), buffer, sizeof buffer,
                                                        static_cast<off_t>(text.size()))) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text.empty() ? "(nothing)" : text;
    }
    pid_t pid_ = -1;
    std::FILE* log_ = nullptr;
};

// What the test saw with the dialog open.
struct Seen {
    unsigned long dialog = 0;
    std::vector<unsigned long> transient_for;
    bool dialog_above_after_click = false;
    std::string trouble;
};

// Waits until the server has delivered the click: the pointer can be grabbed again only once the
// window manager let the press through and the release ended the window's own grab.
bool click_delivered(Display* display) {
    for (const auto until = Clock::now() + patience; Clock::now() < until;) {
        if (::XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync,
                           GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess) {
            ::XUngrabPointer(display, CurrentTime);
            ::XSync(display, False);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Moves onto `at` in the window and clicks there; whether the server delivered the click.
bool click_on(unsigned long window, std::array<int, 2> at) {
    run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(at[0]),
         std::to_string(at[1]), "click", "1"});
    Display* display = ::XOpenDisplay(nullptr);
    const bool delivered = display != nullptr && click_delivered(display);
    if (display != nullptr) {
        ::XCloseDisplay(display);
    }
    return delivered;
}

void save_screen(Display* display, const std::filesystem::path& path) {
    XWindowAttributes root;
    ::XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    XImage* image = ::XGetImage(display, DefaultRootWindow(display), 0, 0,
                                static_cast<unsigned int>(root.width),
                                static_cast<unsigned int>(root.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return;
    }
    test::Screenshot shot;
    shot.width = root.width;
    shot.height = root.height;
    shot.rgba.reserve(static_cast<std::size_t>(root.width) * static_cast<std::size_t>(root.height) *
                      4);
    for (int y = 0; y < root.height; ++y) {
        for (int x = 0; x < root.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            shot.rgba.insert(shot.rgba.end(), {static_cast<std::uint8_t>(pixel >> 16),
                                               static_cast<std::uint8_t>(pixel >> 8),
                                               static_cast<std::uint8_t>(pixel), 255});
        }
    }
    XDestroyImage(image);
    test::write_png(shot, path);
}

// The id of a window whose name matches `title` (a zenity dialog's title, say) once it is on
// screen; 0 when none came.
// The first line of a file, empty when it cannot be read.
std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A child of this process as /proc shows it.
struct OwnChild {
    pid_t pid;
    std::string named; // "pid (name) state"
    std::filesystem::path folder;
};
std::vector<OwnChild> own_children() {
    const std::string parent = std::to_string(::getpid());
    std::vector<OwnChild> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (name) state ppid ...": the name in brackets, the parent two fields after.
        const std::string stat = first_line(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == parent) {
            children.push_back({static_cast<pid_t>(std::stol(name)),
                                stat.substr(0, close + 1) + " " + state, entry.path()});
        }
    }
    return children;
}

// Ends the zenity dialogs this process started, so that a test whose closer could not find or
// close its dialog fails with what it saw instead of waiting in the dialog call until ctest's
// timeout.
void end_own_dialogs() {
    for (const OwnChild& child : own_children()) {
        if (child.named.find(" (zenity) ") != std::string::npos) {
            ::kill(child.pid, SIGTERM);
        }
    }
}

unsigned long window_shown(const std::string& title) {
    const std::string found =
        run({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", title});
    if (found.empty() || found[0] < '0' || found[0] > '9') {
        end_own_dialogs(); // one that comes later would never be closed
        return 0;
    }
    return std::stoul(found); // the first id listed
}

// Whether the window is still there: for one that is gone xprop prints the property's name
// alone.
bool still_there(unsigned long window) {
    return run({"xprop", "-id", std::to_string(window), "WM_NAME"}).find("WM_NAME(") !=
           std::string::npos;
}

// Waits up to `seconds` for the window to go.
bool gone_within(unsigned long window, int seconds) {
    for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
        if (!still_there(window)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !still_there(window);
}

// Esc until the dialog is gone: one still setting itself up can miss the first.
void cancel(unsigned long dialog) {
    const std::string id = std::to_string(dialog);
    for (const auto until = Clock::now() + patience; Clock::now() < until && still_there(dialog);) {
        run({"timeout", "60", "xdotool", "windowfocus", "--sync", id, "key", "Escape"});
        gone_within(dialog, 2);
    }
    if (still_there(dialog)) {
        end_own_dialogs();
    }
}

// While the dialog is open: reads its ties, clicks the window behind it at `click`, looks at what
// stays in front, keeps a picture, and closes the dialog with Esc.
Seen look_at_dialog(unsigned long main_window, std::array<int, 2> click,
                    const std::filesystem::path& picture) {
    Seen seen;
    seen.dialog = window_shown("스캔 세션 열기");
    if (seen.dialog == 0) {
        seen.trouble = "no zenity dialog appeared";
        return seen;
    }
    const std::string dialog = std::to_string(seen.dialog);
    // The tie is made once the dialog is mapped, by the waiting window: look until it is there.
    for (const auto until = Clock::now() + patience; Clock::now() < until;) {
        seen.transient_for = window_ids(run({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"}));
        if (!seen.transient_for.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Aside, so that the click lands on the window and not on the dialog.
    run({"timeout", "60", "xdotool", "windowmove", "--sync", dialog, "1100", "600"});
    Display* display = ::XOpenDisplay(nullptr);
    run({"xdotool", "mousemove", "--window", std::to_string(main_window), std::to_string(click[0]),
         std::to_string(click[1]), "click", "1"});
    if (display == nullptr || !click_delivered(display)) {
        seen.trouble = "the click was never delivered";
    } else {
        const auto stacking = window_ids(run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}));
        const auto at = [&](unsigned long id) {
            return std::find(stacking.begin(), stacking.end(), id) - stacking.begin();
        };
        seen.dialog_above_after_click = at(seen.dialog) > at(main_window);
        save_screen(display, picture);
    }
    if (display != nullptr) {
        ::XCloseDisplay(display);
    }
    cancel(seen.dialog);
    return seen;
}

// Moves the pointer onto the dialog's Cancel where it lies now; the dialog's geometry as xdotool
// told it.
std::string onto_cancel(unsigned long dialog) {
    std::string geometry =
        run({"timeout", "60", "xdotool", "getwindowgeometry", "--shell", std::to_string(dialog)});
    const auto value = [&](const std::string& key) {
        const std::size_t at = geometry.find(key + "=");
        return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
    };
    // Where GTK puts Cancel: left of OK in the dialog's bottom right corner, on the screen.
    const std::string x = std::to_string(value("X") + value("WIDTH") - 140);
    const std::string y = std::to_string(value("Y") + value("HEIGHT") - 44);
    run({"timeout", "60", "xdotool", "mousemove", "--sync", x, y});
    return geometry;
}

class Forwarding final : public Dialogs {
  public:
    std::unique_ptr<Dialogs> to;
    int files_opened = 0;
    int shown = 0; // dialogs of every kind
    // Where set, runs on a thread of its own for as long as each dialog is open; what it
    // returned, for each.
    std::function<std::string()> beside;
    std::vector<std::string> beside_said;
    std::optional<std::filesystem::path>
    open_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        ++files_opened;
        return around([&] { return to->open_file(title, filters); });
    }
    std::optional<std::filesystem::path>
    save_file(const std::string& title, const std::string& default_name,
              const std::vector<FileFilter>& filters) override {
        return around([&] { return to->save_file(title, default_name, filters); });
    }
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        return around([&] { return to->pick_folder(title); });
    }

  private:
    std::optional<std::filesystem::path>
    around(const std::function<std::optional<std::filesystem::path>()>& show) {
        ++shown;
        std::future<std::string> running;
        if (beside) {
            running = std::async(std::launch::async, beside);
        }
        auto chosen = show();
        if (running.valid()) {
            beside_said.push_back(running.get());
        }
        return chosen;
    }
};

// The close a window manager's button asks for, sent as a pager would.
void request_close(Display* display, unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = ::XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;
    ::XSendEvent(display, DefaultRootWindow(display), False,
                 SubstructureNotifyMask | SubstructureRedirectMask, &event);
    ::XFlush(display);
}

// Pings the window as a window manager does; true when its answer reaches the root window.
bool answers_ping(Display* display, unsigned long window) {
    const Atom protocols = ::XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = ::XInternAtom(display, "_NET_WM_PING", False);
    const long stamp = 0x4b657374; // told apart from the window manager's own pings
    ::XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    ::XSendEvent(display, window, False, NoEventMask, &event);
    ::XFlush(display);
    for (const auto until = Clock::now() + patience; Clock::now() < until;) {
        while (::XPending(display) > 0) {
            XEvent answer;
            ::XNextEvent(display, &answer);
            if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
                answer.xclient.data.l[0] == static_cast<long>(ping) &&
                answer.xclient.data.l[1] == stamp) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

constexpr const char* open_session_title = "Recovery Zerith 스캔 세션 열기";
constexpr const char* save_session_title = "스캔 결과와 선택 상태를 새 세션으로 저장";
constexpr const char* search_hint = "파일명·확장자·FAT32·exFAT·신뢰도";

// The program's window on the test's display, under openbox, with the real input layer and zenity
// dialogs, at step 5 with four candidates and two of them selected; frames are run by hand.
// What the test process and its children are doing, for a test that has stopped moving: each
// thread's state and where in the kernel it waits, and each child with its open files.
void report_hang() {
    const auto links = [](const std::filesystem::path& fds) {
        std::string out;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            out += " " + fd.path().filename().string() + "->" +
                   std::filesystem::read_symlink(fd.path(), ec).string();
        }
        return out;
    };
    // A thread that is only runnable at the instant looks like one that spins: its processor time
    // over a second tells them apart.
    const auto cpu_ticks = [](const std::string& stat) {
        std::istringstream rest(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
        std::string field;
        unsigned long long ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i >= 14) {
                ticks += std::strtoull(field.c_str(), nullptr, 10);
            }
        }
        return ticks;
    };
    std::vector<std::pair<std::filesystem::path, unsigned long long>> tasks;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        tasks.emplace_back(task.path(), cpu_ticks(first_line(task.path() / "stat")));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "the test has stopped moving; its threads (processor ticks in 1 s):\n");
    for (const auto& [task, before] : tasks) {
        // "pid (name) state": the rest of the line is counters.
        const std::string stat = first_line(task / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue; // ended meanwhile
        }
        std::fprintf(stderr, "  %s | %s | %llu\n", stat.substr(0, close + 3).c_str(),
                     first_line(task / "wchan").c_str(), cpu_ticks(stat) - before);
    }
    // Where each other thread stands in its own code, written by the thread itself (addresses as
    // the program's offsets: addr2line -e <program> resolves them).
    for (const auto& [task, before] : tasks) {
        const auto tid = static_cast<pid_t>(std::strtol(task.filename().c_str(), nullptr, 10));
        if (tid != static_cast<pid_t>(::syscall(SYS_gettid))) {
            std::fprintf(stderr, "  stack of %d:\n", static_cast<int>(tid));
            ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    std::fprintf(stderr, "  open files:%s\n", links("/proc/self/fd").c_str());
    for (const OwnChild& child : own_children()) {
        std::fprintf(stderr, "child %s | %s | files:%s\n", child.named.c_str(),
                     first_line(child.folder / "wchan").c_str(),
                     links(child.folder / "fd").c_str());
    }
}

// Ends the test program with report_hang's report when a window's test has not ended within ten
// minutes, long before ctest's timeout, which would say nothing of where it waits.
class HangWatch {
  public:
    HangWatch()
        : thread_((prepare_stacks(), [this] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, std::chrono::minutes(10), [this] { return done_; })) {
                  report_hang();
                  std::abort();
              }
          })) {}
    ~HangWatch() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

  private:
    static void write_stack(int) {
        std::array<void*, 64> frames{};
        ::backtrace_symbols_fd(frames.data(), ::backtrace(frames.data(), static_cast<int>(frames.size())), 2);
    }
    // The first backtrace loads its unwinder, which a signal handler must not be the one to do.
    static void prepare_stacks() {
        std::array<void*, 4> frames{};
        (void)::backtrace(frames.data(), static_cast<int>(frames.size()));
        std::signal(SIGUSR2, write_stack);
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

class RealWindow {
  public:
    static std::string missing_tool() {
        for (const char* tool : {"Xvfb", "openbox", "zenity", "xdotool", "xprop", "timeout"}) {
            if (!on_path(tool)) {
                return tool;
            }
        }
        return {};
    }

    RealWindow() {
        trouble_ = test::ensure_x_display();
        if (trouble_.empty()) {
            static WindowManager manager;
            trouble_ = manager.start();
        }
        if (!trouble_.empty()) {
            return;
        }
        if (glfwInit() != GLFW_TRUE) {
            trouble_ = "GLFW did not start";
            return;
        }
        glfwDefaultWindowHints();
        window_ = glfwCreateWindow(1280, 720, "Recovery Zerith", nullptr, nullptr);
        if (window_ == nullptr) {
            trouble_ = "no window";
            return;
        }
        id_ = glfwGetX11Window(window_);
        h_.emplace(
            testing::HarnessOptions{.display = ImVec2(1280.0f, 720.0f), .dialogs = dialogs_});
        input_.emplace(h_->input());
        connect_window_input(window_, *input_);
        dialogs_->to = make_window_dialogs(window_, *input_);
        // The program's spacing, so the buttons lie where they lie for a user.
        apply_light_style(ImGui::GetStyle());
        RecoveryApp& app = h_->app();
        testing::show_scan_results(app, testing::long_named_candidates(4));
        app.selected_ids = {app.scans[0].candidates[0].id, app.scans[0].candidates[1].id};
        take_events();
    }
    ~RealWindow() {
        if (window_ != nullptr) {
            glfwDestroyWindow(window_);
        }
    }
    RealWindow(const RealWindow&) = delete;
    RealWindow& operator=(const RealWindow&) = delete;

    const std::string& trouble() const { return trouble_; }
    GLFWwindow* window() const { return window_; }
    unsigned long id() const { return id_; }
    testing::Harness& h() { return *h_; }
    // How many open dialogs the program asked for so far.
    int files_opened() const { return dialogs_->files_opened; }
    Forwarding& dialogs() { return *dialogs_; }
    RecoveryApp& app() { return h_->app(); }

    // What the server has sent the window so far, taken as the program's loop takes it, and the
    // frames that follow it.
    void take_events() {
        ::XSync(glfwGetX11Display(), False);
        glfwPollEvents();
        h_->settle();
    }

    // The centre of the item drawn with this text, in the window's coordinates, where it is
    // enabled and in view.
    std::optional<std::array<int, 2>> centre_of(std::string_view label) const {
        const ui::Item* item = h_->find(label);
        if (item == nullptr || !item->enabled) {
            return std::nullopt;
        }
        const ImVec2 centre((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
        if (centre.x < item->clip_min.x || centre.x >= item->clip_max.x ||
            centre.y < item->clip_min.y || centre.y >= item->clip_max.y) {
            return std::nullopt;
        }
        return std::array<int, 2>{static_cast<int>(centre.x), static_cast<int>(centre.y)};
    }

  private:
    HangWatch watch_; // first, so that it watches to the very end
    std::string trouble_;
    GLFWwindow* window_ = nullptr;
    unsigned long id_ = 0;
    std::shared_ptr<Forwarding> dialogs_ = std::make_shared<Forwarding>();
    std::optional<testing::Harness> h_;
    std::optional<WindowInput> input_;
};

TEST(DialogWindow, TheDialogStaysInFrontAndAClickBehindItIsDropped) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    RealWindow real;
    ASSERT_EQ(real.trouble(), "");
    const auto click = real.centre_of("선택 해제");
    ASSERT_TRUE(click);

    auto seen = std::async(std::launch::async, look_at_dialog, real.id(), *click,
                           test::screenshot_folder() / "dialog-in-front-after-click.png");
    real.h().press(ShortcutKey::O, true, true); // the session dialog, until Esc
    const Seen result = seen.get();
    // Whatever the server still holds for the window arrives now, as the next frames would get it.
    real.take_events();

    ASSERT_EQ(result.trouble, "");
    EXPECT_EQ(result.transient_for, std::vector<unsigned long>{real.id()})
        << "the dialog is not transient for the window";
    EXPECT_TRUE(result.dialog_above_after_click) << "a click on the window buried the dialog";
    EXPECT_EQ(real.app().selected_ids.size(), 2u) << "the click behind the dialog was applied";
    EXPECT_NE(real.h().find("표시 4개 · 선택 2개"), nullptr);
}

// Input the server takes as a user's, sent at once and without a tool started for it: XTest, from
// the library xdotool runs on (the build has no XTest headers for these three calls).
class FakeInput {
  public:
    FakeInput() : library_(::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL)) {
        if (library_ != nullptr) {
            key_ = reinterpret_cast<Key>(::dlsym(library_, "XTestFakeKeyEvent"));
            button_ = reinterpret_cast<Button>(::dlsym(library_, "XTestFakeButtonEvent"));
            motion_ = reinterpret_cast<Motion>(::dlsym(library_, "XTestFakeMotionEvent"));
        }
    }
    ~FakeInput() {
        if (library_ != nullptr) {
            ::dlclose(library_);
        }
    }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    bool usable() const { return key_ != nullptr && button_ != nullptr && motion_ != nullptr; }
    void key(Display* display, KeySym symbol) const {
        const unsigned int code = ::XKeysymToKeycode(display, symbol);
        key_(display, code, True, CurrentTime);
        key_(display, code, False, CurrentTime);
        ::XFlush(display);
    }
    // Onto a point on the screen; returns once the server moved the pointer.
    void move_to(Display* display, std::array<int, 2> at) const {
        motion_(display, -1, at[0], at[1], CurrentTime);
        ::XSync(display, False);
    }
    // At a point on the screen, or where the pointer is.
    void click(Display* display, std::optional<std::array<int, 2>> at) const {
        if (at) {
            motion_(display, -1, (*at)[0], (*at)[1], CurrentTime);
        }
        button_(display, 1, True, CurrentTime);
        button_(display, 1, False, CurrentTime);
        ::XFlush(display);
    }

  private:
    using Key = int (*)(Display*, unsigned int, int, unsigned long);
    using Button = int (*)(Display*, unsigned int, int, unsigned long);
    using Motion = int (*)(Display*, int, int, int, unsigned long);
    void* library_;
    Key key_ = nullptr;
    Button button_ = nullptr;
    Motion motion_ = nullptr;
};

// Whether the window's unmapping reaches `display`, which selected its structure events, within
// `bound`.
bool unmapped_within(Display* display, Window window, std::chrono::milliseconds bound) {
    for (const auto until = Clock::now() + bound;;) {
        while (::XPending(display) > 0) {
            XEvent event;
            ::XNextEvent(display, &event);
            if (event.type == UnmapNotify && event.xunmap.window == window) {
                return true;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd waiting{ConnectionNumber(display), POLLIN, 0};
        ::poll(&waiting, 1, static_cast<int>(left));
    }
}

// Where a point of the window lies on the screen.
std::array<int, 2> screen_point(Display* display, unsigned long window, std::array<int, 2> at) {
    std::array<int, 2> on_screen{};
    Window child = 0;
    ::XTranslateCoordinates(display, window, DefaultRootWindow(display), at[0], at[1],
                            &on_screen[0], &on_screen[1], &child);
    return on_screen;
}

constexpr const char* folder_title = "복구 파일을 저장할 별도 폴더 선택";

// Where the pointer is as the dialog closes. On the button, the click comes without a move.
enum class Pointer { OnTheButtonBesideTheDialog, OnTheButtonUnderTheDialog, InTheCorner, OnCancel };

struct QuickClick {
    const char* name;
    const char* title; // the dialog's
    void (*open)(RealWindow&);
    Pointer pointer;
};

// Closes the dialog once it is there, by Esc or by a click on its Cancel, and clicks the button at
// `button` in the main window `delay` after the dialog's window went; what went wrong, or nothing.
std::string close_then_click(const QuickClick& c, std::chrono::milliseconds delay,
                             unsigned long main_window, std::array<int, 2> button,
                             const FakeInput& fake) {
    const unsigned long dialog = window_shown(c.title);
    if (dialog == 0) {
        return "no zenity dialog appeared";
    }
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr) {
        cancel(dialog);
        return "no display";
    }
    const std::array<int, 2> on_screen = screen_point(display, main_window, button);
    const std::string id = std::to_string(dialog);
    if (c.pointer == Pointer::OnTheButtonUnderTheDialog) {
        run({"timeout", "60", "xdotool", "windowmove", "--sync", id,
             std::to_string(on_screen[0] - 100), std::to_string(on_screen[1] - 100)});
    } else if (c.pointer == Pointer::OnCancel) {
        // To the right of the main window, so that its Cancel button lies off it.
        run({"timeout", "60", "xdotool", "windowmove", "--sync", id, "800", "150"});
    } else {
        run({"timeout", "60", "xdotool", "windowmove", "--sync", id, "1100", "600"});
    }
    ::XSelectInput(display, dialog, StructureNotifyMask);
    ::XSync(display, False);
    bool gone = false;
    for (const auto until = Clock::now() + patience; !gone && Clock::now() < until;) {
        if (c.pointer == Pointer::OnCancel) {
            onto_cancel(dialog);
            fake.click(display, std::nullopt);
        } else {
            run({"timeout", "60", "xdotool", "windowfocus", "--sync", id});
            fake.key(display, XK_Escape);
        }
        // A dialog still setting itself up can miss the first.
        gone = unmapped_within(display, dialog, std::chrono::seconds(2));
    }
    if (!gone) {
        ::XCloseDisplay(display);
        cancel(dialog);
        return "the dialog did not close";
    }
    std::this_thread::sleep_for(delay);
    const bool on_the_button = c.pointer == Pointer::OnTheButtonBesideTheDialog ||
                               c.pointer == Pointer::OnTheButtonUnderTheDialog;
    fake.click(display, on_the_button ? std::nullopt : std::optional(on_screen));
    const bool delivered = click_delivered(display);
    ::XCloseDisplay(display);
    return delivered ? "" : "the click was never delivered";
}

// A click on a button of the window made at once after a dialog went, while its process may still
// be ending, acts: Esc and a click at once lose neither.
TEST(DialogWindow, AClickMadeAsTheDialogGoesActs) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    const FakeInput fake;
    if (!fake.usable()) {
        GTEST_SKIP() << "XTest (libXtst.so.6) is not installed";
    }
    const auto open_session = [](RealWindow& real) { real.h().press(ShortcutKey::O, true, true); };
    const auto save_session = [](RealWindow& real) { real.h().press(ShortcutKey::S, true, true); };
    const auto pick_folder = [](RealWindow& real) { real.h().click("5. 선택 파일 복구·검증"); };
    const QuickClick cases[] = {
        {"the session dialog, Esc, the pointer on the button beside it", open_session_title,
         open_session, Pointer::OnTheButtonBesideTheDialog},
        {"the save dialog, Esc, the pointer on the button under it", save_session_title,
         save_session, Pointer::OnTheButtonUnderTheDialog},
        {"the folder dialog, Esc, the pointer in the screen's corner", folder_title, pick_folder,
         Pointer::InTheCorner},
        {"the folder dialog, a click on its Cancel", folder_title, pick_folder, Pointer::OnCancel},
    };
    RealWindow real;
    ASSERT_EQ(real.trouble(), "");
    const auto button = real.centre_of("선택 해제");
    ASSERT_TRUE(button);
    const std::set<std::string> selected = real.app().selected_ids;
    const std::unique_ptr<Display, decltype(&::XCloseDisplay)> display(::XOpenDisplay(nullptr),
                                                                       &::XCloseDisplay);
    ASSERT_NE(display, nullptr);
    constexpr int tries = 50;
    std::vector<std::string> lost;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const QuickClick& c = cases[static_cast<std::size_t>(attempt) % std::size(cases)];
        // Spread over the time zenity may take to end once its window went.
        const auto delay = std::chrono::milliseconds(20 + 70 * attempt / (tries - 1));
        const std::string tried =
            std::string(c.name) + ", " + std::to_string(delay.count()) + " ms";
        SCOPED_TRACE(tried);
        real.app().selected_ids = selected;
        // Not xdotool's --sync move, which waits for ever when the pointer is there already.
        fake.move_to(display.get(), c.pointer == Pointer::InTheCorner
                                        ? std::array<int, 2>{0, 0}
                                        : screen_point(display.get(), real.id(), *button));
        real.take_events();
        auto clicked = std::async(std::launch::async, close_then_click, std::cref(c), delay,
                                  real.id(), *button, std::cref(fake));
        c.open(real); // the dialog, until it went
        ASSERT_EQ(clicked.get(), "");
        real.take_events();
        if (!real.app().selected_ids.empty()) {
            lost.push_back(tried);
        }
    }
    std::string listed;
    for (const std::string& each : lost) {
        listed += "\n  " + each;
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << tries << " clicks lost:" << listed;
}

// What the window showed the window manager after a close request behind an open dialog.
struct Answered {
    std::string title; // as the window manager shows it
    bool ping_answered = false;
    std::string trouble;
};

Answered close_behind_dialog(unsigned long main_window) {
    Answered answered;
    const unsigned long dialog = window_shown(open_session_title);
    if (dialog == 0) {
        answered.trouble = "no zenity dialog appeared";
        return answered;
    }
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr) {
        answered.trouble = "no display";
        cancel(dialog);
        return answered;
    }
    request_close(display, main_window);
    // openbox pings a window it was asked to close and marks it as not responding after two
    // unanswered pings, 3 s apart.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    answered.title =
        run({"xprop", "-id", std::to_string(main_window), "_NET_WM_VISIBLE_NAME", "WM_NAME"});
    // Aside, so that the picture shows the window's title as the window manager draws it.
    run({"timeout", "60", "xdotool", "windowmove", "--sync", std::to_string(dialog), "1100",
         "600"});
    save_screen(display, test::screenshot_folder() / "dialog-open-10s-after-close-request.png");
    answered.ping_answered = answers_ping(display, main_window);
    ::XCloseDisplay(display);
    cancel(dialog);
    return answered;
}

TEST(DialogWindow, TheWindowAnswersWhileADialogIsOpenAndACloseAskedForThenIsDropped) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    RealWindow real;
    ASSERT_EQ(real.trouble(), "");

    auto answered = std::async(std::launch::async, close_behind_dialog, real.id());
    real.h().press(ShortcutKey::O, true, true); // the session dialog, until Esc
    const Answered result = answered.get();
    real.take_events();

    ASSERT_EQ(result.trouble, "");
    EXPECT_EQ(result.title.find("Not Responding"), std::string::npos) << result.title;
    EXPECT_NE(result.title.find("Recovery Zerith"), std::string::npos) << result.title;
    EXPECT_TRUE(result.ping_answered) << "the window left a ping unanswered behind the dialog";
    EXPECT_EQ(glfwWindowShouldClose(real.window()), GLFW_FALSE)
        << "a close asked for behind the dialog closed the program after it";
    EXPECT_NE(real.h().find("표시 4개 · 선택 2개"), nullptr);

    // Once the dialog is gone, a close request closes the window as before.
    Display* display = ::XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    request_close(display, real.id());
    ::XCloseDisplay(display);
    for (const auto until = Clock::now() + patience;
         Clock::now() < until && glfwWindowShouldClose(real.window()) == GLFW_FALSE;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        real.take_events();
    }
    EXPECT_EQ(glfwWindowShouldClose(real.window()), GLFW_TRUE);
}

// The first input after a dialog, given where the pointer stood before it and without a move,
// lands there: a click on a button acts, a click on the search box takes the keys that follow,
// also when the keys that opened the dialog were let go inside it.
TEST(DialogWindow, TheFirstInputAfterADialogLandsWhereThePointerIs) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    struct Case {
        const char* name;
        const char* pointer_on;
        bool keys_let_go_in_dialog; // else the shortcut is given and done before the dialog
        std::vector<std::string> after_click; // xdotool commands with their argument
        std::size_t selected_after;
        bool typing_in_search;
        std::string search_after;
    };
    const std::vector<Case> cases = {
        {"a click on 선택 해제", "선택 해제", false, {}, 0, false, ""},
        // Ctrl+A in the box is the box's own: the candidates' selection stays.
        {"a click on the search box, then Ctrl+A",
         search_hint,
         false,
         {"key", "ctrl+a"},
         2,
         true,
         ""},
        // Ctrl and Shift went up in the dialog: a capital typed after it is not a Ctrl chord.
        {"Ctrl+Shift+S held into the dialog, then a capital typed",
         search_hint,
         true,
         {"type", "A"},
         2,
         true,
         "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealWindow real;
        ASSERT_EQ(real.trouble(), "");
        const auto target = real.centre_of(c.pointer_on);
        ASSERT_TRUE(target);
        run({"xdotool", "mousemove", "--sync", "--window", std::to_string(real.id()),
             std::to_string((*target)[0]), std::to_string((*target)[1])});
        real.take_events();

        const bool held = c.keys_let_go_in_dialog;
        auto cancelled = std::async(std::launch::async, [held] {
            const unsigned long dialog = window_shown(save_session_title);
            if (dialog != 0) {
                if (held) {
                    run({"xdotool", "keyup", "ctrl+shift+s"});
                }
                // Aside, off the pointer, as a user may have moved it.
                run({"timeout", "60", "xdotool", "windowmove", "--sync", std::to_string(dialog),
                     "1100", "600"});
                cancel(dialog);
            }
            return dialog != 0;
        });
        // The session save dialog, until Esc.
        if (held) {
            run({"xdotool", "keydown", "ctrl+shift+s"});
            real.take_events();
        } else {
            real.h().press(ShortcutKey::S, true, true);
        }
        ASSERT_TRUE(cancelled.get()) << "no zenity dialog appeared";
        real.take_events();

        Display* display = ::XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        run({"xdotool", "click", "1"});
        const bool delivered = click_delivered(display);
        ::XCloseDisplay(display);
        ASSERT_TRUE(delivered) << "the click was never delivered";
        real.take_events();
        if (!c.after_click.empty()) {
            std::vector<std::string> command = {"xdotool"};
            command.insert(command.end(), c.after_click.begin(), c.after_click.end());
            run(command);
            real.take_events();
        }

        EXPECT_EQ(real.app().selected_ids.size(), c.selected_after);
        EXPECT_EQ(ImGui::GetIO().WantTextInput, c.typing_in_search);
        EXPECT_EQ(real.app().filter_text, c.search_after);
    }
}

// The window the window manager holds active; 0 for none.
unsigned long active_window() {
    const auto ids = window_ids(run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}));
    return ids.empty() ? 0 : ids[0];
}

enum class Closing { EscWithThePointerInTheCorner, ClickOnCancel };

// Closes the session dialog once it is there, the pointer left off the main window; what went
// wrong, or nothing.
std::string close_off_the_window(Closing closing) {
    const unsigned long dialog = window_shown(open_session_title);
    if (dialog == 0) {
        return "no zenity dialog appeared";
    }
    const std::string id = std::to_string(dialog);
    if (closing == Closing::EscWithThePointerInTheCorner) {
        run({"xdotool", "mousemove", "0", "0"});
        cancel(dialog);
        return still_there(dialog) ? "Esc did not close the dialog" : "";
    }
    // To the right of the main window, so that its Cancel button lies off it.
    run({"timeout", "60", "xdotool", "windowmove", "--sync", id, "800", "150"});
    // A dialog still setting itself up can miss the first click, and can still change its size:
    // where Cancel lies is looked up again for each click.
    std::string geometry;
    for (const auto until = Clock::now() + patience; Clock::now() < until && still_there(dialog);) {
        geometry = onto_cancel(dialog);
        run({"xdotool", "click", "1"}); // at the pointer, as a user's
        gone_within(dialog, 2);
    }
    if (still_there(dialog)) {
        cancel(dialog);
        std::replace(geometry.begin(), geometry.end(), '\n', ' ');
        return "a click on Cancel did not close the dialog, last seen at " + geometry;
    }
    return {};
}

// After a dialog closed with the pointer off the window, by Esc or by a click on the dialog's own
// button, the button that opened it opens it again at the first click on the same spot, and the
// window has the focus back, so that a shortcut acts without a click first.
TEST(DialogWindow, AfterADialogTheFirstClickOnItsButtonAndAShortcutAct) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    struct Case {
        const char* name;
        Closing closing;
    };
    const Case cases[] = {
        {"Esc, the pointer in the screen's corner", Closing::EscWithThePointerInTheCorner},
        {"a click on the dialog's Cancel", Closing::ClickOnCancel}};
    constexpr int tries = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealWindow real;
        ASSERT_EQ(real.trouble(), "");
        const auto button = real.centre_of("스캔 세션 열기 · Ctrl+Shift+O");
        ASSERT_TRUE(button);
        for (int attempt = 1; attempt <= tries; ++attempt) {
            SCOPED_TRACE("try " + std::to_string(attempt));
            const int before = real.files_opened();
            auto closed = std::async(std::launch::async, close_off_the_window, c.closing);
            ASSERT_TRUE(click_on(real.id(), *button)) << "the click was never delivered";
            real.take_events(); // the dialog, until it is closed
            ASSERT_EQ(real.files_opened(), before + 1) << "the click opened no dialog";
            ASSERT_EQ(closed.get(), "");

            unsigned long active = 0;
            for (const auto until = Clock::now() + std::chrono::seconds(10);
                 Clock::now() < until && (active = active_window()) != real.id();) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                real.take_events();
            }
            ASSERT_EQ(active, real.id()) << "the window did not get the focus back";
        }

        // The shortcut goes where the focus is.
        real.take_events();
        const int before = real.files_opened();
        auto closed = std::async(std::launch::async, close_off_the_window,
                                 Closing::EscWithThePointerInTheCorner);
        run({"xdotool", "key", "ctrl+shift+o"});
        real.take_events();
        EXPECT_EQ(real.files_opened(), before + 1)
            << "Ctrl+Shift+O after the dialog opened nothing";
        EXPECT_EQ(closed.get(), "");
    }
}

// A click made as the pointer came back after a dialog acts where it was made, also when the
// program takes the entry, the click and the move after it together, as after a slow frame.
TEST(DialogWindow, AClickAsThePointerComesBackActsWhereItWasMade) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    RealWindow real;
    ASSERT_EQ(real.trouble(), "");
    const auto button = real.centre_of("스캔 세션 열기 · Ctrl+Shift+O");
    ASSERT_TRUE(button);
    const std::string id = std::to_string(real.id());

    auto closed =
        std::async(std::launch::async, close_off_the_window, Closing::EscWithThePointerInTheCorner);
    ASSERT_TRUE(click_on(real.id(), *button)) << "the click was never delivered";
    real.take_events(); // the dialog, until Esc
    ASSERT_EQ(closed.get(), "");
    ASSERT_EQ(real.files_opened(), 1);

    // Back onto the button, a click there, and on to an empty spot, all before the program
    // looks: it re-enters where the window last saw the pointer, so no move is reported.
    closed =
        std::async(std::launch::async, close_off_the_window, Closing::EscWithThePointerInTheCorner);
    ASSERT_TRUE(click_on(real.id(), *button)) << "the click was never delivered";
    run({"xdotool", "mousemove", "--window", id, "1270", "710"});
    real.take_events(); // the dialog the click opened, until Esc
    EXPECT_EQ(real.files_opened(), 2) << "the click acted where the pointer went after it";
    EXPECT_EQ(closed.get(), "");
}

// Once the dialog with this title is up: moves it beside the window, rests the pointer on `park`,
// a point on the screen, and closes the dialog with Esc; what went wrong, or nothing.
std::string park_then_close(const char* title, std::array<int, 2> park) {
    const unsigned long dialog = window_shown(title);
    if (dialog == 0) {
        return "no zenity dialog appeared";
    }
    // Right of the window, over none of its controls.
    run({"timeout", "60", "xdotool", "windowmove", "--sync", std::to_string(dialog), "1300",
         "100"});
    // The pointer comes from the dialog's button, never from there already.
    run({"timeout", "60", "xdotool", "mousemove", "--sync", std::to_string(park[0]),
         std::to_string(park[1])});
    cancel(dialog);
    return still_there(dialog) ? "Esc did not close the dialog" : "";
}

// A dialog opened by a click on its button is closed with the pointer resting on another spot of
// the window. Once the dialog call returned, a click acts where the pointer is then: back on the
// button, the button opens its dialog again and the spot the pointer rested on does nothing; made
// where the pointer rested, without a move, it acts there.
TEST(DialogWindow, AClickAfterADialogActsWhereThePointerIs) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    const FakeInput fake;
    if (!fake.usable()) {
        GTEST_SKIP() << "XTest (libXtst.so.6) is not installed";
    }
    constexpr const char* open_session = "스캔 세션 열기 · Ctrl+Shift+O";
    constexpr const char* save_session = "스캔 세션 저장 · Ctrl+Shift+S";
    constexpr const char* recover = "5. 선택 파일 복구·검증";
    constexpr const char* preview = "미리보기"; // the first row's
    constexpr const char* unselect = "선택 해제";
    constexpr std::array<int, 2> empty_spot{1270, 710};
    const struct {
        const char* name;
        const char* button;
        const char* title;     // of the button's dialog
        const char* parked_on; // nullptr: the empty spot
        bool click_where_parked;
    } cases[] = {
        {"the session dialog, parked on a row's preview button, the click back on its button",
         open_session, open_session_title, preview, false},
        {"the session dialog, parked on an empty spot, the click back on its button", open_session,
         open_session_title, nullptr, false},
        {"the save dialog, parked on a row's preview button, the click back on its button",
         save_session, save_session_title, preview, false},
        {"the folder dialog, parked on 선택 해제, the click back on its button", recover,
         folder_title, unselect, false},
        {"the session dialog, parked on 선택 해제, the click made there", open_session,
         open_session_title, unselect, true},
    };
    RealWindow real;
    ASSERT_EQ(real.trouble(), "");
    // At the screen's left, so that the dialog fits beside it.
    run({"timeout", "60", "xdotool", "windowmove", "--sync", std::to_string(real.id()), "0", "0"});
    // Names short enough that the rows' preview buttons are in view without scrolling.
    testing::show_scan_results(real.app(), {testing::candidate("fat32:1:3", "a.jpg"),
                                            testing::candidate("fat32:1:4", "b.jpg"),
                                            testing::candidate("fat32:1:5", "c.jpg")});
    real.app().selected_ids = {"fat32:1:3", "fat32:1:4"};
    real.take_events();
    const std::set<std::string> selected = real.app().selected_ids;
    const std::unique_ptr<Display, decltype(&::XCloseDisplay)> display(::XOpenDisplay(nullptr),
                                                                       &::XCloseDisplay);
    ASSERT_NE(display, nullptr);
    const auto on_screen = [&](std::array<int, 2> at) {
        return screen_point(display.get(), real.id(), at);
    };
    Forwarding& dialogs = real.dialogs();
    constexpr int tries = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> wrong;
        for (int attempt = 1; attempt <= tries; ++attempt) {
            const auto button = real.centre_of(c.button);
            const auto parked =
                c.parked_on != nullptr ? real.centre_of(c.parked_on) : std::optional(empty_spot);
            ASSERT_TRUE(button && parked);
            const std::array<int, 2> park = on_screen(*parked);
            dialogs.beside = [&c, park] { return park_then_close(c.title, park); };
            dialogs.beside_said.clear();
            // From elsewhere, so that every try starts alike.
            fake.move_to(display.get(), on_screen(empty_spot));
            real.take_events();
            const int before = dialogs.shown;
            fake.click(display.get(), on_screen(*button));
            ASSERT_TRUE(click_delivered(display.get())) << "the click was never delivered";
            real.take_events(); // the dialog, until Esc with the pointer parked
            ASSERT_EQ(dialogs.shown, before + 1) << "the first click opened no dialog";

            fake.click(display.get(),
                       c.click_where_parked ? std::nullopt : std::optional(on_screen(*button)));
            ASSERT_TRUE(click_delivered(display.get())) << "the click was never delivered";
            real.take_events(); // the dialog where the click opened it, until Esc
            for (const std::string& said : dialogs.beside_said) {
                ASSERT_EQ(said, "");
            }
            std::string acted;
            if (dialogs.shown > before + 1) {
                acted += std::string(" ") + c.button;
            }
            if (real.app().preview_window_open) {
                acted += std::string(" ") + preview;
            }
            if (real.app().selected_ids.empty()) {
                acted += std::string(" ") + unselect;
            }
            const std::string meant =
                std::string(" ") + (c.click_where_parked ? c.parked_on : c.button);
            if (acted != meant) {
                wrong.push_back("try " + std::to_string(attempt) + ":" +
                                (acted.empty() ? " nothing" : acted));
            }
            real.app().preview_window_open = false;
            real.app().selected_ids = selected;
            real.take_events();
        }
        dialogs.beside = nullptr;
        std::string listed;
        for (const std::string& each : wrong) {
            listed += "\n  " + each + " acted";
        }
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << tries
                                   << " clicks did not act where they were made:" << listed;
    }
}

// A window of another program, xmessage's, for as long as the object lives.
class OtherProgram {
  public:
    static constexpr const char* title = "another program";
    ~OtherProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Its window once it is on screen; 0 when none came.
    unsigned long start() {
        pid_ = ::fork();
        // No parent-death signal: it would come when the thread that started it ends. The
        // window goes with the display at the latest.
        if (pid_ == 0) {
            ::execlp("xmessage", "xmessage", "-title", title, "hello", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return window_shown(std::string("^") + title + "$");
    }

  private:
    pid_t pid_ = -1;
};

// Returns once the window manager has handled what reached it before: it answers a frame
// extents request by setting the property on the window asked about.
bool window_manager_caught_up(Display* display) {
    const Window root = DefaultRootWindow(display);
    const Window probe = ::XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom extents = ::XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    ::XSelectInput(display, probe, PropertyChangeMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = probe;
    event.xclient.message_type = ::XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    event.xclient.format = 32;
    ::XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
    ::XFlush(display);
    bool answered = false;
    for (const auto until = Clock::now() + patience; !answered && Clock::now() < until;) {
        while (!answered && ::XPending(display) > 0) {
            XEvent seen;
            ::XNextEvent(display, &seen);
            answered = seen.type == PropertyNotify && seen.xproperty.window == probe &&
                       seen.xproperty.atom == extents;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::XDestroyWindow(display, probe);
    ::XSync(display, False);
    return answered;
}

unsigned long input_focus() {
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 0;
    }
    Window focus = 0;
    int revert = 0;
    ::XGetInputFocus(display, &focus, &revert);
    ::XCloseDisplay(display);
    return focus;
}

enum class Ending { WindowManagerClose, Killed };

// With the session dialog open, another program's window comes up and is made active; then the
// dialog ends without a touch on the main window. The other window's id, or 0 with what went
// wrong.
std::pair<unsigned long, std::string> end_dialog_beside(OtherProgram& other, Ending ending) {
    const unsigned long dialog = window_shown(open_session_title);
    if (dialog == 0) {
        return {0, "no zenity dialog appeared"};
    }
    const unsigned long window = other.start();
    if (window != 0) {
        run({"timeout", "60", "xdotool", "windowactivate", "--sync", std::to_string(window)});
    }
    if (window == 0 || active_window() != window) {
        cancel(dialog);
        return {0, "no active xmessage window"};
    }
    if (ending == Ending::Killed) {
        const long pid =
            std::atol(run({"xdotool", "getwindowpid", std::to_string(dialog)}).c_str());
        if (pid <= 0) { // never a process group
            cancel(dialog);
            return {0, "the dialog names no process"};
        }
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    } else {
        Display* display = ::XOpenDisplay(nullptr);
        request_close(display, dialog);
        ::XCloseDisplay(display);
    }
    if (!gone_within(dialog, 60)) {
        cancel(dialog);
        return {0, "the dialog did not end"};
    }
    return {window, ""};
}

// A dialog that ends without the focus, closed by the window manager or its process gone, leaves
// the focus with the program the user turned to meanwhile.
TEST(DialogWindow, ADialogEndedWithoutTheFocusLeavesItWhereItIs) {
    if (const std::string tool = RealWindow::missing_tool(); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    if (!on_path("xmessage")) {
        GTEST_SKIP() << "xmessage is not installed";
    }
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {
        {"closed by the window manager", Ending::WindowManagerClose},
        {"its process killed", Ending::Killed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealWindow real;
        ASSERT_EQ(real.trouble(), "");
        OtherProgram other;
        auto ended = std::async(std::launch::async, end_dialog_beside, std::ref(other), c.ending);
        real.h().press(ShortcutKey::O, true, true); // the session dialog, until it ends
        real.take_events();
        const auto [window, trouble] = ended.get();
        ASSERT_EQ(trouble, "");

        // Twice: the first answer follows a focus request the window sent, the second the focus
        // change the window manager made for it.
        Display* display = ::XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        const bool caught_up =
            window_manager_caught_up(display) && window_manager_caught_up(display);
        ::XCloseDisplay(display);
        ASSERT_TRUE(caught_up) << "the window manager never answered";
        EXPECT_EQ(active_window(), window) << "the main window took the focus";
        EXPECT_NE(input_focus(), real.id());
    }
}
} // namespace
} // namespace kestrel::app
#endif
