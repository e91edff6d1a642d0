/*
 * Checks the dashboard's drawing by rendering into in-memory cell buffers and comparing symbols,
 * colours and text with exact expectations. The larger tests go the same way: with() builds an app
 * around an overview, frame() draws it at a chosen size, and the assertions read rows, rectangles
 * or single cells placed by ui::regions or by fixed numbers. Since columns and rows are spelled
 * out, a change of padding, wording or layout has to be carried into these numbers. The last test
 * draws seven modes over many tiny sizes and counts the cells touched outside the given area.
 */
#include "kyv_tui/tui/ui.h"

#include <chrono>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kyv_core/clock.h"
#include "kyv_tui/tui/header.h"

namespace {

using namespace kyv_tui::tui;
using widgets::Buffer;
using widgets::Color;
using widgets::Rect;

// The overview is taken by value, so a test can pass its own copy and go on changing or reusing
// it. The clock is taken by reference and read again at later draws, which is how a test with a
// FakeClock makes a toast age without waiting.
app::App with(model::Overview o, bool daemon = true, theme::Theme t = theme::Theme::colors(),
              kyv_core::clock::Clock& clock = kyv_core::clock::system()) {
  app::App a(t, daemon, clock);
  a.set_overview(std::move(o));
  return a;
}

// The buffer starts at 0,0 and covers the whole frame, so a rectangle from ui::regions(b.area())
// can be used directly as cell positions in it.
Buffer frame(const app::App& a, std::uint16_t w, std::uint16_t h) {
  Buffer b(Rect{0, 0, w, h});
  ui::draw(b, a);
  return b;
}

// Joins the spans as they are, without cleaning or measuring, so that a control character in a
// message is still visible to the comparison.
std::string text(const widgets::Line& l) {
  std::string s;
  for (const auto& sp : l) s += sp.text;
  return s;
}

// Trailing blanks off a row.
std::string row(const Buffer& b, std::uint16_t y) {
  // Works on bytes, which is enough here: a blank is one byte, and no byte inside a multi-byte
  // UTF-8 character equals it.
  std::string r = b.row(y);
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

TEST(Widgets, TextIsCleanedBeforeItIsMeasuredOrDrawn) {
  EXPECT_EQ(widgets::clean("a\tb"), "a b");
  // Replacement is one for one: ESC, CR, LF and DEL each become U+FFFD, while the harmless rest of
  // the sequence, "[2Jx", stays as text. The tab above is the exception and turns into a blank.
  EXPECT_EQ(widgets::clean("\x1b[2Jx\r\n\x7f"), "\xEF\xBF\xBD[2Jx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(widgets::clean("\xC2\x9B"), "\xEF\xBF\xBD");  // C1 CSI
  // A lone byte that is not valid UTF-8 is replaced as well, rather than dropped or passed on.
  EXPECT_EQ(widgets::clean("\xff"), "\xEF\xBF\xBD");
  EXPECT_EQ(widgets::width("界x"), 3u);
  Buffer b(Rect{0, 0, 6, 1});
  // The literal is split because a hex escape takes in all hex digits that follow: written
  // together, "\x1bb" would be one escape. The text needs 1 + 1 + 1 + 2 = 5 of the 6 columns,
  // which leaves the one blank expected at the end.
  b.put(0, 0, "a\x1b" "b界", widgets::Style{}, 6);
  EXPECT_EQ(b.row(0), "a\xEF\xBF\xBD" "b界 ");
  // A wide character that does not fit is not drawn halfway.
  Buffer c(Rect{0, 0, 3, 1});
  // After "ab" only column 2 is left, and the wide character needs two, so that column stays
  // blank.
  c.put(0, 0, "ab界", widgets::Style{}, 3);
  EXPECT_EQ(c.row(0), "ab ");
}

TEST(Widgets, LayoutsBlocksAndWrapping) {
  // The fixed rows take 3 + 2 of the 10, and the fill gets the remaining 5: it starts at y 3 and
  // the last part at y 8.
  auto r = widgets::rows(Rect{0, 0, 10, 10}, {widgets::Constraint::length(3), widgets::Constraint::fill(1),
                                             widgets::Constraint::length(2)});
  EXPECT_EQ(r[1], (Rect{0, 3, 10, 5}));
  EXPECT_EQ(r[2], (Rect{0, 8, 10, 2}));
  Buffer b(Rect{0, 0, 8, 4});
  widgets::Block blk;
  blk.set = widgets::kRounded;
  blk.title = {widgets::Span{"ab", {}}};
  // The border takes one cell on each side of the 8x4 area, leaving 6x2 at 1,1. The margin takes
  // one more column left and right, which gives the inner 4x2 at 2,1.
  blk.margin = {1, 1, 0, 0};
  blk.render(b, b.area());
  EXPECT_EQ(blk.inner(b.area()), (Rect{2, 1, 4, 2}));
  // Wrapping at 4 columns keeps the leading blanks and breaks inside the word: "  abcdef" becomes
  // "  ab" and "cdef", which fills both inner rows exactly.
  widgets::Paragraph{{{widgets::Span{"  abcdef", {}}}}, true}.render(b, blk.inner(b.area()));
  EXPECT_EQ(b.text(b.area()), "╭ab────╮\n│   ab │\n│ cdef │\n╰──────╯");
}

TEST(Draw, RegionsAtThreeSizes) {
  // The expected sidebar is a quarter of the width, held between 24 and 36: 120 gives 30, 80 would
  // give 20 and is raised to 24, 200 would give 50 and is cut to 36. The events region is absent
  // at 19 rows, has 5 at 20 and 24, and 7 at 30 and 40.
  struct Case {
    std::uint16_t w, h, events, sidebar;
  } cases[] = {{120, 40, 7, 30}, {80, 24, 5, 24}, {200, 19, 0, 36}, {100, 30, 7, 25}, {60, 20, 5, 24}};
  for (const auto& c : cases) {
    auto r = ui::regions(Rect{0, 0, c.w, c.h});
    EXPECT_EQ(r.header.h, 3) << c.w;
    EXPECT_EQ(r.events.h, c.events) << c.w << "x" << c.h;
    EXPECT_EQ(r.keys.h, 1);
    EXPECT_EQ(r.keys.y, c.h - 1);
    EXPECT_EQ(r.sidebar.w, c.sidebar) << c.w;
    // Sidebar and main share the width without a gap or an overlap.
    EXPECT_EQ(r.main.w, c.w - c.sidebar);
  }
}

// In monochrome the foregrounds are all Reset, so the border's shape has to tell the panes apart:
// round corners with the flag set, square ones without. Both modals are round and differ by colour
// alone, red with the flag and blue without.
TEST(Draw, FramesInColourAndMonochrome) {
  for (bool color : {true, false}) {
    auto t = color ? theme::Theme::colors() : theme::Theme::mono();
    auto a = with(kyv_tui_test::sample(), true, t);
    Buffer b(Rect{0, 0, 20, 6});
    ui::pane(a, "x", true).render(b, Rect{0, 0, 10, 3});
    ui::pane(a, "y", false).render(b, Rect{10, 0, 10, 3});
    ui::modal(a, "z", true).render(b, Rect{0, 3, 10, 3});
    ui::modal(a, "w", false).render(b, Rect{10, 3, 10, 3});
    EXPECT_EQ(b.at(0, 0).sym, "╭");
    EXPECT_EQ(b.at(10, 0).sym, "┌");
    EXPECT_EQ(b.at(0, 3).sym, "╭");
    EXPECT_EQ(b.at(0, 0).style.fg, color ? Color::Blue : Color::Reset);
    EXPECT_EQ(b.at(10, 0).style.fg, color ? Color::DarkGray : Color::Reset);
    EXPECT_EQ(b.at(0, 3).style.fg, color ? Color::Red : Color::Reset);
    EXPECT_EQ(b.at(10, 3).style.fg, color ? Color::Blue : Color::Reset);
    // The title's letter sits on column 2, one cell away from the corner, and is bold with either
    // theme.
    EXPECT_EQ(b.at(2, 0).sym, "x");
    EXPECT_TRUE(b.at(2, 0).style.mods & widgets::kBold);
  }
}

TEST(Draw, KeyBarFittingToastsAndBusy) {
  // Declared before the app that reads it, so it is destroyed after the app.
  kyv_core::clock::FakeClock clock;
  auto a = with(model::Overview{}, true, theme::Theme::colors(), clock);
  a.mode = app::Prompt{};  // hints of its own: three pairs
  Buffer narrow(Rect{0, 0, 15, 1});
  // Four pairs need 21 columns: on 15 the second-to-last goes until (a, x)
  // and (d, w) remain.
  using Hints = std::vector<std::pair<std::string, std::string>>;
  // The first and the last pair are kept and the middle gives way from its right end: (c, z) goes
  // first, and since three pairs are still too wide for 15, (b, y) follows.
  EXPECT_EQ(ui::fit_hints({{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}}, 15), (Hints{{"a", "x"}, {"d", "w"}}));
  EXPECT_EQ(ui::fit_hints({{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}}, 21).size(), 4u);
  // Two pairs are the floor: they are returned even when they cannot fit, and the drawing cuts
  // them at the edge.
  EXPECT_EQ(ui::fit_hints({{"aaaaaaaaaa", "x"}, {"b", "y"}}, 5).size(), 2u);
  a.mode = app::mode::Normal{};
  // Longer than the key bar allows a toast, so it must be shortened with an ellipsis. It ends at
  // column 118, which leaves the last column blank.
  a.toast("info", std::string(100, 'm'));
  Buffer b(Rect{0, 0, 120, 1});
  ui::keybar(b, a, b.area());
  std::string r = row(b, 0);
  EXPECT_NE(r.find(std::string(69, 'm') + "…"), std::string::npos);
  EXPECT_EQ(b.at(119, 0).sym, " ");
  EXPECT_EQ(b.at(118, 0).sym, "…");
  EXPECT_EQ(b.at(118, 0).style.fg, Color::Green);

  // The fake clock stands at 5.9 seconds after the toast here, and the toast still shows. The
  // further 100 ms below bring it to exactly 6 seconds, where it is gone: the limit itself no
  // longer counts as shown.
  clock.advance(std::chrono::milliseconds(5900));
  Buffer b2(Rect{0, 0, 120, 1});
  ui::keybar(b2, a, b2.area());
  EXPECT_NE(row(b2, 0).find("mmm"), std::string::npos);
  clock.advance(std::chrono::milliseconds(100));
  Buffer b3(Rect{0, 0, 120, 1});
  ui::keybar(b3, a, b3.area());
  EXPECT_EQ(row(b3, 0).find("mmm"), std::string::npos);

  a.toast("error", "boom");
  // Work in progress takes precedence over a toast, even one as fresh as this error.
  a.busy = "start dev1";
  Buffer b4(Rect{0, 0, 120, 1});
  ui::keybar(b4, a, b4.area());
  EXPECT_NE(row(b4, 0).find("◐ start dev1…"), std::string::npos);
  EXPECT_EQ(row(b4, 0).find("boom"), std::string::npos);

  // Three hints on 15 columns: the first and the last stay, cut by the edge.
  a.busy.reset();
  // The clock has not moved since "boom", so without this reset the toast would still be drawn now
  // that busy is cleared, and would take part in the narrow bar.
  a.last_toast.reset();
  a.mode = app::Confirm{.title = "", .lines = {}, .typed = "", .need = "web", .action = {}, .danger = false};
  ui::keybar(narrow, a, narrow.area());
  // The text is 14 columns wide on a bar of 15; row() strips the blank that is left.
  EXPECT_EQ(row(narrow, 0), " type the name");
}

TEST(Draw, HeaderGaugeLevels) {
  auto o = kyv_tui_test::sample();
  o.host.cpu_history = {50, 100};
  o.host.cpu_pct = 42;
  o.host.mem_used = 1ull << 30;
  o.host.mem_total = 4ull << 30;
  o.host.disk_used = 10ull << 30;
  o.host.disk_total = 100ull << 30;
  auto a = with(o);
  // What the header gives up as it narrows, in order: the gauge bars by 90 columns, the disk by
  // 75, the memory by 62 and the cpu by 45. The loop reads spark as zero or not zero, where zero
  // means that the cpu gauge is gone too.
  struct Case {
    std::uint16_t w;
    bool bar, mem, disk;
    std::size_t spark;
  } cases[] = {{140, true, true, true, 12}, {110, true, true, true, 8}, {90, false, true, true, 6},
               {75, false, true, false, 6}, {62, false, false, false, 6}, {45, false, false, false, 0}};
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, c.w, 3});
    header::draw(b, a, b.area());
    std::string r = row(b, 0);
    EXPECT_EQ(r.find("mem") != std::string::npos, c.mem) << c.w << ": " << r;
    EXPECT_EQ(r.find("disk") != std::string::npos, c.disk) << c.w << ": " << r;
    EXPECT_EQ(r.find("▕") != std::string::npos, c.bar) << c.w << ": " << r;
    EXPECT_EQ(r.find("cpu") != std::string::npos, c.spark != 0) << c.w << ": " << r;
    // The version and the connection state hold their place at all six widths, down to 45 columns.
    EXPECT_NE(r.find("kyv 1.8.0 · serve ●"), std::string::npos) << c.w << ": " << r;
    EXPECT_EQ(b.at(static_cast<std::uint16_t>(c.w - 1), 0).sym, " ");
  }
  Buffer b(Rect{0, 0, 120, 3});
  header::draw(b, a, b.area());
  // The replicas are summed over both stacks: 2 of 3 for web and 1 of 1 for db make 3/4.
  EXPECT_EQ(row(b, 1), " stacks 2   replicas 3/4   sandboxes 2 (1 up)   load 0.0");
  EXPECT_EQ(b.at(0, 2).sym, "─");
  // With an error and 79 columns the load is left out, and the error text appears whole on the
  // same row.
  a.error = "protocol: overview: broken";
  Buffer e(Rect{0, 0, 79, 3});
  header::draw(e, a, e.area());
  EXPECT_EQ(row(e, 1).find("load"), std::string::npos);
  EXPECT_NE(row(e, 1).find("✖ protocol: overview: broken"), std::string::npos);

  // An app without an overview and without the daemon: the header has no figures to show yet, so
  // it says that it is connecting and leaves the cpu gauge out.
  app::App fresh(theme::Theme::colors(), false);
  Buffer f(Rect{0, 0, 120, 3});
  header::draw(f, fresh, f.area());
  EXPECT_EQ(row(f, 1), " connecting…");
  EXPECT_NE(row(f, 0).find(" kyv · …"), std::string::npos);
  EXPECT_NE(row(f, 0).find("direct · read-only ◌"), std::string::npos);
  EXPECT_EQ(row(f, 0).find("cpu"), std::string::npos);
  // The overview does contain stacks, but without the daemon the stacks and replicas are left out
  // of the row; sandboxes and load remain.
  fresh.set_overview(o);
  Buffer g(Rect{0, 0, 120, 3});
  header::draw(g, fresh, g.area());
  EXPECT_EQ(row(g, 1), " sandboxes 2 (1 up)   load 0.0");
}

TEST(Draw, ItemRowsTagsAndSelection) {
  auto o = kyv_tui_test::sample();
  // An update in progress shows even with full health: web counts 3/3, yet it has the half-filled
  // mark and the arrow instead of the plain dot that db gets.
  o.stacks[0].services[1].state = "updating";
  o.stacks[0].services[1].healthy = 1;  // all healthy, updating
  auto vm = kyv_tui_test::sandbox("vm1", "Running", "default", "virtual-machine");
  // The owner label decides the tag: vm1 is a virtual machine, but its row says "mcp".
  vm.labels["kyv.owner"] = "agent";
  o.sandboxes.push_back(vm);
  o.sandboxes.push_back(kyv_tui_test::sandbox("app", "Running", "default", "oci"));
  auto a = with(o);
  Buffer b = frame(a, 120, 40);
  auto r = ui::regions(b.area());
  // Row i inside the sidebar's frame: the 1 skips the top border, so line(0) is the first heading.
  // The text includes the left and right border, 30 columns in all.
  auto line = [&](int i) { return b.text(Rect{r.sidebar.x, static_cast<std::uint16_t>(r.sidebar.y + 1 + i), r.sidebar.w, 1}); };
  EXPECT_EQ(line(0), "│ STACKS                     │");
  EXPECT_EQ(line(1), "│ ◐ web                ↻ 3/3 │");
  EXPECT_EQ(line(2), "│ ● db                   1/1 │");
  EXPECT_EQ(line(3), "│                            │");
  EXPECT_EQ(line(4), "│ SANDBOXES                  │");
  EXPECT_EQ(line(6), "│ ○ old                      │");
  EXPECT_EQ(line(7), "│ ● vm1                  mcp │");
  EXPECT_EQ(line(8), "│ ● app                  oci │");
  // The selected row is reversed; the tag of a full stack is faint label.
  auto& cell = b.at(static_cast<std::uint16_t>(r.sidebar.x + 4), static_cast<std::uint16_t>(r.sidebar.y + 2));
  EXPECT_TRUE(cell.style.mods & widgets::kReversed);
  EXPECT_TRUE(cell.style.mods & widgets::kBold);
  // Row y + 3 is line(2), db, and column 26 is the slash of its "1/1". The count stays three
  // columns wide when it turns into "0/1" below, so the same cell can be checked again for the
  // warning colour.
  auto& tag = b.at(static_cast<std::uint16_t>(r.sidebar.x + 26), static_cast<std::uint16_t>(r.sidebar.y + 3));
  EXPECT_EQ(tag.style.fg, Color::Reset);
  EXPECT_TRUE(tag.style.mods & widgets::kFaint);
  a.overview.stacks[1].services[0].healthy = 0;
  Buffer u = frame(a, 120, 40);
  EXPECT_EQ(u.at(static_cast<std::uint16_t>(r.sidebar.x + 26), static_cast<std::uint16_t>(r.sidebar.y + 3)).style.fg,
            Color::Yellow);

  // A filter without a match empties the list, names itself in the sidebar's title and leaves no
  // item to show, so the main region falls back to the welcome.
  a.filter = "zzz";
  Buffer none = frame(a, 120, 40);
  EXPECT_NE(none.row(static_cast<std::uint16_t>(r.sidebar.y)).find(" /zzz "), std::string::npos);
  EXPECT_NE(none.row(static_cast<std::uint16_t>(r.sidebar.y + 1)).find("no match"), std::string::npos);
  EXPECT_NE(none.row(static_cast<std::uint16_t>(r.main.y)).find(" welcome "), std::string::npos);
}

TEST(Draw, SandboxDetailWelcomeAndEvents) {
  auto o = kyv_tui_test::sample();
  auto& s = o.sandboxes[0];
  s.kind = "oci";
  s.image = "docker.io/nginx";
  s.ip = "10.0.0.2";
  s.cpu_history = {5, 10};
  s.cpu_pct = 7;
  s.mem_bytes = 2ull << 20;
  s.disk_bytes = 3ull << 20;
  s.created_at = "2024-05-01T10:00:00Z";
  // Three rules in one set: a label in the kyv. namespace is hidden, as kyv.other is, except for
  // kyv.owner; and a label with an empty value is listed by its key alone, without an equals sign.
  s.labels = {{"team", "blue"}, {"kyv.other", "x"}, {"kyv.owner", "agent"}, {"flag", ""}};
  auto a = with(o);
  // Stacks and sandboxes are numbered as one list with the stacks first: two stacks take 0 and 1,
  // so 2 is the first sandbox.
  a.selected = 2;
  Buffer b = frame(a, 120, 40);
  // The regions depend on the size alone, so these rectangles also serve the later 120x40 frames
  // of this test.
  auto r = ui::regions(b.area());
  std::string main = b.text(r.main);
  for (const char* want : {"● running", "kind      application container (OCI)", "image     docker.io/nginx",
                           "address   10.0.0.2", "cpu       ", " 7%", "memory    2M", "disk      3M",
                           "created   2024-05-01 10:00:00", "LABELS", "  flag", "  kyv.owner=agent",
                           "  team=blue"}) {
    EXPECT_NE(main.find(want), std::string::npos) << want << "\n" << main;
  }
  EXPECT_EQ(main.find("kyv.other"), std::string::npos);

  // Memory is a figure of a running sandbox and disappears when it stops, while the disk space is
  // still in use and stays listed.
  a.overview.sandboxes[0].status = "Stopped";
  std::string stopped = frame(a, 120, 40).text(r.main);
  EXPECT_EQ(stopped.find("memory"), std::string::npos);
  EXPECT_NE(stopped.find("disk      3M"), std::string::npos);

  // The same empty overview with and without the daemon: the hints and the event pane's text must
  // tell the user what is possible in that mode.
  for (bool daemon : {true, false}) {
    auto w = with(model::Overview{}, daemon);
    Buffer wb = frame(w, 120, 40);
    std::string t = wb.text(r.main);
    EXPECT_NE(t.find("Nothing is running here yet."), std::string::npos);
    EXPECT_NE(t.find(daemon ? "Deploy a stack:  d or :deploy ./kyv.yaml" : "Stacks need the daemon:  kyv serve install"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Run a sandbox:   kyv create NAME -i dev-base"), std::string::npos);
    EXPECT_NE(wb.text(r.sidebar).find("nothing yet"), std::string::npos);
    std::string ev = wb.text(r.events);
    EXPECT_NE(ev.find(daemon ? " nothing has happened yet" : " the event feed comes from kyv serve, which is not running"),
              std::string::npos);
  }
}

TEST(Draw, EventLines) {
  auto t = theme::Theme::colors();
  std::vector<model::Event> ev = {
      {.seq = 1, .at = 0, .level = "info", .stack = "web", .service = "", .instance = {}, .message = "up"},
      {.seq = 2, .at = 1000, .level = "warn", .stack = "a-very-long-stack-name", .service = "api", .instance = {},
       .message = "slow\x1b[2J"},
      {.seq = 3, .at = 1000, .level = "error", .stack = "db", .service = "pg", .instance = {}, .message = "down"},
  };
  // The arguments after the events are the greatest number of lines and the offset from UTC in
  // seconds. The result runs from the newest event to the oldest, so seq 1 comes last; its time 0
  // moved by 3600 seconds reads 01:00:00.
  auto plus = ui::event_lines(t, ev, 10, 3600);
  ASSERT_EQ(plus.size(), 3u);
  // The name is padded to 18 columns plus a blank so that messages line up. An event without a
  // service shows the stack's name with no slash.
  EXPECT_EQ(text(plus[2]), " 01:00:00 · web                up");
  EXPECT_EQ(plus[2][3].style.fg, Color::Reset);
  // A limit of 2 keeps the newest two, seq 3 and seq 2. Times are in milliseconds: 1000 is one
  // second past midnight, and two hours back wraps into the day before, 22:00:01.
  auto minus = ui::event_lines(t, ev, 2, -7200);
  ASSERT_EQ(minus.size(), 2u);
  EXPECT_EQ(text(minus[0]), " 22:00:01 ✖ db/pg              down");
  EXPECT_EQ(minus[0][3].style.fg, Color::Red);
  // Stack and service together exceed the 18 columns, so 17 characters and the ellipsis remain.
  // The message is still raw here; cleaning happens on drawing.
  EXPECT_EQ(text(minus[1]), " 22:00:01 ▲ a-very-long-stack… slow\x1b[2J");
  EXPECT_EQ(minus[1][3].style.fg, Color::Yellow);
  // Drawn, the escape is a replacement character, not a cursor move.
  Buffer b(Rect{0, 0, 60, 1});
  b.put_line(0, 0, minus[1], 60);
  EXPECT_NE(b.row(0).find("slow\xEF\xBF\xBD[2J"), std::string::npos);
}

TEST(Draw, OverlaysHelpAndPalette) {
  auto a = with(kyv_tui_test::sample());
  a.mode = app::mode::Command{""};
  Buffer b = frame(a, 120, 40);
  // Seven commands: rows 28 to 38, the key bar on 39 free of the box.
  EXPECT_EQ(b.at(2, 28).sym, "╭");
  EXPECT_EQ(b.at(2, 38).sym, "╰");
  EXPECT_NE(b.row(29).find(":▏"), std::string::npos);
  EXPECT_NE(b.row(31).find("deploy [FILE] [NAME]    plan and deploy a compose file as a stack"), std::string::npos);
  EXPECT_NE(b.row(37).find("quit"), std::string::npos);
  // Matching uses the first word, so the argument does not empty the list: one command is left,
  // and the box shrinks from 11 rows to 5, with its bottom still at 38.
  a.mode = app::mode::Command{"deploy web"};
  Buffer d = frame(a, 120, 40);
  EXPECT_EQ(d.at(2, 34).sym, "╭");
  // The palette compares with case: "Deploy" finds nothing, "deploy" finds its command.
  EXPECT_EQ(ui::palette(app::commands(), "st").size(), 1u);
  EXPECT_EQ(ui::palette(app::commands(), "Deploy").size(), 0u);
  EXPECT_EQ(ui::palette(app::commands(), "deploy").size(), 1u);
  // A short terminal: the box stays on the screen, above the key bar.
  a.mode = app::mode::Command{""};
  Buffer s = frame(a, 80, 8);
  EXPECT_EQ(s.at(2, 0).sym, "╭");
  EXPECT_EQ(s.at(2, 6).sym, "╰");

  a.mode = app::mode::Help{};
  // The help is taller than this screen, so its box is held to 22 of the 24 rows, with one free
  // above and below. On 60 rows its 33 fit and are centred: (60 - 33) / 2 rounds down to 13.
  Buffer h24 = frame(a, 80, 24);
  EXPECT_EQ(h24.at(2, 1).sym, "╭");
  EXPECT_EQ(h24.at(77, 22).sym, "╯");
  EXPECT_NE(h24.row(3).find("MOVE"), std::string::npos);
  Buffer h60 = frame(a, 80, 60);
  EXPECT_EQ(h60.at(2, 13).sym, "╭");
  EXPECT_EQ(h60.at(2, 45).sym, "╰");  // 30 lines and the frame: 33 rows
  EXPECT_NE(h60.text(Rect{0, 0, 80, 60}).find("q quits · R refreshes now · NO_COLOR=1 for monochrome"),
            std::string::npos);
  // On 50 columns the box narrows to 48, one column free on each side, instead of the 76 it has on
  // 80.
  Buffer h50 = frame(a, 50, 60);
  EXPECT_EQ(h50.at(1, 13).sym, "╭");
  EXPECT_EQ(h50.at(48, 13).sym, "╮");
}

TEST(Draw, OverlaysConfirmationAndPrompt) {
  auto a = with(kyv_tui_test::sample());
  // The rows a box takes in column x: from its top corner to its bottom one.
  auto rows_of = [](const Buffer& b, std::uint16_t x) {
    // The column passed in must be the box's own left edge and free of corners from the panes
    // behind. On 80 columns those lie at 0, 23, 24 and 79, so 5 and 17 are clear of them. Zero
    // means that no box was found.
    int top = -1, bottom = -1;
    for (std::uint16_t y = 0; y < b.area().h; ++y) {
      const auto& sym = b.at(x, y).sym;
      if (top == -1 && (sym == "╭" || sym == "┌")) top = y;
      if (sym == "╰" || sym == "└") bottom = y;
    }
    return top == -1 ? 0 : bottom - top + 1;
  };
  a.key(app::Key::chr(U'x'));  // acme/web: three lines and the typed name
  ASSERT_TRUE(std::holds_alternative<app::Confirm>(a.mode));
  Buffer removal = frame(a, 80, 24);
  EXPECT_EQ(rows_of(removal, 5), 11);
  EXPECT_NE(removal.text(removal.area()).find("type web to confirm"), std::string::npos);

  struct Typed {
    const char* typed;
    // The name must match exactly, case included: "Web" looks as unfinished as "we", and the typed
    // text turns green for "web" alone.
    Color color;
    bool bold;
  } typed[] = {{"we", Color::Reset, true}, {"Web", Color::Reset, true}, {"web", Color::Green, false}};
  for (const auto& c : typed) {
    std::get<app::Confirm>(a.mode).typed = c.typed;
    Buffer b = frame(a, 80, 24);
    bool seen = false;
    for (std::uint16_t y = 0; y < 24 && !seen; ++y) {
      std::string r = b.row(y);
      auto at = r.find(std::string("› ") + c.typed + "▏");
      if (at == std::string::npos) continue;
      seen = true;
      std::uint16_t x = 0;
      // find() gives an offset in bytes, but cells are counted in columns. Counting the bytes that
      // do not continue a UTF-8 character turns one into the other: a border takes three bytes and
      // counts once. This holds while what comes before is one column wide; the 2 below skips the
      // prompt sign and its blank.
      for (std::size_t i = 0; i < at; ++i) x += (static_cast<unsigned char>(r[i]) & 0xC0) != 0x80;
      const auto& cell = b.at(static_cast<std::uint16_t>(x + 2), y);
      EXPECT_EQ(cell.style.fg, c.color) << c.typed;
      EXPECT_EQ((cell.style.mods & widgets::kBold) != 0, c.bold) << c.typed;
    }
    // Without this check a prompt that is not drawn at all would pass, since the colours are
    // compared only once the text is found.
    EXPECT_TRUE(seen) << c.typed;
  }

  a.mode = app::mode::Normal{};
  a.key(app::Key::of(app::Key::Enter));
  a.key(app::Key::chr(U'r'));  // two lines, yes or no
  Buffer redeploy = frame(a, 80, 24);
  EXPECT_EQ(rows_of(redeploy, 5), 8);
  EXPECT_NE(redeploy.text(redeploy.area()).find("y yes   n no"), std::string::npos);

  // Only the mode is reset. What Enter changed before is kept, and the prompt opened here is for
  // the service web/api, filled in with its present count of 2.
  a.mode = app::mode::Normal{};
  a.key(app::Key::chr(U's'));
  // Five rows are tight for the prompt, and the box must still close its frame: three rows from
  // corner to corner.
  Buffer prompt = frame(a, 80, 5);
  EXPECT_EQ(rows_of(prompt, 17), 3);
  Buffer roomy = frame(a, 80, 24);
  std::string screen = roomy.text(roomy.area());
  EXPECT_NE(screen.find(" Scale web/api "), std::string::npos) << screen;
  EXPECT_NE(screen.find("replicas (now 2)"), std::string::npos);
  EXPECT_NE(screen.find("› 2▏   ↑↓ adjust"), std::string::npos);
}

}  // namespace

namespace {

// Tiny and odd sizes in every mode: nothing is drawn outside the frame's
// area, nor outside the buffer (the sanitizers watch), and the frame never
// throws.
TEST(Draw, EverySizeAndModeStaysInside) {
  auto o = kyv_tui_test::sample();
  o.sandboxes[0].labels = {{"team", "blue"}};
  o.sandboxes[0].created_at = "2024-05-01T10:00:00Z";
  std::vector<app::Mode> modes = {app::mode::Normal{}, app::mode::Help{}, app::mode::Command{"de"},
                                  app::mode::Filter{"w"}, logs::LogView{}, app::Prompt{"Scale web/api", "replicas (now 2)", "2", "web", "api"},
                                  app::Confirm{"Deploy web?", {{"api", "update → rev r7 (2 replicas, rolling)"}}, "", "web", {}, true}};
  for (auto& m : modes) {
    // The sizes include the steps of the layout: heights 19 and 20 lie on either side of the point
    // where the events region appears, and widths 24 and 25 lie around the sidebar's least width.
    // Zero gives an empty area, in which no cell at all may change.
    for (std::uint16_t w : {0, 1, 2, 5, 13, 24, 25, 40, 79}) {
      for (std::uint16_t h : {0, 1, 2, 3, 4, 5, 8, 19, 20}) {
        auto a = with(o);
        a.events.push_back(model::Event{1, 0, "error", "web", "api", std::nullopt, "boom"});
        // Walks through the four items as the size changes and gives the two stacks the other
        // focus than the sandboxes: 13x4 selects item 1 with focus 1, 13x5 selects item 2 with
        // focus 0.
        a.selected = (w + h) % 4;
        a.focus = a.selected < 2 ? 1 : 0;
        a.mode = m;
        a.toast("warn", "a toast");
        // The frame drawn into a part of a larger buffer filled with a
        // mark: every cell around that part keeps its mark.
        const Rect area{3, 2, w, h};
        // The area starts at 3,2, so 6 more columns and 4 more rows leave a margin of 3 columns
        // and 2 rows on each side to catch what spills over.
        Buffer b(Rect{0, 0, static_cast<std::uint16_t>(w + 6), static_cast<std::uint16_t>(h + 4)});
        for (std::uint16_t y = 0; y < b.area().h; ++y) {
          for (std::uint16_t x = 0; x < b.area().w; ++x) b.at(x, y).sym = "▒";
        }
        ui::draw(b, a, area);
        int outside = 0;
        for (std::uint16_t y = 0; y < b.area().h; ++y) {
          for (std::uint16_t x = 0; x < b.area().w; ++x) {
            const bool in = x >= area.x && x < area.right() && y >= area.y && y < area.bottom();
            const widgets::Cell& c = b.at(x, y);
            // The symbol alone would miss a border's colour or the second half of a wide character
            // spilling over the edge, so the style and the continuation flag must be untouched
            // too.
            if (!in && (c.sym != "▒" || c.cont || !(c.style == widgets::Style{}))) ++outside;
          }
        }
        EXPECT_EQ(outside, 0) << "mode " << m.index() << ", " << w << "x" << h << ":\n"
                              << b.text(b.area());
      }
    }
  }
}

}  // namespace
