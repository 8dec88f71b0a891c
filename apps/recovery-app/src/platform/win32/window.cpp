/*
 * Creates the Win32 window with a WGL OpenGL context and runs the Dear ImGui frame loop until the
 * window is closed. window_procedure sends mouse, key, character and focus messages to the
 * file-wide input_queue. Each frame drains that queue into ImGui's IO, so a press and its release
 * that arrive in the same batch stay separate events. buttons_held and the mouse capture are
 * shared between the procedure and take_window_state, which every native dialog runs once it
 * returns. run_window sets things up in order (class, window, pixel format, context, ImGui, app),
 * then loops: wait, pump, draw, swap. It tears everything down in reverse order.
 */
#include "platform/window.hpp"

#include "entry.hpp"
#include "gl_textures.hpp"
#include "input_queue.hpp"
#include "kestrel/core/errors.hpp"
#include "modal_dialogs.hpp"
#include "window_setup.hpp"

#include <GL/gl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_win32.h>
#include <cstdio>
#include <imgui.h>
#include <optional>
#include <string>
#include <windows.h>
#include <windowsx.h>

// The backend's message handler returns nonzero when it has consumed the message.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam,
                                                             LPARAM lparam);

namespace kestrel::app {

namespace {

// outer_size also uses this style before the window exists, so the size the window is created with
// matches its frame.
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;
constexpr const wchar_t* window_class = L"KestrelRecoveryWindow";

// Filled by window_procedure and drained once per frame by the loop in run_window.
InputQueue input_queue;
// Number of mouse buttons pressed over this window and not yet released; it decides when capture
// is taken and released.
int buttons_held = 0;

// Returns 1 so that callers can return it directly as the process exit code.
int fail(const std::string& what) {
    std::fprintf(stderr, "Error: %s\n", what.c_str());
    return 1;
}

// Must run straight after the failing call, before anything else changes the thread's last error.
std::string os_failure(const char* call) {
    return std::string(call) + " failed: " + core::IoError::from_os(core::last_os_error()).text();
}

// The outer size of a window whose client area has the given size.
SIZE outer_size(HWND hwnd, int width, int height) {
    RECT rect{0, 0, width, height};
    // Before the window exists, a null handle falls back to the creation style and no extended
    // style.
    const auto style =
        hwnd != nullptr ? static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)) : window_style;
    const auto ex_style =
        hwnd != nullptr ? static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)) : 0;
    // Grows the rectangle by the border and caption (no menu bar). For example, a 980 by 640
    // client area becomes the outer size that the minimum-size handler needs.
    AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

bool key_down(int virtual_key) {
    // The high bit of GetKeyState is set while the key is down.
    return (static_cast<unsigned short>(GetKeyState(virtual_key)) & 0x8000u) != 0;
}

Modifiers held_modifiers() {
    return {key_down(VK_CONTROL), key_down(VK_SHIFT), key_down(VK_MENU), false};
}

// Where a button or move message says the pointer was, in the client area.
PointerAt client_point(LPARAM lparam) {
    // GET_X_LPARAM keeps the sign, so a captured pointer left of or above the window yields
    // negative coordinates.
    return {static_cast<float>(GET_X_LPARAM(lparam)), static_cast<float>(GET_Y_LPARAM(lparam))};
}

// A wheel message says where the pointer was on the screen.
PointerAt wheel_point(HWND hwnd, LPARAM lparam) {
    POINT at{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    // Wheel messages carry screen coordinates, so they are converted to client coordinates to
    // match button and move events.
    ScreenToClient(hwnd, &at);
    return {static_cast<float>(at.x), static_cast<float>(at.y)};
}

// A press or release acts where its message says it was: the pointer may have come back after a
// dialog without a move message, or behind a late WM_MOUSELEAVE.
void press_or_release(HWND hwnd, int button, bool down, LPARAM lparam) {
    // Held outside the window, the button still reports its release here.
    if (down && buttons_held++ == 0 && GetCapture() == nullptr) {
        // Capture is taken only on the first of several held buttons, and only if no window holds
        // it already.
        SetCapture(hwnd);
    } else if (!down && buttons_held > 0 && --buttons_held == 0 && GetCapture() == hwnd) {
        // The count never drops below zero, so a release whose press was not seen here changes
        // nothing. Capture is released only when the last button comes up and this window owns it.
        ReleaseCapture();
    }
    input_queue.mouse_button(button, down, client_point(lparam));
}

// After a dialog: what the window was sent meanwhile is dropped, and the pointer and the focus are
// as they are now.
void take_window_state(HWND hwnd) {
    // Presses made during a dialog went to the dialog, so the held count starts again from zero.
    buttons_held = 0;
    if (GetCapture() == hwnd) {
        ReleaseCapture();
    }
    std::optional<PointerAt> pointer;
    POINT at{};
    RECT client{};
    // The pointer is reported only if it lies inside the client area now; otherwise it stays
    // empty.
    if (GetCursorPos(&at) != FALSE && ScreenToClient(hwnd, &at) != FALSE &&
        GetClientRect(hwnd, &client) != FALSE && PtInRect(&client, at) != FALSE) {
        pointer = PointerAt{static_cast<float>(at.x), static_cast<float>(at.y)};
    }
    input_queue.drop_pending(pointer, GetFocus() == hwnd);
}

// The shell's dialogs, modal to the window, each followed by a fresh look at its input state.
std::unique_ptr<Dialogs> window_dialogs(HWND hwnd) {
    // Every dialog call is wrapped: show the dialog, refresh the input state, then return what was
    // chosen.
    return dialogs_around(make_native_dialogs(reinterpret_cast<OwnerWindow>(hwnd)),
                          [hwnd](const DialogCall& show) {
                              auto chosen = show();
                              take_window_state(hwnd);
                              return chosen;
                          });
}

int extra_button(WPARAM wparam) {
    // XBUTTON1 maps to button 3 and any other extra button to 4.
    return GET_XBUTTON_WPARAM(wparam) == XBUTTON1 ? 3 : 4;
}

// The toolkit's own handling of these messages writes its state at once, so a press and its
// release in one batch of messages would cancel out: they go through the queue instead. True
// when the toolkit's handler must not see the message.
bool queue_input(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Moves and leaves also reach the toolkit handler (they return false). Buttons, wheel, keys,
    // characters and focus go only through the queue.
    switch (msg) {
    case WM_MOUSEMOVE: {
        const PointerAt at = client_point(lparam);
        input_queue.mouse_moved(at.x, at.y);
        return false; // the toolkit tracks when the pointer leaves
    }
    case WM_MOUSELEAVE:
        input_queue.mouse_left();
        return false;
    case WM_LBUTTONDOWN:
    // A double click is queued as an ordinary press.
    case WM_LBUTTONDBLCLK:
        press_or_release(hwnd, 0, true, lparam);
        return true;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
        press_or_release(hwnd, 1, true, lparam);
        return true;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
        press_or_release(hwnd, 2, true, lparam);
        return true;
    case WM_XBUTTONDOWN:
    case WM_XBUTTONDBLCLK:
        press_or_release(hwnd, extra_button(wparam), true, lparam);
        return true;
    case WM_LBUTTONUP:
        press_or_release(hwnd, 0, false, lparam);
        return true;
    case WM_RBUTTONUP:
        press_or_release(hwnd, 1, false, lparam);
        return true;
    case WM_MBUTTONUP:
        press_or_release(hwnd, 2, false, lparam);
        return true;
    case WM_XBUTTONUP:
        press_or_release(hwnd, extra_button(wparam), false, lparam);
        return true;
    case WM_MOUSEWHEEL:
        // The delta is divided by WHEEL_DELTA, so one notch is 1.0. For example, a delta of -240
        // gives -2.0.
        input_queue.wheel(0.0f, static_cast<float>(GET_WHEEL_DELTA_WPARAM(wparam)) / WHEEL_DELTA,
                          wheel_point(hwnd, lparam));
        return true;
    case WM_MOUSEHWHEEL:
        input_queue.wheel(static_cast<float>(GET_WHEEL_DELTA_WPARAM(wparam)) / WHEEL_DELTA, 0.0f,
                          wheel_point(hwnd, lparam));
        return true;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
        const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
        // Modifier keys are not queued as keys; instead, the state of all three modifiers is read
        // again and queued.
        if (wparam == VK_CONTROL || wparam == VK_SHIFT || wparam == VK_MENU) {
            input_queue.modifiers(held_modifiers());
            return true;
        }
        std::optional<KeyPress> shortcut;
        if (down) {
            // Shortcuts are recognised only on key-down, with Ctrl and Shift as they are at that
            // moment.
            if (const auto key = shortcut_key_from_native(static_cast<int>(wparam))) {
                shortcut = KeyPress{*key, key_down(VK_CONTROL), key_down(VK_SHIFT)};
            }
        }
        input_queue.key(static_cast<int>(wparam), down, shortcut);
        return true;
    }
    case WM_CHAR:
        // WM_CHAR carries one UTF-16 unit, so surrogate pairs arrive as two calls. A zero is
        // dropped.
        if (wparam > 0 && wparam < 0x10000) {
            input_queue.utf16_unit(static_cast<unsigned short>(wparam));
        }
        return true;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        input_queue.focus(msg == WM_SETFOCUS);
        return true;
    default:
        return false;
    }
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // A queued message skips the toolkit handler. Any other message that the handler consumes ends
    // here with 1.
    if (!queue_input(hwnd, msg, wparam, lparam) &&
        ImGui_ImplWin32_WndProcHandler(hwnd, msg, wparam, lparam) != 0) {
        return 1;
    }
    switch (msg) {
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // The minimum client size is turned into a minimum outer size.
        const SIZE minimum = outer_size(hwnd, window_min_width, window_min_height);
        info->ptMinTrackSize.x = minimum.cx;
        info->ptMinTrackSize.y = minimum.cy;
        return 0;
    }
    case WM_SYSCOMMAND:
        // The system uses the low four bits of the command value, so they are masked before
        // comparing.
        if ((wparam & 0xFFF0u) == SC_KEYMENU) {
            return 0; // Alt alone must not open the window menu and swallow the next keys
        }
        break;
    case WM_CLOSE:
        // The loop ends and tears down in order; the window is destroyed last.
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Takes every queued message; false once the window has gone.
bool pump_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0) {
        // WM_QUIT comes from the WM_CLOSE handler. It is never dispatched, and any messages after
        // it stay in the queue.
        if (msg.message == WM_QUIT) {
            return false;
        }
        // TranslateMessage produces the WM_CHAR messages from key presses.
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

} // namespace

// Letter keys have virtual-key codes equal to their uppercase ASCII codes.
std::optional<ShortcutKey> shortcut_key_from_native(int key) {
    switch (key) {
    case VK_F5:
        return ShortcutKey::F5;
    case 'O':
        return ShortcutKey::O;
    case 'S':
        return ShortcutKey::S;
    case 'F':
        return ShortcutKey::F;
    case 'A':
        return ShortcutKey::A;
    case VK_ESCAPE:
        return ShortcutKey::Escape;
    default:
        return std::nullopt;
    }
}

int run_window() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    // CS_OWNDC keeps the device context from GetDC valid for the window's life; the GL context and
    // SwapBuffers depend on it.
    klass.style = CS_OWNDC;
    klass.lpfnWndProc = window_procedure;
    klass.hInstance = instance;
    klass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    klass.lpszClassName = window_class;
    if (RegisterClassExW(&klass) == 0) {
        return fail(os_failure("RegisterClassExW"));
    }
    const SIZE outer = outer_size(nullptr, window_width, window_height);
    // Each char of the title is widened to one wchar_t.
    const std::wstring title(window_title,
                             window_title + std::char_traits<char>::length(window_title));
    HWND hwnd =
        CreateWindowExW(0, window_class, title.c_str(), window_style, CW_USEDEFAULT, CW_USEDEFAULT,
                        outer.cx, outer.cy, nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr) {
        return fail(os_failure("CreateWindowExW"));
    }

    HDC dc = GetDC(hwnd);
    PIXELFORMATDESCRIPTOR format{};
    format.nSize = sizeof format;
    format.nVersion = 1;
    format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    format.iPixelType = PFD_TYPE_RGBA;
    format.cColorBits = 32;
    format.cAlphaBits = 8;
    format.iLayerType = PFD_MAIN_PLANE;
    const int chosen = ChoosePixelFormat(dc, &format);
    // A window's pixel format can be set only once, so failure here ends the run.
    if (chosen == 0 || SetPixelFormat(dc, chosen, &format) == FALSE) {
        DestroyWindow(hwnd);
        return fail(os_failure("SetPixelFormat"));
    }
    HGLRC gl = wglCreateContext(dc);
    if (gl == nullptr || wglMakeCurrent(dc, gl) == FALSE) {
        // The error text is built before wglDeleteContext can change the last error.
        const std::string failure = os_failure("wglCreateContext");
        if (gl != nullptr) {
            wglDeleteContext(gl);
        }
        DestroyWindow(hwnd);
        return fail(failure);
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // A null shader version makes the OpenGL 3 backend use its default GLSL version.
    if (!ImGui_ImplWin32_Init(hwnd) || !ImGui_ImplOpenGL3_Init(nullptr)) {
        ImGui::DestroyContext();
        wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(gl);
        DestroyWindow(hwnd);
        return fail("the OpenGL 3 renderer could not be started");
    }
    std::optional<FontTexture> font_texture;
    const AppFonts fonts = setup_toolkit_with_font_texture(font_texture);
    ShowWindow(hwnd, SW_SHOWDEFAULT);
    UpdateWindow(hwnd);

    // A worker's message ends MsgWaitForMultipleObjects below; the app is dropped before the
    // window is destroyed.
    AppHandle app = create_native_app(fonts, window_dialogs(hwnd),
                                      [hwnd] { PostMessageW(hwnd, WM_NULL, 0, 0); });
    // The schedule decides whether the loop may block before the next frame.
    FrameSchedule schedule;
    bool wake_soon = false;
    for (;;) {
        if (schedule.may_sleep() && !input_queue.pending()) {
            // The wait ends on any input or posted message, including the worker's WM_NULL. When
            // the last frame asked for it, the wait ends after 100 ms at most.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, wake_soon ? 100 : INFINITE, QS_ALLINPUT);
            schedule.woke();
        }
        // Ends the loop once WM_QUIT is seen.
        if (!pump_messages()) {
            break;
        }

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplWin32_NewFrame();
        // Read before next_frame drains the queue.
        const bool took_input = input_queue.pending();
        // The backends' NewFrame runs first and ImGui::NewFrame after this, so the queued events
        // land in this frame.
        const FrameInput frame_input = input_queue.next_frame(ImGui::GetIO());
        ImGui::NewFrame();
        wake_soon = run_frame(*app, frame_input).wake_after_100ms;
        schedule.drew(took_input);
        ImGui::Render();

        RECT client{};
        GetClientRect(hwnd, &client);
        // The viewport follows the current client size every frame, so resizes take effect without
        // a resize handler.
        glViewport(0, 0, client.right - client.left, client.bottom - client.top);
        const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(background.x, background.y, background.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SwapBuffers(dc);
    }

    // The app is closed and dropped while the GL context and ImGui are still alive. Then the font
    // texture, the backends, the context and the device context are released, and the window is
    // destroyed last.
    close_app(*app);
    app.reset();
    font_texture.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(gl);
    ReleaseDC(hwnd, dc);
    // Destroyed only if the window still exists.
    if (IsWindow(hwnd) != FALSE) {
        DestroyWindow(hwnd);
    }
    UnregisterClassW(window_class, instance);
    return 0;
}

} // namespace kestrel::app
