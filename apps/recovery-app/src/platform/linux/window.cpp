/*
 * Runs the program's single GLFW window. It starts GLFW and an OpenGL 3 Dear ImGui context and
 * sends window input through an InputQueue instead of the backend's own callbacks. The app is
 * created with an empty-event waker, and a loop sleeps whenever FrameSchedule allows it. Teardown
 * runs in reverse order, and the app is dropped before GLFW ends.
 */
#include "platform/window.hpp"

#include "entry.hpp"
#include "gl_textures.hpp"
#include "input_queue.hpp"
#include "platform/linux/window_input.hpp"
#include "window_setup.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <cstdio>
#include <imgui.h>
#include <optional>
#include <string>

namespace kestrel::app {

namespace {

// Text of the latest GLFW error, set by the error callback; fail prints it when init or window
// creation fails.
std::string last_glfw_error = "unknown GLFW error";

void remember_glfw_error(int code, const char* description) {
    last_glfw_error = "GLFW error " + std::to_string(code) + ": " +
                      (description != nullptr ? description : "no description");
}

int fail(const std::string& what) {
    std::fprintf(stderr, "Error: %s\n", what.c_str());
    return 1;
}

} // namespace

// Only these keys become shortcuts; on_key passes any other key on with no shortcut.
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
    // Set before glfwInit, so a failure during init is recorded too.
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
    // Ties buffer swaps to the display's refresh.
    glfwSwapInterval(1);

    // The backend gets no callbacks of its own: input goes through the queue, whose state each
    // frame overwrites what the backend polls.
    InputQueue queue;
    WindowInput input(queue);
    connect_window_input(window, input);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // `false` tells the backend to install no callbacks of its own.
    if (!ImGui_ImplGlfw_InitForOpenGL(window, false) || !ImGui_ImplOpenGL3_Init(nullptr)) {
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return fail("the OpenGL 3 renderer could not be started");
    }
    std::optional<FontTexture> font_texture;
    const AppFonts fonts = setup_toolkit_with_font_texture(font_texture);

    // A worker's message ends glfwWaitEvents below; glfwPostEmptyEvent may be called from any
    // thread, and the app is dropped before glfwTerminate.
    AppHandle app =
        create_native_app(fonts, make_window_dialogs(window, input), [] { glfwPostEmptyEvent(); });
    FrameSchedule schedule;
    bool wake_soon = false;
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        // Polls while the schedule forbids sleeping or input is waiting. Otherwise it blocks, for
        // at most 0.1 s if the last frame asked to wake after 100 ms.
        if (!schedule.may_sleep() || queue.pending()) {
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
        // Read before next_frame, so it says whether this frame was given input.
        const bool took_input = queue.pending();
        const FrameInput frame_input = queue.next_frame(ImGui::GetIO());
        ImGui::NewFrame();
        wake_soon = run_frame(*app, frame_input).wake_after_100ms;
        schedule.drew(took_input);
        ImGui::Render();

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        // The clear uses the window background colour with alpha forced to 1.
        const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(background.x, background.y, background.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }

    // The app goes first, then the font texture, then the ImGui backends, and GLFW last.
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
