// The dashboard's colours: eight slots, detected once (NO_COLOR gives the
// monochrome theme), and the glyph and style of each status word.
#pragma once

#include <string_view>
#include <utility>

#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::theme {

using widgets::Color;
using widgets::Style;

struct Theme {
  bool color = true;
  Color text = Color::Reset, label = Color::Reset, dim = Color::DarkGray, accent = Color::Blue,
        good = Color::Green, warn = Color::Yellow, bad = Color::Red, frozen = Color::Magenta;

  static Theme colors();
  static Theme mono();
  // Monochrome when NO_COLOR is set and not empty.
  static Theme detect();

  // The glyph and style of a status word (ASCII case ignored).
  std::pair<const char*, Style> status(std::string_view word) const;
  // A foreground style, faint only when colours are on.
  Style faint(Color c) const { return color ? Style{c, widgets::kFaint} : Style{c, 0}; }
  static Style fg(Color c) { return Style{c, 0}; }
};

}  // namespace kyv_tui::tui::theme
