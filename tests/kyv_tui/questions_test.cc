// The questions, the scale prompt and the deploy plan over App.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kyv_tui/tui/app.h"

namespace {

using namespace kyv_tui::tui;
using app::App;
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

std::string toast_text(const App& a) { return a.last_toast ? a.last_toast->text : ""; }

using Lines = std::vector<std::pair<std::string, std::string>>;

// acme/web: services api (3 wanted, 3 healthy) and worker (2 wanted, 1 healthy).
model::Overview shop() {
  model::Overview o = sample();
  o.stacks[0].services[0].replicas = 3;
  o.stacks[0].services[0].healthy = 3;
  o.stacks[0].services[1].replicas = 2;
  o.stacks[0].services[1].healthy = 1;
  return o;
}

TEST(Questions, RemovalNeedsTheBareNameTypedExactly) {
  App a = with(shop());
  a.key(Key::chr(U'x'));
  auto* c = std::get_if<app::Confirm>(&a.mode);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "Remove stack web?");
  EXPECT_EQ(c->need, "web");
  EXPECT_TRUE(c->danger);
  EXPECT_EQ(c->lines, (Lines{{"services", "2"},
                             {"replicas", "4/5 healthy"},
                             {"effect", "deletes its replicas and ports; volumes stay"}}));
  // "y" is a letter of the name, not an answer; "WEB" is not "web".
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'y'))));
  EXPECT_EQ(std::get<app::Confirm>(a.mode).typed, "y");
  a.key(Key::of(Key::Backspace));
  type(a, "WEB");
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::of(Key::Enter))));
  ASSERT_TRUE(std::holds_alternative<app::Confirm>(a.mode));
  for (int i = 0; i < 3; ++i) a.key(Key::of(Key::Backspace));
  type(a, "web");
  auto out = a.key(Key::of(Key::Enter));
  auto* run = std::get_if<app::outcome::Run>(&out);
  ASSERT_TRUE(run);
  EXPECT_EQ(std::get<app::action::RemoveStack>(run->action.v).stack, "acme/web");
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode));

  // Esc cancels; a sandbox asks with its state in lower case, also without the daemon.
  App d = with(shop(), false);
  d.key(Key::chr(U'x'));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(d.mode));
  EXPECT_EQ(toast_text(d), app::kNeedsDaemon);
  d.select(2);
  d.key(Key::chr(U'x'));
  c = std::get_if<app::Confirm>(&d.mode);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "Remove sandbox dev1?");
  EXPECT_EQ(c->lines, (Lines{{"state", "running"}, {"effect", "deletes the instance and everything in it"}}));
  d.key(Key::of(Key::Esc));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(d.mode));
  d.select(3);
  d.key(Key::chr(U'x'));
  type(d, "old");
  out = d.key(Key::of(Key::Enter));
  EXPECT_EQ(std::get<app::action::Remove>(std::get<app::outcome::Run>(out).action.v).name, "acme/old");
}

TEST(Questions, RedeployRollbackAndTheDaemon) {
  App a = with(shop());
  a.key(Key::of(Key::Enter));  // into the services of acme/web
  a.key(Key::of(Key::Down));   // worker
  a.key(Key::chr(U'r'));
  auto* c = std::get_if<app::Confirm>(&a.mode);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "Redeploy web/worker?");
  EXPECT_FALSE(c->need);
  EXPECT_FALSE(c->danger);
  EXPECT_EQ(c->lines, (Lines{{"replicas", "2"}, {"effect", "fresh replicas, rolling, per update_config"}}));
  EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::chr(U'z'))));
  auto out = a.key(Key::chr(U'y'));
  auto& r = std::get<app::action::Redeploy>(std::get<app::outcome::Run>(out).action.v);
  EXPECT_EQ(r.stack, "acme/web");
  EXPECT_EQ(r.service, "worker");

  // Without a previous deployment the toast names the stack, daemon or not.
  for (bool daemon : {true, false}) {
    App b = with(shop(), daemon);
    b.key(Key::chr(U'b'));
    EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(b.mode));
    EXPECT_EQ(toast_text(b), "web has no previous deployment");
  }
  model::Overview o = shop();
  o.stacks[0].has_previous = true;
  App b = with(o);
  b.key(Key::chr(U'b'));
  c = std::get_if<app::Confirm>(&b.mode);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "Roll back web?");
  EXPECT_EQ(c->lines, (Lines{{"effect", "the previous deployment rolls back in; b again undoes it"}}));
  out = b.key(Key::of(Key::Enter));
  EXPECT_EQ(std::get<app::action::Rollback>(std::get<app::outcome::Run>(out).action.v).stack, "acme/web");
  b.key(Key::chr(U'b'));
  b.key(Key::chr(U'n'));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(b.mode));

  // Every stack question needs the daemon; the sandbox keys and a missing selection open nothing.
  App d = with(o, false);
  for (char32_t k : {U'r', U'b', U's', U'x'}) {
    d.last_toast.reset();
    d.key(Key::chr(k));
    EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(d.mode)) << static_cast<char>(k);
    EXPECT_EQ(toast_text(d), app::kNeedsDaemon) << static_cast<char>(k);
  }
  App e = with(model::Overview{});
  for (char32_t k : {U'r', U'b', U's', U'x'}) {
    e.key(Key::chr(k));
    EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(e.mode));
    EXPECT_FALSE(e.last_toast);
  }
}

TEST(Questions, ScalePrompt) {
  App a = with(shop());
  a.key(Key::chr(U's'));
  auto* p = std::get_if<app::Prompt>(&a.mode);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "Scale web/api");
  EXPECT_EQ(p->label, "replicas (now 3)");
  EXPECT_EQ(p->stack, "acme/web");
  auto input = [&] { return std::get<app::Prompt>(a.mode).input; };
  struct Step {
    const char* start;
    Key key;
    const char* want;
  } steps[] = {
      {"3", Key::of(Key::Up), "4"},      {"100", Key::of(Key::Up), "100"},  {"0", Key::of(Key::Down), "0"},
      {"", Key::of(Key::Up), "1"},       {"", Key::of(Key::Down), "0"},     {"3x", Key::of(Key::Up), "1"},
      {"3", Key::chr(U'7'), "37"},       {"37", Key::chr(U'5'), "375"},     {"375", Key::chr(U'1'), "375"},
      {"3", Key::chr(U'a'), "3"},        {"375", Key::of(Key::Backspace), "37"},
  };
  for (const auto& s : steps) {
    std::get<app::Prompt>(a.mode).input = s.start;
    EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(s.key)));
    EXPECT_EQ(input(), s.want) << s.start;
  }
  // Out of range or empty: a toast, and the prompt stays.
  for (const char* bad : {"375", "", "-1", "4294967297"}) {
    a.last_toast.reset();
    std::get<app::Prompt>(a.mode).input = bad;
    EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(Key::of(Key::Enter)))) << bad;
    EXPECT_EQ(toast_text(a), "replicas is a number from 0 to 100") << bad;
    EXPECT_TRUE(std::holds_alternative<app::Prompt>(a.mode));
  }
  std::get<app::Prompt>(a.mode).input = " +37 ";
  auto out = a.key(Key::of(Key::Enter));
  auto& s = std::get<app::action::Scale>(std::get<app::outcome::Run>(out).action.v);
  EXPECT_EQ(s.replicas, 37u);
  EXPECT_EQ(s.stack, "acme/web");
  EXPECT_EQ(s.service, "api");
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode));
  a.key(Key::chr(U's'));
  a.key(Key::of(Key::Esc));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode));
}

// A confirmed question, prompt or plan while another action runs starts
// nothing and closes.
TEST(Questions, ConfirmedWhileBusyStartsNothing) {
  model::Overview o = shop();
  o.stacks[0].has_previous = true;
  struct Case {
    const char* name;
    char32_t open;
    const char* typed;
    Key answer;
  } cases[] = {{"rollback", U'b', "", Key::chr(U'y')},
               {"redeploy", U'r', "", Key::of(Key::Enter)},
               {"scale", U's', "", Key::of(Key::Enter)},
               {"removal", U'x', "web", Key::of(Key::Enter)}};
  for (const auto& c : cases) {
    App a = with(o);
    a.key(Key::chr(c.open));
    type(a, c.typed);
    a.busy = "deploy other";
    EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(a.key(c.answer))) << c.name;
    EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode)) << c.name;
    EXPECT_EQ(toast_text(a), "deploy other is still running") << c.name;
    EXPECT_EQ(a.last_toast->level, "warn");
  }
}

TEST(Questions, PlanLinesAndTheHeldPlan) {
  App a = with(shop());
  a.plan_ready("shop", nlohmann::json{{"name", "shop"}},
               {model::Change{"web", "create", "", 3}, model::Change{"db", "scale", "", 2}});
  auto* c = std::get_if<app::Confirm>(&a.mode);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->danger);
  EXPECT_EQ(c->lines, (Lines{{"web", "create (3 replicas)"}, {"db", "scale to 2"}}));
  auto out = a.key(Key::chr(U'y'));
  auto& d = std::get<app::action::Deploy>(std::get<app::outcome::Run>(out).action.v);
  EXPECT_EQ(d.name, "shop");
  EXPECT_EQ(d.spec["name"], "shop");
  a.plan_ready("empty", nlohmann::json::object(), {});
  EXPECT_TRUE(std::get<app::Confirm>(a.mode).lines.empty());
  a.key(Key::of(Key::Esc));

  // A plan arriving while the user types elsewhere waits for the normal
  // mode; a newer plan replaces the held one.
  struct Case {
    const char* name;
    std::function<void(App&)> open;
    std::function<void(App&)> leave;
  } cases[] = {
      {"filter", [](App& x) { x.key(Key::chr(U'/')); }, [](App& x) { x.key(Key::of(Key::Esc)); }},
      {"command", [](App& x) { x.key(Key::chr(U':')); }, [](App& x) { x.key(Key::of(Key::Esc)); }},
      {"logs", [](App& x) { x.key(Key::chr(U'l')); }, [](App& x) { x.key(Key::chr(U'q')); }},
      {"removal", [](App& x) { x.key(Key::chr(U'x')); }, [](App& x) { x.key(Key::of(Key::Esc)); }},
  };
  for (const auto& cs : cases) {
    App b = with(shop());
    cs.open(b);
    auto before = b.mode.index();
    b.plan_ready("first", nlohmann::json::object(), {});
    b.plan_ready("shop", nlohmann::json::object(), {model::Change{"old", "remove", "", 0}});
    EXPECT_EQ(b.mode.index(), before) << cs.name;
    ASSERT_TRUE(b.pending_plan) << cs.name;
    // "y" typed now is the mode's own, never the plan's answer.
    EXPECT_TRUE(std::holds_alternative<app::outcome::Nothing>(b.key(Key::chr(U'y')))) << cs.name;
    EXPECT_EQ(b.mode.index(), before) << cs.name;
    cs.leave(b);
    auto* q = std::get_if<app::Confirm>(&b.mode);
    ASSERT_TRUE(q) << cs.name;
    EXPECT_EQ(q->title, "Deploy shop?") << cs.name;
    EXPECT_TRUE(q->danger);
    EXPECT_FALSE(b.pending_plan);
  }
}

}  // namespace
