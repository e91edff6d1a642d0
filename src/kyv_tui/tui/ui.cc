#include "kyv_tui/tui/ui.h"

#include <algorithm>
#include <chrono>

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

Style fg(widgets::Color c) { return Style::fg_of(c); }

bool running(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l == "running";
}

std::uint16_t sub(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a > b ? a - b : 0); }

std::string pad(std::string_view s, std::size_t n) {
  std::string out(s);
  std::size_t c = widgets::chars(s);
  if (c < n) out.append(n - c, ' ');
  return out;
}

std::string first_word(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return "";
  std::size_t j = s.find_first_of(" \t\r\n", i);
  return std::string(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
}

}  // namespace

Regions regions(const Rect& area) {
  std::uint16_t events = area.h >= 30 ? 7 : area.h >= 20 ? 5 : 0;
  auto v = widgets::rows(area, {widgets::Constraint::length(3), widgets::Constraint::fill(1),
                                widgets::Constraint::length(events), widgets::Constraint::length(1)});
  auto side = static_cast<std::uint16_t>(std::clamp(area.w / 4, 24, 36));
  auto h = widgets::columns(v[1], {widgets::Constraint::length(side), widgets::Constraint::fill(1)});
  return Regions{v[0], h[0], h[1], v[2], v[3]};
}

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

widgets::Block modal(const app::App& app, std::string_view title, bool danger) {
  auto c = danger ? app.theme.bad : app.theme.accent;
  widgets::Block b;
  b.set = widgets::kRounded;
  b.border = fg(c);
  b.margin = widgets::Margin{2, 2, 1, 0};
  b.title = {Span{::fmt::format(" {} ", title), fg(c).with(kBold)}};
  return b;
}

std::vector<std::pair<std::string, std::string>> fit_hints(std::vector<std::pair<std::string, std::string>> hints,
                                                           std::size_t width) {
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

void keybar(Buffer& buf, const app::App& app, const Rect& area) {
  if (area.empty()) return;
  const auto& t = app.theme;
  if (std::holds_alternative<app::mode::Command>(app.mode)) return;
  if (const auto* f = std::get_if<app::mode::Filter>(&app.mode)) {
    buf.put_line(area.x, area.y,
                 {Span{" /", fg(t.accent).with(kBold)}, Span{f->input, fg(t.text).with(kBold)},
                  Span{"▏", fg(t.accent)}},
                 area.right());
    return;
  }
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

  std::optional<Span> msg;
  if (app.busy) {
    msg = Span{::fmt::format("◐ {}… ", *app.busy), fg(t.warn)};
  } else if (app.last_toast) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(app.clock().now() - app.last_toast->at);
    if (age.count() <= 5) {
      const auto& lv = app.last_toast->level;
      auto c = lv == "warn" ? t.warn : lv == "error" ? t.bad : t.good;
      msg = Span{::fmt::format("{} ", fmt::trunc(app.last_toast->text, 70)), fg(c).with(kBold)};
    }
  }
  if (msg) {
    auto w = static_cast<std::uint16_t>(std::min<std::size_t>(widgets::width(msg->text), area.w));
    Rect r{static_cast<std::uint16_t>(area.right() - w), area.y, w, 1};
    buf.clear(r);
    buf.put(r.x, r.y, msg->text, msg->style, area.right());
  }
}

Line log_line(const theme::Theme& t, const logs::LogLine& line, std::string_view query) {
  Line out;
  if (line.slot != 0) {
    const widgets::Color colors[] = {t.accent, t.frozen, t.good, t.warn, t.label};
    out.push_back(Span{::fmt::format("{} ", line.slot), fg(colors[(line.slot - 1) % 5]).with(kBold)});
    out.push_back(Span{"│ ", fg(t.dim)});
  }
  if (!line.time.empty()) {
    const std::string& s = line.time;
    auto boundary = [&](std::size_t i) { return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; };
    std::string clock = s.size() >= 19 && boundary(11) && boundary(19) ? s.substr(11, 8) : s;
    out.push_back(Span{clock + " ", fg(t.dim)});
  }
  std::string low = widgets::lower(line.text);
  auto color = low.find("error") != std::string::npos || low.find("traceback") != std::string::npos ||
                       low.find("panic") != std::string::npos
                   ? t.bad
               : low.find("warn") != std::string::npos ? t.warn
                                                       : t.text;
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

std::vector<Line> event_lines(const theme::Theme& t, const std::vector<model::Event>& events, std::size_t count,
                              std::int64_t offset) {
  std::vector<Line> out;
  for (auto it = events.rbegin(); it != events.rend() && out.size() < count; ++it) {
    const auto& e = *it;
    std::int64_t s = static_cast<std::int64_t>(e.at / 1000) + offset;
    s = ((s % 86400) + 86400) % 86400;
    Line l;
    l.push_back(Span{::fmt::format(" {:02}:{:02}:{:02} ", s / 3600, (s % 3600) / 60, s % 60), fg(t.dim)});
    Style glyph = e.level == "warn" ? fg(t.warn) : e.level == "error" ? fg(t.bad) : fg(t.dim);
    l.push_back(Span{e.level == "warn" ? "▲" : e.level == "error" ? "✖" : "·", glyph});
    std::string source = e.service.empty() ? e.stack : e.stack + "/" + e.service;
    l.push_back(Span{::fmt::format(" {} ", pad(fmt::trunc(widgets::clean(source), 18), 18)), t.faint(t.label)});
    l.push_back(Span{e.message, e.level == "info" ? fg(t.text) : glyph});
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<Line> confirm_lines(const theme::Theme& t, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Line> out;
  for (const auto& [k, v] : pairs) {
    std::string w = first_word(v);
    auto c = w == "remove" ? t.bad : w == "update" ? t.warn : w == "create" ? t.good : t.text;
    out.push_back(Line{Span{pad(k, 12), t.faint(t.label)}, Span{v, fg(c)}});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> palette(const std::vector<std::pair<std::string, std::string>>& commands,
                                                         std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : commands) {
    std::string first = first_word(c.first);
    if (input.empty() || std::string_view(c.first).starts_with(input) || input.starts_with(first)) out.push_back(c);
  }
  return out;
}

Line status_word(const theme::Theme& t, std::string_view word) {
  auto [glyph, style] = t.status(word);
  return Line{Span{glyph, style}, Span{" ", Style{}}, Span{widgets::lower(word), style}};
}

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
      tag = ::fmt::format("{}{}/{}", s.state() == "updating" ? "↻ " : "", healthy, wanted);
      tag_style = healthy == wanted ? t.faint(t.label) : fg(t.warn);
      name = widgets::clean(s.name);
    } else {
      const auto& s = app.overview.sandboxes[item.index];
      auto [glyph, st] = t.status(s.status);
      l.push_back(Span{glyph, st});
      tag = s.labels.contains("kyv.owner") ? "mcp" : s.kind == "virtual-machine" ? "vm" : s.kind == "oci" ? "oci" : "";
      tag_style = fg(t.dim);
      name = widgets::clean(s.name);
    }
    std::size_t tl = widgets::chars(tag);
    std::string shown = fmt::trunc(name, static_cast<unsigned>(w > tl + 3 ? w - tl - 3 : 0));
    std::size_t n = widgets::chars(shown);
    l.push_back(Span{" ", Style{}});
    l.push_back(Span{shown, selected ? fg(t.text).with(kBold) : fg(t.text)});
    l.push_back(Span{std::string(w > n + tl + 2 ? w - n - tl - 2 : 0, ' '), Style{}});
    l.push_back(Span{tag, tag_style});
    buf.put_line(in.x, yy, l, in.right());
    if (selected) {
      buf.patch(Rect{in.x, yy, in.w, 1}, Style{std::nullopt, static_cast<std::uint8_t>(
                                                                  app.focus == 0 ? kReversed : kReversed | kFaint)});
    }
  }
}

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
    float top = 25.0f;
    for (float v : s.cpu_history) top = std::max(top, v);
    field("cpu", {Span{fmt::spark(s.cpu_history, 24, top), fg(t.accent)},
                  Span{s.cpu_pct ? ::fmt::format(" {:.0f}%", *s.cpu_pct) : " -", bold}});
    field("memory", {Span{s.mem_bytes ? fmt::bytes(*s.mem_bytes) : "-", bold}});
  }
  if (s.disk_bytes) field("disk", {Span{fmt::bytes(*s.disk_bytes), bold}});
  std::string created;
  {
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

void stack(Buffer& buf, const app::App& app, const model::Stack& s, const Rect& area) {
  // The stack's own view (services, rollout, replicas) replaces this
  // summary; until then it shows its state and its services' counts.
  const auto& t = app.theme;
  auto block = pane(app, s.name, app.focus != 0);
  block.render(buf, area);
  std::vector<Line> lines{status_word(t, s.state()), {}};
  for (std::size_t i = 0; i < s.services.size(); ++i) {
    const auto& sv = s.services[i];
    Line l{Span{pad(sv.service, 16), i == app.service_index && app.focus >= 1 ? fg(t.accent).with(kBold) : fg(t.text)},
           Span{::fmt::format("{}/{}  ", sv.healthy, sv.replicas), fg(sv.healthy == sv.replicas ? t.good : t.warn)}};
    auto word = status_word(t, sv.state);
    l.insert(l.end(), word.begin(), word.end());
    lines.push_back(std::move(l));
  }
  widgets::Paragraph{lines}.render(buf, block.inner(area));
}

void welcome(Buffer& buf, const app::App& app, const Rect& area) {
  const auto& t = app.theme;
  auto block = pane(app, "welcome", false);
  block.render(buf, area);
  std::vector<Line> lines{{}, {Span{"Nothing is running here yet.", fg(t.text).with(kBold)}}, {}};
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
  b.bottom = b.left = b.right = false;
  b.border = fg(t.dim);
  b.title = {Span{" events ", fg(t.label).with(kBold)}};
  b.render(buf, area);
  Rect in = b.inner(area);
  std::vector<Line> lines;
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

Rect centred(const Rect& a, std::uint16_t w, std::uint16_t h) {
  return Rect{static_cast<std::uint16_t>(a.x + (a.w - w) / 2), static_cast<std::uint16_t>(a.y + (a.h - h) / 2), w, h};
}

struct HelpRow {
  const char* section;
  const char* key;
  const char* text;
};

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
  auto rows = palette(app::commands(), first_word(input));
  auto n = static_cast<std::uint16_t>(rows.size());
  std::vector<Line> lines{{Span{":", fg(t.accent).with(kBold)}, Span{input, fg(t.text).with(kBold)},
                           Span{"▏", fg(t.accent)}},
                          {}};
  for (const auto& [c, d] : rows) lines.push_back({Span{pad(c, 24), fg(t.accent)}, Span{d, t.faint(t.label)}});
  auto w = std::min<std::uint16_t>(sub(a.w, 4), 72);
  // Never past the screen: at most the rows above the key bar.
  auto h = std::min<std::uint16_t>(static_cast<std::uint16_t>(n + 4), sub(a.h, 1));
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

void overlay(Buffer& buf, const app::App& app, const Rect& area) {
  if (std::holds_alternative<app::mode::Help>(app.mode)) help_box(buf, app, area);
  if (const auto* c = std::get_if<app::mode::Command>(&app.mode)) palette_box(buf, app, area, c->input);
  if (const auto* c = std::get_if<app::Confirm>(&app.mode)) confirm_box(buf, app, area, *c);
  if (const auto* p = std::get_if<app::Prompt>(&app.mode)) prompt_box(buf, app, area, *p);
}

void draw(Buffer& buf, const app::App& app) {
  const Rect area = buf.area();
  buf.clear(area);
  if (const auto* v = std::get_if<logs::LogView>(&app.mode)) {
    // The log screen's own layout comes with the log view; until then the
    // lines are listed newest last under a pane.
    auto block = pane(app, "logs", true);
    Rect body{area.x, area.y, area.w, sub(area.h, 1)};
    block.render(buf, body);
    Rect in = block.inner(body);
    std::vector<Line> lines;
    if (v->error) lines.push_back({Span{*v->error, fg(app.theme.bad)}});
    std::size_t start = v->lines.size() > in.h ? v->lines.size() - in.h : 0;
    for (std::size_t i = start; i < v->lines.size(); ++i) lines.push_back(log_line(app.theme, v->lines[i], v->query));
    widgets::Paragraph{lines}.render(buf, in);
    keybar(buf, app, Rect{area.x, static_cast<std::uint16_t>(area.bottom() - (area.h ? 1 : 0)), area.w,
                          static_cast<std::uint16_t>(area.h ? 1 : 0)});
    return;
  }
  Regions r = regions(area);
  header::draw(buf, app, r.header);
  item_list(buf, app, r.sidebar);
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
