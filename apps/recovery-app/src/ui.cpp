/*
 * Wraps Dear ImGui widgets in small functions that draw an item and, while a Recording is set
 * through set_recording, append an Item describing what was drawn: kind, shown text, rectangle,
 * window clip and work rectangle, enabled and checked state. The shared state is the current
 * fonts, the recording pointer, a nesting depth of padded boxes and a stack of open filled boxes.
 * Begin and end calls have to pair in nested order, because end_padded closes the two groups
 * begin_padded opened and end_filled_box takes the most recent box. Recording's lookups search
 * items in the order they were drawn, and the grid helpers turn column widths and a scroll key
 * into table setup.
 */
#include "ui.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <imgui_internal.h>
#include <memory>

namespace kestrel::app::ui {

namespace {

// Padding on each side of a group box; wrapped_text also insets its wrap position by this much per
// open box.
constexpr float group_padding = 6.0f;

// Filled by set_fonts; any member may be null, and then FontScope pushes nothing and the current
// font stays.
AppFonts current_fonts;
// Null means nothing is recorded and record hands back a scratch item.
Recording* recording = nullptr;
int box_depth = 0; // open group and filled boxes, for the wrap width inside them

// The state of one begin_filled_box kept until its end: content draws into channel 1 of the
// splitter, and the fill, whose size is known only at the end, goes to channel 0 beneath it.
struct OpenBox {
    std::unique_ptr<ImDrawListSplitter> splitter; // filled boxes only
    ImVec2 padding;
    ImU32 fill = 0;
    float rounding = 0.0f;
};
// A stack: end_filled_box takes the back, so filled boxes close in reverse order of opening.
std::vector<OpenBox> open_boxes;

// "Save##save" gives "Save"; without "##", find returns npos and substr keeps the whole label.
std::string label_text(std::string_view label) {
    // "text##id": only the text is shown.
    const auto hidden = label.find("##");
    return std::string(label.substr(0, hidden));
}

// `shown` is the text as drawn (a label's "##id" already taken off).
Item& record(ItemKind kind, std::string_view shown, bool enabled = true, bool checked = false) {
    // Shared by every call made while not recording, so callers may set fields on the result
    // without checking; what it holds means nothing.
    static Item scratch;
    if (recording == nullptr) {
        return scratch;
    }
    Item item;
    item.kind = kind;
    item.label = std::string(shown);
    // The rectangle of the last submitted item, so record must follow its widget directly.
    item.min = ImGui::GetItemRectMin();
    item.max = ImGui::GetItemRectMax();
    item.enabled = enabled;
    item.checked = checked;
    // The window fields keep their defaults when there is no current window.
    if (const ImGuiWindow* window = ImGui::GetCurrentWindowRead(); window != nullptr) {
        item.window = window->Name;
        item.clip_min = window->ClipRect.Min;
        item.clip_max = window->ClipRect.Max;
        item.cell_min_x = window->WorkRect.Min.x;
        item.cell_max_x = window->WorkRect.Max.x;
    }
    // The reference points into the vector and stays valid only until the next item is recorded.
    recording->items.push_back(std::move(item));
    return recording->items.back();
}

// Pushes a font for its lifetime; it pops only what it pushed, keeping the toolkit's font stack
// balanced.
class FontScope {
  public:
    explicit FontScope(Font which) : font_(font(which)) {
        if (font_ != nullptr) {
            ImGui::PushFont(font_);
        }
    }
    ~FontScope() {
        if (font_ != nullptr) {
            ImGui::PopFont();
        }
    }
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

  private:
    ImFont* font_;
};

// The same for the text colour; an empty optional leaves the style alone.
class ColourScope {
  public:
    explicit ColourScope(std::optional<ImU32> colour) : pushed_(colour.has_value()) {
        if (pushed_) {
            ImGui::PushStyleColor(ImGuiCol_Text, *colour);
        }
    }
    ~ColourScope() {
        if (pushed_) {
            ImGui::PopStyleColor();
        }
    }
    ColourScope(const ColourScope&) = delete;
    ColourScope& operator=(const ColourScope&) = delete;

  private:
    bool pushed_;
};

// The toolkit calls this when the text outgrows its buffer; resizing the string to BufTextLen and
// handing back its storage lets the field keep writing straight into the std::string.
int resize_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* value = static_cast<std::string*>(data->UserData);
        value->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = value->data();
    }
    return 0;
}

// What a single-line field shows: its own copy while it is being edited, else its value up to the
// first NUL (the field reads a C string).
std::string shown_text(ImGuiID id, const std::string& value) {
    // Edit state exists only for a field that has been edited, and it is current only while that
    // field is the active one.
    const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    if (state == nullptr || ImGui::GetActiveID() != id) {
        // The c_str conversion stops at the first NUL: "ab\0c" shows as "ab".
        return value.c_str();
    }
    // One wide character takes at most 4 UTF-8 bytes, plus a terminator: 3 characters need a
    // 13-byte buffer.
    std::string text(static_cast<std::size_t>(state->CurLenW) * 4 + 1, '\0');
    const int length = ImTextStrToUtf8(text.data(), static_cast<int>(text.size()),
                                       state->TextW.Data, state->TextW.Data + state->CurLenW);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void begin_padded(ImVec2 padding) {
    ImGui::BeginGroup();
    // The outer group starts at the cursor and the inner group is moved in by the padding, so
    // content begins inset.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x + padding.x, start.y + padding.y));
    ImGui::BeginGroup();
    ++box_depth;
}

// The outer rectangle of the padded group just ended.
std::pair<ImVec2, ImVec2> end_padded(ImVec2 padding) {
    --box_depth;
    ImGui::EndGroup();
    // Placing the cursor at the inner group's corner and adding a padding-sized dummy widens the
    // outer group by the padding on the right and bottom too.
    const ImVec2 inner_max = ImGui::GetItemRectMax();
    ImGui::SetCursorScreenPos(inner_max);
    ImGui::Dummy(padding);
    ImGui::EndGroup();
    return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

} // namespace

// The first item with exactly this label, in draw order; null when none.
const Item* Recording::find(std::string_view label) const {
    for (const Item& item : items) {
        if (item.label == label) {
            return &item;
        }
    }
    return nullptr;
}

// The first item whose label contains the text anywhere.
const Item* Recording::find_containing(std::string_view text) const {
    for (const Item& item : items) {
        if (item.label.find(text) != std::string::npos) {
            return &item;
        }
    }
    return nullptr;
}

// Every item with exactly this label, in draw order.
std::vector<const Item*> Recording::all(std::string_view label) const {
    std::vector<const Item*> found;
    for (const Item& item : items) {
        if (item.label == label) {
            found.push_back(&item);
        }
    }
    return found;
}

void set_fonts(const AppFonts& fonts) {
    current_fonts = fonts;
}

void set_recording(Recording* target) {
    recording = target;
}

ImFont* font(Font which) {
    switch (which) {
    case Font::Body:
        return current_fonts.body;
    case Font::Strong:
        return current_fonts.strong;
    case Font::Large:
        return current_fonts.large;
    case Font::LargeStrong:
        return current_fonts.large_strong;
    case Font::Heading:
        return current_fonts.heading;
    case Font::Small:
        return current_fonts.small;
    case Font::Mono:
        return current_fonts.mono;
    }
    // Reached only for a value outside the enumerators.
    return nullptr;
}

void text(std::string_view value, Style style) {
    {
        // The scopes close before recording; the item rectangle is already set by the text call.
        FontScope font_scope(style.font);
        ColourScope colour_scope(style.colour);
        ImGui::TextUnformatted(value.data(), value.data() + value.size());
    }
    Item& item = record(ItemKind::Text, value);
    item.colour = style.colour;
    item.font = style.font;
}

void wrapped_text(std::string_view value, Style style) {
    {
        FontScope font_scope(style.font);
        ColourScope colour_scope(style.colour);
        const float inset = group_padding * static_cast<float>(box_depth);
        // Inside boxes the wrap point moves in by group_padding per level, e.g. 12 points at depth
        // 2; 0 keeps the toolkit's wrap at the window edge.
        ImGui::PushTextWrapPos(box_depth > 0 ? ImGui::GetContentRegionMax().x - inset : 0.0f);
        ImGui::TextUnformatted(value.data(), value.data() + value.size());
        ImGui::PopTextWrapPos();
    }
    Item& item = record(ItemKind::Text, value);
    item.colour = style.colour;
    item.font = style.font;
}

void heading(std::string_view value) {
    text(value, Style{Font::Heading, std::nullopt});
}

bool button(std::string_view label, bool enabled) {
    // The id keeps its "##" part so the toolkit's id stays stable, while the recording gets only
    // the shown text.
    const std::string id(label);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(id.c_str());
    ImGui::EndDisabled();
    record(ItemKind::Button, label_text(label), enabled);
    // A disabled button never reports a click.
    return clicked && enabled;
}

bool checkbox(std::string_view label, bool* value, bool enabled) {
    const std::string id(label);
    ImGui::BeginDisabled(!enabled);
    const bool changed = ImGui::Checkbox(id.c_str(), value);
    ImGui::EndDisabled();
    // Records the value after any toggle made this frame.
    record(ItemKind::Checkbox, label_text(label), enabled, *value);
    return changed && enabled;
}

bool selectable(std::string_view id, std::string_view value, bool selected, bool enabled) {
    // The toolkit would read an id out of a "##" in the text: the row gets a hidden id and the
    // text is drawn over it as it is.
    const std::string hidden = "##" + std::string(id);
    const char* begin = value.data();
    const char* end = value.data() + value.size();
    const ImVec2 size = ImGui::CalcTextSize(begin, end, false);
    // The text is drawn at the cursor moved down by the line's baseline offset, so it lines up
    // with plain text on the same line.
    ImVec2 at = ImGui::GetCursorScreenPos();
    at.y += ImGui::GetCurrentWindowRead()->DC.CurrLineTextBaseOffset;
    const bool clicked = ImGui::Selectable(
        hidden.c_str(), selected,
        enabled ? ImGuiSelectableFlags_None : ImGuiSelectableFlags_Disabled, ImVec2(0.0f, size.y));
    ImGui::BeginDisabled(!enabled);
    // RenderText is called with hiding turned off, so a "##" in the value is drawn as is.
    ImGui::RenderText(at, begin, end, false);
    ImGui::EndDisabled();
    record(ItemKind::Selectable, value, enabled, selected);
    return clicked && enabled;
}

bool text_input(std::string_view id, std::string_view hint, std::string* value, bool enabled,
                bool take_focus) {
    // The field's visible label is empty and the hint is its placeholder; the recording names the
    // field by its hint.
    const std::string label = "##" + std::string(id);
    const std::string hint_text(hint);
    ImGui::BeginDisabled(!enabled);
    if (take_focus && enabled) {
        ImGui::SetKeyboardFocusHere();
    }
    // The callback grows the string whenever the typed text needs more room than the buffer given
    // here.
    const bool changed = ImGui::InputTextWithHint(
        label.c_str(), hint_text.c_str(), value->data(), value->capacity() + 1,
        ImGuiInputTextFlags_CallbackResize, resize_string, value);
    ImGui::EndDisabled();
    Item& item = record(ItemKind::TextInput, hint, enabled);
    if (recording != nullptr) {
        // While editing, the recorded value is what the field shows, which may differ from *value.
        item.value = shown_text(ImGui::GetItemID(), *value);
    }
    return changed && enabled;
}

// Drops focus from the field so its edit copy no longer overrides the value; it must run inside
// the same id scope as text_input for the ids to match.
void end_text_edit(std::string_view id) {
    const std::string label = "##" + std::string(id);
    if (ImGui::GetActiveID() == ImGui::GetID(label.c_str())) {
        ImGui::ClearActiveID();
    }
}

void text_box(std::string_view id, std::string_view value, int rows, Font which) {
    // A fresh copy each frame: anything typed into the box is dropped.
    std::string copy(value);
    const std::string label = "##" + std::string(id);
    FontScope font_scope(which);
    // Rows of text plus frame padding top and bottom: 4 rows of 16 with padding 3 make 70.
    const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) +
                         ImGui::GetStyle().FramePadding.y * 2.0f;
    // A width of -FLT_MIN stretches the box to the right edge of the region.
    ImGui::InputTextMultiline(label.c_str(), copy.data(), copy.size() + 1, ImVec2(-FLT_MIN, height),
                              ImGuiInputTextFlags_ReadOnly);
    // Recorded under its id, since the box has no hint.
    record(ItemKind::TextInput, id).font = which;
}

void progress_bar(float fraction, std::string_view overlay) {
    const std::string overlay_text(overlay);
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0f), overlay_text.c_str());
    record(ItemKind::ProgressBar, overlay);
}

void image(ImTextureID texture, ImVec2 size) {
    ImGui::Image(texture, size);
    record(ItemKind::Image, "");
}

void spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const float radius = size * 0.4f;
    const ImVec2 centre(at.x + size * 0.5f, at.y + size * 0.5f);
    // A three-quarter arc one text line tall that turns at 6 radians a second.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + IM_PI * 1.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, size * 0.12f);
    record(ItemKind::Spinner, "");
}

void separator() {
    ImGui::Separator();
    record(ItemKind::Separator, "");
}

void vertical_separator() {
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    record(ItemKind::Separator, "");
}

void vertical_space(float points) {
    ImGui::Dummy(ImVec2(0.0f, points));
}

void tooltip(std::string_view value) {
    // The text goes onto the last recorded item whether or not it is hovered; a Tooltip item is
    // recorded only while it is shown.
    if (recording != nullptr && !recording->items.empty()) {
        recording->items.back().tooltip = std::string(value);
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        const std::string copy(value);
        ImGui::SetTooltip("%s", copy.c_str());
        record(ItemKind::Tooltip, value);
    }
}

float text_width(std::string_view value, Font which) {
    FontScope font_scope(which);
    return ImGui::CalcTextSize(value.data(), value.data() + value.size()).x;
}

std::string fitted_text(std::string_view value, float width, Font which) {
    if (text_width(value, which) <= width) {
        return std::string(value);
    }
    // The room left once the ellipsis is counted.
    const float room = width - text_width("…", which);
    // A longer beginning is never narrower: search the character boundaries for the last fit.
    std::vector<std::size_t> ends;
    for (std::size_t i = 1; i <= value.size(); ++i) {
        // The ends of UTF-8 characters: byte positions not followed by a continuation byte
        // (10xxxxxx).
        if (i == value.size() || (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) {
            ends.push_back(i);
        }
    }
    const auto fits = std::partition_point(ends.begin(), ends.end(), [&](std::size_t end) {
        return text_width(value.substr(0, end), which) <= room;
    });
    // When not even the first character fits, the result is the ellipsis alone.
    const std::size_t end = fits == ends.begin() ? 0 : *(fits - 1);
    return std::string(value.substr(0, end)) + "…";
}

float button_width(std::string_view label) {
    const std::string shown = label_text(label);
    // Text plus frame padding on both sides, the same as a button's default width.
    return text_width(shown) + ImGui::GetStyle().FramePadding.x * 2.0f;
}

void align_right(float item_width, float item_height, float line_top, float line_height) {
    ImGui::SameLine();
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    const float x = std::max(ImGui::GetCursorScreenPos().x, right - item_width);
    ImGui::SetCursorScreenPos(ImVec2(x, line_top + (line_height - item_height) * 0.5f));
}

WrappedRow::WrappedRow()
    : right_edge_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

void WrappedRow::next(float item_width) {
    // The first item starts where the cursor is.
    if (first_) {
        first_ = false;
        return;
    }
    const float after = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
    // A later item stays on the line only if it fits before the right edge; otherwise no SameLine,
    // so it starts a new line.
    if (after + item_width <= right_edge_) {
        ImGui::SameLine();
    }
}

void begin_group_box() {
    begin_padded(ImVec2(group_padding, group_padding));
}

void end_group_box() {
    const auto [min, max] = end_padded(ImVec2(group_padding, group_padding));
    const ImGuiStyle& style = ImGui::GetStyle();
    // The border is drawn after the content, over it.
    ImGui::GetWindowDrawList()->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_Border),
                                        style.FrameRounding);
    record(ItemKind::Box, "");
}

void begin_filled_box(ImU32 fill, ImVec2 padding, float rounding) {
    OpenBox box;
    box.splitter = std::make_unique<ImDrawListSplitter>();
    box.padding = padding;
    box.fill = fill;
    box.rounding = rounding;
    // Two channels; content goes to channel 1 until the box ends.
    box.splitter->Split(ImGui::GetWindowDrawList(), 2);
    box.splitter->SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
    open_boxes.push_back(std::move(box));
    begin_padded(padding);
}

void end_filled_box() {
    // Moved out before the pop so the splitter outlives its place on the stack.
    OpenBox box = std::move(open_boxes.back());
    open_boxes.pop_back();
    const auto [min, max] = end_padded(box.padding);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    box.splitter->SetCurrentChannel(draw, 0);
    draw->AddRectFilled(min, max, box.fill, box.rounding);
    // Merging lays channel 0, the fill, beneath the content.
    box.splitter->Merge(draw);
    record(ItemKind::Box, "").colour = box.fill;
}

bool begin_scroll_area(std::string_view id, ImVec2 size, bool horizontal, bool to_start) {
    const std::string label(id);
    if (to_start) {
        // Resets this child's scroll to the top left for this frame.
        ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
    }
    return ImGui::BeginChild(label.c_str(), size, false,
                             horizontal ? ImGuiWindowFlags_HorizontalScrollbar
                                        : ImGuiWindowFlags_None);
}

void end_scroll_area() {
    ImGui::EndChild();
}

void scroll_into_view(ImVec2 min, ImVec2 max) {
    ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(min, max),
                        ImGuiScrollFlags_KeepVisibleEdgeY | ImGuiScrollFlags_NoScrollParent);
}

// True only when the rectangle lies wholly inside the inner clip rectangle; a partly visible one
// counts as out of view.
bool in_view(ImVec2 min, ImVec2 max) {
    const ImRect& visible = ImGui::GetCurrentWindowRead()->InnerClipRect;
    return min.x >= visible.Min.x && min.y >= visible.Min.y && max.x <= visible.Max.x &&
           max.y <= visible.Max.y;
}

bool begin_grid(std::string_view id, std::span<const GridColumn> columns, ImVec2 size,
                std::uint64_t scroll_key, std::size_t frozen_columns) {
    const std::string label(id);
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit |
                                      ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
    // Without borders or outer padding a column takes its width plus a cell padding either side
    // of every inner edge. The toolkit floors widths: round up, or a text loses its last pixel.
    const float padding = ImGui::GetStyle().CellPadding.x;
    // Three columns of 100.4, 50 and 80 with padding 4: 16 for the inner edges, then 101, 50 and
    // 80 give 247.
    float needed = 2.0f * padding * static_cast<float>(columns.size() - 1);
    bool fills = false;
    for (const GridColumn& column : columns) {
        needed += std::ceil(column.width);
        fills = fills || column.fill;
    }
    // A filling column takes what the visible width leaves; when even the measured widths do not
    // fit (a vertical scroll bar may take its part), the grid is as wide as they are and scrolls
    // sideways.
    const float visible = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize;
    // An inner width of 0 makes the table as wide as its outer size.
    const float inner_width = !fills || needed > visible ? needed : 0.0f;

    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key_id = ImGui::GetID((label + "##scroll-key").c_str());
    // The 64-bit key folded into an int; when it differs from the one stored for this grid, the
    // scroll goes back to the start. A key of 0 matches the default on first sight and does not
    // scroll.
    const auto key = static_cast<int>(scroll_key ^ (scroll_key >> 32U));
    const bool to_start = storage->GetInt(key_id, 0) != key;
    if (to_start) {
        ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
    }
    if (!ImGui::BeginTable(label.c_str(), static_cast<int>(columns.size()), flags, size,
                           inner_width)) {
        // Not drawn: the scroll request must not reach the next window.
        GImGui->NextWindowData.Flags &= ~ImGuiNextWindowDataFlags_HasScroll;
        return false;
    }
    // Stored only when the table was drawn, so a grid that was not drawn still resets once it
    // appears.
    storage->SetInt(key_id, key);
    // Freezes the leading columns and the first row, the header.
    ImGui::TableSetupScrollFreeze(static_cast<int>(frozen_columns), 1);
    for (const GridColumn& column : columns) {
        if (column.fill) {
            ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthStretch);
        } else {
            ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed,
                                    std::ceil(column.width));
        }
    }
    return true;
}

void grid_next_row(bool header) {
    ImGui::TableNextRow(header ? ImGuiTableRowFlags_Headers : ImGuiTableRowFlags_None);
    if (header) {
        // Header rows get the header background on top of the alternating row colour.
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0,
                               ImGui::GetColorU32(ImGuiCol_TableHeaderBg));
    }
}

void grid_next_cell() {
    ImGui::TableNextColumn();
}

void end_grid() {
    ImGui::EndTable();
}

IdScope::IdScope(std::string_view id) {
    // Pushes the id by its byte range, so it needs no terminator; the destructor pops it.
    ImGui::PushID(id.data(), id.data() + id.size());
}

IdScope::~IdScope() {
    ImGui::PopID();
}

} // namespace kestrel::app::ui
