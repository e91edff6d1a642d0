// The header's three rows: name, versions and gauges; the counts; a rule.
#pragma once

#include <cstdint>
#include <string_view>

#include "kyv_tui/tui/app.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::header {

// Appends one memory or disk gauge (bar width 0: no bar).
void gauges(widgets::Line& line, const theme::Theme& t, std::string_view label, std::uint64_t used,
            std::uint64_t total, unsigned bar_width);
void draw(widgets::Buffer& buf, const app::App& app, const widgets::Rect& area);

}  // namespace kyv_tui::tui::header
