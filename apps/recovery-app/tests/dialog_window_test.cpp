// The real zenity over the real window under a window manager (openbox): the dialog stays in front
// of the window, and a click given to the window behind it is not applied once it closes.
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros (KeyPress, None, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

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
    if (::pipe(ends) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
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

// openbox on the test's display, for as long as the test runs; none is started where a window
// manager runs already.
class WindowManager {
  public:
    std::string start() {
        if (!managed()) {
            pid_ = ::fork();
            if (pid_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
                ::_exit(127);
            }
        }
        for (const auto until = Clock::now() + patience; Clock::now() < until;) {
            if (managed()) {
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "openbox did not take the display";
    }
    ~WindowManager() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

  private:
    static bool managed() {
        return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
               std::string::npos;
    }
    pid_t pid_ = -1;
};

std::vector<unsigned long> window_ids(const std::string& text) {
    std::vector<unsigned long> ids;
    for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
        ids.push_back(std::stoul(text.substr(at), nullptr, 16));
    }
    return ids;
}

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

// While the dialog is open: reads its ties, clicks the window behind it at `click`, looks at what
// stays in front, keeps a picture, and closes the dialog with Esc.
Seen look_at_dialog(unsigned long main_window, std::array<int, 2> click,
                    const std::filesystem::path& picture) {
    Seen seen;
    const std::string found = run({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible",
                                   "--name", "스캔 세션 열기"});
    if (found.empty() || found[0] < '0' || found[0] > '9') {
        seen.trouble = "no zenity dialog appeared";
        return seen;
    }
    seen.dialog = std::stoul(found); // the first id listed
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
    run({"timeout", "60", "xdotool", "windowfocus", "--sync", dialog, "key", "Escape"});
    return seen;
}

class Forwarding final : public Dialogs {
  public:
    std::unique_ptr<Dialogs> to;
    std::optional<std::filesystem::path>
    open_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        return to->open_file(title, filters);
    }
    std::optional<std::filesystem::path>
    save_file(const std::string& title, const std::string& default_name,
              const std::vector<FileFilter>& filters) override {
        return to->save_file(title, default_name, filters);
    }
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        return to->pick_folder(title);
    }
};

TEST(DialogWindow, TheDialogStaysInFrontAndAClickBehindItIsDropped) {
    for (const char* tool : {"Xvfb", "openbox", "zenity", "xdotool", "xprop", "timeout"}) {
        if (!on_path(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    ASSERT_EQ(test::ensure_x_display(), "");
    WindowManager manager;
    ASSERT_EQ(manager.start(), "");
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwDefaultWindowHints();
    GLFWwindow* window = glfwCreateWindow(1280, 720, "Recovery Zerith", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    const unsigned long main_window = glfwGetX11Window(window);

    auto dialogs = std::make_shared<Forwarding>();
    testing::Harness h({.display = ImVec2(1280.0f, 720.0f), .dialogs = dialogs});
    WindowInput input(h.input());
    connect_window_input(window, input);
    dialogs->to = make_window_dialogs(window, input);

    RecoveryApp& app = h.app();
    // The program's spacing, so the button lies where it lies for a user.
    apply_light_style(ImGui::GetStyle());
    testing::show_scan_results(app, testing::long_named_candidates(4));
    app.selected_ids = {app.scans[0].candidates[0].id, app.scans[0].candidates[1].id};
    glfwPollEvents();
    h.settle();
    const ui::Item* unselect = h.find("선택 해제");
    ASSERT_NE(unselect, nullptr);
    ASSERT_TRUE(unselect->enabled);
    const std::array<int, 2> click = {static_cast<int>((unselect->min.x + unselect->max.x) / 2),
                                      static_cast<int>((unselect->min.y + unselect->max.y) / 2)};

    auto seen = std::async(std::launch::async, look_at_dialog, main_window, click,
                           test::screenshot_folder() / "dialog-in-front-after-click.png");
    h.press(ShortcutKey::O, true, true); // the session dialog, until Esc
    const Seen result = seen.get();

    // Whatever the server still holds for the window arrives now, as the next frames would get it.
    glfwPollEvents();
    h.settle();
    glfwDestroyWindow(window);

    ASSERT_EQ(result.trouble, "");
    EXPECT_EQ(result.transient_for, std::vector<unsigned long>{main_window})
        << "the dialog is not transient for the window";
    EXPECT_TRUE(result.dialog_above_after_click) << "a click on the window buried the dialog";
    EXPECT_EQ(app.selected_ids.size(), 2u) << "the click behind the dialog was applied";
    EXPECT_NE(h.find("표시 4개 · 선택 2개"), nullptr);
}

} // namespace
} // namespace kestrel::app
#endif
