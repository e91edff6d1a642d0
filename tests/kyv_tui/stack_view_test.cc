// The stack detail drawn into a buffer.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kyv_core/clock.h"
#include "kyv_tui/tui/fmt.h"
#include "kyv_tui/tui/ui.h"

namespace {

using namespace kyv_tui::tui;
using widgets::Buffer;
using widgets::Color;
using widgets::Rect;

kyv_core::clock::FakeClock& clock() {
  static kyv_core::clock::FakeClock c(1'700'000'000);
  return c;
}

app::App with(model::Stack s, std::uint8_t focus = 0) {
  model::Overview o;
  o.stacks.push_back(std::move(s));
  app::App a(theme::Theme::colors(), true, clock());
  a.set_overview(std::move(o));
  a.focus = focus;
  return a;
}

// The stack pane drawn at a size; its pane margin and borders take 4 columns.
Buffer draw(const app::App& a, std::uint16_t w, std::uint16_t h = 30) {
  Buffer b(Rect{0, 0, w, h});
  ui::stack(b, a, a.overview.stacks[0], b.area());
  return b;
}

// One row without the pane's right border and trailing blanks.
std::string trimmed(const Buffer& b, std::uint16_t y) {
  std::string r = b.row(y);
  if (r.ends_with("│")) r.resize(r.size() - std::string_view("│").size());
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

// The first row holding the text, and the column where it starts.
std::pair<int, int> find(const Buffer& b, std::string_view text) {
  for (std::uint16_t y = 0; y < b.area().h; ++y) {
    std::string r = b.row(y);
    auto at = r.find(text);
    if (at != std::string::npos) {
      // Columns, not bytes: count the characters before it.
      int col = 0;
      for (std::size_t i = 0; i < at; ++i) col += (static_cast<unsigned char>(r[i]) & 0xC0) != 0x80;
      return {y, col};
    }
  }
  return {-1, -1};
}

model::Port port(std::string listen, std::uint16_t target) {
  model::Port p;
  p.listen = std::move(listen);
  p.target = target;
  return p;
}

model::Replica replica(std::string name, std::uint32_t slot, std::string health) {
  model::Replica r = kyv_tui_test::replica(std::move(name), slot);
  r.status = "Running";
  r.health = std::move(health);
  return r;
}

TEST(StackView, PartsAndStatusLine) {
  using kyv_tui_test::service;
  auto three = kyv_tui_test::stack("shop", "", {service("a", 1, 1, "converged"), service("b", 1, 1, "converged"),
                                                service("c", 1, 1, "converged")});
  auto a = with(three);
  Rect inner{2, 1, 80, 28};
  auto parts = ui::stack_parts(a, a.overview.stacks[0], inner);
  EXPECT_EQ(parts.status.h, 1);
  EXPECT_EQ(parts.services.h, 5);
  EXPECT_EQ(parts.services.y, 3);
  EXPECT_EQ(parts.rollout.h, 0);
  EXPECT_EQ(parts.replicas.h, 28 - 7);

  auto none = with(kyv_tui_test::stack("empty", ""));
  parts = ui::stack_parts(none, none.overview.stacks[0], inner);
  EXPECT_EQ(parts.services.h, 2);
  EXPECT_EQ(parts.rollout.h, 0);
  Buffer b = draw(none, 84);
  EXPECT_EQ(trimmed(b, 1), "│ ◌ starting");
  EXPECT_EQ(find(b, "replicas").first, -1);

  long long now = clock().unix_seconds();
  struct Case {
    std::uint64_t deployed_at;
    const char* by;
    bool previous;
    const char* want;
  } cases[] = {
      {0, "", false, "● converged"},
      {static_cast<std::uint64_t>(now - 300), "", false, "● converged   deployed 5m ago"},
      {static_cast<std::uint64_t>(now - 300), "ana", false, "● converged   deployed 5m ago by ana"},
      {0, "ana", true, "● converged   ↶ rollback available"},
      {static_cast<std::uint64_t>(now - 300), "ana", true, "● converged   deployed 5m ago by ana   ↶ rollback available"},
  };
  for (const auto& c : cases) {
    auto s = three;
    s.deployed_at = c.deployed_at;
    s.deployed_by = c.by;
    s.has_previous = c.previous;
    Buffer sb = draw(with(s), 120);
    EXPECT_EQ(trimmed(sb, 1), std::string("│ ") + c.want);
  }
}

TEST(StackView, ServiceTableColumnsAndCells) {
  using kyv_tui_test::service;
  auto web = service("web", 10, 9, "converged");
  web.ports = {port("0.0.0.0:8080", 80), port("0.0.0.0:8443", 443)};
  web.ports[0].rate_history = {1, 2, 3};
  web.rev = "r7";
  web.image = "registry.example/web:1.2";
  auto db = service("db", 3, 1, "failing");
  db.ports = {port("8080", 80)};
  auto bare = service("bare", 0, 0, "starting");
  auto s = kyv_tui_test::stack("shop", "", {web, db, bare});

  struct Case {
    std::uint16_t width;
    bool traffic, rev, image;
  } cases[] = {{71, false, false, false}, {72, true, false, false}, {81, true, false, false},
               {82, true, true, false},   {99, true, true, false},  {100, true, true, true}};
  for (const auto& c : cases) {
    Buffer b = draw(with(s), static_cast<std::uint16_t>(c.width + 4));
    EXPECT_EQ(find(b, "TRAFFIC").first != -1, c.traffic) << c.width;
    EXPECT_EQ(find(b, "REV").first != -1, c.rev) << c.width;
    EXPECT_EQ(find(b, "IMAGE").first != -1, c.image) << c.width;
    // SERVICE fills what is left, 16 columns once IMAGE shows.
    int state = find(b, "STATE").second - 2;
    EXPECT_EQ(state, c.image ? 17 : c.width - 10 - 12 - 17 - (c.traffic ? 16 : 0) - (c.rev ? 10 : 0) - 2) << c.width;
  }
  EXPECT_EQ(ui::service_columns(71).traffic, false);

  auto rows = ui::service_table(theme::Theme::colors(), s.services, ui::service_columns(100));
  auto text = [](const widgets::Line& l) {
    std::string t;
    for (const auto& sp : l) t += sp.text;
    return t;
  };
  EXPECT_EQ(text(rows[0][2]), "●●●●●●●● 9/10");
  EXPECT_EQ(text(rows[1][2]), "●○○ 1/3");
  EXPECT_EQ(rows[1][2][0].style.fg, Color::Red);
  EXPECT_EQ(text(rows[2][2]), " 0/0");
  EXPECT_EQ(text(rows[0][3]), ":8080 → 80 +1");
  EXPECT_EQ(text(rows[1][3]), ":8080 → 80");
  EXPECT_EQ(text(rows[2][3]), "-");
  EXPECT_EQ(text(rows[0][4]).substr(text(rows[0][4]).size() - 7), "    3/s");
  EXPECT_EQ(text(rows[2][4]), "-");
  EXPECT_EQ(text(rows[0][5]), "r7");
  EXPECT_EQ(text(rows[0][0]), "● web");
}

TEST(StackView, RolloutBox) {
  auto web = kyv_tui_test::service("web", 2, 1, "updating");
  model::Rollout r;
  r.to_rev = "r8";
  r.order = "start-first";
  r.total = 0;
  model::SlotRollout fresh;
  fresh.slot = 1;
  fresh.new_state = "waiting";
  model::SlotRollout moving;
  moving.slot = 2;
  moving.old = "shop-web-2";
  moving.old_state = "running";
  moving.new_state = "starting";
  moving.new_ = "shop-web-2b";
  r.slots = {fresh, moving};
  web.rollout = r;
  auto a = with(kyv_tui_test::stack("shop", "", {web}));
  auto parts = ui::stack_parts(a, a.overview.stacks[0], Rect{2, 1, 80, 28});
  EXPECT_EQ(parts.rollout.h, 6);
  Buffer b = draw(a, 84);
  auto [y, x] = find(b, " web rolling out ");
  ASSERT_NE(y, -1);
  EXPECT_EQ(b.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).style.fg, Color::Yellow);
  // No old revision anywhere: "new → "; total 0: an empty bar and 0/0.
  EXPECT_EQ(trimmed(b, static_cast<std::uint16_t>(y + 1)),
            "│ new → r8   start-first   " + fmt::bar(12, 0) + " 0/0");
  EXPECT_EQ(trimmed(b, static_cast<std::uint16_t>(y + 3)),
            "│ slot 1  (new slot)" + std::string(12, ' ') + "    ·    r8        ◌ waiting");
  std::string moved = trimmed(b, static_cast<std::uint16_t>(y + 4));
  EXPECT_NE(moved.find("slot 2  "), std::string::npos);
  EXPECT_NE(moved.find("  ━━━▶  r8"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("shop-web-2b"), std::string::npos);  // only from 100 columns
  Buffer wide = draw(a, 104);
  EXPECT_NE(wide.text(wide.area()).find("shop-web-2b"), std::string::npos);
  EXPECT_NE(wide.text(wide.area()).find("start-first · 0 at a time ·"), std::string::npos);
}

TEST(StackView, ReplicasAndNotes) {
  auto ok = replica("shop-web-1", 1, "none");
  auto sick = replica("shop-web-2", 2, "unhealthy");
  sick.last_probe = "a\r\nb\n";
  sick.cpu_pct = 12;
  sick.restarts = 3;
  auto web = kyv_tui_test::service("web", 2, 1, "failing", {ok, sick});
  web.message = "probe failed";
  web.ports = {port(":8080", 80)};
  web.ports[0].error = "address in use";
  auto t = theme::Theme::colors();

  auto row = ui::replica_row(t, ok, ui::replica_columns(100));
  auto text = [](const widgets::Line& l) {
    std::string s;
    for (const auto& sp : l) s += sp.text;
    return s;
  };
  EXPECT_EQ(text(row[3]), "● running");
  EXPECT_EQ(row[3][0].style.fg, Color::Green);
  EXPECT_EQ(text(row[2]), "● running");
  EXPECT_EQ(text(row[5]).substr(text(row[5]).size() - 5), "    -");
  EXPECT_EQ(text(ui::replica_row(t, ok, ui::replica_columns(59))[3]), "    -");
  EXPECT_EQ(text(ui::replica_row(t, sick, ui::replica_columns(100)).back()), "3");

  struct Width {
    std::uint16_t w;
    std::size_t cells;
  } widths[] = {{59, 4}, {60, 5}, {99, 8}, {100, 10}};
  for (const auto& c : widths) EXPECT_EQ(ui::replica_row(t, ok, ui::replica_columns(c.w)).size(), c.cells) << c.w;

  // The probe note needs the replicas focused on a probed, unhealthy replica.
  struct Probe {
    std::uint8_t focus;
    std::size_t index;
    bool shown;
  } probes[] = {{2, 1, true}, {1, 1, false}, {2, 0, false}, {2, 5, false}};
  for (const auto& p : probes) {
    auto a = with(kyv_tui_test::stack("shop", "", {web}), p.focus);
    a.replica_index = p.index;
    Buffer b = draw(a, 104);
    auto [y, x] = find(b, "probe b");
    EXPECT_EQ(y != -1, p.shown) << int(p.focus) << " " << p.index;
    if (p.shown) {
      EXPECT_EQ(b.at(static_cast<std::uint16_t>(x + 6), static_cast<std::uint16_t>(y)).style.fg, Color::Yellow);
    }
    auto [my, mx] = find(b, "! probe failed");
    ASSERT_NE(my, -1);
    EXPECT_EQ(b.at(static_cast<std::uint16_t>(mx), static_cast<std::uint16_t>(my)).style.fg, Color::Red);
    EXPECT_NE(find(b, "! port :8080: address in use").first, -1);
    if (p.focus == 2 && p.index == 1) {
      auto [ry, rx] = find(b, "shop-web-2");
      EXPECT_TRUE(b.at(static_cast<std::uint16_t>(rx), static_cast<std::uint16_t>(ry)).style.mods & widgets::kReversed);
    }
  }
  web.state = "updating";
  Buffer b = draw(with(kyv_tui_test::stack("shop", "", {web})), 104);
  auto [my, mx] = find(b, "! probe failed");
  EXPECT_EQ(b.at(static_cast<std::uint16_t>(mx), static_cast<std::uint16_t>(my)).style.fg, Color::Yellow);

  web.instances.clear();
  Buffer empty = draw(with(kyv_tui_test::stack("shop", "", {web})), 104);
  EXPECT_NE(find(empty, "no replicas").first, -1);
  EXPECT_NE(find(empty, " web replicas ").first, -1);
}

}  // namespace
