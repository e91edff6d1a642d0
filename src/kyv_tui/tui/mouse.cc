/*
 * Lays the item list out as rows and turns a click back into an item by repeating the same layout
 * and scroll steps, with no state kept between calls. App::select then applies an item index to
 * the app.
 */
#include "kyv_tui/tui/mouse.h"

#include <algorithm>

#include "kyv_tui/tui/ui.h"

namespace kyv_tui::tui::mouse {

std::vector<ListRow> list_rows(const std::vector<app::Item>& items) {
  std::vector<ListRow> rows;
  std::optional<app::Item::Kind> group;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The unset group equals no kind, so the first item opens a header without a blank. Two items
    // of one kind and one of another give Header, Entry, Entry, Blank, Header, Entry.
    if (group != items[i].kind) {
      if (group) rows.push_back(ListRow{ListRow::Blank, items[i].kind, 0});
      rows.push_back(ListRow{ListRow::Header, items[i].kind, 0});
      group = items[i].kind;
    }
    rows.push_back(ListRow{ListRow::Entry, items[i].kind, i});
  }
  return rows;
}

std::size_t selected_row(const std::vector<ListRow>& rows, std::size_t selected) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].kind == ListRow::Entry && rows[r].item == selected) return r;
  }
  return 0;
}

std::size_t first_shown(std::size_t selected_row, std::uint16_t height) {
  if (height < 2) return 0;
  // With height 10 and selected row 12, keep is 8 and the first row is 4, leaving one row below
  // the selection.
  std::size_t keep = height - 2u;
  return selected_row > keep ? selected_row - keep : 0;
}

std::optional<std::size_t> sidebar_hit(const app::App& app, const widgets::Rect& area, std::uint16_t column,
                                       std::uint16_t row) {
  widgets::Rect pane = ui::regions(area).sidebar;
  widgets::Rect inner = ui::pane(app, "", false).inner(pane);
  std::uint32_t right = std::min<std::uint32_t>(inner.right(), 65535);
  std::uint32_t bottom = std::min<std::uint32_t>(inner.bottom(), 65535);
  // Also keeps the subtraction of inner.y below from going negative.
  if (column < inner.x || column >= right || row < inner.y || row >= bottom) return std::nullopt;
  auto rows = list_rows(app.items());
  std::size_t first = first_shown(selected_row(rows, app.selected), inner.h);
  std::size_t hit = first + (row - inner.y);
  if (hit < rows.size() && rows[hit].kind == ListRow::Entry) return rows[hit].item;
  return std::nullopt;
}

}  // namespace kyv_tui::tui::mouse

namespace kyv_tui::tui::app {

void App::select(std::size_t index) {
  if (!std::holds_alternative<mode::Normal>(mode)) return;
  if (index >= items().size()) return;
  // Selecting the current item again keeps its service and replica positions; only the focus is
  // reset.
  if (index != selected) {
    selected = index;
    service_index = replica_index = 0;
  }
  focus = 0;
}

}  // namespace kyv_tui::tui::app
