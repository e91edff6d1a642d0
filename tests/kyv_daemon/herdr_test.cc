// herdr's answers and the session flow over scripted herdr commands.
#include "kyv_daemon/herdr.h"

#include <deque>

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_daemon::daemon::herdr {
namespace {

using kyv_core::error::Error;
using kyv_core::exec::ExecOutput;
using Json = nlohmann::json;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(HerdrAnswer, LastJsonLineAndEnvelopes) {
  struct Case {
    const char* what;
    ExecOutput out;
    std::string want;  // the result's dump, or the error
  };
  std::vector<Case> cases = {
      {"log lines before, blank line after", {"starting\n{\"note\":1} trailing junk\n{\"result\":{\"a\":1}}\n\n", "", 0},
       "{\"a\":1}"},
      {"crlf line ends", {"{\"result\":2}\r\n", "", 0}, "2"},
      {"error with exit 0", {"{\"error\":{\"code\":\"bad\",\"message\":\"no such tab\"}}\n", "", 0},
       "herdr: no such tab"},
      {"server not running names the code",
       {"{\"error\":{\"code\":\"server_not_running\",\"message\":\"start it\"}}\n", "", 1},
       "herdr: server_not_running"},
      {"error without fields", {"{\"error\":1}\n", "", 0}, "herdr: herdr failed"},
      {"result with exit 1", {"{\"result\":{}}\n", "  it broke \n", 1}, "herdr failed (exit 1): it broke"},
      {"no JSON at all", {"hello\n", "", 3}, "herdr failed (exit 3): "},
      {"not an object", {"[1,2]\n", "", 0}, "herdr failed (exit 0): "},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = answer(c.out).dump();
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(HerdrAnswer, TabsAndPanes) {
  Json r = Json::parse(R"({"tabs":[{"tab_id":"t1","label":"a","pane_count":3},{"tab_id":"t2","label":"b"},
      {"tab_id":"t3","label":"c","pane_count":-2},{"label":"no id"},{"tab_id":"t4","label":"d","pane_count":"2"}]})");
  std::vector<Tab> want = {{"t1", "a", 3}, {"t2", "b", 1}, {"t3", "c", 1}, {"t4", "d", 1}};
  EXPECT_EQ(tabs(r), want);
  EXPECT_TRUE(tabs(Json::object()).empty());
  Json panes = Json::parse(
      R"({"panes":[{"tab_id":"t1","terminal_id":"x"},{"tab_id":"t2","terminal_id":"y"},{"tab_id":"t1","terminal_id":"z"}]})");
  auto of = terminal_of(panes, "t1");
  ASSERT_EQ(of.size(), 2u);
  EXPECT_EQ(of[1]["terminal_id"], "z");
}

TEST(HerdrSession, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"-x", false},
      {" x", false},
      {"x ", false},
      {"build #2 (ci)", true},
      {"a.b_c-d:e+f@g", true},
      {"日本語", true},
      {"сессия", true},
      {"a/b", false},
      {"", false},
      {"tab\tx", false},
  };
  for (const auto& c : cases) {
    std::string m = message_of([&] { check_session(c.name); });
    if (c.ok) {
      EXPECT_EQ(m, "(no error)") << c.name;
    } else {
      EXPECT_NE(m.find("up to 40 letters, digits, spaces and ._-:#()+@, not starting with - or a space"),
                std::string::npos)
          << c.name << ": " << m;
    }
  }
}

// herdr as a script of answers, recording every command it was given.
struct Script {
  std::deque<std::pair<std::string, ExecOutput>> answers;  // (expected last args, output)
  std::vector<std::vector<std::string>> seen;
  ExecOutput operator()(const std::vector<std::string>& argv) {
    seen.push_back(argv);
    if (answers.empty()) return {"", "unexpected", 99};
    auto [want, out] = answers.front();
    answers.pop_front();
    std::string got;
    for (std::size_t i = argv[0] == "sh" && argv.size() > 4 && argv[3] == "herdr" ? 4 : 2; i < argv.size(); ++i) {
      got += (got.empty() ? "" : " ") + argv[i];
    }
    EXPECT_EQ(got, want);
    return out;
  }
};

ExecOutput ok(const std::string& json) { return {"{\"result\":" + json + "}\n", "", 0}; }

TEST(HerdrSession, FirstOpenMakesTheWebWorkspaceAndNamesItsFirstTab) {
  auto script = std::make_shared<Script>();
  script->answers = {
      {"herdr status server", {"status: running\n", "", 0}},
      {"workspace list", ok(R"({"workspaces":[{"label":"other","workspace_id":"w0"}]})")},
      {"workspace list", ok(R"({"workspaces":[]})")},
      {"workspace create --cwd /home/dev --label kyv web --no-focus",
       ok(R"({"workspace":{"workspace_id":"w1"},"tab":{"tab_id":"t1"}})")},
      {"tab rename t1 main", ok("{}")},
      {"pane list --workspace w1",
       ok(R"({"panes":[{"tab_id":"t1","terminal_id":"p1"},{"tab_id":"t1","focused":true,"terminal_id":"p2"}]})")},
  };
  workspace::Workspace w;
  w.name = "box";
  w.user = "dev";
  Herdr h([script](const std::vector<std::string>& a) { return (*script)(a); }, w);
  EXPECT_EQ(h.ensure_session("main"), "p2");
  EXPECT_TRUE(script->answers.empty());
  EXPECT_EQ(attach_argv("p2"), (std::vector<std::string>{"sh", "-lc", "exec herdr \"$@\"", "herdr", "terminal",
                                                         "attach", "p2", "--takeover"}));
}

TEST(HerdrSession, StoppedServerIsStartedAndAPaneIsNeeded) {
  auto script = std::make_shared<Script>();
  std::string start =
      "SHELL=$(getent passwd \"$(id -un)\" | cut -d: -f7); export SHELL=\"${SHELL:-/bin/sh}\"\n"
      "if command -v setsid >/dev/null 2>&1; then setsid -f herdr server </dev/null >/dev/null 2>&1; else nohup "
      "herdr server </dev/null >/dev/null 2>&1 & fi";
  EXPECT_EQ(start.size(), 232u);
  script->answers = {
      {"herdr status server", {"status: stopped\n", "", 1}},
      {start, {"", "", 0}},
      {"herdr status server", {"", "", 1}},
      {"herdr status server", {"status: running\n", "", 0}},
      {"workspace list", ok(R"({"workspaces":[{"label":"kyv web","workspace_id":"w1"}]})")},
      {"tab list --workspace w1", ok(R"({"tabs":[{"tab_id":"t1","label":"main"}]})")},
      {"pane list --workspace w1", ok(R"({"panes":[{"tab_id":"t9","terminal_id":"p1"}]})")},
  };
  workspace::Workspace w;
  w.name = "box";
  w.user = "root";
  int pauses = 0;
  Herdr h([script](const std::vector<std::string>& a) { return (*script)(a); }, w, [&] { ++pauses; });
  EXPECT_EQ(h.opts().cwd, "/root");
  EXPECT_EQ(message_of([&] { h.ensure_session("main"); }), "herdr tab main has no pane to attach to");
  EXPECT_EQ(pauses, 1);
}

TEST(HerdrSession, RenameAndEnd) {
  const std::string list_ws = "workspace list";
  const Json wss = Json::parse(R"({"workspaces":[{"label":"kyv web","workspace_id":"w1"}]})");
  const std::string tabs_json = R"({"tabs":[{"tab_id":"t1","label":"a"},{"tab_id":"t2","label":"b"}]})";
  workspace::Workspace w;
  w.user = "dev";
  struct Case {
    std::string what;
    std::function<void(Herdr&)> act;
    std::deque<std::pair<std::string, ExecOutput>> answers;
    std::string want;
  };
  std::vector<Case> cases = {
      {"onto an existing name", [](Herdr& h) { h.rename("a", "b"); },
       {{list_ws, ok(wss.dump())}, {"tab list --workspace w1", ok(tabs_json)}, {list_ws, ok(wss.dump())},
        {"tab list --workspace w1", ok(tabs_json)}},
       "terminal session b"},
      {"onto itself", [](Herdr& h) { h.rename("a", "a"); },
       {{list_ws, ok(wss.dump())}, {"tab list --workspace w1", ok(tabs_json)}, {list_ws, ok(wss.dump())},
        {"tab list --workspace w1", ok(tabs_json)}},
       "terminal session a"},
      {"unknown", [](Herdr& h) { h.rename("zz", "c"); },
       {{list_ws, ok(wss.dump())}, {"tab list --workspace w1", ok(tabs_json)}},
       "terminal session zz"},
      {"renamed", [](Herdr& h) { h.rename("a", "c"); },
       {{list_ws, ok(wss.dump())}, {"tab list --workspace w1", ok(tabs_json)}, {list_ws, ok(wss.dump())},
        {"tab list --workspace w1", ok(tabs_json)}, {"tab rename t1 c", ok("{}")}},
       "(no error)"},
      {"end unknown", [](Herdr& h) { EXPECT_FALSE(h.end("zz")); },
       {{list_ws, ok(wss.dump())}, {"tab list --workspace w1", ok(tabs_json)}},
       "(no error)"},
      {"end", [](Herdr& h) { EXPECT_TRUE(h.end("b")); },
       {{list_ws, ok(wss.dump())}, {"tab list --workspace w1", ok(tabs_json)}, {"tab close t2", ok("{}")}},
       "(no error)"},
  };
  for (auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->answers = c.answers;
    Herdr h([script](const std::vector<std::string>& a) { return (*script)(a); }, w);
    std::string got = message_of([&] { c.act(h); });
    if (c.want == "(no error)") {
      EXPECT_EQ(got, c.want) << c.what;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.what << ": " << got;
    }
    EXPECT_TRUE(script->answers.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kyv_daemon::daemon::herdr
