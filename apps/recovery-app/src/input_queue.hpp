// Input as the window received it, handed to the toolkit one state change at a time. ImGui 1.86
// reads one mouse and key state per frame, so a press and its release that arrive in one batch
// of events (a touchpad tap, a remote desktop, a synthetic click) would either cancel out or be
// drawn late. The window layers queue their events here and draw frames until the queue is empty.
#pragma once

#include "frame_input.hpp"

#include <array>
#include <bitset>
#include <deque>
#include <optional>

struct ImGuiIO;

namespace kestrel::app {

struct Modifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    bool operator==(const Modifiers&) const = default;
};

// Where the pointer is, in the window's own coordinates.
struct PointerAt {
    float x = 0.0f;
    float y = 0.0f;
};

class InputQueue {
  public:
    static constexpr int key_count = 512; // the toolkit's KeysDown array
    static constexpr int button_count = 5;

    void mouse_moved(float x, float y);
    void mouse_left(); // the pointer left the window
    // A press, release or wheel turn acts where the pointer was at its event, `at`, whatever
    // moves were queued before it. Buttons and keys out of range are ignored.
    void mouse_button(int button, bool down, PointerAt at);
    void wheel(float horizontal, float vertical, PointerAt at);
    // `key` indexes the toolkit's KeysDown, as the backend's key map does. A press or repeat of a
    // shortcut key carries it: the frame that sees the key down also gets the shortcut.
    void key(int key, bool down, std::optional<KeyPress> shortcut = std::nullopt);
    // The modifier state after a modifier key changed.
    void modifiers(Modifiers state);
    void character(unsigned int code_point);
    void utf16_unit(unsigned short unit);
    void focus(bool focused);

    bool pending() const { return !events_.empty(); }
    // What is queued and not yet taken goes, the keys, modifiers and buttons held count as let go
    // (their releases went elsewhere) and the next frame resets the toolkit's widget state: no
    // widget stays held or hovered from before, but a text field being edited keeps its edit. The
    // pointer (absent: outside the window) and the focus are then as the window system says they
    // are now.
    void drop_pending(std::optional<PointerAt> pointer, bool focused);

    // Takes the events of one frame, stopping before one that would change again a state this
    // frame already changed (a release after its press, a move after a press or a wheel turn, a
    // modifier change after a key), and writes the resulting state to io; the first frame after
    // drop_pending also resets the toolkit's widget state as it says. Between the backend's new
    // frame and the toolkit's. Returns the shortcut key presses of the frame.
    FrameInput next_frame(ImGuiIO& io);

  private:
    enum class Kind : std::uint8_t { Move, Button, Wheel, Key, Modifiers, Character, Utf16, Focus };
    struct Event {
        Kind kind = Kind::Move;
        PointerAt at;            // move, button and wheel: where the pointer is
        float horizontal = 0.0f; // wheel
        float vertical = 0.0f;
        int index = 0;     // button, key, character or code unit
        bool down = false; // button and key; focus: focused
        std::optional<KeyPress> shortcut;
        Modifiers state;
    };
    static Event made(Kind kind) {
        Event event;
        event.kind = kind;
        return event;
    }

    std::deque<Event> events_;
    float mouse_x_ = -3.4e38f; // no position: the toolkit's -FLT_MAX
    float mouse_y_ = -3.4e38f;
    std::array<bool, button_count> buttons_{};
    std::bitset<key_count> keys_;
    Modifiers modifiers_;
    bool widgets_stale_ = false; // the toolkit's held and hovered widget date from before a drop
};

// How many frames the window draws before it sleeps until the next event. Widgets settle a frame
// after the input that changed them (a button acts on its release, the result is drawn in the
// next frame), so every frame that took input is followed by two more.
class FrameSchedule {
  public:
    void woke() { frames_left_ = frames_left_ > settle_frames ? frames_left_ : settle_frames; }
    bool may_sleep() const { return frames_left_ <= 0; }
    void drew(bool took_input) { frames_left_ = took_input ? settle_frames : frames_left_ - 1; }

  private:
    static constexpr int settle_frames = 2;
    int frames_left_ = settle_frames;
};

} // namespace kestrel::app
