// A thin layer over ImGui for what the panels draw. With a recorder set, every item is recorded
// with its kind, text, rectangle and state, so tests find a widget by its text and click it.
#pragma once

#include "fonts.hpp"

#include <cstdint>
#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app::ui {

// ---- Colours (opaque RGBA in hexadecimal, as the panels give them) ----

constexpr ImU32 rgba(std::uint32_t hex) {
    // ImGui packs colours as ABGR.
    return ((hex >> 24) & 0xFFU) | (((hex >> 16) & 0xFFU) << 8) | (((hex >> 8) & 0xFFU) << 16) |
           ((hex & 0xFFU) << 24);
}

namespace colour {
inline constexpr ImU32 safe = rgba(0x198754FF);
inline constexpr ImU32 current = rgba(0x235DADFF);
inline constexpr ImU32 warning = rgba(0xA46914FF);
inline constexpr ImU32 error = rgba(0xB43636FF);
inline constexpr ImU32 secondary = rgba(0x525B6BFF);
inline constexpr ImU32 pending = rgba(0x687180FF);
} // namespace colour

enum class Font : std::uint8_t { Body, Strong, Large, Heading, Small, Mono };

struct Style {
    Font font = Font::Body;
    std::optional<ImU32> colour; // none: the default text colour
};

inline Style strong(std::optional<ImU32> colour = std::nullopt) {
    return {Font::Strong, colour};
}
inline Style coloured(ImU32 colour) {
    return {Font::Body, colour};
}

// ---- Recording ----

enum class ItemKind : std::uint8_t {
    Text,
    Button,
    Checkbox,
    Selectable,
    TextInput,
    ProgressBar,
    Spinner,
    Separator,
    Box,
};

struct Item {
    ItemKind kind = ItemKind::Text;
    std::string label; // the text shown (for a text input: its hint)
    ImVec2 min;
    ImVec2 max;
    bool enabled = true;
    bool checked = false; // check boxes and selectables
    std::optional<ImU32> colour;
    Font font = Font::Body;
    std::string tooltip;
    std::string window; // the window it was drawn in
};

struct Recording {
    std::vector<Item> items;
    const Item* find(std::string_view label) const;
    // The first item whose label contains the text.
    const Item* find_containing(std::string_view text) const;
    std::vector<const Item*> all(std::string_view label) const;
    bool contains(std::string_view text) const { return find_containing(text) != nullptr; }
};

// The fonts and the recording for the frames that follow; null stops recording.
void set_fonts(const AppFonts& fonts);
void set_recording(Recording* recording);
ImFont* font(Font which);

// ---- Widgets ----

void text(std::string_view text, Style style = {});
void wrapped_text(std::string_view text, Style style = {});
void heading(std::string_view text);
// Clicked in this frame; a disabled button is drawn greyed and never clicks.
bool button(std::string_view label, bool enabled = true);
// Flipped in this frame.
bool checkbox(std::string_view label, bool* value, bool enabled = true);
bool selectable(std::string_view label, bool selected, bool enabled = true);
// A single-line field bound to `value`; `id` is the ImGui id ("candidate-search"). Changed in this
// frame. `take_focus` gives it the keyboard focus.
bool text_input(std::string_view id, std::string_view hint, std::string* value, bool enabled,
                bool take_focus = false);
// A read-only multi-line box of `rows` lines.
void text_box(std::string_view id, std::string_view value, int rows, Font font = Font::Mono);
void progress_bar(float fraction, std::string_view overlay);
void spinner();
void separator();
// A vertical line between the items of a row.
void vertical_separator();
void vertical_space(float points);
// Hover text of the last item, shown also while it is disabled.
void tooltip(std::string_view text);

// Width of a text, and of a button with its padding.
float text_width(std::string_view text, Font font = Font::Body);
float button_width(std::string_view label);

// The next item at the right end of the current line, centred on the line of height `line_height`
// that began at `line_top`.
void align_right(float item_width, float item_height, float line_top, float line_height);

// A horizontal row whose items continue on a new line when the next one does not fit.
class WrappedRow {
  public:
    WrappedRow();
    // Call before each item with its width.
    void next(float item_width);

  private:
    bool first_ = true;
    float right_edge_ = 0.0f;
};

// A group with a border and 6 points of padding around a column of widgets.
void begin_group_box();
void end_group_box();

// A box filled with `fill` (no outline) around the content, with inner margins and rounding.
void begin_filled_box(ImU32 fill, ImVec2 padding, float rounding);
void end_filled_box();

// A scroll area; size 0 on an axis fills it.
bool begin_scroll_area(std::string_view id, ImVec2 size, bool horizontal = false);
void end_scroll_area();

// A striped grid.
bool begin_grid(std::string_view id, int columns, float min_column_width);
void grid_next_row();
void grid_next_cell();
void end_grid();

// Scopes an id (a candidate id for a row whose labels repeat).
class IdScope {
  public:
    explicit IdScope(std::string_view id);
    ~IdScope();
    IdScope(const IdScope&) = delete;
    IdScope& operator=(const IdScope&) = delete;
};

} // namespace kestrel::app::ui
