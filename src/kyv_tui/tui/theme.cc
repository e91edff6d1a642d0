/*
 * Supplies the colour and monochrome palettes and maps status words to a glyph and a style; since
 * the glyph does not depend on the palette, states in different groups stay distinct without
 * colour.
 */
#include "kyv_tui/tui/theme.h"

#include <cstdlib>
#include <string>

namespace kyv_tui::tui::theme {

Theme Theme::colors() { return Theme{}; }

Theme Theme::mono() {
  Theme t;
  t.color = false;
  t.text = t.label = t.dim = t.accent = t.good = t.warn = t.bad = t.frozen = Color::Reset;
  return t;
}

Theme Theme::detect() {
  const char* v = std::getenv("NO_COLOR");
  return v && *v ? mono() : colors();
}

std::pair<const char*, Style> Theme::status(std::string_view word) const {
  std::string w(word);
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* x : words) {
      if (w == x) return true;
    }
    return false;
  };
  // "none" counts as good: a replica without a health check has that health and gets the green
  // dot.
  if (any({"none", "active", "healthy", "serving", "running", "converged"})) return {"●", fg(good)};
  if (any({"probing", "updating", "creating", "draining", "monitoring"})) return {"◐", fg(warn)};
  if (any({"waiting", "starting", "activating"})) return {"◌", fg(warn)};
  if (w == "paused") return {"◫", fg(warn)};
  if (any({"error", "failed", "failing", "unhealthy"})) return {"✖", fg(bad)};
  if (w == "frozen") return {"❄", fg(frozen)};
  if (any({"stopped", "retired", "inactive"})) return {"○", faint(label)};
  // An unknown word is no error: it ends here as a dim dot, so a new state still draws.
  return {"·", fg(dim)};
}

}  // namespace kyv_tui::tui::theme
