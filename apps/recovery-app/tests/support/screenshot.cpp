/*
 * Renders ImGui frames offscreen and reads them back as top-row-first RGBA pixels for test
 * screenshots, on non-Windows builds only. render_frames first makes sure GLFW is initialised once
 * per process through glfw_ready, which itself needs an X display. It then opens a hidden window
 * only to get a GL context, loads the framebuffer-object entry points at run time and draws the
 * caller's frames into a renderbuffer-backed framebuffer. A fresh ImGui context is used for the
 * drawing, and the caller's context is restored afterwards. write_png and screenshot_folder then
 * store the pixels where the tests leave them.
 */
#if !defined(_WIN32)
#include "screenshot.hpp"

#include "window_setup.hpp"
#include "x_display.hpp"

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <cstring>
#include <imgui.h>
#include <stb_image_write.h>
#include <unordered_set>

namespace kestrel::app::test {

namespace {

// Framebuffer-object entry points are looked up through GLFW at run time. Each pointer stays null
// until load_all runs while a context is current.
struct FramebufferCalls {
    PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
    PFNGLGENRENDERBUFFERSPROC gen_renderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC bind_renderbuffer = nullptr;
    PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status = nullptr;

    // glfwGetProcAddress needs a current context. Its generic result is cast to the member's own
    // function-pointer type.
    template <typename T> static void load(T& call, const char* name) {
        call = reinterpret_cast<T>(glfwGetProcAddress(name));
    }
    bool load_all() {
        load(gen_framebuffers, "glGenFramebuffers");
        load(bind_framebuffer, "glBindFramebuffer");
        load(delete_framebuffers, "glDeleteFramebuffers");
        load(gen_renderbuffers, "glGenRenderbuffers");
        load(bind_renderbuffer, "glBindRenderbuffer");
        load(delete_renderbuffers, "glDeleteRenderbuffers");
        load(renderbuffer_storage, "glRenderbufferStorage");
        load(framebuffer_renderbuffer, "glFramebufferRenderbuffer");
        load(check_framebuffer_status, "glCheckFramebufferStatus");
        // A single null lookup fails the whole set. After a true result, callers may call every
        // member without checking it.
        return gen_framebuffers && bind_framebuffer && delete_framebuffers && gen_renderbuffers &&
               bind_renderbuffer && delete_renderbuffers && renderbuffer_storage &&
               framebuffer_renderbuffer && check_framebuffer_status;
    }
};

// GLFW stays initialised for the whole test program: one connection to the X server.
std::string glfw_ready() {
    // The function-local static runs the lambda once only. Every later call, even after a failure,
    // returns the same text without retrying. Empty text means GLFW is ready.
    static const std::string outcome = []() -> std::string {
        // An X display has to exist before glfwInit can connect. The display helper's failure text
        // is returned unchanged.
        if (std::string display = ensure_x_display(); !display.empty()) {
            return display;
        }
        return glfwInit() == GLFW_TRUE ? std::string() : std::string("glfwInit failed");
    }();
    return outcome;
}

} // namespace

// Counts distinct 32-bit pixel values, alpha included. The i + 3 bound skips a trailing partial
// pixel, and an empty buffer gives 0. Example: a 2x1 image with one red and one white pixel gives
// 2.
std::size_t Screenshot::colour_count() const {
    std::unordered_set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        std::uint32_t pixel = 0;
        // memcpy avoids an unaligned, aliasing pointer cast. Byte order only changes the key, not
        // the count.
        std::memcpy(&pixel, &rgba[i], sizeof pixel);
        colours.insert(pixel);
    }
    return colours.size();
}

ScreenshotResult render_frames(const ScreenshotRequest& request, const FrameCallback& frame) {
    ScreenshotResult result;
    if (std::string failure = glfw_ready(); !failure.empty()) {
        result.error = failure;
        return result;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(request.width, request.height, "screenshot", nullptr, nullptr);
    if (window == nullptr) {
        result.error = "no GL window could be made";
        return result;
    }
    glfwMakeContextCurrent(window);
    FramebufferCalls gl;
    // Only the window exists at this point, so it is the only thing to free.
    if (!gl.load_all()) {
        glfwDestroyWindow(window);
        result.error = "no framebuffer objects in this GL";
        return result;
    }
    // A hidden window's own pixels are undefined: draw into a framebuffer of our own.
    GLuint framebuffer = 0;
    GLuint colour = 0;
    gl.gen_framebuffers(1, &framebuffer);
    gl.bind_framebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.gen_renderbuffers(1, &colour);
    gl.bind_renderbuffer(GL_RENDERBUFFER, colour);
    // The storage size is the requested size, which matches the viewport and the read-back below.
    gl.renderbuffer_storage(GL_RENDERBUFFER, GL_RGBA8, request.width, request.height);
    gl.framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    // An incomplete framebuffer only records the error. The context setup and the cleanup below
    // still run, but drawing is skipped because result.error is no longer empty.
    if (gl.check_framebuffer_status(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        result.error = "the offscreen framebuffer is incomplete";
    }

    // The caller's current context, for example the harness's, is saved so it can be restored once
    // the temporary one is destroyed.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    // setup_toolkit configures io as the program does. The fonts it returns are passed to every
    // frame callback.
    const AppFonts fonts = setup_toolkit(io);
    io.DisplaySize = ImVec2(static_cast<float>(request.width), static_cast<float>(request.height));
    // A fixed 60 Hz step makes every frame advance the same amount, whatever the real time.
    io.DeltaTime = 1.0f / 60.0f;
    // Init is skipped when the framebuffer already failed. Passing nullptr lets the backend pick
    // its default shader version.
    if (result.error.empty() && !ImGui_ImplOpenGL3_Init(nullptr)) {
        result.error = "the OpenGL 3 renderer did not start";
    }
    if (result.error.empty()) {
        // The <= bound draws warmup_frames + 1 frames, and only the last one is read back. The
        // default of 3 gives 4 frames.
        for (int i = 0; i <= request.warmup_frames; ++i) {
            ImGui_ImplOpenGL3_NewFrame();
            ImGui::NewFrame();
            frame(fonts);
            ImGui::Render();
            glViewport(0, 0, request.width, request.height);
            // The clear uses the style's window background with alpha forced to 1, so areas that
            // no window covers look like the program's background.
            const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            glClearColor(background.x, background.y, background.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        }
        // Waits for all drawing to finish before pixels are read.
        glFinish();
        result.shot.width = request.width;
        result.shot.height = request.height;
        // Bytes per row: a width of 1280 gives 5120.
        const auto row = static_cast<std::size_t>(request.width) * 4;
        std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(request.height));
        // Rows are packed with no padding, matching the buffer size of row times height.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Reads from the framebuffer that is still bound, which is ours, with row 0 at the bottom.
        glReadPixels(0, 0, request.width, request.height, GL_RGBA, GL_UNSIGNED_BYTE,
                     bottom_up.data());
        result.shot.rgba.resize(bottom_up.size());
        // Flips the rows so the top row comes first: output row y takes read row height - 1 - y.
        // For a height of 720, row 0 takes row 719.
        for (std::size_t y = 0; y < static_cast<std::size_t>(request.height); ++y) {
            std::memcpy(&result.shot.rgba[y * row],
                        &bottom_up[(static_cast<std::size_t>(request.height) - 1 - y) * row], row);
        }
        for (std::size_t i = 3; i < result.shot.rgba.size(); i += 4) {
            result.shot.rgba[i] = 255; // the window is opaque whatever alpha the blending left
        }
        // This block is reached only when Init succeeded, so Shutdown always matches a successful
        // Init.
        ImGui_ImplOpenGL3_Shutdown();
    }
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
    // Both deletes run while the window's context is still current, because it is released only
    // after them.
    gl.delete_renderbuffers(1, &colour);
    gl.delete_framebuffers(1, &framebuffer);
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(window);
    return result;
}

// Missing parent folders are created and any error there is ignored, so stbi_write_png's result
// alone decides the return. The stride of width * 4 matches the tightly packed rows.
bool write_png(const Screenshot& shot, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return stbi_write_png(path.c_str(), shot.width, shot.height, 4, shot.rgba.data(),
                          shot.width * 4) != 0;
}

// KESTREL_BINARY_DIR is a definition supplied at compile time.
std::filesystem::path screenshot_folder() {
    return std::filesystem::path(KESTREL_BINARY_DIR) / "apps" / "recovery-app" / "screenshots";
}

} // namespace kestrel::app::test
#endif
