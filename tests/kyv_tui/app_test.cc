#include "kyv_tui/tui/app.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kyv_core/clock.h"
#include "kyv_tui/tui/mouse.h"
#include "kyv_tui/tui/ui.h"

namespace {

using namespace kyv_tui::tui;
using app::App;
using app::Item;
using app::Key;
using kyv_tui_test::sample;

App with(model::Overview o, bool daemon = true) {
  App a(theme::Theme::colors(), daemon);
  a.set_overview(std::move(o));
  return a;
}

void type(App& a, std::string_view text) {
  for (char c : text) a.key(Key::chr(static_cast<char32_t>(c)));
}

std::vector<std::string> names(const App& a) {
  std::vector<std::string> out;
  for (const auto& i : a.items()) out.push_back(a.item_name(i));
  return out;
}

std::string toast_text(const App& a) { return a.last_toast ? a.last_toast->text : ""; }

TEST(AppState, ItemsFilterAndNames) {
  App a = with(sample());
  EXPECT_EQ(names(a), (std::vector<std::string>{"s:acme/web", "s:db", "b:dev1", "b:acme/old"}));
  struct Case {
    const char* filter;
    std::vector<std::string> want;
  } cases[] = {{"WEB", {"s:acme/web"}},
               {"acme/", {"s:acme/web", "b:acme/old"}},
               {"default", {}},
               {"", {"s:acme/web", "s:db", "b:dev1", "b:acme/old"}}};
  for (const auto& c : cases) {
    a.filter = c.filter;
    EXPECT_EQ(names(a), c.want) << c.filter;
  }
  EXPECT_TRUE(App::matches("ÉTÉ", "l'été"));

  model::Overview same;
  same.stacks.push_back(kyv_tui_test::stack("web", "default"));
  same.sandboxes.push_back(kyv_tui_test::sandbox("web", "Running", "kyv-default"));
  App b = with(same);
  EXPECT_EQ(names(b), (std::vector<std::string>{"s:web", "b:web"}));

  App empty = with(model::Overview{});
  EXPECT_TRUE(empty.items().empty());
  EXPECT_FALSE(empty.selected_item());
  empty.step(1);
  empty.selected = 5;
  empty.clamp();
  EXPECT_EQ(empty.selected, 0u);
}

TEST(AppState, StepClampAndFocus) {
  App a = with(sample());
  a.step(-1);
  EXPECT_EQ(a.selected, 0u);
  a.step(10000);
  EXPECT_EQ(a.selected, 3u);
  a.step(1);
  EXPECT_EQ(a.selected, 3u);
  a.step(-10);
  EXPECT_EQ(a.selected, 0u);

  // Into services, then replicas; moving services resets the replica.
  a.key(Key::of(Key::Enter));
  EXPECT_EQ(a.focus, 1);
  a.key(Key::of(Key::Tab));
  EXPECT_EQ(a.focus, 2);
  a.key(Key::chr(U'j'));
  EXPECT_EQ(a.replica_index, 1u);
  a.key(Key::of(Key::Left));
  a.key(Key::chr(U'j'));
  EXPECT_EQ(a.service_index, 1u);
  EXPECT_EQ(a.replica_index, 0u);
  a.key(Key::of(Key::Right));
  EXPECT_EQ(a.focus, 2);  // a service without replicas may be focused
  // Selecting a sandbox with focus on replicas ends at focus 0.
  a.focus = 2;
  a.select(2);
  EXPECT_EQ(a.focus, 0);
  a.key(Key::of(Key::Enter));
  EXPECT_EQ(a.focus, 0);  // a sandbox has no inner levels

  // Esc backs out, then clears the filter.
  a.selected = 0;
  a.filter = "e";
  a.focus = 1;
  a.key(Key::of(Key::Esc));
  EXPECT_EQ(a.focus, 0);
  EXPECT_EQ(a.filter, "e");
  a.key(Key::of(Key::Esc));
  EXPECT_EQ(a.filter, "");
}

TEST(AppState, RefreshKeepsTheSelectionByName) {
  App a = with(sample());
  a.selected = 1;  // s:db
  a.service_index = 0;
  auto moved = sample();
  auto db = moved.stacks[1];
  moved.stacks.erase(moved.stacks.begin() + 1);
  for (int i = 0; i < 3; ++i) moved.stacks.push_back(kyv_tui_test::stack("x" + std::to_string(i), ""));
  moved.stacks.insert(moved.stacks.begin() + 4, db);  // now fifth
  a.error = "old";
  a.set_overview(moved);
  EXPECT_EQ(a.selected, 4u);
  EXPECT_EQ(a.item_name(*a.selected_item()), "s:db");
  EXPECT_FALSE(a.error);

  // Gone: the index stays, clamped to the shorter list.
  a.selected = 6;
  auto gone = sample();
  gone.sandboxes.clear();
  a.set_overview(gone);
  EXPECT_EQ(a.selected, 1u);
}

TEST(AppState, HintsByModeAndSelection) {
  App a = with(sample(), false);
  a.selected = 2;
  auto h = a.hints();
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h[3].second, "start/stop");
  EXPECT_EQ(h.back().first, "?");
  a.daemon = true;
  a.selected = 0;
  h = a.hints();
  EXPECT_EQ(h[1].first, "⏎");
  EXPECT_EQ(h[8].first, "d");
  a.mode = app::mode::Help{};
  EXPECT_EQ(a.hints(), (std::vector<std::pair<std::string, std::string>>{{"any key", "close"}}));
}

TEST(AppKeys, CtrlCQuitsInEveryMode) {
  std::vector<app::Mode> modes = {app::mode::Normal{}, app::mode::Help{}, app::mode::Command{"x"},
                                  app::mode::Filter{"y"}, logs::LogView{}, app::Confirm{}, app::Prompt{}};
  for (auto& m : modes) {
    App a = with(sample());
    a.mode = m;
    EXPECT_TRUE(std::holds_alternative<app::outcome::Quit>(a.key(Key::chr(U'c', true)))) << m.index();
  }
  App a = with(sample());
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'c'))));
  EXPECT_TRUE(std::holds_alternative<app::outcome::Quit>(a.key(Key::chr(U'q'))));
  EXPECT_TRUE(std::holds_alternative<app::outcome::Refresh>(a.key(Key::chr(U'R'))));
}

TEST(AppKeys, PaletteCompletionAndCommands) {
  struct Tab {
    const char* input;
    const char* want;
  } tabs[] = {{"", "deploy "}, {"st", "stacks "}, {"sa", "sandboxes "}, {"x", "x"}, {"deploy a", "deploy a"},
              {"  he ", "help "}};
  for (const auto& t : tabs) {
    App a = with(sample());
    a.mode = app::mode::Command{t.input};
    a.key(Key::of(Key::Tab));
    EXPECT_EQ(std::get<app::mode::Command>(a.mode).input, t.want) << t.input;
  }

  auto run = [](App& a, std::string input) {
    a.mode = app::mode::Command{std::move(input)};
    return a.key(Key::of(Key::Enter));
  };
  App a = with(sample());
  EXPECT_TRUE(std::holds_alternative<app::outcome::Quit>(run(a, " quit ")));
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(run(a, "Quit")));
  EXPECT_EQ(toast_text(a), "unknown command \"Quit\" (try :help)");
  run(a, "help me");
  EXPECT_TRUE(std::holds_alternative<app::mode::Help>(a.mode));
  a.mode = app::mode::Normal{};
  run(a, "filter  web   api");
  EXPECT_EQ(a.filter, "web api");
  run(a, "filter");
  EXPECT_EQ(a.filter, "");
  run(a, "sandboxes");
  EXPECT_EQ(a.selected, 2u);
  run(a, "stacks");
  EXPECT_EQ(a.selected, 0u);
  a.filter = "zzz";
  run(a, "sandboxes");
  EXPECT_EQ(a.selected, 0u);
  a.filter.clear();

  auto plan = run(a, "deploy a.yaml web extra");
  ASSERT_TRUE(std::holds_alternative<app::outcome::Plan>(plan));
  EXPECT_EQ(std::get<app::outcome::Plan>(plan).file, "a.yaml");
  EXPECT_EQ(std::get<app::outcome::Plan>(plan).name, "web");
  EXPECT_EQ(a.busy, "planning the deploy");
  a.busy.reset();
  plan = run(a, "deploy");
  ASSERT_TRUE(std::holds_alternative<app::outcome::Plan>(plan));
  EXPECT_FALSE(std::get<app::outcome::Plan>(plan).file);

  App direct = with(sample(), false);
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(run(direct, "deploy")));
  EXPECT_EQ(toast_text(direct), "that needs the kyv serve daemon (kyv serve install)");
  EXPECT_FALSE(direct.busy);

  // Backspace removes a character, not a byte; Esc leaves.
  a.mode = app::mode::Command{"dé"};
  a.key(Key::of(Key::Backspace));
  EXPECT_EQ(std::get<app::mode::Command>(a.mode).input, "d");
  a.key(Key::of(Key::Esc));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode));
  a.key(Key::chr(U'd'));
  EXPECT_EQ(std::get<app::mode::Command>(a.mode).input, "deploy ");
}

TEST(AppKeys, FilterLineNarrowsWhileTyping) {
  App a = with(sample());
  a.selected = 3;
  a.key(Key::chr(U'/'));
  type(a, "we");
  EXPECT_EQ(a.filter, "we");
  EXPECT_EQ(a.selected, 0u);
  EXPECT_EQ(names(a), (std::vector<std::string>{"s:acme/web"}));
  a.key(Key::of(Key::Esc));
  EXPECT_EQ(a.filter, "");
  EXPECT_EQ(a.items().size(), 4u);
  a.key(Key::chr(U'/'));
  type(a, "db");
  a.key(Key::of(Key::Enter));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode));
  EXPECT_EQ(a.filter, "db");
}

TEST(AppKeys, ShellLogsAndToggle) {
  App a = with(sample());
  // A stack: the first replica, qualified by org.
  auto out = a.key(Key::chr(U'e'));
  ASSERT_TRUE(std::holds_alternative<app::outcome::Shell>(out));
  EXPECT_EQ(std::get<app::outcome::Shell>(out).name, "acme/web-api-1");
  // A service without replicas.
  a.service_index = 1;
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'e'))));
  EXPECT_EQ(toast_text(a), "no replica to open a shell in");
  // The running sandbox ("Running" in any case) opens; the stopped one toasts.
  a.select(2);
  out = a.key(Key::chr(U'e'));
  ASSERT_TRUE(std::holds_alternative<app::outcome::Shell>(out));
  EXPECT_EQ(std::get<app::outcome::Shell>(out).name, "dev1");
  a.select(3);
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'e'))));
  EXPECT_EQ(toast_text(a), "old is not running (t starts it)");

  // t: start the stopped one by its qualified name, stop the running one.
  out = a.key(Key::chr(U't'));
  ASSERT_TRUE(std::holds_alternative<app::outcome::Run>(out));
  EXPECT_EQ(std::get<app::outcome::Run>(out).action.describe(), "start acme/old");
  a.select(2);
  EXPECT_EQ(std::get<app::outcome::Run>(a.key(Key::chr(U't'))).action.describe(), "stop dev1");
  a.select(0);
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U't'))));

  // l: the service's view, filtered to the focused replica's slot.
  a.focus = 2;
  a.service_index = 0;
  a.replica_index = 1;
  out = a.key(Key::chr(U'l'));
  ASSERT_TRUE(std::holds_alternative<app::outcome::Logs>(out));
  auto& v = std::get<logs::LogView>(a.mode);
  EXPECT_EQ(v.replica, 2u);
  EXPECT_TRUE(v.follow && v.loading);
  EXPECT_EQ(std::get<logs::ServiceTarget>(v.target), (logs::ServiceTarget{"acme/web", "api"}));
  // R reloads and keeps the view, but never while its load is under way; Esc leaves.
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'R'))));
  EXPECT_TRUE(std::get<logs::LogView>(a.mode).loading);
  a.logs_loaded(logs::ServiceTarget{"acme/web", "api"}, std::vector<logs::LogLine>{});
  EXPECT_TRUE(std::holds_alternative<app::outcome::Logs>(a.key(Key::chr(U'R'))));
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'R'))));
  a.key(Key::of(Key::Esc));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode));

  model::Overview bare;
  bare.stacks.push_back(kyv_tui_test::stack("empty", ""));
  App b = with(bare);
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(b.key(Key::chr(U'l'))));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(b.mode));
}

// Held keys arrive as fresh presses: while an action or a plan runs, a key
// that would start another starts nothing.
TEST(AppKeys, BusyRefusesNewActionsAndPlans) {
  App a = with(sample());
  a.select(3);
  a.busy = "start acme/old";
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U't'))));
  EXPECT_EQ(toast_text(a), "start acme/old is still running");
  EXPECT_EQ(a.last_toast->level, "warn");
  a.mode = app::mode::Command{"deploy"};
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::of(Key::Enter))));
  EXPECT_EQ(a.busy, "start acme/old");
  a.plan_ready("web", nlohmann::json::object(), {});
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'y'))));
  a.busy.reset();
  a.plan_ready("web", nlohmann::json::object(), {});
  EXPECT_TRUE(std::holds_alternative<app::outcome::Run>(a.key(Key::chr(U'y'))));
}

TEST(AppActions, DescribeAndPlanQuestion) {
  EXPECT_EQ((app::Action{app::action::Scale{2, "acme/web", "api"}}).describe(), "scale acme/web/api to 2");
  EXPECT_EQ((app::Action{app::action::Redeploy{"web", "api"}}).describe(), "redeploy web/api");
  EXPECT_EQ((app::Action{app::action::Rollback{"web"}}).describe(), "roll back web");
  EXPECT_EQ((app::Action{app::action::RemoveStack{"acme/web"}}).describe(), "remove stack acme/web");
  EXPECT_EQ((app::Action{app::action::Deploy{{}, "web"}}).describe(), "deploy web");
  EXPECT_EQ((app::Action{app::action::Remove{"dev1"}}).describe(), "remove dev1");

  App a = with(sample());
  a.plan_ready("web", nlohmann::json{{"name", "web"}},
               {model::Change{"api", "update", "r7", 2}, model::Change{"old", "remove", "", 0}});
  const auto& c = std::get<app::Confirm>(a.mode);
  EXPECT_EQ(c.title, "Deploy web?");
  EXPECT_TRUE(c.danger);
  EXPECT_EQ(c.lines, (std::vector<std::pair<std::string, std::string>>{
                         {"api", "update → rev r7 (2 replicas, rolling)"}, {"old", "remove"}}));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>((a.key(Key::chr(U'n')), a.mode)));
}

TEST(AppMouse, SidebarRowsAndScrolling) {
  model::Overview o;
  o.stacks = {kyv_tui_test::stack("a", ""), kyv_tui_test::stack("b", "")};
  o.sandboxes = {kyv_tui_test::sandbox("s", "Running")};
  App a = with(o);
  widgets::Rect screen{0, 0, 120, 40};
  auto inner = ui::pane(a, "", false).inner(ui::regions(screen).sidebar);
  auto at = [&](std::uint16_t row) { return mouse::sidebar_hit(a, screen, inner.x, static_cast<std::uint16_t>(inner.y + row)); };
  EXPECT_FALSE(at(0));  // header
  EXPECT_EQ(at(1), 0u);
  EXPECT_EQ(at(2), 1u);
  EXPECT_FALSE(at(3));  // blank
  EXPECT_FALSE(at(4));  // header
  EXPECT_EQ(at(5), 2u);
  EXPECT_FALSE(at(6));  // past the end
  EXPECT_FALSE(mouse::sidebar_hit(a, screen, 0, static_cast<std::uint16_t>(inner.y + 1)));  // the border

  EXPECT_EQ(mouse::first_shown(12, 10), 4u);
  EXPECT_EQ(mouse::first_shown(3, 10), 0u);
  EXPECT_EQ(mouse::first_shown(12, 1), 0u);

  // Clicks select only in the normal mode.
  a.select(2);
  EXPECT_EQ(a.selected, 2u);
  a.mode = logs::LogView{};
  a.select(0);
  EXPECT_EQ(a.selected, 2u);
}

}  // namespace
