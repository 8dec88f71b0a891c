#include "platform/window.hpp"

#include "entry.hpp"
#include "gl_textures.hpp"
#include "window_setup.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <cstdio>
#include <imgui.h>
#include <optional>
#include <string>
#include <utility>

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

// Chained in front of the toolkit's own callback, which the backend installs after it.
void collect_key(GLFWwindow* window, int key, int, int action, int mods) {
    if (action != GLFW_PRESS && action != GLFW_REPEAT) {
        return;
    }
    const auto shortcut = shortcut_key_from_native(key);
    if (!shortcut) {
        return;
    }
    auto* input = static_cast<FrameInput*>(glfwGetWindowUserPointer(window));
    input->keys.push_back(
        KeyPress{*shortcut, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0});
}

// Widgets settle one frame after the input that changed them, so every wake draws this many.
constexpr int frames_per_wake = 2;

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

    FrameInput pending;
    glfwSetWindowUserPointer(window, &pending);
    glfwSetKeyCallback(window, collect_key);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true) || !ImGui_ImplOpenGL3_Init(nullptr)) {
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return fail("the OpenGL 3 renderer could not be started");
    }
    // The renderer's own objects come with a font texture of the toolkit's default font: dropped
    // for the program's fonts, which are uploaded in a quarter of the memory.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui::GetIO().Fonts->Clear();
    const AppFonts fonts = setup_toolkit(ImGui::GetIO());
    std::optional<FontTexture> font_texture(std::in_place, *ImGui::GetIO().Fonts);

    AppHandle app = create_native_app(fonts, static_cast<OwnerWindow>(glfwGetX11Window(window)));
    int frames_left = frames_per_wake;
    bool wake_soon = false;
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        if (frames_left > 0) {
            glfwPollEvents();
        } else {
            if (wake_soon) {
                glfwWaitEventsTimeout(0.1);
            } else {
                glfwWaitEvents();
            }
            frames_left = frames_per_wake;
        }
        --frames_left;

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        FrameInput input = std::exchange(pending, FrameInput{});
        wake_soon = run_frame(*app, input).wake_after_100ms;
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
