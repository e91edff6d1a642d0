/*
 * Paints one frame of the dashboard from the App's state into a cell buffer, keeping nothing from
 * one frame to the next. The entry is draw: an open log view takes the whole area, otherwise
 * regions cuts it into header, sidebar, main pane, events and key bar, and each is painted in
 * turn. The overlay comes last, because a dialog clears and covers cells that the panes have
 * already written. Table cells and their headings are built in separate functions that share one
 * set of column flags, so the two must change together.
 */
#include "kyv_tui/tui/ui.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "kyv_tui/tui/fmt.h"
#include "kyv_tui/tui/header.h"
#include "kyv_tui/tui/mouse.h"

namespace kyv_tui::tui::ui {

using widgets::Span;
using widgets::Style;
using widgets::kBold;
using widgets::kFaint;
using widgets::kReversed;

namespace {

// Local short form, so that the drawing code below can name a colour without the Style prefix; it
// adds no bold, faint or reversed bit.
Style fg(widgets::Color c) { return Style::fg_of(c); }

// Folds ASCII letters by hand, so "Running" and "running" both pass whatever the locale; other
// bytes are compared as they are.
bool running(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l == "running";
}

// Stops at 0 where unsigned subtraction would wrap: sub(1, 2) is 0, not 65535. The parameters have
// 32 bits so that a sum such as n + 5u arrives whole.
std::uint16_t sub(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a > b ? a - b : 0); }

// Counts with widgets::chars instead of bytes, since keys such as "⏎ tab →" hold multi-byte
// characters. Text of n or more characters comes back uncut, so a caller that needs a fixed column
// truncates first.
std::string pad(std::string_view s, std::size_t n) {
  std::string out(s);
  std::size_t c = widgets::chars(s);
  if (c < n) out.append(n - c, ' ');
  return out;
}

// Skips leading blanks and stops at the next one: "  update web" gives "update". Empty or blank
// text gives "".
std::string first_word(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return "";
  std::size_t j = s.find_first_of(" \t\r\n", i);
  return std::string(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
}

}  // namespace

// Splits the height first and then the middle band's width. An area of 120 by 40 gets 3 header
// rows, 7 for events and 1 for keys, which leaves 29 rows, with a sidebar of 30 columns beside a
// main pane of 90.
Regions regions(const Rect& area) {
  // Under 20 rows the events pane gets no height, and draw skips it, so that a small terminal
  // keeps its rows for the main pane.
  std::uint16_t events = area.h >= 30 ? 7 : area.h >= 20 ? 5 : 0;
  auto v = widgets::rows(area, {widgets::Constraint::length(3), widgets::Constraint::fill(1),
                                widgets::Constraint::length(events), widgets::Constraint::length(1)});
  // A quarter of the width within limits: 80 columns give 20, raised to 24, and 200 give 50,
  // lowered to 36.
  auto side = static_cast<std::uint16_t>(std::clamp(area.w / 4, 24, 36));
  auto h = widgets::columns(v[1], {widgets::Constraint::length(side), widgets::Constraint::fill(1)});
  return Regions{v[0], h[0], h[1], v[2], v[3]};
}

// Focus shows in the border set as well as in the colour. The monochrome theme has the same colour
// for accent, dim and label, so there the border's shape is what tells the focused pane.
widgets::Block pane(const app::App& app, std::string_view title, bool focused) {
  const auto& t = app.theme;
  widgets::Block b;
  b.margin = widgets::Margin{1, 1, 0, 0};
  if (focused) {
    b.set = widgets::kRounded;
    b.border = fg(t.accent);
    b.title = {Span{::fmt::format(" {} ", title), fg(t.accent).with(kBold)}};
  } else {
    b.set = widgets::kPlain;
    b.border = fg(t.dim);
    b.title = {Span{::fmt::format(" {} ", title), fg(t.label).with(kBold)}};
  }
  return b;
}

// The frame of the centred dialogs. Callers clear the box before they render it, since the panes
// beneath have already been painted.
widgets::Block modal(const app::App& app, std::string_view title, bool danger) {
  auto c = danger ? app.theme.bad : app.theme.accent;
  widgets::Block b;
  b.set = widgets::kRounded;
  b.border = fg(c);
  b.margin = widgets::Margin{2, 2, 1, 0};
  b.title = {Span{::fmt::format(" {} ", title), fg(c).with(kBold)}};
  return b;
}

// Drops hints from the place before the last, so the first and the last survive: a, b, c, d
// becomes a, b, d and then a, d. Two hints or fewer are kept even when too wide, and keybar then
// bounds the line by the area's right edge.
std::vector<std::pair<std::string, std::string>> fit_hints(std::vector<std::pair<std::string, std::string>> hints,
                                                           std::size_t width) {
  // Mirrors the layout in keybar: one leading blank, then for each hint the key, a blank, the
  // label and two blanks. An empty label is drawn without its blank, so such a hint counts one
  // more than it takes.
  auto needed = [&] {
    std::size_t n = 1;
    for (const auto& [k, l] : hints) n += widgets::chars(k) + widgets::chars(l) + 3;
    return n;
  };
  if (hints.size() >= 3) {
    while (needed() > width && hints.size() > 2) hints.erase(hints.end() - 2);
  }
  return hints;
}

// Paints the bottom row, for the panes and for the log view alike. A filter or search being typed
// replaces the hints; otherwise the hints go in first and a busy note or recent toast is laid over
// their right end.
void keybar(Buffer& buf, const app::App& app, const Rect& area) {
  if (area.empty()) return;
  const auto& t = app.theme;
  // The row stays blank while a command is typed: palette_box shows the input in its own box just
  // above.
  if (std::holds_alternative<app::mode::Command>(app.mode)) return;
  if (const auto* f = std::get_if<app::mode::Filter>(&app.mode)) {
    buf.put_line(area.x, area.y,
                 {Span{" /", fg(t.accent).with(kBold)}, Span{f->input, fg(t.text).with(kBold)},
                  Span{"▏", fg(t.accent)}},
                 area.right());
    return;
  }
  // A log view has an input just while a search is being typed; without one it falls through to
  // the ordinary hints.
  if (const auto* v = std::get_if<logs::LogView>(&app.mode); v && v->input) {
    buf.put_line(area.x, area.y,
                 {Span{" search /", fg(t.accent).with(kBold)}, Span{*v->input, fg(t.text).with(kBold)},
                  Span{"▏", fg(t.accent)}},
                 area.right());
    return;
  }
  auto hints = fit_hints(app.hints(), area.w);
  Line line{Span{" ", Style{}}};
  for (const auto& [k, l] : hints) {
    line.push_back(Span{k, fg(t.accent).with(kBold)});
    if (!l.empty()) line.push_back(Span{" " + l, t.faint(t.label)});
    line.push_back(Span{"  ", fg(t.dim)});
  }
  buf.put_line(area.x, area.y, line, area.right());

  // Work in progress wins over a toast, so an older message cannot hide that something is still
  // running.
  std::optional<Span> msg;
  if (app.busy) {
    msg = Span{::fmt::format("◐ {}… ", *app.busy), fg(t.warn)};
  } else if (app.last_toast) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(app.clock().now() - app.last_toast->at);
    // The age is cut to whole seconds, so a toast 5.9 s old counts as 5 and still shows; it goes
    // at 6 s.
    if (age.count() <= 5) {
      const auto& lv = app.last_toast->level;
      auto c = lv == "warn" ? t.warn : lv == "error" ? t.bad : t.good;
      msg = Span{::fmt::format("{} ", fmt::trunc(app.last_toast->text, 70)), fg(c).with(kBold)};
    }
  }
  if (msg) {
    // The width is capped at the row's own, so the subtraction below cannot pass its left edge.
    // The clear then removes the hints under the message, whose letters could otherwise show
    // beside it.
    auto w = static_cast<std::uint16_t>(std::min<std::size_t>(widgets::width(msg->text), area.w));
    Rect r{static_cast<std::uint16_t>(area.right() - w), area.y, w, 1};
    buf.clear(r);
    buf.put(r.x, r.y, msg->text, msg->style, area.right());
  }
}

// Builds the spans from left to right: the replica's slot, the clock time, then the text cut at
// the search matches. Slot 0 means that no replica tag is drawn.
Line log_line(const theme::Theme& t, const logs::LogLine& line, std::string_view query) {
  Line out;
  if (line.slot != 0) {
    const widgets::Color colors[] = {t.accent, t.frozen, t.good, t.warn, t.label};
    // Five colours in rotation: slot 1 takes the first, slot 5 the last, and slot 6 starts over.
    out.push_back(Span{::fmt::format("{} ", line.slot), fg(colors[(line.slot - 1) % 5]).with(kBold)});
    out.push_back(Span{"│ ", fg(t.dim)});
  }
  if (!line.time.empty()) {
    const std::string& s = line.time;
    // True at the end of the text or at the first byte of a UTF-8 character, whose continuation
    // bytes have 10 as their top bits. Cutting elsewhere would leave half a character in a span.
    auto boundary = [&](std::size_t i) { return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; };
    // In a stamp laid out as YYYY-MM-DDTHH:MM:SS the clock is the 8 bytes from 11 on. A shorter
    // stamp, or one where a cut would split a character, is shown whole.
    std::string clock = s.size() >= 19 && boundary(11) && boundary(19) ? s.substr(11, 8) : s;
    out.push_back(Span{clock + " ", fg(t.dim)});
  }
  // Plain substring tests on the lowered text, with the error words first: a line holding both
  // "warn" and "error" takes the bad colour.
  std::string low = widgets::lower(line.text);
  auto color = low.find("error") != std::string::npos || low.find("traceback") != std::string::npos ||
                       low.find("panic") != std::string::npos
                   ? t.bad
               : low.find("warn") != std::string::npos ? t.warn
                                                       : t.text;
  // Here at is the first byte not yet put out. The loop relies on matches that ascend and are as
  // long as the query in bytes: "aXbX" searched for "X" matches at 1 and 3 and gives a, X, b, X,
  // with no tail left.
  std::size_t at = 0;
  auto found = logs::find_matches(line.text, query);
  if (found.empty()) {
    out.push_back(Span{line.text, fg(color)});
    return out;
  }
  for (std::size_t m : found) {
    if (m > at) out.push_back(Span{line.text.substr(at, m - at), fg(color)});
    out.push_back(Span{line.text.substr(m, query.size()), fg(t.warn).with(kBold | kReversed)});
    at = m + query.size();
  }
  if (at < line.text.size()) out.push_back(Span{line.text.substr(at), fg(color)});
  return out;
}

// Walks the events from the back, so the last one held comes first, and stops at count lines. A
// caller passes the pane's height, and no line is built that could not be shown.
std::vector<Line> event_lines(const theme::Theme& t, const std::vector<model::Event>& events, std::size_t count,
                              std::int64_t offset) {
  std::vector<Line> out;
  for (auto it = events.rbegin(); it != events.rend() && out.size() < count; ++it) {
    const auto& e = *it;
    // The event's time is in milliseconds and the offset in seconds, so the division comes before
    // the sum.
    std::int64_t s = static_cast<std::int64_t>(e.at / 1000) + offset;
    // The remainder of a negative number is negative in C++, so a day is added and the remainder
    // taken again: second 0 with an offset of -3600 becomes 82800, which prints as 23:00:00.
    s = ((s % 86400) + 86400) % 86400;
    Line l;
    l.push_back(Span{::fmt::format(" {:02}:{:02}:{:02} ", s / 3600, (s % 3600) / 60, s % 60), fg(t.dim)});
    // A level other than warn and error gets the dim dot. The message below takes the glyph's
    // style too, except at level info, where it uses the text colour.
    Style glyph = e.level == "warn" ? fg(t.warn) : e.level == "error" ? fg(t.bad) : fg(t.dim);
    l.push_back(Span{e.level == "warn" ? "▲" : e.level == "error" ? "✖" : "·", glyph});
    std::string source = e.service.empty() ? e.stack : e.stack + "/" + e.service;
    // Truncated to 18 and then padded to 18, so that the messages start in one column.
    l.push_back(Span{::fmt::format(" {} ", pad(fmt::trunc(widgets::clean(source), 18), 18)), t.faint(t.label)});
    l.push_back(Span{e.message, e.level == "info" ? fg(t.text) : glyph});
    out.push_back(std::move(l));
  }
  return out;
}

// The first word of the value picks its colour: "remove web" is shown in the bad colour, "update
// web" in the warning one, and a value starting with another word as plain text.
std::vector<Line> confirm_lines(const theme::Theme& t, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Line> out;
  for (const auto& [k, v] : pairs) {
    std::string w = first_word(v);
    auto c = w == "remove" ? t.bad : w == "update" ? t.warn : w == "create" ? t.good : t.text;
    out.push_back(Line{Span{pad(k, 12), t.faint(t.label)}, Span{v, fg(c)}});
  }
  return out;
}

// Keeps the commands in their given order. A command stays while the input is a prefix of it, and
// also once the input has gone past its first word: "scale web 3" still lists a command that
// begins with "scale".
std::vector<std::pair<std::string, std::string>> palette(const std::vector<std::pair<std::string, std::string>>& commands,
                                                         std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : commands) {
    std::string first = first_word(c.first);
    if (input.empty() || std::string_view(c.first).starts_with(input) || input.starts_with(first)) out.push_back(c);
  }
  return out;
}

// The lookup takes the word as given, since it ignores ASCII case itself; only the printed word is
// lowered.
Line status_word(const theme::Theme& t, std::string_view word) {
  auto [glyph, style] = t.status(word);
  return Line{Span{glyph, style}, Span{" ", Style{}}, Span{widgets::lower(word), style}};
}

// The sidebar. Stacks and sandboxes are one list of items, and group headings and blank rows are
// put between them, so a row's number differs from its item's index.
void item_list(Buffer& buf, const app::App& app, const Rect& area) {
  const auto& t = app.theme;
  auto block = pane(app, app.filter.empty() ? "overview" : "/" + app.filter, app.focus == 0);
  block.render(buf, area);
  Rect in = block.inner(area);
  if (in.empty()) return;
  auto items = app.items();
  if (items.empty()) {
    buf.put(in.x, in.y, app.filter.empty() ? "nothing yet" : "no match", t.faint(t.label), in.right());
    return;
  }
  auto rows = mouse::list_rows(items);
  // The selection is turned from an item index into a row before scrolling is worked out. Headings
  // and blanks take screen rows too, and counting items alone could leave the selected one out of
  // view.
  std::size_t sel = mouse::selected_row(rows, app.selected);
  std::size_t first = mouse::first_shown(sel, in.h);
  const std::size_t w = in.w;
  for (std::size_t r = first, y = in.y; r < rows.size() && y < in.bottom(); ++r, ++y) {
    auto yy = static_cast<std::uint16_t>(y);
    const auto& row = rows[r];
    if (row.kind == mouse::ListRow::Blank) continue;
    if (row.kind == mouse::ListRow::Header) {
      buf.put(in.x, yy, row.group == app::Item::Stack ? "STACKS" : "SANDBOXES", fg(t.label).with(kBold), in.right());
      continue;
    }
    const auto& item = items[row.item];
    bool selected = row.item == app.selected;
    Line l;
    std::string name, tag;
    Style tag_style;
    if (item.kind == app::Item::Stack) {
      const auto& s = app.overview.stacks[item.index];
      auto [glyph, st] = t.status(s.state());
      l.push_back(Span{glyph, st});
      std::uint64_t healthy = 0, wanted = 0;
      for (const auto& sv : s.services) {
        healthy += sv.healthy;
        wanted += sv.replicas;
      }
      // Sums over the stack's services: two of them at 1/1 and 1/2 healthy show "2/3", with "↻ "
      // in front during an update. The tag turns to the warning colour as soon as the sums differ.
      tag = ::fmt::format("{}{}/{}", s.state() == "updating" ? "↻ " : "", healthy, wanted);
      tag_style = healthy == wanted ? t.faint(t.label) : fg(t.warn);
      name = widgets::clean(s.name);
    } else {
      const auto& s = app.overview.sandboxes[item.index];
      auto [glyph, st] = t.status(s.status);
      l.push_back(Span{glyph, st});
      // The owner label is tested before the kind, so a virtual machine with that label shows
      // "mcp". A sandbox of no listed kind has an empty tag.
      tag = s.labels.contains("kyv.owner") ? "mcp" : s.kind == "virtual-machine" ? "vm" : s.kind == "oci" ? "oci" : "";
      tag_style = fg(t.dim);
      name = widgets::clean(s.name);
    }
    // A row is the glyph, a blank, the name, a gap and the tag. With 30 columns and the tag "2/3"
    // the name gets at most 24; a name of 10 leaves a gap of 15, and 1 + 1 + 10 + 15 + 3 is 30.
    // The tests before each subtraction keep a narrow pane from wrapping to a huge length.
    std::size_t tl = widgets::chars(tag);
    std::string shown = fmt::trunc(name, static_cast<unsigned>(w > tl + 3 ? w - tl - 3 : 0));
    std::size_t n = widgets::chars(shown);
    l.push_back(Span{" ", Style{}});
    l.push_back(Span{shown, selected ? fg(t.text).with(kBold) : fg(t.text)});
    l.push_back(Span{std::string(w > n + tl + 2 ? w - n - tl - 2 : 0, ' '), Style{}});
    l.push_back(Span{tag, tag_style});
    buf.put_line(in.x, yy, l, in.right());
    if (selected) {
      // Laid over the finished row, so it must follow put_line. It carries no foreground of its
      // own, and turns faint when the focus is in the main pane.
      buf.patch(Rect{in.x, yy, in.w, 1}, Style{std::nullopt, static_cast<std::uint8_t>(
                                                                  app.focus == 0 ? kReversed : kReversed | kFaint)});
    }
  }
}

// Collects the details as lines and paints them in one wrapped paragraph. The CPU and memory
// fields are left out unless the sandbox is running; an absent value in the remaining fields shows
// as "-" or drops its line.
void sandbox(Buffer& buf, const app::App& app, const model::Sandbox& s, const Rect& area) {
  const auto& t = app.theme;
  auto block = pane(app, s.name, false);
  block.render(buf, area);
  std::vector<Line> lines;
  auto field = [&](std::string_view label, Line value) {
    Line l{Span{pad(label, 10), t.faint(t.label)}};
    l.insert(l.end(), value.begin(), value.end());
    lines.push_back(std::move(l));
  };
  Style bold = fg(t.text).with(kBold);
  lines.push_back(status_word(t, s.status));
  lines.push_back({});
  field("kind", {Span{s.kind == "oci"                ? "application container (OCI)"
                      : s.kind == "virtual-machine" ? "virtual machine"
                                                    : "system container",
                      fg(t.text)}});
  field("image", {Span{s.image, fg(t.text)}});
  field("address", {Span{s.ip.value_or("-"), fg(t.text)}});
  if (running(s.status)) {
    // The chart's top is at least 25, so a history that peaks at 4 percent is drawn low instead of
    // filling the full height.
    float top = 25.0f;
    for (float v : s.cpu_history) top = std::max(top, v);
    field("cpu", {Span{fmt::spark(s.cpu_history, 24, top), fg(t.accent)},
                  Span{s.cpu_pct ? ::fmt::format(" {:.0f}%", *s.cpu_pct) : " -", bold}});
    field("memory", {Span{s.mem_bytes ? fmt::bytes(*s.mem_bytes) : "-", bold}});
  }
  if (s.disk_bytes) field("disk", {Span{fmt::bytes(*s.disk_bytes), bold}});
  std::string created;
  {
    // Copies up to 19 characters, the length of YYYY-MM-DDTHH:MM:SS, which leaves out fractions
    // and the zone. It steps by whole UTF-8 characters, so an odd value is not cut inside one, and
    // a "T" becomes a blank.
    std::size_t i = 0, count = 0;
    while (i < s.created_at.size() && count < 19) {
      std::size_t j = i + 1;
      while (j < s.created_at.size() && (static_cast<unsigned char>(s.created_at[j]) & 0xC0) == 0x80) ++j;
      created += s.created_at.substr(i, j - i) == "T" ? " " : s.created_at.substr(i, j - i);
      i = j;
      ++count;
    }
  }
  field("created", {Span{created, fg(t.text)}});
  std::vector<std::string> labels;
  for (const auto& [k, v] : s.labels) {
    // Labels under the "kyv." prefix are hidden, apart from the owner, which also decides the
    // sidebar's tag.
    if (k.starts_with("kyv.") && k != "kyv.owner") continue;
    labels.push_back(v.empty() ? k : k + "=" + v);
  }
  if (!labels.empty()) {
    lines.push_back({});
    lines.push_back({Span{"LABELS", fg(t.label).with(kBold)}});
    for (const auto& l : labels) lines.push_back({Span{"  " + l, fg(t.text)}});
  }
  widgets::Paragraph{lines, true}.render(buf, block.inner(area));
}

namespace {

// Caps instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464 and a layout
// far too small.
std::uint16_t u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

// Widths with one column filling what the others and the spacing leave.
std::vector<std::uint16_t> fill_widths(std::vector<std::uint16_t> widths, std::size_t fill, std::uint16_t total,
                                       std::uint16_t min = 0) {
  // Starts with the single blank between neighbouring columns, so four columns begin at 3. The
  // entry at fill is left out of the sum, and its value on entry does not matter.
  std::uint32_t used = static_cast<std::uint32_t>(widths.size() > 0 ? widths.size() - 1 : 0);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i != fill) used += widths[i];
  }
  // The minimum wins over the total: when the other columns leave less than min, the widths add up
  // to more than the table has.
  widths[fill] = std::max<std::uint16_t>(min, sub(total, used));
  return widths;
}

// The floor keeps a quiet series from being stretched to full height, and is the whole answer for
// an empty history.
float top_of(const std::vector<float>& values, float floor) {
  float top = floor;
  for (float v : values) top = std::max(top, v);
  return top;
}

// The result is unsigned, so a clock set before the epoch gives 0 instead of a huge number.
std::uint64_t now_seconds(const app::App& app) {
  long long n = app.clock().unix_seconds();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The last line of a text whose lines end at line feeds.
std::string_view last_line(std::string_view s) {
  // One line ending is removed first, or text that ends in a line feed would give an empty last
  // line: "a\r\nb\r\n" gives "b".
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.ends_with('\r')) s.remove_suffix(1);
  auto nl = s.rfind('\n');
  return nl == std::string_view::npos ? s : s.substr(nl + 1);
}

// Shows the first port and counts the others: "host:8080" to target 80, with one more port, gives
// ":8080 → 80 +1". The search for the colon runs from the right, so colons inside the host do not
// matter.
std::string port_text(const model::Service& sv) {
  if (sv.ports.empty()) return "-";
  const auto& p = sv.ports[0];
  auto colon = p.listen.rfind(':');
  std::string listen = colon == std::string::npos ? p.listen : p.listen.substr(colon + 1);
  std::string more = sv.ports.size() > 1 ? ::fmt::format(" +{}", sv.ports.size() - 1) : "";
  return ::fmt::format(":{} → {}{}", listen, p.target, more);
}

// Gives a summary line, a blank one and a line for each slot. stack_parts reserves the height from
// the same count, so a line added here needs a row there.
std::vector<Line> rollout_lines(const theme::Theme& t, const model::Rollout& r, std::uint16_t wr, std::uint64_t now) {
  // A rollout with no replicas has a total of 0; the test avoids the division and leaves the bar
  // empty.
  double fraction = r.total ? static_cast<double>(r.done) / static_cast<double>(r.total) : 0.0;
  // The old revision comes from the first slot that has one; when none has, as in a first
  // deployment, the line starts with "new".
  std::string from = "new";
  for (const auto& sl : r.slots) {
    if (sl.old_rev) {
      from = *sl.old_rev;
      break;
    }
  }
  bool wide = wr > 99;
  std::vector<Line> out;
  out.push_back({Span{::fmt::format("{} → ", from), t.faint(t.label)}, Span{r.to_rev, fg(t.text).with(kBold)},
                 Span{wide ? ::fmt::format("   {} · {} at a time · {} ago   ", r.order, r.parallelism,
                                           fmt::age(r.started_at, now))
                           : ::fmt::format("   {}   ", r.order),
                      t.faint(t.label)},
                 Span{fmt::bar(wide ? 18 : 12, fraction), fg(t.warn)},
                 Span{::fmt::format(" {}/{}", r.done, r.total), fg(t.text).with(kBold)}});
  out.push_back({});
  for (const auto& sl : r.slots) {
    Line l{Span{::fmt::format("slot {:<3}", sl.slot), t.faint(t.label)}};
    if (sl.old) {
      auto [og, os] = t.status(sl.old_state);
      l.push_back(Span{pad(sl.old_rev ? fmt::trunc(*sl.old_rev, 10) : "", 10), fg(t.dim)});
      l.push_back(Span{og, os});
      l.push_back(Span{" " + pad(sl.old_state, 10), os});
      if (wide) l.push_back(Span{pad(fmt::trunc(*sl.old, 20), 20), t.faint(t.label)});
    } else {
      // As wide as the old replica's cells: revision 10, glyph 1, blank and state 11 make 22, and
      // the instance name of the wide form adds 20. A change to one of those widths must be made
      // here too.
      l.push_back(Span{pad("(new slot)", wide ? 42 : 22), fg(t.dim)});
    }
    // A slot whose turn has not come shows a dot; the arrow appears with the first new state other
    // than "waiting".
    if (sl.new_state == "waiting") {
      l.push_back(Span{"    ·    ", fg(t.dim)});
    } else {
      l.push_back(Span{"  ━━━▶  ", fg(t.accent)});
    }
    auto [ng, ns] = t.status(sl.new_state);
    l.push_back(Span{pad(r.to_rev, 10), fg(t.dim)});
    l.push_back(Span{ng, ns});
    l.push_back(Span{" " + pad(sl.new_state, 11), ns});
    if (wr >= 100) l.push_back(Span{sl.new_.value_or(""), t.faint(t.label)});
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// Optional columns come in as the width grows: at 80 the first flag is set and the other two are
// not. The same flags must go to the headings and to the cells.
ServiceColumns service_columns(std::uint16_t width) { return ServiceColumns{width > 71, width > 81, width > 99}; }

// The thresholds are not in ascending order, so a flag's place says nothing of when it comes in:
// at 70 columns the first and third are set, and the second waits for 76.
ReplicaColumns replica_columns(std::uint16_t width) {
  return ReplicaColumns{width > 59, width > 75, width > 65, width > 83, width > 91, width > 99};
}

// Cells go in the order of the headings in stack: name, state, replicas, port, then the optional
// ones. A cell pushed under another condition than its heading would shift the rest of the row.
std::vector<std::vector<Line>> service_table(const theme::Theme& t, const std::vector<model::Service>& services,
                                             const ServiceColumns& cols) {
  std::vector<std::vector<Line>> rows;
  for (const auto& sv : services) {
    auto [glyph, st] = t.status(sv.state);
    std::vector<Line> row;
    row.push_back({Span{glyph, st}, Span{" ", Style{}}, Span{sv.service, fg(t.text).with(kBold)}});
    row.push_back({Span{sv.state, st}});
    std::string dots;
    // At most 8 dots, the healthy ones first: 2 of 3 gives "●●○ 2/3". Eight dots and " 8/8" fill
    // exactly the 12 columns of REPLICAS.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(sv.replicas, 8); ++i) dots += i < sv.healthy ? "●" : "○";
    row.push_back({Span{dots, st}, Span{::fmt::format(" {}/{}", sv.healthy, sv.replicas), fg(t.text)}});
    row.push_back({Span{port_text(sv), fg(t.text)}});
    if (cols.traffic) {
      if (sv.ports.empty()) {
        row.push_back({Span{"-", fg(t.dim)}});
      } else {
        const auto& h = sv.ports[0].rate_history;
        // The chart takes 8 columns and the rate 7, as in "   12/s" with its leading blank, which
        // makes the 15 of TRAFFIC. The rate is the last value of the history, or 0 when there is
        // none.
        row.push_back({Span{fmt::spark(h, 8, top_of(h, 5.0f)), fg(t.accent)},
                       Span{::fmt::format(" {:>4.0f}/s", h.empty() ? 0.0f : h.back()), t.faint(t.label)}});
      }
    }
    if (cols.rev) row.push_back({Span{sv.rev, fg(t.dim)}});
    if (cols.image) row.push_back({Span{fmt::trunc(sv.image, 28), t.faint(t.label)}});
    rows.push_back(std::move(row));
  }
  return rows;
}

// Cells follow the headings that stack builds for the replicas, under the same flags; slot, name,
// health and CPU are there at any width.
std::vector<Line> replica_row(const theme::Theme& t, const model::Replica& r, const ReplicaColumns& cols) {
  std::vector<Line> row;
  row.push_back({Span{std::to_string(r.slot), t.faint(t.label)}});
  row.push_back({Span{r.name, fg(t.text)}});
  if (cols.status) {
    auto [g, st] = t.status(r.status);
    row.push_back({Span{g, st}, Span{" " + widgets::lower(r.status), st}});
  }
  {
    auto [g, st] = t.status(r.health);
    // Health "none" means there is no verdict to show, so the cell says "running"; its glyph is
    // still looked up by "none", which the theme draws as good.
    row.push_back({Span{g, st}, Span{" " + (r.health == "none" ? std::string("running") : r.health), st}});
  }
  if (cols.ip) row.push_back({Span{r.ip.value_or("-"), t.faint(t.label)}});
  // Both forms are 5 columns wide, so the figures stay aligned when a sample is absent: 7 percent
  // is "   7%" and no sample is "    -".
  std::string cpu = r.cpu_pct ? ::fmt::format("{:>4.0f}%", *r.cpu_pct) : "    -";
  if (cols.spark) {
    row.push_back({Span{fmt::spark(r.cpu_history, 10, top_of(r.cpu_history, 25.0f)), fg(t.accent)},
                   Span{cpu, fg(t.text)}});
  } else {
    row.push_back({Span{cpu, fg(t.text)}});
  }
  if (cols.mem) row.push_back({Span{r.mem_bytes ? fmt::bytes(*r.mem_bytes) : "-", fg(t.text)}});
  if (cols.disk) row.push_back({Span{r.disk_bytes ? fmt::bytes(*r.disk_bytes) : "-", fg(t.text)}});
  // One flag governs two cells, the place in the rotation and the restarts, just as it adds two
  // headings. No restarts leaves the second cell blank instead of showing 0.
  if (cols.lb) {
    row.push_back({r.in_rotation ? Span{" ⇄", fg(t.good)} : Span{" ·", fg(t.dim)}});
    row.push_back({Span{r.restarts ? std::to_string(r.restarts) : "", fg(t.warn)}});
  }
  return row;
}

std::vector<std::vector<Line>> replica_table(const theme::Theme& t, const std::vector<model::Replica>& replicas,
                                             const ReplicaColumns& cols) {
  std::vector<std::vector<Line>> rows;
  for (const auto& r : replicas) rows.push_back(replica_row(t, r, cols));
  return rows;
}

// Cuts the pane into status, a spacer, services, rollout and replicas. The spacer, parts[1], is
// not handed on, so nothing is painted there.
StackParts stack_parts(const app::App& app, const model::Stack& s, const Rect& inner) {
  const model::Service* sv = app.service_index < s.services.size() ? &s.services[app.service_index] : nullptr;
  // The rollout's slots plus 4: the frame's top border, the summary, the blank line under it and
  // one spare row. Without a selected service or a rollout the height is 0, and stack skips the
  // frame.
  std::uint16_t rollout = sv && sv->rollout ? u16(sv->rollout->slots.size() + 4) : 0;
  auto parts = widgets::rows(inner, {widgets::Constraint::length(1), widgets::Constraint::length(1),
                                     widgets::Constraint::length(u16(s.services.size() + 2)),
                                     widgets::Constraint::length(rollout), widgets::Constraint::fill(1)});
  return StackParts{parts[0], parts[2], parts[3], parts[4]};
}

// Paints from the top down: status, services, then the rollout and replicas of the service picked
// by service_index. Focus 0 is the sidebar, 1 the services and 2 the replicas, which decides the
// highlights below.
void stack(Buffer& buf, const app::App& app, const model::Stack& s, const Rect& area) {
  const auto& t = app.theme;
  auto block = pane(app, s.name, app.focus != 0);
  block.render(buf, area);
  Rect inner = block.inner(area);
  if (inner.empty()) return;
  auto parts = stack_parts(app, s, inner);
  std::uint64_t now = now_seconds(app);

  Line status = status_word(t, s.state());
  // A deployment time of 0 stands for none, and would otherwise print as an age counted from the
  // epoch.
  if (s.deployed_at != 0) {
    status.push_back(Span{::fmt::format("   deployed {} ago{}", fmt::age(s.deployed_at, now),
                                        s.deployed_by.empty() ? "" : " by " + s.deployed_by),
                          t.faint(t.label)});
  }
  if (s.has_previous) status.push_back(Span{"   ↶ rollback available", fg(t.dim)});
  widgets::Paragraph{{status}}.render(buf, parts.status);

  {
    std::uint16_t w = parts.services.w;
    auto cols = service_columns(w);
    std::vector<std::uint16_t> widths{0, 10, 12, 17};
    std::vector<Line> header{{Span{"SERVICE", fg(t.label).with(kBold)}}, {Span{"STATE", fg(t.label).with(kBold)}},
                             {Span{"REPLICAS", fg(t.label).with(kBold)}}, {Span{"PORT", fg(t.label).with(kBold)}}};
    auto col = [&](const char* name, std::uint16_t width) {
      header.push_back({Span{name, fg(t.label).with(kBold)}});
      widths.push_back(width);
    };
    if (cols.traffic) col("TRAFFIC", 15);
    if (cols.rev) col("REV", 9);
    if (cols.image) {
      col("IMAGE", 0);
      // With images shown the service name is fixed at 16 and the image column takes the rest. At
      // 120 columns the others need 79 and the six gaps 6, which leaves 35.
      widths[0] = 16;
      widths = fill_widths(widths, widths.size() - 1, w);
    } else {
      // Without images the name takes the rest: at 80 columns the others and TRAFFIC need 54 and
      // the four gaps 4, which leaves 22.
      widths = fill_widths(widths, 0, w);
    }
    widgets::Table table{widths, 1, header, service_table(t, s.services, cols), std::nullopt, Style{}};
    if (app.focus != 0 && app.service_index < s.services.size()) {
      table.highlighted = app.service_index;
      // The chosen service stays marked, though faint, while the focus is on its replicas, so one
      // can see whose they are.
      table.highlight = Style{std::nullopt, static_cast<std::uint8_t>(app.focus == 1 ? kReversed : kReversed | kFaint)};
    }
    table.render(buf, parts.services);
  }

  // What follows describes one service, so a stack without services, or an index past the end,
  // stops after the table.
  if (app.service_index >= s.services.size()) return;
  const auto& sv = s.services[app.service_index];

  if (!parts.rollout.empty() && sv.rollout) {
    widgets::Block frame{true, false, false, false, widgets::kPlain, fg(t.warn),
                         {Span{::fmt::format(" {} rolling out ", sv.service), fg(t.warn).with(kBold)}}, {}};
    frame.render(buf, parts.rollout);
    Rect in = frame.inner(parts.rollout);
    widgets::Paragraph{rollout_lines(t, *sv.rollout, in.w, now)}.render(buf, in);
  }

  if (parts.replicas.empty()) return;
  widgets::Block frame{true, false, false, false, widgets::kPlain, fg(t.dim),
                       {Span{::fmt::format(" {} ", sv.service), fg(t.label).with(kBold)}, Span{"replicas ", fg(t.dim)}},
                       {}};
  frame.render(buf, parts.replicas);
  Rect in = frame.inner(parts.replicas);
  const model::Replica* probed = nullptr;
  // The probe's output is shown just for the replica under the cursor, and not for a healthy one.
  // The pointer refers into the service's own list, which stays unchanged during the frame.
  if (app.focus == 2 && app.replica_index < sv.instances.size()) {
    const auto& r = sv.instances[app.replica_index];
    if (!r.last_probe.empty() && r.health != "healthy") probed = &r;
  }
  std::vector<Line> notes;
  if (sv.message) notes.push_back({Span{"! " + *sv.message, fg(sv.state == "failing" ? t.bad : t.warn)}});
  for (const auto& p : sv.ports) {
    if (p.error) notes.push_back({Span{::fmt::format("! port {}: {}", p.listen, *p.error), fg(t.bad)}});
  }
  if (probed) {
    notes.push_back({Span{"probe ", t.faint(t.label)}, Span{std::string(last_line(probed->last_probe)), fg(t.warn)}});
  }
  // The notes are gathered before the split because their number sets the height at the bottom;
  // the table gets what is left.
  auto split = widgets::rows(in, {widgets::Constraint::fill(1), widgets::Constraint::length(u16(notes.size()))});
  Rect table_area = split[0];
  if (sv.instances.empty()) {
    buf.put(table_area.x, table_area.y, "no replicas", t.faint(t.label), table_area.right());
  } else {
    auto cols = replica_columns(table_area.w);
    std::vector<std::uint16_t> widths{2, 0};
    std::vector<Line> header;
    auto col = [&](const char* name, std::uint16_t width) {
      header.push_back({Span{name, fg(t.label).with(kBold)}});
      widths.push_back(width);
    };
    header.push_back({Span{"#", fg(t.label).with(kBold)}});
    header.push_back({Span{"INSTANCE", fg(t.label).with(kBold)}});
    if (cols.status) col("STATUS", 9);
    col("HEALTH", 11);
    if (cols.ip) col("IP", 15);
    col("CPU", cols.spark ? 16 : 5);
    if (cols.mem) col("MEM", 6);
    if (cols.disk) col("DISK", 6);
    if (cols.lb) {
      col("LB", 3);
      col("↻", 3);
    }
    // The instance name fills the rest but keeps at least 14. At 50 columns there are just #,
    // INSTANCE, HEALTH and CPU: 18 and three gaps leave 29. At 30 they would leave 9, so 14 is
    // used.
    widths = fill_widths(widths, 1, table_area.w, 14);
    widgets::Table table{widths, 1, header, replica_table(t, sv.instances, cols), std::nullopt, Style{}};
    if (app.focus == 2 && app.replica_index < sv.instances.size()) {
      table.highlighted = app.replica_index;
      table.highlight = Style{std::nullopt, kReversed};
    }
    table.render(buf, table_area);
  }
  widgets::Paragraph{notes}.render(buf, split[1]);
}

void welcome(Buffer& buf, const app::App& app, const Rect& area) {
  const auto& t = app.theme;
  auto block = pane(app, "welcome", false);
  block.render(buf, area);
  std::vector<Line> lines{{}, {Span{"Nothing is running here yet.", fg(t.text).with(kBold)}}, {}};
  // In direct mode tool calls are refused, so the hint names the step that starts the daemon
  // instead of a deployment.
  if (app.daemon) {
    lines.push_back({Span{"Deploy a stack:  ", t.faint(t.label)}, Span{"d", fg(t.accent)},
                     Span{" or ", t.faint(t.label)}, Span{":deploy ./kyv.yaml", fg(t.accent)}});
  } else {
    lines.push_back({Span{"Stacks need the daemon:  ", t.faint(t.label)}, Span{"kyv serve install", fg(t.accent)}});
  }
  lines.push_back({Span{"Run a sandbox:   ", t.faint(t.label)}, Span{"kyv create NAME -i dev-base", fg(t.accent)}});
  widgets::Paragraph{lines, false, widgets::Align::Center}.render(buf, block.inner(area));
}

void events(Buffer& buf, const app::App& app, const Rect& area) {
  const auto& t = app.theme;
  widgets::Block b;
  // With just the top border left, the pane spends a single row on its frame.
  b.bottom = b.left = b.right = false;
  b.border = fg(t.dim);
  b.title = {Span{" events ", fg(t.label).with(kBold)}};
  b.render(buf, area);
  Rect in = b.inner(area);
  std::vector<Line> lines;
  // An empty feed has two causes, no daemon or no events, and the text tells them apart.
  if (!app.daemon) {
    lines.push_back({Span{" the event feed comes from kyv serve, which is not running", t.faint(t.label)}});
  } else if (app.events.empty()) {
    lines.push_back({Span{" nothing has happened yet", fg(t.dim)}});
  } else {
    lines = event_lines(t, app.events, in.h, fmt::local_offset());
  }
  widgets::Paragraph{lines}.render(buf, in);
}

namespace {

// The box must be no larger than the area, or the offset would turn negative and wrap in 16 bits;
// callers limit both sides with sub first. A box of 70 in 80 columns starts 5 in.
Rect centred(const Rect& a, std::uint16_t w, std::uint16_t h) {
  return Rect{static_cast<std::uint16_t>(a.x + (a.w - w) / 2), static_cast<std::uint16_t>(a.y + (a.h - h) / 2), w, h};
}

// A null section means that the row belongs to the section of the row above it.
struct HelpRow {
  const char* section;
  const char* key;
  const char* text;
};

// Display text alone: no key is bound here, so a changed key must be changed in this table too.
const HelpRow kHelp[] = {
    {"move", "↑↓ j k", "select"},
    {nullptr, "⏎ tab →", "into services, then replicas"},
    {nullptr, "esc ← ⇧tab", "back out"},
    {nullptr, "g G", "top, bottom"},
    {nullptr, "/", "filter"},
    {nullptr, ":", "command palette"},
    {"stacks", "l", "logs of the service (replica, when one is selected)"},
    {nullptr, "e", "shell in a replica"},
    {nullptr, "s", "scale"},
    {nullptr, "r", "redeploy (fresh replicas, rolling)"},
    {nullptr, "b", "roll back to the previous deployment"},
    {nullptr, "x", "remove the stack"},
    {nullptr, "d", "deploy a compose file"},
    {"sandboxes", "l", "logs"},
    {nullptr, "e", "shell"},
    {nullptr, "t", "start or stop"},
    {nullptr, "x", "remove"},
    {"logs", "/", "search (a capital letter makes it match case)"},
    {nullptr, "n N", "older, newer match"},
    {nullptr, "f w", "follow, wrap"},
    {nullptr, "1-9 a", "one replica, all"},
};

void help_box(Buffer& buf, const app::App& app, const Rect& a) {
  const auto& t = app.theme;
  std::vector<Line> lines;
  for (std::size_t i = 0; i < std::size(kHelp); ++i) {
    if (kHelp[i].section) {
      if (i != 0) lines.push_back({});
      std::string title = kHelp[i].section;
      for (char& c : title) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      lines.push_back({Span{title, fg(t.label).with(kBold)}});
    }
    lines.push_back({Span{"  " + pad(kHelp[i].key, 12), fg(t.accent)}, Span{kHelp[i].text, fg(t.text)}});
  }
  lines.push_back({});
  lines.push_back({Span{"q quits · R refreshes now · NO_COLOR=1 for monochrome", t.faint(t.label)}});
  // The 3 extra rows are the two borders and the modal's margin. The table makes 30 lines, so the
  // box is 33 high and needs an area of 35 rows to appear whole.
  auto w = std::min<std::uint16_t>(sub(a.w, 2), 76);
  auto h = std::min<std::uint16_t>(sub(a.h, 2), static_cast<std::uint16_t>(lines.size() + 3));
  Rect box = centred(a, w, h);
  buf.clear(box);
  auto block = modal(app, "keys", false);
  block.render(buf, box);
  widgets::Paragraph{lines}.render(buf, block.inner(box));
}

void palette_box(Buffer& buf, const app::App& app, const Rect& a, const std::string& input) {
  const auto& t = app.theme;
  // The first word alone filters, so the command stays listed while its arguments are typed.
  auto rows = palette(app::commands(), first_word(input));
  auto n = static_cast<std::uint16_t>(rows.size());
  std::vector<Line> lines{{Span{":", fg(t.accent).with(kBold)}, Span{input, fg(t.text).with(kBold)},
                           Span{"▏", fg(t.accent)}},
                          {}};
  for (const auto& [c, d] : rows) lines.push_back({Span{pad(c, 24), fg(t.accent)}, Span{d, t.faint(t.label)}});
  auto w = std::min<std::uint16_t>(sub(a.w, 4), 72);
  // Never past the screen: at most the rows above the key bar.
  auto h = std::min<std::uint16_t>(static_cast<std::uint16_t>(n + 4), sub(a.h, 1));
  // The box ends just above the key bar: with 40 rows and 10 matches it starts at row 25, is 14
  // high and ends at row 38. When the matches do not fit, it starts at the top and the height
  // limit cuts it.
  Rect box{static_cast<std::uint16_t>(a.x + std::min<std::uint16_t>(2, a.w)),
           static_cast<std::uint16_t>(a.y + sub(a.h, n + 5u)), w, h};
  box = box.intersect(a);
  buf.clear(box);
  widgets::Block b;
  b.set = widgets::kRounded;
  b.border = fg(t.accent);
  b.margin = widgets::Margin{1, 1, 0, 0};
  b.render(buf, box);
  widgets::Paragraph{lines}.render(buf, b.inner(box));
}

void confirm_box(Buffer& buf, const app::App& app, const Rect& a, const app::Confirm& c) {
  const auto& t = app.theme;
  auto n = static_cast<std::uint16_t>(c.lines.size());
  auto w = std::min<std::uint16_t>(sub(a.w, 2), 70);
  // A confirmation that asks for typed text needs one line more than the y and n choice. The
  // height also leaves spare rows, since the paragraph wraps.
  auto h = std::min<std::uint16_t>(sub(a.h, 2), static_cast<std::uint16_t>(n + (c.need ? 8 : 6)));
  Rect box = centred(a, w, h);
  buf.clear(box);
  auto block = modal(app, c.title, c.danger);
  block.render(buf, box);
  auto lines = confirm_lines(t, c.lines);
  lines.push_back({});
  if (!c.need) {
    lines.push_back({Span{"y", fg(t.accent).with(kBold)}, Span{" yes   ", t.faint(t.label)},
                     Span{"n", fg(t.accent).with(kBold)}, Span{" no", t.faint(t.label)}});
  } else {
    lines.push_back({Span{"type ", t.faint(t.label)}, Span{*c.need, fg(t.text).with(kBold)},
                     Span{" to confirm", t.faint(t.label)}});
    // An exact match turns the typed text to the good colour. This is a hint for the eye; nothing
    // is decided here.
    bool ok = c.typed == *c.need;
    lines.push_back({Span{"› ", fg(t.accent)}, Span{c.typed, ok ? fg(t.good) : fg(t.text).with(kBold)},
                     Span{"▏", fg(t.accent)}});
  }
  widgets::Paragraph{lines, true}.render(buf, block.inner(box));
}

void prompt_box(Buffer& buf, const app::App& app, const Rect& a, const app::Prompt& p) {
  const auto& t = app.theme;
  Rect box = centred(a, std::min<std::uint16_t>(sub(a.w, 2), 46), std::min<std::uint16_t>(sub(a.h, 2), 7));
  buf.clear(box);
  auto block = modal(app, p.title, false);
  block.render(buf, box);
  widgets::Paragraph{{{Span{p.label, t.faint(t.label)}},
                      {Span{"› ", fg(t.accent)}, Span{p.input, fg(t.text).with(kBold)}, Span{"▏", fg(t.accent)},
                       Span{"   ↑↓ adjust", fg(t.dim)}}}}
      .render(buf, block.inner(box));
}

}  // namespace

// The mode is a variant, so at most one of these tests holds, and a mode without a box paints
// nothing.
void overlay(Buffer& buf, const app::App& app, const Rect& area) {
  if (std::holds_alternative<app::mode::Help>(app.mode)) help_box(buf, app, area);
  if (const auto* c = std::get_if<app::mode::Command>(&app.mode)) palette_box(buf, app, area, c->input);
  if (const auto* c = std::get_if<app::Confirm>(&app.mode)) confirm_box(buf, app, area, *c);
  if (const auto* p = std::get_if<app::Prompt>(&app.mode)) prompt_box(buf, app, area, *p);
}

void logs(Buffer& buf, const app::App& app, const logs::LogView& v, const Rect& area) {
  const auto& t = app.theme;
  // The box leaves the last row to the key bar. With a height of 0 both rectangles are empty, and
  // the bar's y does not go below the area's start.
  Rect box{area.x, area.y, area.w, sub(area.h, 1)};
  Rect bar{area.x, static_cast<std::uint16_t>(area.bottom() - (area.h ? 1 : 0)), area.w,
           static_cast<std::uint16_t>(area.h ? 1 : 0)};
  // While a search is being typed, its text replaces the earlier query for the highlights and the
  // count, even when it is still empty.
  const std::string& search = v.input ? *v.input : v.query;
  auto shown = v.shown();
  std::string title = std::visit(
      [](const auto& target) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(target)>, logs::ServiceTarget>) {
          return ::fmt::format("logs · {}/{}", target.stack, target.service);
        } else {
          return ::fmt::format("logs · {}", target.name);
        }
      },
      v.target);
  if (v.replica) title += ::fmt::format(" · replica {}", *v.replica);
  if (!search.empty()) {
    std::size_t count = 0;
    // Counts lines, not hits: a line with two matches adds one.
    for (const auto* l : shown) count += !logs::find_matches(l->text, search).empty();
    title += ::fmt::format(" · /{} {} match{}", search, count, count == 1 ? "" : "es");
  }
  widgets::Block block;
  block.set = widgets::kRounded;
  block.border = fg(t.accent);
  block.margin = widgets::Margin{1, 1, 0, 0};
  block.title = {Span{::fmt::format(" {} ", title), fg(t.accent).with(kBold)}};
  block.render(buf, box);
  // The state at the top right.
  Line state{Span{v.follow ? " ● " : " ◫ ", fg(v.follow ? t.good : t.warn)},
             Span{::fmt::format("{} ", v.loading ? "loading" : v.follow ? "following" : "paused"), t.faint(t.label)}};
  if (box.w > 2 && box.h > 0) {
    std::size_t w = widgets::width(state);
    // Right-aligned, with the corner left free: a state 13 wide in a box ending at column 80
    // covers 66 to 78. If it does not fit, it starts at the box's left edge.
    auto x = static_cast<std::uint16_t>(box.right() - 1 > w ? box.right() - 1 - w : box.x);
    buf.put_line(std::max<std::uint16_t>(x, box.x), box.y, state, box.right() - 1);
  }
  // The shown lines, then the error or the note of no output. Every line
  // takes at least one row, so only the window of them that can reach the
  // screen is styled.
  std::optional<Line> last;
  if (v.error) {
    last = Line{Span{"✖ " + *v.error, fg(t.bad)}};
  } else if (shown.empty() && !v.loading) {
    last = Line{Span{"no output yet", t.faint(t.label)}};
  }
  const std::size_t total = shown.size() + (last ? 1 : 0);
  Rect in = block.inner(box);
  std::size_t over = total > in.h ? total - in.h : 0;
  std::size_t skip = over > v.scroll ? over - v.scroll : 0;
  std::size_t end = std::min<std::size_t>(total, skip + in.h);
  const bool mark = !search.empty() && !v.follow && shown.size() >= v.scroll + 1;
  std::vector<Line> lines;
  lines.reserve(end - std::min(skip, end));
  for (std::size_t i = skip; i < end; ++i) {
    // This index is reached just when the extra line was added to the total, so last holds a
    // value; being the final index, it ends the loop.
    if (i == shown.size()) {
      lines.push_back(std::move(*last));
      break;
    }
    lines.push_back(log_line(t, *shown[i], search));
    if (mark && i == shown.size() - 1 - v.scroll) {
      for (auto& sp : lines.back()) sp.style = sp.style.with(kReversed);
    }
  }
  widgets::Paragraph{std::move(lines), v.wrap}.render(buf, in);
  keybar(buf, app, bar);
}

void draw(Buffer& buf, const app::App& app) { draw(buf, app, buf.area()); }

void draw(Buffer& buf, const app::App& app, const Rect& area) {
  // The panes do not write every cell, such as the blank spacer or the key bar during a command,
  // so old contents would remain without this.
  buf.clear(area);
  if (const auto* v = std::get_if<logs::LogView>(&app.mode)) {
    logs(buf, app, *v, area);
    return;
  }
  Regions r = regions(area);
  header::draw(buf, app, r.header);
  item_list(buf, app, r.sidebar);
  // One pane is painted for the selection, a stack or a sandbox; with neither, as in an empty
  // list, the welcome text takes its place.
  if (const auto* st = app.selected_stack()) {
    stack(buf, app, *st, r.main);
  } else if (const auto* sb = app.selected_sandbox()) {
    sandbox(buf, app, *sb, r.main);
  } else {
    welcome(buf, app, r.main);
  }
  if (r.events.h > 0) events(buf, app, r.events);
  keybar(buf, app, r.keys);
  overlay(buf, app, area);
}

}  // namespace kyv_tui::tui::ui
