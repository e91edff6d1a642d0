// herdr's answers and the session flow over scripted herdr commands.
#include "kyv_daemon/herdr.h"

#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"
#include "support/paths.h"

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

// The same flows against the herdr stand-in (tools/herdr-standin, over
// tmux), run on this host as herdr's own command lines, with a home of
// the test's own so its tmux server is private.
class HerdrStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmux = kyv_core::process::run_collected({"tmux", "-V"});
    if (!tmux || tmux->status != 0) GTEST_SKIP() << "tmux is not installed";
    const std::string bin = (kyv_test::source_dir() / "tools/herdr-standin").string();
    env_ = {"HOME=" + home_.path().string(), "USER=dev", "LOGNAME=dev",
            "PATH=" + bin + ":" + kyv_core::process::env("PATH").value_or("/usr/bin:/bin"), "SHELL=/bin/sh"};
    // herdr is found through the login environment, as in a workspace.
    std::ofstream(home_.path() / ".profile") << "PATH=" << bin << ":$PATH\n";
  }
  void TearDown() override {
    (void)kyv_core::process::run_collected(
        {"tmux", "-S", (home_.path() / ".herdr/tmux.sock").string(), "kill-server"}, &env_);
  }
  ExecOutput run(const std::vector<std::string>& argv) const {
    auto f = kyv_core::process::run_collected(argv, &env_);
    if (!f) return {"", "start failed", 127};
    return {f->out, f->err, WIFEXITED(f->status) ? WEXITSTATUS(f->status) : 128};
  }
  Herdr handle() {
    w_.name = "box";
    w_.user = "dev";
    return Herdr([this](const std::vector<std::string>& a) { return run(a); }, w_, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  }

  kyv_test::TempDir home_;
  std::vector<std::string> env_;
  workspace::Workspace w_;
};

TEST_F(HerdrStandin, SessionsAreMadeFoundRenamedAndEnded) {
  Herdr h = handle();
  ASSERT_TRUE(h.version().has_value());
  EXPECT_FALSE(h.running());
  // Nothing runs yet: the stand-in answers as herdr does.
  EXPECT_EQ(message_of([&] { h.workspace_id(); }), "herdr: server_not_running");

  std::string first = h.ensure_session("main");  // starts the server, makes the web workspace
  EXPECT_TRUE(h.running());
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(h.ensure_session("main"), first) << "a second open reattaches to the same pane";
  std::string other = h.ensure_session("build #2 (ci)");
  EXPECT_NE(other, first);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& t : h.list()) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"main", "build #2 (ci)"})) << "one workspace, its first tab renamed";

  EXPECT_NE(message_of([&] { h.rename("main", "build #2 (ci)"); }).find("terminal session build #2 (ci)"),
            std::string::npos);
  h.rename("main", "日本語");
  EXPECT_EQ(names(), (std::vector<std::string>{"日本語", "build #2 (ci)"}));
  EXPECT_TRUE(h.end("日本語"));
  EXPECT_FALSE(h.end("日本語"));
  EXPECT_EQ(names(), (std::vector<std::string>{"build #2 (ci)"}));
}

TEST_F(HerdrStandin, AShellSurvivesReattaching) {
  Herdr h = handle();
  std::string pane = h.ensure_session("keep");
  // The attach command on a pseudo-terminal, as the web terminal runs it:
  // the first client sets a variable and drops; the second, taking over,
  // finds it in the same shell.
  const std::string driver = R"(
import os, pty, select, sys, time
def session(argv, send, want):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execvp(argv[0], argv)
    out, deadline, sent = b"", time.time() + 30, False
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                out += os.read(fd, 65536)
            except OSError:
                break
        if not sent and out:  # the screen is drawn: the client is attached
            os.write(fd, send.encode()); sent = True
        if want.encode() in out:
            break
    os.kill(pid, 9); os.waitpid(pid, 0)
    return out
argv = sys.argv[1:]
session(argv, "export KEPT=$((20+22)); echo set-$KEPT\n", "set-42")
out = session(argv, "echo kept-$KEPT\n", "kept-42")
print("found" if b"kept-42" in out else "missing: " + out.decode(errors="replace")[-400:])
)";
  std::vector<std::string> argv = {"python3", "-c", driver};
  for (const auto& a : attach_argv(pane)) argv.push_back(a);
  ExecOutput out = run(argv);
  EXPECT_EQ(kyv_core::text::trim(out.stdout), "found") << out.stderr;
}

}  // namespace
}  // namespace kyv_daemon::daemon::herdr
