// Asks a running program's top-level window, found by its title, for its client size and for the
// minimum client size its WM_GETMINMAXINFO answer allows. wine keeps that minimum out of the X11
// size hints of resizable windows, so the smoke test reads it here.
#include <cstdio>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window-probe TITLE\n");
        return 2;
    }
    HWND window = FindWindowA(nullptr, argv[1]);
    if (window == nullptr) {
        std::fprintf(stderr, "no window with that title\n");
        return 1;
    }
    RECT client{};
    GetClientRect(window, &client);
    MINMAXINFO info{};
    SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
    const long frame_width = frame.right - frame.left;
    const long frame_height = frame.bottom - frame.top;
    std::printf("client %ld %ld\nminimum client %ld %ld\n", client.right - client.left,
                client.bottom - client.top, info.ptMinTrackSize.x - frame_width,
                info.ptMinTrackSize.y - frame_height);
    return 0;
}
