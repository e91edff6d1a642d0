// The dashboard's drawing surface and its small widgets: an in-memory grid
// of cells (symbol, display width, style) that every frame is drawn into
// from scratch, rectangles with fixed and fill layouts, bordered blocks,
// paragraphs, tables and the clear. The terminal layer copies the grid to
// the screen; tests read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_tui::tui::widgets {

// The named colours the theme uses; Reset is the terminal's own.
enum class Color : std::uint8_t { Reset, Red, Green, Yellow, Blue, Magenta, DarkGray };

enum Modifier : std::uint8_t { kBold = 1, kFaint = 2, kReversed = 4 };

struct Style {
  std::optional<Color> fg;
  std::uint8_t mods = 0;

  static Style fg_of(Color c) { return Style{c, 0}; }
  Style with(std::uint8_t m) const { return Style{fg, static_cast<std::uint8_t>(mods | m)}; }
  // This style with the other's colour (when set) and modifiers added.
  Style patch(const Style& o) const {
    return Style{o.fg ? o.fg : fg, static_cast<std::uint8_t>(mods | o.mods)};
  }
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// Text made safe to measure and draw: invalid UTF-8 decoded lossily, TAB as
// one space, every other C0 or C1 control and DEL as U+FFFD.
std::string clean(std::string_view text);
// Display width in terminal cells of the cleaned text (wcwidth).
std::size_t width(std::string_view text);
std::size_t width(const Line& line);
// Full Unicode lower-casing (ICU).
std::string lower(std::string_view text);
// Unicode characters (scalar values) of the text.
std::size_t chars(std::string_view text);
// Makes the C library's character type UTF-8 for this process (the
// environment's when it is UTF-8, else C.UTF-8), so widths and the
// terminal's wide characters work under LANG=C. Idempotent.
void use_utf8_ctype();

struct Rect {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  std::uint32_t right() const { return std::uint32_t{x} + w; }
  std::uint32_t bottom() const { return std::uint32_t{y} + h; }
  bool empty() const { return w == 0 || h == 0; }
  // The part of this rectangle inside the other.
  Rect intersect(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

struct Cell {
  std::string sym = " ";
  Style style;
  bool cont = false;  // the right half of a wide character
};

class Buffer {
 public:
  explicit Buffer(Rect area);
  const Rect& area() const { return area_; }
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  // Writes the text from (x, y) in the style, never past column max_x (nor
  // the buffer's edge); the column after the last cell written.
  std::uint16_t put(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                    std::uint32_t max_x);
  std::uint16_t put_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint32_t max_x);
  // Adds the style to every cell of the rectangle.
  void patch(const Rect& r, const Style& style);
  // Blank cells in the default style.
  void clear(const Rect& r);
  // One row's symbols as text (continuation cells left out).
  std::string row(std::uint16_t y) const;
  // The rows of a rectangle joined with "\n", trailing blanks kept.
  std::string text(const Rect& r) const;

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

// Layout: a fixed length or a share of what the fixed lengths leave.
struct Constraint {
  enum Kind : std::uint8_t { Length, Fill } kind = Length;
  std::uint16_t value = 0;
  static Constraint length(std::uint16_t n) { return {Length, n}; }
  static Constraint fill(std::uint16_t share) { return {Fill, share}; }
};
std::vector<Rect> rows(const Rect& area, const std::vector<Constraint>& parts);
std::vector<Rect> columns(const Rect& area, const std::vector<Constraint>& parts);

struct BorderSet {
  const char *top_left, *top_right, *bottom_left, *bottom_right, *vertical, *horizontal;
};
inline constexpr BorderSet kPlain{"┌", "┐", "└", "┘", "│", "─"};
inline constexpr BorderSet kRounded{"╭", "╮", "╰", "╯", "│", "─"};

struct Margin {
  std::uint16_t left = 0, right = 0, top = 0, bottom = 0;
};

struct Block {
  bool top = true, bottom = true, left = true, right = true;
  BorderSet set = kPlain;
  Style border;
  Line title;
  Margin margin;

  // Inside the borders and the margin.
  Rect inner(const Rect& area) const;
  void render(Buffer& buf, const Rect& area) const;
};

enum class Align : std::uint8_t { Left, Center, Right };

struct Paragraph {
  std::vector<Line> lines;
  bool wrap = false;  // at the edge, leading blanks kept
  Align align = Align::Left;
  std::uint16_t offset = 0;  // rows scrolled off the top

  void render(Buffer& buf, const Rect& area) const;
};

// Columns of fixed widths with a spacing; one row may be highlighted by a
// style added to the whole row.
struct Table {
  std::vector<std::uint16_t> widths;
  std::uint16_t spacing = 1;
  std::vector<Line> header;  // empty: no header row
  std::vector<std::vector<Line>> rows;
  std::optional<std::size_t> highlighted;
  Style highlight;

  void render(Buffer& buf, const Rect& area) const;
};

}  // namespace kyv_tui::tui::widgets
