#include "platform/linux/window_input.hpp"

#include "modal_dialogs.hpp"
#include "platform/linux/dialogs.hpp"
#include "platform/window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>
#include <optional>

// From <GLFW/glfw3native.h> and <X11/Xlib.h>, whose macros (KeyPress among them) would clash with
// the program's names. An X window id is an XID (unsigned long); Bool is int.
struct _XDisplay;
extern "C" _XDisplay* glfwGetX11Display(void);
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
extern "C" int XSync(_XDisplay* display, int discard);
extern "C" int XPending(_XDisplay* display);
extern "C" int XConnectionNumber(_XDisplay* display);

namespace kestrel::app {

namespace {

WindowInput* taking_input_of(GLFWwindow* window) {
    auto* input = static_cast<WindowInput*>(glfwGetWindowUserPointer(window));
    return input->dropping ? nullptr : input;
}

std::optional<std::size_t> modifier_slot(int key) {
    switch (key) {
    case GLFW_KEY_LEFT_CONTROL:
        return 0;
    case GLFW_KEY_RIGHT_CONTROL:
        return 1;
    case GLFW_KEY_LEFT_SHIFT:
        return 2;
    case GLFW_KEY_RIGHT_SHIFT:
        return 3;
    case GLFW_KEY_LEFT_ALT:
        return 4;
    case GLFW_KEY_RIGHT_ALT:
        return 5;
    case GLFW_KEY_LEFT_SUPER:
        return 6;
    case GLFW_KEY_RIGHT_SUPER:
        return 7;
    default:
        return std::nullopt;
    }
}

void on_key(GLFWwindow* window, int key, int, int action, int mods) {
    WindowInput* input = taking_input_of(window);
    if (input == nullptr) {
        return;
    }
    const bool down = action != GLFW_RELEASE;
    if (const auto slot = modifier_slot(key)) {
        input->modifier_keys[*slot] = down;
        const auto& held = input->modifier_keys;
        input->queue.modifiers(
            {held[0] || held[1], held[2] || held[3], held[4] || held[5], held[6] || held[7]});
        return;
    }
    std::optional<KeyPress> shortcut;
    if (down) {
        if (const auto known = shortcut_key_from_native(key)) {
            shortcut =
                KeyPress{*known, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0};
        }
    }
    input->queue.key(key, down, shortcut);
}

void on_character(GLFWwindow* window, unsigned int code_point) {
    if (WindowInput* input = taking_input_of(window)) {
        input->queue.character(code_point);
    }
}

// GLFW hands a button or wheel event no position: the pointer is where GLFW last reported it, as
// it reads the events in the order they came.
void on_mouse_button(GLFWwindow* window, int button, int action, int) {
    if (WindowInput* input = taking_input_of(window)) {
        input->queue.mouse_button(button, action == GLFW_PRESS, input->reported);
    }
}

void on_cursor(GLFWwindow* window, double x, double y) {
    auto* input = static_cast<WindowInput*>(glfwGetWindowUserPointer(window));
    input->reported = PointerAt{static_cast<float>(x), static_cast<float>(y)};
    if (!input->dropping) {
        input->queue.mouse_moved(input->reported.x, input->reported.y);
    }
}

void on_scroll(GLFWwindow* window, double x, double y) {
    if (WindowInput* input = taking_input_of(window)) {
        input->queue.wheel(static_cast<float>(x), static_cast<float>(y), input->reported);
    }
}

void on_cursor_enter(GLFWwindow* window, int entered) {
    // The backend tracks the window under the pointer; tests run the window without it.
    if (ImGui::GetIO().BackendPlatformUserData != nullptr) {
        ImGui_ImplGlfw_CursorEnterCallback(window, entered);
    }
    WindowInput* input = taking_input_of(window);
    if (input == nullptr) {
        return;
    }
    if (entered == GLFW_FALSE) {
        input->queue.mouse_left();
        return;
    }
    // GLFW reports where the pointer entered, right after this, only where that differs from the
    // last position it reported, from before the pointer left: the pointer would count as outside
    // until it moved. Where it does not report it, the entry was at that last position.
    // Not the pointer's position now: a click made on entry, before a frame took the events,
    // would act where the pointer went after it.
    input->queue.mouse_moved(input->reported.x, input->reported.y);
}

void on_focus(GLFWwindow* window, int focused) {
    if (WindowInput* input = taking_input_of(window)) {
        input->queue.focus(focused != GLFW_FALSE);
    }
}

void on_close(GLFWwindow* window) {
    // A close asked for behind a dialog is input given meanwhile, like a click there.
    if (taking_input_of(window) == nullptr) {
        glfwSetWindowShouldClose(window, GLFW_FALSE);
    }
}

// Until nothing is pending: what Xlib has read already would not wake the dialog's wait.
void take_window_events() {
    do {
        glfwPollEvents();
    } while (XPending(glfwGetX11Display()) > 0);
}

// The releases given meanwhile went elsewhere, so keys count as let go; the focus is asked of the
// window system as it is now, and the pointer is where the held input left it (`resumes_at`): so
// the first click after the dialog lands without a move, where it was made. The pointer counts as
// over the window where it lies within it: a closing dialog's frame may still stand there for a
// moment.
void take_window_state(GLFWwindow* window, WindowInput& input,
                       std::optional<PointerAt> resumes_at) {
    input.modifier_keys.reset();
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    std::optional<PointerAt> pointer;
    if (resumes_at && resumes_at->x >= 0.0f && resumes_at->y >= 0.0f &&
        resumes_at->x < static_cast<float>(width) && resumes_at->y < static_cast<float>(height)) {
        pointer = resumes_at;
    }
    input.queue.drop_pending(pointer, glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0);
}

} // namespace

void connect_window_input(GLFWwindow* window, WindowInput& input) {
    glfwSetWindowUserPointer(window, &input);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_character);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCursorEnterCallback(window, on_cursor_enter);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetWindowCloseCallback(window, on_close);
}

std::unique_ptr<Dialogs> make_window_dialogs(GLFWwindow* window, WindowInput& input) {
    // A window manager may leave the focus nowhere once the dialog went, and the shortcuts would
    // then wait for a click.
    auto zenity = make_zenity_dialogs(static_cast<OwnerWindow>(glfwGetX11Window(window)),
                                      {XConnectionNumber(glfwGetX11Display()), take_window_events,
                                       [window] { glfwFocusWindow(window); },
                                       [&input](unsigned long dialog_window) {
                                           if (input.held) {
                                               input.held->follow(dialog_window);
                                           }
                                       }});
    // The window's events are taken all along, so that it answers the window manager; the input
    // they carry is held, and once the dialog ended what came before its end is dropped, never
    // applied to a state the dialog may have changed. Its process may take a while to end after
    // its window went: what the user gave meanwhile acts.
    return dialogs_around(std::move(zenity), [window, &input](const DialogCall& show) {
        input.dropping = true;
        input.held.emplace(glfwGetX11Display(), glfwGetX11Window(window));
        auto chosen = show();
        // After one round trip every event the server sent before the dialog closed is here.
        ::XSync(glfwGetX11Display(), 0);
        take_window_events();
        input.dropping = false;
        const std::optional<PointerAt> resumes_at = input.held->release();
        input.held.reset();
        take_window_state(window, input, resumes_at);
        return chosen;
    });
}

} // namespace kestrel::app
