/*
 * Queues window input and hands it to ImGui one frame at a time, so that a press and its release
 * queued together land in separate frames. The window calls the recording methods as events
 * arrive, then calls next_frame once per frame while pending() is true. next_frame consumes events
 * from the front until one would change again a state this frame already changed, and leaves that
 * event for the next frame. Button, key, modifier and pointer state persist in the queue between
 * frames and are written in full to io every frame, not as deltas. drop_pending clears the queue
 * and that state and marks ImGui's held and hovered widgets for reset on the next frame.
 */
#include "input_queue.hpp"

#include <cfloat>
#include <imgui.h>
#include <imgui_internal.h>

namespace kestrel::app {

void InputQueue::mouse_moved(float x, float y) {
    Event event = made(Kind::Move);
    event.at = {x, y};
    events_.push_back(event);
}

void InputQueue::mouse_left() {
    // -FLT_MAX is the position ImGui takes as no mouse, so leaving the window is queued as an
    // ordinary move.
    mouse_moved(-FLT_MAX, -FLT_MAX);
}

void InputQueue::mouse_button(int button, bool down, PointerAt at) {
    if (button < 0 || button >= button_count) {
        return;
    }
    Event event = made(Kind::Button);
    event.at = at;
    event.index = button;
    event.down = down;
    events_.push_back(event);
}

void InputQueue::wheel(float horizontal, float vertical, PointerAt at) {
    Event event = made(Kind::Wheel);
    event.at = at;
    event.horizontal = horizontal;
    event.vertical = vertical;
    events_.push_back(event);
}

void InputQueue::key(int key, bool down, std::optional<KeyPress> shortcut) {
    // An out-of-range key is still queued when it carries a shortcut, so the shortcut reaches
    // next_frame. Without a shortcut it is dropped.
    if ((key < 0 || key >= key_count) && !shortcut) {
        return;
    }
    Event event = made(Kind::Key);
    event.index = key >= 0 && key < key_count ? key : -1; // -1: only the shortcut counts
    event.down = down;
    event.shortcut = shortcut;
    events_.push_back(event);
}

void InputQueue::modifiers(Modifiers state) {
    Event event = made(Kind::Modifiers);
    event.state = state;
    events_.push_back(event);
}

void InputQueue::character(unsigned int code_point) {
    Event event = made(Kind::Character);
    // Masked to 21 bits, the width of any code point, so the cast to int stays non-negative.
    event.index = static_cast<int>(code_point & 0x1FFFFFu);
    events_.push_back(event);
}

void InputQueue::utf16_unit(unsigned short unit) {
    Event event = made(Kind::Utf16);
    event.index = unit;
    events_.push_back(event);
}

void InputQueue::focus(bool focused) {
    Event event = made(Kind::Focus);
    event.down = focused;
    events_.push_back(event);
}

void InputQueue::drop_pending(std::optional<PointerAt> pointer, bool focused) {
    events_.clear();
    // Held keys, modifiers and buttons are set to released without queuing any event, since their
    // real releases never arrive here.
    keys_.reset();
    modifiers_ = {};
    buttons_ = {};
    widgets_stale_ = true;
    if (pointer) {
        // The current pointer and focus are queued rather than written directly, so the next frame
        // applies them through the usual path.
        mouse_moved(pointer->x, pointer->y);
    } else {
        mouse_left();
    }
    focus(focused);
}

FrameInput InputQueue::next_frame(ImGuiIO& io) {
    FrameInput out;
    if (widgets_stale_) {
        // A button held into a dialog would otherwise act on the release the frame after it. A
        // text field being edited keeps its edit: the dialog took none of its keys.
        if (ImGui::GetActiveID() != ImGui::GetCurrentContext()->InputTextState.ID) {
            ImGui::ClearActiveID();
        }
        ImGui::SetHoveredID(0);
        widgets_stale_ = false;
    }
    std::array<bool, button_count> button_changed{};
    bool any_button_changed = false;
    bool turned = false;
    std::bitset<key_count> key_changed;
    bool modifiers_changed = false;
    bool typed = false;
    // A move after a press or a wheel turn would put it where the pointer went.
    const auto moves_apart = [&](PointerAt at) {
        return (any_button_changed || turned) && (at.x != mouse_x_ || at.y != mouse_y_);
    };
    // An event is popped only when the loop body finishes. A break leaves the current event at the
    // front for the next call.
    for (; !events_.empty(); events_.pop_front()) {
        const Event& event = events_.front();
        if (event.kind == Kind::Move) {
            if (moves_apart(event.at)) {
                break;
            }
            mouse_x_ = event.at.x;
            mouse_y_ = event.at.y;
        } else if (event.kind == Kind::Button) {
            const auto button = static_cast<std::size_t>(event.index);
            const bool changes = buttons_[button] != event.down;
            // Example: a press then a release of button 0 in one batch. The press sets buttons_[0]
            // and button_changed[0]; the release would change it again and breaks. So this frame
            // draws the button down and the next frame draws it up.
            if ((changes && button_changed[button]) || moves_apart(event.at)) {
                break;
            }
            mouse_x_ = event.at.x;
            mouse_y_ = event.at.y;
            if (changes) {
                buttons_[button] = event.down;
                button_changed[button] = true;
                any_button_changed = true;
            }
        } else if (event.kind == Kind::Wheel) {
            if (any_button_changed || moves_apart(event.at)) {
                break;
            }
            mouse_x_ = event.at.x;
            mouse_y_ = event.at.y;
            io.MouseWheelH += event.horizontal;
            io.MouseWheel += event.vertical;
            turned = true;
        } else if (event.kind == Kind::Key) {
            // A key event that leaves the state as it was (a repeat, or index -1) never breaks,
            // but its shortcut is still collected below.
            if (event.index >= 0 && keys_[static_cast<std::size_t>(event.index)] != event.down) {
                const auto key = static_cast<std::size_t>(event.index);
                if (key_changed[key] || any_button_changed) {
                    break;
                }
                keys_[key] = event.down;
                key_changed[key] = true;
            }
            if (event.down && event.shortcut) {
                out.keys.push_back(*event.shortcut);
            }
        } else if (event.kind == Kind::Modifiers) {
            // A key pressed with Ctrl must be seen with Ctrl, whenever Ctrl is let go.
            if (event.state != modifiers_ && (modifiers_changed || key_changed.any() || typed)) {
                break;
            }
            modifiers_changed = modifiers_changed || event.state != modifiers_;
            modifiers_ = event.state;
        } else if (event.kind == Kind::Character || event.kind == Kind::Utf16) {
            if (any_button_changed) {
                break;
            }
            if (event.kind == Kind::Character) {
                io.AddInputCharacter(static_cast<unsigned int>(event.index));
            } else {
                io.AddInputCharacterUTF16(static_cast<ImWchar16>(event.index));
            }
            typed = true;
        } else {
            // Keys let go in another window never send their release here.
            io.AddFocusEvent(event.down);
            if (!event.down) {
                keys_.reset();
                modifiers_ = {};
            }
        }
    }
    // The whole held state is written every frame, even in a frame that consumed no events.
    io.MousePos = ImVec2(mouse_x_, mouse_y_);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        io.MouseDown[i] = buttons_[i];
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        io.KeysDown[i] = keys_[i];
    }
    io.KeyCtrl = modifiers_.ctrl;
    io.KeyShift = modifiers_.shift;
    io.KeyAlt = modifiers_.alt;
    io.KeySuper = modifiers_.super;
    return out;
}

} // namespace kestrel::app
