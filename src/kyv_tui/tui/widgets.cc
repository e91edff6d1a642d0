/*
 * Measures styled text and draws it into a grid of cells. Text passes through clean, then next_cp
 * reads it one scalar value at a time and cp_width measures it, so measuring and drawing agree on
 * columns. Blocks, paragraphs and tables draw through Buffer::put, which clips to the buffer; a
 * later write to a cell replaces an earlier one, so drawing order matters. Positions share the
 * coordinates of the buffer's area, whose origin Buffer subtracts to find a cell.
 */
#include "kyv_tui/tui/widgets.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kyv_core/text.h"

namespace kyv_tui::tui::widgets {

namespace {

// The next scalar value of valid UTF-8 at i (i moves past it).
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and its own low bits; each following byte adds six more. For ┌,
  // E2 94 8C, cp goes 0x2, 0x94, 0x250C. A stray continuation byte would be read as a two-byte
  // lead, hence the need for valid input.
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return cp;
}

int cp_width(char32_t cp) {
  use_utf8_ctype();
  int w = ::wcwidth(static_cast<wchar_t>(cp));
  // wcwidth gives -1 for a character it holds unprintable; counting it as one cell keeps the sums
  // from going backwards.
  return w < 0 ? 1 : w;
}

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

bool needs_cleaning(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) return true;
  }
  return false;
}

}  // namespace

void use_utf8_ctype() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Null when the environment names a locale that is not installed; the lambda then answers
    // false and C.UTF-8 is tried.
    const char* now = std::setlocale(LC_CTYPE, "");
    auto utf8 = [](const char* name) {
      if (!name) return false;
      std::string n(name);
      std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
      return n.find("utf-8") != std::string::npos || n.find("utf8") != std::string::npos;
    };
    if (!utf8(now)) std::setlocale(LC_CTYPE, "C.UTF-8");
  });
}

std::string clean(std::string_view text) {
  if (!needs_cleaning(text)) return std::string(text);
  std::string valid = kyv_core::text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = next_cp(valid, i);
    if (cp == U'\t') {
      out += ' ';
    } else if (is_control(cp)) {
      // ESC (0x1B) ends up here, so an escape sequence in the text reaches the grid as a
      // replacement character followed by ordinary ones.
      kyv_core::text::append_utf8(out, 0xFFFD);
    } else {
      kyv_core::text::append_utf8(out, cp);
    }
  }
  return out;
}

std::size_t width(std::string_view text) {
  std::string c = clean(text);
  std::size_t w = 0;
  for (std::size_t i = 0; i < c.size();) w += static_cast<std::size_t>(cp_width(next_cp(c, i)));
  return w;
}

std::size_t width(const Line& line) {
  std::size_t w = 0;
  for (const auto& s : line) w += width(s.text);
  return w;
}

// The root locale keeps the result the same whatever the user's language, so "I" becomes "i" even
// in a Turkish one. The length may change ("İ" grows from two bytes to three), so byte offsets do
// not carry over.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

Rect Rect::intersect(const Rect& o) const {
  std::uint32_t x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  std::uint32_t x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
  if (x1 <= x0 || y1 <= y0) return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), 0, 0};
  return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), static_cast<std::uint16_t>(x1 - x0),
              static_cast<std::uint16_t>(y1 - y0)};
}

Buffer::Buffer(Rect area) : area_(area), cells_(std::size_t{area.w} * area.h) {}

// Cells lie row after row. The position is not checked, so callers clip to the area first.
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.w + (x - area_.x)];
}
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.w + (x - area_.x)];
}

std::uint16_t Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                          std::uint32_t max_x) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  std::uint32_t end = std::min<std::uint32_t>(max_x, area_.right());
  std::string c = clean(text);
  std::uint32_t col = x;
  for (std::size_t i = 0; i < c.size();) {
    std::size_t start = i;
    char32_t cp = next_cp(c, i);
    int w = cp_width(cp);
    std::string_view sym(c.data() + start, i - start);
    if (w == 0) {
      if (col > x) {
        // A mark with no width joins the character before it, stepping over the empty right half
        // of a wide one: after a wide character at 4, col is 6 and cell 5 is a continuation, so
        // the mark goes to 4. With nothing written before it in this call, it is dropped.
        std::uint32_t back = col - 1;
        while (back > x && at(static_cast<std::uint16_t>(back), y).cont) --back;
        at(static_cast<std::uint16_t>(back), y).sym.append(sym);
      }
      continue;
    }
    // A wide character is not split: with col 9 and end 10 it would need 11, so writing stops and
    // column 9 stays as it was.
    if (col + static_cast<std::uint32_t>(w) > end) break;
    Cell& cell = at(static_cast<std::uint16_t>(col), y);
    cell.sym.assign(sym);
    cell.style = style;
    cell.cont = false;
    if (w == 2) {
      Cell& next = at(static_cast<std::uint16_t>(col + 1), y);
      // The right half stays empty so that row and text yield the character once, while the style
      // still covers both cells.
      next.sym.clear();
      next.style = style;
      next.cont = true;
    }
    col += static_cast<std::uint32_t>(w);
  }
  return static_cast<std::uint16_t>(col);
}

std::uint16_t Buffer::put_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint32_t max_x) {
  for (const auto& s : line) x = put(x, y, s.text, s.style, max_x);
  return x;
}

void Buffer::patch(const Rect& r, const Style& style) {
  Rect in = r.intersect(area_);
  for (std::uint32_t y = in.y; y < in.bottom(); ++y) {
    for (std::uint32_t x = in.x; x < in.right(); ++x) {
      Cell& c = at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
      c.style = c.style.patch(style);
    }
  }
}

void Buffer::clear(const Rect& r) {
  Rect in = r.intersect(area_);
  for (std::uint32_t y = in.y; y < in.bottom(); ++y) {
    for (std::uint32_t x = in.x; x < in.right(); ++x) {
      at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)) = Cell{};
    }
  }
}

std::string Buffer::row(std::uint16_t y) const {
  std::string out;
  for (std::uint32_t x = area_.x; x < area_.right(); ++x) {
    const Cell& c = at(static_cast<std::uint16_t>(x), y);
    if (!c.cont) out += c.sym;
  }
  return out;
}

std::string Buffer::text(const Rect& r) const {
  Rect in = r.intersect(area_);
  std::string out;
  for (std::uint32_t y = in.y; y < in.bottom(); ++y) {
    if (y != in.y) out += '\n';
    for (std::uint32_t x = in.x; x < in.right(); ++x) {
      const Cell& c = at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
      if (!c.cont) out += c.sym;
    }
  }
  return out;
}

namespace {

std::vector<std::uint16_t> split(std::uint16_t total, const std::vector<Constraint>& parts) {
  std::vector<std::uint16_t> sizes(parts.size(), 0);
  std::uint32_t left = total, shares = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].kind == Constraint::Length) {
      // Fixed lengths are served in order from what is left; once that runs out, later ones
      // shrink, down to 0.
      sizes[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(parts[i].value, left));
      left -= sizes[i];
    } else {
      shares += parts[i].value;
    }
  }
  if (shares > 0) {
    std::uint32_t given = 0, seen = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].kind != Constraint::Fill) continue;
      seen += parts[i].value;
      // Rounding the running end instead of each size makes the fills add up to exactly left: 10
      // cells over three equal shares end at 3, 6 and 10, giving 3, 3 and 4.
      std::uint32_t upto = left * seen / shares;  // the last fill takes the rounding
      sizes[i] = static_cast<std::uint16_t>(upto - given);
      given = upto;
    }
  }
  return sizes;
}

}  // namespace

std::vector<Rect> rows(const Rect& area, const std::vector<Constraint>& parts) {
  std::vector<Rect> out;
  std::uint16_t y = area.y;
  for (auto h : split(area.h, parts)) {
    out.push_back(Rect{area.x, y, area.w, h});
    y = static_cast<std::uint16_t>(y + h);
  }
  return out;
}

std::vector<Rect> columns(const Rect& area, const std::vector<Constraint>& parts) {
  std::vector<Rect> out;
  std::uint16_t x = area.x;
  for (auto w : split(area.w, parts)) {
    out.push_back(Rect{x, area.y, w, area.h});
    x = static_cast<std::uint16_t>(x + w);
  }
  return out;
}

Rect Block::inner(const Rect& a) const {
  std::uint32_t l = std::uint32_t{left} + margin.left, r = std::uint32_t{right} + margin.right;
  std::uint32_t t = std::uint32_t{top} + margin.top, b = std::uint32_t{bottom} + margin.bottom;
  Rect out{static_cast<std::uint16_t>(std::min<std::uint32_t>(a.x + l, a.right())),
           static_cast<std::uint16_t>(std::min<std::uint32_t>(a.y + t, a.bottom())), 0, 0};
  // Comparing before subtracting keeps the unsigned size from wrapping; an area too small for its
  // borders and margin gives 0. With w 10, both side borders and a left margin of 1, l is 2, r is
  // 1 and 7 remain.
  out.w = static_cast<std::uint16_t>(a.w > l + r ? a.w - l - r : 0);
  out.h = static_cast<std::uint16_t>(a.h > t + b ? a.h - t - b : 0);
  return out;
}

// Edges go first, then corners over their ends, then the title over the top edge. A corner needs
// both its sides; with one of them off, the other edge runs through to the end.
void Block::render(Buffer& buf, const Rect& a) const {
  if (a.empty()) return;
  auto x1 = static_cast<std::uint16_t>(a.right() - 1), y1 = static_cast<std::uint16_t>(a.bottom() - 1);
  for (std::uint32_t x = a.x; x <= x1; ++x) {
    if (top) buf.put(static_cast<std::uint16_t>(x), a.y, set.horizontal, border, x + 1);
    if (bottom) buf.put(static_cast<std::uint16_t>(x), y1, set.horizontal, border, x + 1);
  }
  for (std::uint32_t y = a.y; y <= y1; ++y) {
    if (left) buf.put(a.x, static_cast<std::uint16_t>(y), set.vertical, border, a.x + 1u);
    if (right) buf.put(x1, static_cast<std::uint16_t>(y), set.vertical, border, x1 + 1u);
  }
  if (top && left) buf.put(a.x, a.y, set.top_left, border, a.x + 1u);
  if (top && right) buf.put(x1, a.y, set.top_right, border, x1 + 1u);
  if (bottom && left) buf.put(a.x, y1, set.bottom_left, border, a.x + 1u);
  if (bottom && right) buf.put(x1, y1, set.bottom_right, border, x1 + 1u);
  if (!title.empty() && top) {
    std::uint16_t tx = static_cast<std::uint16_t>(a.x + (left ? 1 : 0));
    buf.put_line(tx, a.y, title, a.right() - (right ? 1 : 0));
  }
}

namespace {

// One display row of a wrapped line.
using Row = Line;

// Breaks by character, not by word: "abcdef" in width 4 gives "abcd" and "ef". It starts with one
// row, so an empty line still takes a blank one, and used runs on across spans.
std::vector<Row> wrap_line(const Line& line, std::uint16_t w) {
  std::vector<Row> out(1);
  std::size_t used = 0;
  for (const auto& span : line) {
    std::string c = clean(span.text);
    std::string piece;
    for (std::size_t i = 0; i < c.size();) {
      std::size_t start = i;
      char32_t cp = next_cp(c, i);
      auto cw = static_cast<std::size_t>(cp_width(cp));
      // A mark without width stays with its character. A break also needs something on the current
      // row, so a character wider than the whole row does not leave an empty row before it.
      if (cw > 0 && used + cw > w && used > 0) {
        if (!piece.empty()) out.back().push_back(Span{piece, span.style});
        piece.clear();
        out.emplace_back();
        used = 0;
      }
      piece.append(c, start, i - start);
      used += cw;
    }
    if (!piece.empty()) out.back().push_back(Span{piece, span.style});
  }
  return out;
}

}  // namespace

void Paragraph::render(Buffer& buf, const Rect& a) const {
  if (a.empty()) return;
  std::vector<Row> shown;
  for (const auto& l : lines) {
    if (wrap) {
      for (auto& r : wrap_line(l, a.w)) shown.push_back(std::move(r));
    } else {
      shown.push_back(l);
    }
  }
  // offset counts display rows after wrapping, not lines; past the end nothing is drawn.
  for (std::size_t i = offset, y = a.y; i < shown.size() && y < a.bottom(); ++i, ++y) {
    std::size_t lw = width(shown[i]);
    std::uint32_t x = a.x;
    // The lw < a.w test also guards the unsigned subtraction; a wider row starts at the left and
    // is cut. For width 10 and text 4, centred text starts 3 cells in and right-aligned text 6.
    if (lw < a.w && align == Align::Center) x += static_cast<std::uint32_t>((a.w - lw) / 2);
    if (lw < a.w && align == Align::Right) x += static_cast<std::uint32_t>(a.w - lw);
    buf.put_line(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), shown[i], a.right());
  }
}

void Table::render(Buffer& buf, const Rect& a) const {
  if (a.empty()) return;
  std::uint32_t y = a.y;
  // Takes y by reference, so each call draws on the current row. Columns stop at the shorter of
  // widths and cells.
  auto draw_row = [&](const std::vector<Line>& cells) {
    std::uint32_t x = a.x;
    for (std::size_t c = 0; c < widths.size() && c < cells.size() && x < a.right(); ++c) {
      std::uint32_t end = std::min<std::uint32_t>(x + widths[c], a.right());
      buf.put_line(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), cells[c], end);
      x = end + spacing;
    }
  };
  if (!header.empty() && y < a.bottom()) {
    draw_row(header);
    ++y;
  }
  for (std::size_t r = 0; r < rows.size() && y < a.bottom(); ++r, ++y) {
    draw_row(rows[r]);
    if (highlighted && *highlighted == r) {
      // This follows the drawing because put replaces a cell's style. The patch also covers the
      // gaps and the space right of the last column.
      buf.patch(Rect{a.x, static_cast<std::uint16_t>(y), a.w, 1}, highlight);
    }
  }
}

}  // namespace kyv_tui::tui::widgets
