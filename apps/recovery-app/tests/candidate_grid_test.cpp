// The candidate grid's layout: columns as wide as their texts, sideways scrolling, the header row
// in view, the verdict's hover text and the scroll offset of a new search.
#include "candidate_search.hpp"
#include "support/harness.hpp"

#include <array>
#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace kestrel::app {
namespace {

using testing::Harness;

constexpr std::array<const char*, 8> headers = {"선택", "파일명", "파일 시스템", "추정 유형",
                                                "크기", "판정",   "복구 방식",   "확인"};

void load_long_names(RecoveryApp& app, std::size_t count = 6) {
    testing::show_scan_results(app, testing::long_named_candidates(count));
}

// Drawn in the grid's own scroll area.
bool in_grid(const ui::Item& item) {
    return item.window.find("/candidate") != std::string::npos;
}

// The header cells, left to right.
std::vector<const ui::Item*> header_cells(const Harness& h) {
    std::vector<const ui::Item*> cells;
    for (const char* header : headers) {
        for (const ui::Item* item : h.drawn().all(header)) {
            if (in_grid(*item)) {
                cells.push_back(item);
                break;
            }
        }
    }
    return cells;
}

ImGuiWindow* grid_window(const Harness& h) {
    const std::vector<const ui::Item*> cells = header_cells(h);
    return cells.empty() ? nullptr : ImGui::FindWindowByName(cells.front()->window.c_str());
}

void hover(const ui::Item& item) {
    ImGui::GetIO().MousePos = ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
}

TEST(CandidateGrid, EveryCellIsAsWideAsItsTextAndTheGridScrollsSidewaysToReachIt) {
    struct Case {
        ImVec2 display;
        bool fits; // all columns in view without scrolling sideways
    };
    for (const Case& c :
         {Case{{980, 640}, false}, Case{{1280, 720}, false}, Case{{1920, 1080}, true}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.display.x)));
        Harness h({.display = c.display});
        load_long_names(h.app());
        h.frames(3);

        const std::vector<const ui::Item*> cells = header_cells(h);
        ASSERT_EQ(cells.size(), headers.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            EXPECT_GE(cells[i]->cell_max_x - cells[i]->cell_min_x, 116.0f) << headers[i];
            if (i > 0) {
                EXPECT_LE(cells[i - 1]->cell_max_x, cells[i]->cell_min_x) << headers[i];
            }
        }
        std::size_t checked = 0;
        for (const ui::Item& item : h.drawn().items) {
            if (!in_grid(item) || item.kind == ui::ItemKind::Tooltip) {
                continue;
            }
            ++checked;
            EXPECT_GE(item.min.x, item.cell_min_x - 0.5f) << item.label;
            EXPECT_LE(item.max.x, item.cell_max_x + 0.5f) << item.label;
        }
        EXPECT_GE(checked, 6u * 8u);

        // The name column takes what the others leave, but never less than its longest name.
        const float right = cells.back()->cell_max_x;
        if (c.fits) {
            EXPECT_LE(right, cells.back()->clip_max.x + 0.5f);
            EXPECT_GE(right, cells.back()->clip_max.x - 20.0f);
            continue;
        }
        EXPECT_GT(right, cells.back()->clip_max.x);
        // Scrolled to its right end, the preview buttons are in view and read in full.
        hover(*cells[3]);
        ImGui::GetIO().MouseWheelH = -1000.0f;
        h.frame();
        ImGui::GetIO().MouseWheelH = 0.0f;
        h.frames(2);
        const std::vector<const ui::Item*> buttons = h.drawn().all("미리보기");
        ASSERT_FALSE(buttons.empty());
        for (const ui::Item* button : buttons) {
            EXPECT_GE(button->min.x, button->clip_min.x);
            EXPECT_LE(button->max.x, button->clip_max.x);
        }
    }
}

bool inside(const ui::Item& item, ImVec2 min, ImVec2 max) {
    return item.min.x >= min.x - 0.5f && item.max.x <= max.x + 0.5f && item.min.y >= min.y - 0.5f &&
           item.max.y <= max.y + 0.5f;
}

// Wholly in view: inside the grid's visible area and not under the columns that stay at the left.
bool in_view(const ui::Item& item, const ImGuiWindow& grid) {
    return inside(item, grid.InnerClipRect.Min, grid.InnerClipRect.Max) &&
           inside(item, item.clip_min, item.clip_max);
}

TEST(CandidateGrid, ScrolledSidewaysEveryRowShowsItsNameBesideItsPreviewButton) {
    for (const ImVec2 display : {ImVec2(980, 640), ImVec2(1280, 720), ImVec2(1920, 1080)}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(display.x)));
        Harness h({.display = display});
        std::vector<core::RecoveryCandidate> candidates = testing::long_named_candidates(12);
        const std::string longest = testing::forty_syllable_name("1_");
        candidates[1].name = longest;
        testing::show_scan_results(h.app(), std::move(candidates));
        h.frames(3);
        const std::vector<const ui::Item*> cells = header_cells(h);
        ASSERT_EQ(cells.size(), headers.size());
        hover(*cells[1]);
        ImGui::GetIO().MouseWheelH = -1000.0f;
        h.frame();
        ImGui::GetIO().MouseWheelH = 0.0f;
        h.frames(2);
        const ImGuiWindow* grid = grid_window(h);
        ASSERT_NE(grid, nullptr);
        if (display.x < 1920) {
            ASSERT_GT(grid->Scroll.x, 0.0f) << "the grid fits: nothing to scroll";
        }
        EXPECT_EQ(grid->Scroll.x, grid->ScrollMax.x);

        // The header's name stays with its column's other header cells.
        EXPECT_TRUE(in_view(*header_cells(h)[1], *grid));
        EXPECT_TRUE(in_view(*header_cells(h).back(), *grid));
        std::size_t rows = 0;
        for (const ui::Item* button : h.drawn().all("미리보기")) {
            const float row_y = (button->min.y + button->max.y) / 2;
            if (row_y < grid->InnerClipRect.Min.y || row_y > grid->InnerClipRect.Max.y) {
                continue; // a row cut by the foot of the grid
            }
            const ui::Item* name = nullptr;
            for (const ui::Item& item : h.drawn().items) {
                if (in_grid(item) && item.label.find("_") != std::string::npos &&
                    item.min.y <= row_y && item.max.y >= row_y) {
                    name = &item;
                }
            }
            ASSERT_NE(name, nullptr) << "no name on the row at " << row_y;
            EXPECT_TRUE(in_view(*name, *grid)) << name->label;
            if (name->label.starts_with("1_")) {
                // Cut to its column when it must be, and whole on hover.
                EXPECT_EQ(name->label == longest ? "" : name->tooltip,
                          name->label == longest ? "" : longest);
                if (display.x == 980) {
                    EXPECT_TRUE(name->label.ends_with("…")) << name->label;
                }
            }
            EXPECT_TRUE(in_view(*button, *grid)) << name->label;
            EXPECT_LE(name->max.x, button->min.x) << name->label;
            ++rows;
        }
        EXPECT_GE(rows, 3u);
    }
}

TEST(CandidateGrid, HeaderRowStaysInViewWhileTheRowsScroll) {
    Harness h;
    load_long_names(h.app(), 300);
    h.frames(3);
    const ui::Item* first_row = h.drawn().find_containing("0_가족사진");
    ASSERT_NE(first_row, nullptr);
    hover(*first_row);
    ImGui::GetIO().MouseWheel = -20.0f;
    h.frame();
    ImGui::GetIO().MouseWheel = 0.0f;
    h.frames(2);
    ImGuiWindow* grid = grid_window(h);
    ASSERT_NE(grid, nullptr);
    EXPECT_GT(grid->Scroll.y, 0.0f);
    const std::vector<const ui::Item*> cells = header_cells(h);
    ASSERT_EQ(cells.size(), headers.size());
    EXPECT_GE(cells[0]->min.y, cells[0]->clip_min.y);
    EXPECT_LE(cells[0]->max.y, cells[0]->clip_max.y);
    // The rows below the header are clipped under it, not drawn over it.
    for (const ui::Item& item : h.drawn().items) {
        if (in_grid(item) && item.label.find("_") != std::string::npos &&
            item.max.y > item.clip_min.y) {
            EXPECT_GE(item.clip_min.y, cells[0]->max.y) << item.label;
        }
    }

    // A new search starts at the top again, though its 50 rows could keep the old offset.
    ASSERT_TRUE(h.type_into("파일명·확장자·FAT32·exFAT·신뢰도", "heic"));
    h.frames(2);
    EXPECT_EQ(grid_window(h)->Scroll.y, 0.0f);
    const ui::Item* first_match = h.drawn().find_containing("1_IMG_20240006610.HEIC");
    ASSERT_NE(first_match, nullptr);
    EXPECT_GE(first_match->min.y, first_match->clip_min.y);
}

TEST(CandidateGrid, VerdictHoverShowsTheNotesAndNothingWithoutNotes) {
    Harness h;
    load_long_names(h.app(), 2); // the first with notes, the second without
    h.frames(2);
    for (const auto& [verdict, notes] :
         {std::pair{"높음 · 100점", std::optional<std::string>("JPEG 시그니처\n확장자 일치")},
          std::pair{"보통 · 99점", std::optional<std::string>()}}) {
        SCOPED_TRACE(verdict);
        const ui::Item* cell = h.find(verdict);
        ASSERT_NE(cell, nullptr);
        hover(*cell);
        h.frames(2);
        const ui::Item* shown = nullptr;
        for (const ui::Item& item : h.drawn().items) {
            shown = item.kind == ui::ItemKind::Tooltip ? &item : shown;
        }
        if (notes) {
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->label, *notes);
        } else {
            EXPECT_EQ(shown, nullptr) << "an empty hover box";
        }
    }
}

} // namespace
} // namespace kestrel::app
