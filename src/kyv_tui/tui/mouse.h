// The item list's rows as drawn, and the hit test of a click on them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kyv_tui/tui/app.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::mouse {

struct ListRow {
  enum Kind : std::uint8_t { Header, Blank, Entry } kind = Entry;
  app::Item::Kind group = app::Item::Stack;  // for a header
  std::size_t item = 0;                      // index into App::items, for an entry
};

// A header before each group, a blank row before every header but the first.
std::vector<ListRow> list_rows(const std::vector<app::Item>& items);
// The row number of the selected item (0 when there is none).
std::size_t selected_row(const std::vector<ListRow>& rows, std::size_t selected);
// The first row shown so that the selected row stays visible.
std::size_t first_shown(std::size_t selected_row, std::uint16_t height);

// The index in App::items of the item under (column, row) of the screen.
std::optional<std::size_t> sidebar_hit(const app::App& app, const widgets::Rect& area, std::uint16_t column,
                                       std::uint16_t row);

}  // namespace kyv_tui::tui::mouse
