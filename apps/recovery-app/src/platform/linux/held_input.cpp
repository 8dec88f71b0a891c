#include "platform/linux/held_input.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

// Last: Xlibint.h, which declares the converters, defines min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

namespace kestrel::app {

namespace {

using Converter = Bool (*)(Display*, XEvent*, xEvent*);

constexpr std::array<int, 10> held_types = {KeyPress,     KeyRelease,  ButtonPress, ButtonRelease,
                                            MotionNotify, EnterNotify, LeaveNotify, ClientMessage,
                                            MapNotify,    UnmapNotify};

// Xlib hands its converters no data of their own, so what is held lives here. Used only with the
// display locked: Xlib calls the converters so.
struct Holding {
    Display* display = nullptr;
    Window window = 0;
    Atom protocols = 0;
    Atom delete_window = 0;
    std::array<Converter, LASTEvent> converters{}; // the display's own, by event type
    std::vector<XEvent> events;
    std::vector<Window> dialog_windows;
    std::set<Window> shown; // the dialog's windows mapped now
    // Where in `events` the dialog's last window went, while none came back.
    std::optional<std::size_t> gone_from;
};

Holding& holding() {
    static Holding state;
    return state;
}

bool of_dialog(const Holding& state, Window window) {
    return std::find(state.dialog_windows.begin(), state.dialog_windows.end(), window) !=
           state.dialog_windows.end();
}

// A dialog window's mapping; false for anything else.
bool followed(Holding& state, const XEvent& event) {
    if (event.type == UnmapNotify && of_dialog(state, event.xunmap.window)) {
        if (state.shown.erase(event.xunmap.window) != 0 && state.shown.empty()) {
            state.gone_from = state.events.size();
        }
        return true;
    }
    if (event.type == MapNotify && of_dialog(state, event.xmap.window)) {
        state.shown.insert(event.xmap.window);
        state.gone_from.reset();
        return true;
    }
    return false;
}

bool is_input(const Holding& state, const XEvent& event) {
    if (event.type == MapNotify || event.type == UnmapNotify || event.xany.window != state.window) {
        return false;
    }
    // The window manager's pings are answered all along; only a close request is input.
    if (event.type == ClientMessage) {
        return event.xclient.message_type == state.protocols && event.xclient.format == 32 &&
               static_cast<Atom>(event.xclient.data.l[0]) == state.delete_window;
    }
    return true;
}

// Runs in Xlib, the display locked, on whichever thread read the event: instead of queueing the
// window's input, or a dialog window's mapping, it keeps it.
Bool hold_or_queue(Display* display, XEvent* event, xEvent* wire) {
    Holding& state = holding();
    const Bool queued =
        state.converters[static_cast<std::size_t>(wire->u.u.type & 0x7f)](display, event, wire);
    if (queued == False || display != state.display) {
        return queued;
    }
    if (followed(state, *event)) {
        return False;
    }
    if (!is_input(state, *event)) {
        return queued;
    }
    // Of moves in a row only where the last one left the pointer counts.
    if (event->type == MotionNotify && !state.events.empty() &&
        state.events.back().type == MotionNotify &&
        (!state.gone_from || *state.gone_from < state.events.size())) {
        state.events.back() = *event;
    } else {
        state.events.push_back(*event);
    }
    return False;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

// A pointer move to where the pointer was as `event` was given, for an event that tells it.
std::optional<XEvent> move_to_where(const XEvent& event) {
    XEvent move{};
    XMotionEvent& m = move.xmotion;
    const auto take = [&m](const auto& from) {
        m.root = from.root;
        m.time = from.time;
        m.x = from.x;
        m.y = from.y;
        m.x_root = from.x_root;
        m.y_root = from.y_root;
        m.state = from.state;
        m.same_screen = from.same_screen;
    };
    switch (event.type) {
    case KeyPress:
    case KeyRelease:
        take(event.xkey);
        break;
    case ButtonPress:
    case ButtonRelease:
        take(event.xbutton);
        break;
    case MotionNotify:
        take(event.xmotion);
        break;
    case EnterNotify:
    case LeaveNotify:
        take(event.xcrossing);
        break;
    default:
        return std::nullopt;
    }
    m.type = MotionNotify;
    m.serial = event.xany.serial;
    m.display = event.xany.display;
    m.window = event.xany.window;
    m.subwindow = None;
    m.is_hint = NotifyNormal;
    return move;
}

// A pointer move to where the pointer is now; none while it is on another screen than `window`.
std::optional<XEvent> move_to_now(Display* display, Window window) {
    XEvent move{};
    XMotionEvent& m = move.xmotion;
    Window child = 0;
    if (::XQueryPointer(display, window, &m.root, &child, &m.x_root, &m.y_root, &m.x, &m.y,
                        &m.state) == False) {
        return std::nullopt;
    }
    m.type = MotionNotify;
    m.serial = LastKnownRequestProcessed(display);
    m.display = display;
    m.window = window;
    m.subwindow = None;
    m.time = CurrentTime;
    m.is_hint = NotifyNormal;
    m.same_screen = True;
    return move;
}

// The display's own converters back; what was held.
Holding unhook(Display* display) {
    Holding held;
    ::XLockDisplay(display);
    Holding& state = holding();
    for (const int type : held_types) {
        ::XESetWireToEvent(display, type, state.converters[static_cast<std::size_t>(type)]);
    }
    held.events.swap(state.events);
    held.gone_from = state.gone_from;
    state = {};
    ::XUnlockDisplay(display);
    return held;
}

} // namespace

HeldInput::HeldInput(_XDisplay* display, unsigned long window)
    : display_(display), window_(window) {
    const Atom protocols = ::XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = ::XInternAtom(display, "WM_DELETE_WINDOW", False);
    // Another thread may read the connection (a worker waking the window flushes it): nothing is
    // converted until every converter is in place.
    ::XLockDisplay(display);
    Holding& state = holding();
    state = {};
    state.display = display;
    state.window = window;
    state.protocols = protocols;
    state.delete_window = delete_window;
    for (const int type : held_types) {
        state.converters[static_cast<std::size_t>(type)] =
            ::XESetWireToEvent(display, type, hold_or_queue);
    }
    ::XUnlockDisplay(display);
}

HeldInput::~HeldInput() {
    if (holding_) {
        unhook(display_);
    }
}

void HeldInput::follow(unsigned long dialog_window) {
    Holding& state = holding();
    ::XLockDisplay(display_);
    state.dialog_windows.push_back(dialog_window);
    ::XUnlockDisplay(display_);
    // Whether it is shown is asked once its events come: no change is missed between.
    const XErrorHandler previous = ::XSetErrorHandler(ignore_errors);
    ::XSelectInput(display_, dialog_window, StructureNotifyMask);
    XWindowAttributes attributes;
    const bool shown = ::XGetWindowAttributes(display_, dialog_window, &attributes) != 0 &&
                       attributes.map_state != IsUnmapped;
    ::XSetErrorHandler(previous);
    if (shown) {
        ::XLockDisplay(display_);
        state.shown.insert(dialog_window);
        state.gone_from.reset();
        ::XUnlockDisplay(display_);
    }
}

std::optional<PointerAt> HeldInput::release() {
    holding_ = false;
    // Asked while still holding: what the server sent before its answer is held too, and tells
    // where the pointer was before it went where the answer says.
    std::optional<XEvent> move = move_to_now(display_, window_);
    const Holding held = unhook(display_);
    if (held.gone_from) {
        const auto first = held.events.begin() + static_cast<std::ptrdiff_t>(*held.gone_from);
        // Each goes to the head, so the last goes first.
        for (auto it = held.events.end(); it != first;) {
            --it;
            XEvent event = *it;
            ::XPutBackEvent(display_, &event);
        }
        for (auto it = first; it != held.events.end(); ++it) {
            if (std::optional<XEvent> given = move_to_where(*it)) {
                move = given;
                break;
            }
        }
    }
    if (!move) {
        return std::nullopt;
    }
    // Ahead of everything: the reader saw none of the moves held, and would take a move back to
    // where it saw the pointer last for no move at all.
    ::XPutBackEvent(display_, &*move);
    return PointerAt{static_cast<float>(move->xmotion.x), static_cast<float>(move->xmotion.y)};
}

} // namespace kestrel::app
