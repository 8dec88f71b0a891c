// A thin layer over ImGui for what the panels draw. With a recorder set, every item is recorded
// with its kind, text, rectangle and state, so tests find a widget by its text and click it.
#pragma once

#include "fonts.hpp"

#include <cstdint>
#include <imgui.h>
#include <optional>
#include <span>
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

enum class Font : std::uint8_t { Body, Strong, Large, LargeStrong, Heading, Small, Mono };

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
    Image,
    Tooltip, // a hover text that was shown, over the item it belongs to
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
    std::string value;  // text inputs: the text the field shows
    std::string window; // the window it was drawn in
    // The part of that window that is in view (in a grid: of the cell's column).
    ImVec2 clip_min;
    ImVec2 clip_max;
    // The width the item may take, whether scrolled into view or not (in a grid: its column's).
    float cell_min_x = 0.0f;
    float cell_max_x = 0.0f;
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
// A row as wide as the area showing `text` as it is ("##" included), under the hidden id `id`.
bool selectable(std::string_view id, std::string_view text, bool selected, bool enabled = true);
// A single-line field bound to `value`; `id` is the ImGui id ("candidate-search"). Changed in this
// frame. `take_focus` gives it the keyboard focus.
bool text_input(std::string_view id, std::string_view hint, std::string* value, bool enabled,
                bool take_focus = false);
// Ends the editing of the field `id` of the current window, if it is being edited, so that it
// shows its bound value again.
void end_text_edit(std::string_view id);
// A read-only multi-line box of `rows` lines.
void text_box(std::string_view id, std::string_view value, int rows, Font font = Font::Mono);
void progress_bar(float fraction, std::string_view overlay);
// A picture from an uploaded texture, drawn at `size` points.
void image(ImTextureID texture, ImVec2 size);
void spinner();
void separator();
// A vertical line between the items of a row.
void vertical_separator();
void vertical_space(float points);
// Hover text of the last item, shown also while it is disabled.
void tooltip(std::string_view text);

// Width of a text, and of a button with its padding.
float text_width(std::string_view text, Font font = Font::Body);
// The text, or its longest beginning that fits `width` with "…" after it.
std::string fitted_text(std::string_view text, float width, Font font = Font::Body);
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

// A scroll area; size 0 on an axis fills it. `to_start` scrolls it back to its top.
bool begin_scroll_area(std::string_view id, ImVec2 size, bool horizontal = false,
                       bool to_start = false);
void end_scroll_area();
// Scrolls the current scroll area so that the rectangle is in view (its top when it is taller).
void scroll_into_view(ImVec2 min, ImVec2 max);
// The rectangle lies wholly inside the visible part of the current scroll area.
bool in_view(ImVec2 min, ImVec2 max);

// A column of a grid, `width` points wide (its widest content, measured by the caller).
struct GridColumn {
    float width = 0.0f;
    bool fill = false; // also takes what the visible width leaves
};
// A striped grid inside a scroll area of `size` (0 on an axis fills it) that scrolls both ways;
// its first row stays in view while the rows scroll, and its first `frozen_columns` columns while
// it scrolls sideways. The grid starts again at its top left whenever `scroll_key` changes.
bool begin_grid(std::string_view id, std::span<const GridColumn> columns, ImVec2 size,
                std::uint64_t scroll_key, std::size_t frozen_columns = 0);
// The first row is the header row.
void grid_next_row(bool header = false);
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
