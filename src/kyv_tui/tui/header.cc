/*
 * Paints the dashboard's top three rows from the app state, which it only reads. Whether a first
 * refresh has happened decides most of the content: before it there are no gauges and the second
 * row only says it is connecting. After it, the first row gets the richest set of gauges that fits
 * between the name and the daemon state, and the second gets the counts, with any error at its
 * right end. Gauge lines are built in full and measured before one is accepted.
 */
#include "kyv_tui/tui/header.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "kyv_tui/tui/fmt.h"

namespace kyv_tui::tui::header {

using widgets::Line;
using widgets::Span;
using widgets::Style;

namespace {

// Compares without regard to ASCII case and independent of the locale, so "Running" counts as
// well; the length test rejects most other words before the copy.
bool running(std::string_view s) {
  if (s.size() != 7) return false;
  std::string l(s);
  for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l == "running";
}

Line gauge_spans(const app::App& app, unsigned spark, unsigned bar, bool mem, bool disk) {
  const auto& t = app.theme;
  const auto& h = app.overview.host;
  Line g;
  g.push_back(Span{"   cpu ", t.faint(t.label)});
  // The fixed maximum of 100 keeps bar heights comparable from one draw to the next; 50 is always
  // the same glyph.
  g.push_back(Span{fmt::spark(h.cpu_history, spark, 100.0f), Style::fg_of(t.accent)});
  g.push_back(Span{::fmt::format(" {:>3.0f}%", h.cpu_pct.value_or(0.0f)), Style::fg_of(t.text).with(widgets::kBold)});
  if (mem) gauges(g, t, "   mem ", h.mem_used, h.mem_total, bar);
  if (disk) gauges(g, t, "   disk ", h.disk_used, h.disk_total, bar);
  return g;
}

}  // namespace

void gauges(Line& line, const theme::Theme& t, std::string_view label, std::uint64_t used, std::uint64_t total,
            unsigned bar_width) {
  line.push_back(Span{std::string(label), t.faint(t.label)});
  if (bar_width != 0) {
    // An unknown total of 0 draws an empty bar rather than dividing by zero.
    double f = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total);
    line.push_back(Span{fmt::bar(bar_width, f), Style::fg_of(t.accent)});
    line.push_back(Span{" ", Style{}});
  }
  line.push_back(Span{::fmt::format("{}/{}", fmt::bytes(used), fmt::bytes(total)),
                      Style::fg_of(t.text).with(widgets::kBold)});
}

void draw(widgets::Buffer& buf, const app::App& app, const widgets::Rect& area) {
  if (area.empty()) return;
  const auto& t = app.theme;
  const auto& o = app.overview;
  auto rows = widgets::rows(area, {widgets::Constraint::length(1), widgets::Constraint::length(1),
                                   widgets::Constraint::length(1)});
  // Row 1.
  Line left{Span{" kyv", Style::fg_of(t.accent).with(widgets::kBold)}, Span{" · ", Style::fg_of(t.dim)},
            Span{o.host.hostname.empty() ? "…" : o.host.hostname, Style::fg_of(t.text).with(widgets::kBold)}};
  Line right{Span{::fmt::format("kyv {} · ", o.kyv), Style::fg_of(t.dim)}};
  if (app.daemon) {
    right.push_back(Span{"serve ", t.faint(t.label)});
    right.push_back(Span{"●", Style::fg_of(t.good)});
  } else {
    right.push_back(Span{"direct · read-only ", t.faint(t.label)});
    right.push_back(Span{"◌", Style::fg_of(t.warn)});
  }
  if (app.refreshed) {
    // Of the 3 extra columns, one is the margin kept at the right edge below; the other two
    // separate the gauges from the right-hand text.
    std::size_t used = widgets::width(left) + widgets::width(right) + 3;
    // Both are unsigned, so a row narrower than its texts must give 0 here and not wrap to a huge
    // width.
    std::size_t free = rows[0].w > used ? rows[0].w - used : 0;
    bool disk = o.host.disk_total != 0;
    struct Level {
      unsigned spark, bar;
      bool mem, disk;
    };
    // Ordered from widest to narrowest, since the loop takes the first that fits. Bars shrink and
    // go first, then disk, then memory. The last level needs 7 + 6 + 5 = 18 columns for the CPU
    // alone; with fewer free, no gauge is shown.
    const Level levels[] = {{12, 10, true, disk}, {8, 6, true, disk}, {6, 0, true, disk}, {6, 0, true, false},
                            {6, 0, false, false}};
    for (const auto& l : levels) {
      Line g = gauge_spans(app, l.spark, l.bar, l.mem, l.disk);
      if (widgets::width(g) <= free) {
        left.insert(left.end(), g.begin(), g.end());
        break;
      }
    }
  }
  widgets::Paragraph{{left}}.render(buf, rows[0]);
  widgets::Rect r1 = rows[0];
  // Leaves the last column blank; the test prevents the unsigned width from wrapping at 0.
  if (r1.w > 0) --r1.w;
  widgets::Paragraph{{right}, false, widgets::Align::Right}.render(buf, r1);

  // Row 2.
  if (!app.refreshed) {
    widgets::Paragraph{{Line{Span{" connecting…", t.faint(t.label)}}}}.render(buf, rows[1]);
  } else {
    Line l{Span{" ", Style{}}};
    Style bold = Style::fg_of(t.text).with(widgets::kBold);
    // Stacks and replicas are counted only with the daemon; direct mode goes straight to the
    // sandboxes.
    if (app.daemon) {
      std::uint64_t healthy = 0, wanted = 0;
      for (const auto& st : o.stacks) {
        for (const auto& sv : st.services) {
          // Sums over all services of all stacks: 2 of 3 and 1 of 1 show as 3/4 in the warning
          // colour. With no services, 0/0 takes the good colour.
          healthy += sv.healthy;
          wanted += sv.replicas;
        }
      }
      l.push_back(Span{"stacks ", t.faint(t.label)});
      l.push_back(Span{std::to_string(o.stacks.size()), bold});
      l.push_back(Span{"   replicas ", t.faint(t.label)});
      l.push_back(Span{::fmt::format("{}/{}", healthy, wanted),
                       Style::fg_of(healthy == wanted ? t.good : t.warn).with(widgets::kBold)});
      l.push_back(Span{"   ", t.faint(t.label)});
    }
    std::size_t up = static_cast<std::size_t>(
        std::count_if(o.sandboxes.begin(), o.sandboxes.end(), [](const auto& s) { return running(s.status); }));
    l.push_back(Span{"sandboxes ", t.faint(t.label)});
    l.push_back(Span{std::to_string(o.sandboxes.size()), bold});
    l.push_back(Span{::fmt::format(" ({} up)", up), t.faint(t.label)});
    if (area.w >= 80) l.push_back(Span{::fmt::format("   load {:.1f}", o.host.load1), t.faint(t.label)});
    widgets::Paragraph{{l}}.render(buf, rows[1]);
    // Drawn after the counts and on the same row, aligned right. The text is cut to 60 characters,
    // so with the mark and blanks it takes up to 63.
    if (app.error) {
      widgets::Paragraph{{Line{Span{::fmt::format("✖ {} ", fmt::trunc(*app.error, 60)), Style::fg_of(t.bad)}}},
                         false, widgets::Align::Right}
          .render(buf, rows[1]);
    }
  }

  // Row 3.
  std::string rule;
  // One glyph per column; each is three bytes in UTF-8, so the string's size is not its width.
  for (std::uint16_t i = 0; i < area.w; ++i) rule += "─";
  widgets::Paragraph{{Line{Span{rule, Style::fg_of(t.dim)}}}}.render(buf, rows[2]);
}

}  // namespace kyv_tui::tui::header
