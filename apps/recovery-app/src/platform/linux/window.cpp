#include "platform/window.hpp"

#include "entry.hpp"
#include "gl_textures.hpp"
#include "input_queue.hpp"
#include "window_setup.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <bitset>
#include <cstdio>
#include <imgui.h>
#include <optional>
#include <string>

// From <GLFW/glfw3native.h>, which would pull in the X extension headers for one call. An X
// window id is an XID (unsigned long); None (0) when GLFW runs on another display system.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace kestrel::app {

namespace {

std::string last_glfw_error = "unknown GLFW error";

void remember_glfw_error(int code, const char* description) {
    last_glfw_error = "GLFW error " + std::to_string(code) + ": " +
                      (description != nullptr ? description : "no description");
}

int fail(const std::string& what) {
    std::fprintf(stderr, "Error: %s\n", what.c_str());
    return 1;
}

// What the window's callbacks feed: the queue, and the modifier keys held (GLFW's own modifier
// bits lag one event behind on X11 for the modifier keys themselves).
struct WindowInput {
    InputQueue queue;
    std::bitset<8> modifier_keys; // left and right Ctrl, Shift, Alt, Super
};

WindowInput& input_of(GLFWwindow* window) {
    return *static_cast<WindowInput*>(glfwGetWindowUserPointer(window));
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
    WindowInput& input = input_of(window);
    const bool down = action != GLFW_RELEASE;
    if (const auto slot = modifier_slot(key)) {
        input.modifier_keys[*slot] = down;
        const auto& held = input.modifier_keys;
        input.queue.modifiers(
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
    input.queue.key(key, down, shortcut);
}

void on_character(GLFWwindow* window, unsigned int code_point) {
    input_of(window).queue.character(code_point);
}

void on_mouse_button(GLFWwindow* window, int button, int action, int) {
    input_of(window).queue.mouse_button(button, action == GLFW_PRESS);
}

void on_cursor(GLFWwindow* window, double x, double y) {
    input_of(window).queue.mouse_moved(static_cast<float>(x), static_cast<float>(y));
}

void on_scroll(GLFWwindow* window, double x, double y) {
    input_of(window).queue.wheel(static_cast<float>(x), static_cast<float>(y));
}

void on_cursor_enter(GLFWwindow* window, int entered) {
    ImGui_ImplGlfw_CursorEnterCallback(window, entered);
    if (entered == GLFW_FALSE) {
        input_of(window).queue.mouse_left();
    }
}

void on_focus(GLFWwindow* window, int focused) {
    input_of(window).queue.focus(focused != GLFW_FALSE);
}

} // namespace

std::optional<ShortcutKey> shortcut_key_from_native(int key) {
    switch (key) {
    case GLFW_KEY_F5:
        return ShortcutKey::F5;
    case GLFW_KEY_O:
        return ShortcutKey::O;
    case GLFW_KEY_S:
        return ShortcutKey::S;
    case GLFW_KEY_F:
        return ShortcutKey::F;
    case GLFW_KEY_A:
        return ShortcutKey::A;
    case GLFW_KEY_ESCAPE:
        return ShortcutKey::Escape;
    default:
        return std::nullopt;
    }
}

int run_window() {
    glfwSetErrorCallback(remember_glfw_error);
    if (glfwInit() == GLFW_FALSE) {
        return fail(last_glfw_error);
    }
    GLFWwindow* window =
        glfwCreateWindow(window_width, window_height, window_title, nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        return fail(last_glfw_error);
    }
    glfwSetWindowSizeLimits(window, window_min_width, window_min_height, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    // The backend gets no callbacks of its own: input goes through the queue, whose state each
    // frame overwrites what the backend polls.
    WindowInput input;
    glfwSetWindowUserPointer(window, &input);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_character);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCursorEnterCallback(window, on_cursor_enter);
    glfwSetWindowFocusCallback(window, on_focus);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    if (!ImGui_ImplGlfw_InitForOpenGL(window, false) || !ImGui_ImplOpenGL3_Init(nullptr)) {
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return fail("the OpenGL 3 renderer could not be started");
    }
    std::optional<FontTexture> font_texture;
    const AppFonts fonts = setup_toolkit_with_font_texture(font_texture);

    AppHandle app = create_native_app(fonts, static_cast<OwnerWindow>(glfwGetX11Window(window)));
    FrameSchedule schedule;
    bool wake_soon = false;
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        if (!schedule.may_sleep() || input.queue.pending()) {
            glfwPollEvents();
        } else {
            if (wake_soon) {
                glfwWaitEventsTimeout(0.1);
            } else {
                glfwWaitEvents();
            }
            schedule.woke();
        }

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        const bool took_input = input.queue.pending();
        const FrameInput frame_input = input.queue.next_frame(ImGui::GetIO());
        ImGui::NewFrame();
        wake_soon = run_frame(*app, frame_input).wake_after_100ms;
        schedule.drew(took_input);
        ImGui::Render();

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(background.x, background.y, background.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }

    close_app(*app);
    app.reset();
    font_texture.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

} // namespace kestrel::app
