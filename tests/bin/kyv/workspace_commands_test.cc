// `kyv workspace` in process: its grammar and the records read from it,
// the arguments each subcommand sends, what it prints of an answer, the
// workspace display and the image log follower over scripted answers.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv/cli.h"
#include "kyv/workspaces.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/named_file.h"
#include "support/paths.h"

namespace kyv {
namespace {

namespace ws = workspaces;
namespace im = workspaces::images;
using nlohmann::json;

// Either cmd holds the record that was read, or status and text hold what the parser ended with.
struct Parsed {
  int status = 0;  // the parser's exit status; 0 when a record was read
  std::string text;
  std::optional<ws::WorkspaceCmd> cmd;
};

Parsed parse(std::vector<std::string> rest) {
  std::vector<std::string> argv = {"kyv", "workspace"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
    p.cmd = ws::read(*m.sub_matches());
  } catch (const args::ParseError& e) {
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

// For arguments that should parse. A refusal is recorded as a test failure and gives an Ls record,
// so the caller does not dereference an empty optional; std::get of another type then throws and
// ends the test.
ws::WorkspaceCmd cmd(std::vector<std::string> rest) {
  auto p = parse(std::move(rest));
  EXPECT_EQ(p.status, 0) << p.text;
  return p.cmd ? std::move(*p.cmd) : ws::WorkspaceCmd{ws::Ls{}};
}

// A scripted daemon: answers in order, every call kept.
struct Script {
  std::deque<json> answers;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<Duration> limits;
  // The function returned refers to this Script, which must outlive it. Two functions from one
  // Script share the queue and the record, so their calls are answered and kept in one sequence.
  apps::Call call() {
    return [this](const std::string& tool, const json& a, Duration limit) -> json {
      // Recorded before the queue is checked, so a call too many is counted even though it throws.
      calls.emplace_back(tool, a);
      limits.push_back(limit);
      if (answers.empty()) throw kyv_core::error::Error::invalid("script ran out");
      json next = answers.front();
      answers.pop_front();
      return next;
    };
  }
};

struct Output {
  int status = 0;
  std::string out, err, error;
};

// Collects what f prints to the process's own stdout and stderr. Catching the Error inside
// matters: gtest allows one capture per stream at a time, so both must be ended before the next
// call.
Output capture(const std::function<int()>& f) {
  Output o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    o.status = f();
  } catch (const kyv_core::error::Error& e) {
    o.error = e.message();
  }
  std::fflush(stdout);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// The arguments are parsed before the capture starts, so a refusal shows up as a failure of cmd
// and not in the output. Both call parameters get the same script, so the record covers calls made
// through either one.
Output run(Script& s, std::vector<std::string> rest, std::optional<std::string> org = std::nullopt) {
  Global g;
  g.org = std::move(org);
  auto c = cmd(std::move(rest));
  return capture([&] { return ws::workspace(g, std::move(c), s.call(), s.call()); });
}

TEST(WorkspaceGrammar, RefusalsAreUsageErrors) {
  // 65536 and 4294967296 are one above the largest 16-bit and 32-bit unsigned values, which are
  // accepted in ReadsRecordsAndAliases. cre shows that a subcommand is not matched by its
  // beginning. --name and --json are refused when given twice, unlike --env and --secret of
  // create. --setup and --no-setup exclude each other.
  const std::vector<std::vector<std::string>> bad = {
      {"create", "--secrets", "x"},
      {"update", "--env", "A=1"},
      {"update", "--secret", "a"},
      {"update", "--setup", "f", "--no-setup"},
      {"create", "--name", "a", "--name", "b"},
      {"ls", "--json", "--json"},
      {"port", "add", "65536"},
      {"port", "add", "-1"},
      {"port", "add"},
      {"extend"},
      {"create", "--cpus", "4294967296"},
      {"settings", "--max-workspaces", "-1"},
      {"cre"},
      {"create", "--mem", "4GiB"},
      {"port"},
      {"image"},
      {},
  };
  for (const auto& argv : bad) EXPECT_EQ(parse(argv).status, 2) << ::testing::PrintToString(argv);
}

TEST(WorkspaceGrammar, GroupsAlonePrintTheirHelpWithoutTheHiddenAliases) {
  struct Case {
    std::vector<std::string> argv;
    std::string about;
    std::vector<std::string> hidden;
  };
  // A group without a subcommand gives status 2 like a usage error, but its text is the help.
  // Aliases such as get still parse, as ReadsRecordsAndAliases shows; they are merely left out of
  // the list.
  const std::vector<Case> cases = {
      {{}, "extend", {"get", "list", "delete"}},
      {{"port"}, "A one-time link", {"list", "remove"}},
      {{"image"}, "Follow a build started elsewhere", {"list", "remove"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.argv);
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.text.find(c.about), std::string::npos) << p.text;
    for (const auto& alias : c.hidden) {
      // Two blanks before and one after is how a help entry starts, so the same word inside a
      // sentence does not count.
      EXPECT_EQ(p.text.find("  " + alias + " "), std::string::npos) << alias << " listed:\n" << p.text;
    }
  }
}

TEST(WorkspaceGrammar, HelpShowsTheValueNames) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{"kyv", "workspace", "create"}, {"-e, --env <ENV>", "--secret <SECRETS>", "--setup <FILE>", "--home-bind <HOME_BIND>"}},
      {{"kyv", "workspace", "update"}, {"[NAME]", "--setup <FILE>", "--no-setup"}},
      {{"kyv", "workspace", "image", "build"}, {"[NAME]", "--recipe <FILE>", "--no-follow"}},
      {{"kyv", "workspace", "port", "open"}, {"<PORT>", "--origin <ORIGIN>", ", e.g. http://127.0.0.1:8192"}},
      {{"kyv", "workspace", "ssh-config"}, {"[TARGETS]...", "--name <NAME>", "-o, --output <OUTPUT>", "--state-dir"}},
      {{"kyv", "workspace", "ssh"}, {"--as <KEYS_OF>", "--url <URL>", "--token-file <TOKEN_FILE>"}},
  };
  for (const auto& c : cases) {
    const std::string help = args::render_help(Cli::command(), c.path, false, [](const std::string&) { return std::nullopt; });
    for (const auto& want : c.shown) EXPECT_NE(help.find(want), std::string::npos) << want << " in:\n" << help;
  }
}

TEST(WorkspaceGrammar, ReadsRecordsAndAliases) {
  // A repeated --env is kept as given, in order and with its duplicates; merging them into one map
  // happens later, when the request is built. 4294967295 is the largest 32-bit unsigned value.
  auto env = std::get<ws::Create>(cmd({"create", "-e", "A=1", "--env", "B=2", "-e", "A=1", "--secret", "a",
                                       "--secret", "b", "--cpus", "4294967295"}));
  EXPECT_EQ(env.env, (std::vector<std::string>{"A=1", "B=2", "A=1"}));
  EXPECT_EQ(env.secrets, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(env.cpus, 4294967295u);
  auto bare = std::get<ws::Create>(cmd({"create"}));
  // What was not given stays an empty optional, which lets the request leave it out instead of
  // sending a default.
  EXPECT_FALSE(bare.name || bare.image || bare.cpus || bare.setup);
  EXPECT_TRUE(bare.env.empty() && bare.secrets.empty());

  EXPECT_FALSE(std::get<ws::Show>(cmd({"get"})).name);
  EXPECT_TRUE(std::get<ws::Ls>(cmd({"list", "--json"})).json);
  EXPECT_TRUE(std::get<ws::Rm>(cmd({"delete", "w", "--keep-home"})).keep_home);
  // port and image are nested: the outer record holds a second variant with the subcommand's
  // record.
  EXPECT_EQ(std::get<ws::PortLs>(std::get<ws::Port>(cmd({"port", "list"})).cmd).name, std::nullopt);
  EXPECT_EQ(std::get<ws::PortRm>(std::get<ws::Port>(cmd({"port", "remove", "80"})).cmd).port, 80);
  EXPECT_EQ(std::get<ws::PortAdd>(std::get<ws::Port>(cmd({"port", "add", "0"})).cmd).port, 0);
  EXPECT_EQ(std::get<ws::PortAdd>(std::get<ws::Port>(cmd({"port", "add", "65535"})).cmd).port, 65535);
  EXPECT_TRUE(std::get<ws::Update>(cmd({"update", "--no-setup"})).no_setup);
  EXPECT_EQ(std::get<ws::Update>(cmd({"update", "--setup", "f"})).setup, "f");
  EXPECT_FALSE(std::get<ws::Ssh>(cmd({"ssh"})).name);
  EXPECT_EQ(std::get<ws::SshConfig>(cmd({"ssh-config", "myorg/box"})).config.targets,
            (std::vector<std::string>{"myorg/box"}));
  auto logs = std::get<ws::Image>(cmd({"image", "remove", "x"}));
  EXPECT_EQ(std::get<im::Rm>(logs.cmd).name, "x");
  EXPECT_EQ(std::get<ws::Extend>(cmd({"extend", "sb", "--by", "2h"})).by, "2h");
}

TEST(WorkspaceDisplay, AgoAndTheDurationForm) {
  const std::uint64_t now = 1'000'000'000;
  // The two largest units that are not zero are printed and the rest is dropped. 90061 seconds are
  // 1 day, 1 hour, 1 minute and 1 second, shown as 1d 1h; 86401 skips the empty hours and minutes
  // and gives 1d 1s. 1000000 is 11 days and 49600 seconds, that is 13 hours and a dropped rest. A
  // time ahead of now reads "in", and a missing one is a dash.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
      {std::nullopt, "-"},
      {now, "0s ago"},
      {now - 59, "59s ago"},
      {now - 61, "1m 1s ago"},
      {now - 3'605, "1h 5s ago"},
      {now - 86'401, "1d 1s ago"},
      {now - 90'061, "1d 1h ago"},
      {now - 1'000'000, "11d 13h ago"},
      {now - 86'460, "1d 1m ago"},
      {now + 90, "in 1m 30s"},
  };
  for (const auto& [at, want] : cases) EXPECT_EQ(ws::ago(at, now), want) << (at ? *at : 0);
}

TEST(WorkspaceDisplay, ShowsNineLinesWithFallbacks) {
  const std::uint64_t now = 1'000'000;
  const json full = {{"workspace",
                      {{"name", "w"}, {"org", "acme"}, {"status", "Running"}, {"image", "dev-base"}, {"user", "dev"},
                       {"home_dir", "/home/dev"},
                       {"home", {{"volume", "ws-home"}, {"bind", "/srv"}, {"size", "20GiB"}}},
                       {"resources", {{"cpus", "2"}, {"memory", "4GiB"}}},
                       {"sessions", {{"terminals", 1}, {"ssh", 2}}},
                       {"token", {{"role", "admin"}, {"created_at", now - 61}, {"path", "/run/kyv/token"}}},
                       {"connect", {{"mcp_url", "http://10.0.0.1/mcp"}}},
                       {"sandboxes", 3}}}};
  // The volume is shown as home although a bind is present too. The token has no last use, hence
  // its dash, and 61 seconds since its creation give 1m 1s.
  EXPECT_EQ(ws::show_text(full, now),
            "workspace  w (org acme)\n"
            "status     Running\n"
            "image      dev-base as user dev\n"
            "home       ws-home at /home/dev (20GiB)\n"
            "size       cpus 2, memory 4GiB\n"
            "sessions   1 terminal(s), 2 SSH\n"
            "token      role admin, created 1m 1s ago, last used - (/run/kyv/token inside)\n"
            "kyv url    http://10.0.0.1/mcp\n"
            "sandboxes  3\n");
  // The number under bind is no string and counts as absent. Missing texts become dashes and
  // missing counts 0, except that the SSH part of the sessions line goes away when its count is
  // missing.
  EXPECT_EQ(ws::show_text({{"workspace", {{"name", "w"}, {"home", {{"bind", 7}}}}}}, now),
            "workspace  w (org -)\n"
            "status     -\n"
            "image      - as user -\n"
            "home       - at - (-)\n"
            "size       cpus -, memory -\n"
            "sessions   0 terminal(s)\n"
            "token      role -, created -, last used - (- inside)\n"
            "kyv url    - (the org has no bridge address)\n"
            "sandboxes  0\n");
  // A null workspace is the answer for an org that has none, and the hint names the org, or ? when
  // the answer has no org. In the last case the escape byte becomes U+FFFD, written here as its
  // three UTF-8 bytes, while the [2J after it stays as plain text.
  const std::vector<std::pair<json, std::string>> none = {
      {{{"workspace", nullptr}, {"org", "acme"}}, "org acme has no workspace: kyv workspace create\n"},
      {{{"workspace", nullptr}}, "org ? has no workspace: kyv workspace create\n"},
      // A name from the daemon never moves the cursor.
      {{{"workspace", {{"name", "w\x1b[2J"}}}}, "workspace  w\xEF\xBF\xBD[2J (org -)\n"},
  };
  // Compares the beginning alone, because the last answer goes on with the other lines of the
  // display.
  for (const auto& [answer, want] : none) EXPECT_EQ(ws::show_text(answer, now).substr(0, want.size()), want);
}

TEST(WorkspaceCommand, SendsEachSubcommandsArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> org;
    std::string tool;
    json args;
    // 900 for the subcommands that create, delete, rebuild, start, stop or restart a workspace, 60
    // for the others.
    int limit;  // seconds
  };
  // --env is split at the first =, so C=x=y gives C the value x=y and =v has an empty name; of two
  // values for A the later wins. confirm and keep_home are sent as false when their flags are
  // missing, while other options not given are left out. 0 and an empty string do count as given:
  // --cpus 0 arrives as 0, and --no-setup is sent as an empty setup.
  const std::vector<Case> cases = {
      {{"create", "-e", "A=1", "-e", "A=2", "-e", "B=", "-e", "C=x=y", "-e", "=v", "--secret", "a", "--secret", "b",
        "--cpus", "2", "--name", "w", "--home-size", "1GiB"},
       "acme",
       "workspace_create",
       {{"org", "acme"}, {"name", "w"}, {"cpus", 2}, {"home_size", "1GiB"}, {"secrets", {"a", "b"}},
        {"env", {{"A", "2"}, {"B", ""}, {"C", "x=y"}, {"", "v"}}}},
       900},
      {{"create"}, std::nullopt, "workspace_create", json::object(), 900},
      {{"show", "w"}, std::nullopt, "workspace_get", {{"name", "w"}}, 60},
      {{"start"}, std::nullopt, "workspace_start", json::object(), 900},
      {{"stop"}, std::nullopt, "workspace_stop", {{"confirm", false}}, 900},
      {{"restart", "w", "--yes"}, std::nullopt, "workspace_restart", {{"name", "w"}, {"confirm", true}}, 900},
      {{"rebuild", "--image", "i"}, std::nullopt, "workspace_rebuild", {{"image", "i"}, {"confirm", false}}, 900},
      {{"update"}, std::nullopt, "workspace_update", {{"confirm", false}}, 60},
      {{"update", "--no-setup", "--cpus", "0"}, std::nullopt, "workspace_update",
       {{"confirm", false}, {"setup", ""}, {"cpus", 0}}, 60},
      {{"setup", "--run"}, std::nullopt, "workspace_setup_run", json::object(), 60},
      {{"rm", "--yes"}, std::nullopt, "workspace_delete", {{"confirm", true}, {"keep_home", false}}, 900},
      {{"rotate-token", "w"}, std::nullopt, "workspace_token_rotate", {{"name", "w"}}, 60},
      {{"settings"}, std::nullopt, "workspace_settings", json::object(), 60},
      {{"settings", "--max-workspaces", "3", "--home-kind", ""}, "o", "workspace_settings",
       {{"org", "o"}, {"max_workspaces", 3}, {"home_kind", ""}}, 60},
      {{"sandboxes"}, std::nullopt, "sandbox_list", {{"kind", "sandbox"}}, 60},
      {{"port", "add", "8080", "--host", "auto"}, std::nullopt, "workspace_port_add", {{"port", 8080}, {"host", "auto"}}, 60},
      {{"port", "rm", "8080", "--name", "w"}, std::nullopt, "workspace_port_remove", {{"port", 8080}, {"name", "w"}}, 60},
      {{"port", "open", "1", "--origin", "http://127.0.0.1:8192"}, std::nullopt, "workspace_port_open",
       {{"port", 1}, {"origin", "http://127.0.0.1:8192"}}, 60},
      {{"extend", "sb", "--idle-timeout", "none"}, std::nullopt, "sandbox_extend",
       {{"name", "sb"}, {"idle_timeout", "none"}}, 60},
  };
  for (const auto& c : cases) {
    Script s;
    // One answer is enough for each case; a second call would throw and fail the test.
    s.answers = {json::object()};
    auto o = run(s, c.argv, c.org);
    EXPECT_EQ(o.error, "") << ::testing::PrintToString(c.argv);
    ASSERT_EQ(s.calls.size(), 1u) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(s.calls[0].first, c.tool);
    EXPECT_EQ(s.calls[0].second, c.args) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(s.limits[0], std::chrono::seconds(c.limit)) << ::testing::PrintToString(c.argv);
  }
}

TEST(WorkspaceCommand, PrintsWhatEachAnswerSays) {
  struct Case {
    std::vector<std::string> argv;
    // May lack fields or hold ones of the wrong type: the output then falls back to a fixed word,
    // a dash, a blank or null, and none of these cases is an error.
    json answer;
    // Compared in full, including the padding of the tables. In the list of changes the number 3
    // is dropped, a port shows the state of its first domain entry, and an age of 3661 seconds
    // prints as 1h 1m. The control bytes in the last message come out as U+FFFD, one for each
    // byte.
    std::string out;
  };
  // For setup, an exit code takes the place of the message. 9223372036854775808 is one above the
  // largest signed 64-bit value, so it does not count as a code and the message is printed. Sizes
  // are in bytes: echo hé with its newline is 9, as é takes two. An empty script that is present
  // is still listed, with 0 bytes; a missing one gives the hint.
  const std::vector<Case> cases = {
      {{"create"}, json::object(), "created\n"},
      {{"create"}, {{"message", "token at /run/kyv/token"}}, "token at /run/kyv/token\n"},
      {{"start"}, json::object(), ""},
      {{"stop", "--yes"}, json::object(), ""},
      {{"update"}, json::object(), "changed: \n"},
      {{"update"}, {{"changed", {"cpus", 3, "memory"}}}, "changed: cpus, memory\n"},
      {{"setup", "--run"}, json::object(), "requested\n"},
      {{"setup"}, {{"workspace", {{"name", "w"}}}}, "no setup script (kyv workspace update --setup FILE)\n"},
      {{"setup"},
       {{"workspace", {{"setup", "echo hé\n"}, {"setup_state", {{"status", "failed"}, {"runs", 2}, {"exit_code", 3},
                                                                  {"message", "boom"}}}}}},
       "setup      failed (2 run(s)), -, exit 3\nscript     9 bytes; its output is in the history (workspace.setup)\n"},
      {{"setup"},
       {{"workspace", {{"setup", "x"}, {"setup_state", {{"status", "failed"}, {"exit_code", -1}}}}}},
       "setup      failed (0 run(s)), -, exit -1\nscript     1 bytes; its output is in the history (workspace.setup)\n"},
      {{"setup"},
       {{"workspace", {{"setup", "x"}, {"setup_state", {{"exit_code", 9223372036854775808ULL}, {"message", "big"}}}}}},
       "setup      not run (0 run(s)), -: big\nscript     1 bytes; its output is in the history (workspace.setup)\n"},
      {{"setup"},
       {{"workspace", {{"setup", ""}, {"setup_state", {{"message", "boom"}}}}}},
       "setup      not run (0 run(s)), -: boom\nscript     0 bytes; its output is in the history (workspace.setup)\n"},
      {{"rm"}, {{"name", "w"}, {"home_deleted", true}}, "deleted w; token revoked; home deleted\n"},
      {{"rm"}, {{"name", "w"}, {"home_volume", "ws-w-home"}}, "deleted w; token revoked; home kept (ws-w-home)\n"},
      {{"rm"}, {{"name", "w"}, {"home_deleted", false}}, "deleted w; token revoked; home kept (bind)\n"},
      {{"rotate-token"}, json::object(), "rotated\n"},
      {{"settings"}, json::object(), "null\n"},
      {{"settings"}, {{"settings", {{"max_workspaces", 1}}}}, "{\n  \"max_workspaces\": 1\n}\n"},
      {{"ls"}, json::object(), "NAME  STATUS  IMAGE  USER  TOKEN ROLE  CREATED\n"},
      {{"ls"}, {{"workspaces", {{{"name", "w"}, {"status", "Running"}}}}},
       "NAME  STATUS   IMAGE  USER  TOKEN ROLE  CREATED\nw     Running                           -\n"},
      {{"sandboxes"}, {{"sandboxes", {{{"name", "sb"}, {"age_secs", 3661}, {"cpus", 2}}}}},
       "NAME  STATUS  OWNER  AGE    EXPIRES  CPUS  MEMORY\nsb            -      1h 1m  -        2     -\n"},
      {{"port", "ls"}, {{"ports", {{{"port", 8080}, {"domain", json::array()}}, {{"url", "u"}}}}},
       "PORT  PREVIEW HOST  URL  STATE\n8080  -             -    -\nnull  -             u    -\n"},
      {{"port", "ls"}, {{"ports", {{{"port", 80}, {"domain", {{{"state", "active"}}, {{"state", "x"}}}}}}}},
       "PORT  PREVIEW HOST  URL  STATE\n80    -             -    active\n"},
      {{"port", "add", "1"}, json::object(), "published\n"},
      {{"port", "rm", "1"}, json::object(), "unpublished\n"},
      {{"port", "open", "1"}, json::object(), "\n"},
      {{"port", "open", "1"}, {{"url", "http://x/once"}}, "http://x/once\n"},
      {{"extend", "sb"}, json::object(), "extended\n"},
      {{"extend", "sb"}, {{"message", "line\x1b]0;x\x07"}}, "line\xEF\xBF\xBD]0;x\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    Script s;
    s.answers = {c.answer};
    auto o = run(s, c.argv);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.argv) << " " << c.answer.dump();
    EXPECT_EQ(o.err, "");
  }
}

TEST(WorkspaceCommand, RefusesBeforeAnyCall) {
  kyv_test::TempDir dir;
  const auto missing = (dir.path() / "missing.sh").string();
  // E9 is é in Latin-1, but in UTF-8 it opens a sequence of three bytes, so followed by a newline
  // it is invalid.
  std::ofstream(dir.path() / "latin1.sh") << "echo \xE9\n";
  const auto latin1 = (dir.path() / "latin1.sh").string();
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // /dev/zero has no end, so this case finishes because reading stops at the limit. The arguments
  // here are accepted by the grammar; the refusals come from the command.
  const std::vector<Case> cases = {
      {{"create", "--setup", missing}, missing + ": No such file or directory"},
      {{"update", "--setup", missing}, missing + ": No such file or directory"},
      {{"create", "--setup", latin1}, latin1 + ": not UTF-8 text"},
      {{"create", "--setup", "/dev/zero"}, "/dev/zero: larger than 8 MiB"},
      {{"create", "-e", "A"}, "--env \"A\": expected KEY=VALUE"},
      {{"image", "build", "--recipe", missing}, missing + ": No such file or directory"},
      {{"ssh-config", "myorg/box"}, "kyv workspace ssh-config takes --name, not instances (kyv ssh-config does)"},
      {{"ssh", "--name", "Box"},
       "workspace name \"Box\": [a-z0-9-], starting with a letter, at most 30 characters"},
      {{"ssh-config", "--name", "-x"},
       "workspace name \"-x\": [a-z0-9-], starting with a letter, at most 30 characters"},
  };
  for (const auto& c : cases) {
    Script s;
    auto o = run(s, c.argv);
    // A system message goes on after this text with its error number, so the beginning is
    // compared.
    EXPECT_EQ(o.error.substr(0, c.error.size()), c.error) << ::testing::PrintToString(c.argv);
    EXPECT_TRUE(s.calls.empty()) << ::testing::PrintToString(c.argv);
  }
}

TEST(WorkspaceCommand, ScriptsFromStandardInputAreBounded) {
  struct Case {
    std::string input;
    std::string error;
  };
  // One byte over the limit; the case with exactly kLimit bytes passes and comes back whole.
  const std::string big(kyv_core::named_file::kLimit + 1, 'x');
  const std::vector<Case> cases = {
      {"echo hi\n", ""},
      {std::string(kyv_core::named_file::kLimit, 'y'), ""},
      {big, "standard input is larger than 8 MiB"},
      {"\xff\n", "standard input is not UTF-8 text"},
  };
  {
    // A read that fails is the system's own error.
    kyv_test::TempDir dir;
    // Opening a directory for reading works on Linux, but reading from the descriptor fails with
    // EISDIR, number 21.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    try {
      ws::read_file("-", fd);
      ADD_FAILURE() << "read a directory";
    } catch (const kyv_core::error::Error& e) {
      EXPECT_EQ(e.message(), "Is a directory (os error 21)");
    }
    ::close(fd);
  }
  for (const auto& c : cases) {
    kyv_test::TempDir dir;
    {
      std::ofstream f(dir.path() / "in", std::ios::binary);
      f << c.input;
    }
    int fd = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string error, got;
    try {
      got = ws::read_file("-", fd);
    } catch (const kyv_core::error::Error& e) {
      error = e.message();
    }
    ::close(fd);
    EXPECT_EQ(error, c.error) << c.input.size();
    if (c.error.empty()) {
      EXPECT_EQ(got, c.input);
    }
  }
}

TEST(WorkspaceImages, ListTableNoticeAndRunningBuilds) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    json answer;
    std::string want;
  };
  // Sizes are cut to whole MiB: 1572864 bytes are one and a half and print as 1. The notice
  // depends on the default image: missing, it says so; there but not current, it asks for a build;
  // current, it is left out. Builds are listed when they are objects with the exact state running,
  // so Running, succeeded and the bare string are skipped.
  const std::vector<Case> cases = {
      {json::object(),
       "NAME  SIZE  BASE  BUILT  BY  DESCRIPTION\n\nThe default image  is not built: kyv workspace image build\n"},
      {{{"images", {{{"name", "kyv-workspace"}, {"size", 1572864}, {"base", "b"}, {"built_at", now - 61},
                     {"built_by", "root"}, {"description", "dev"}},
                    {{"name", "other"}}}},
        {"default", {{"name", "kyv-workspace"}, {"exists", true}, {"current", false}}},
        {"builds", {{{"state", "running"}, {"name", "a"}, {"id", "1"}}, {{"state", "Running"}, {"id", "2"}},
                    {{"state", "succeeded"}, {"id", "3"}}, "running", {{"state", "running"}, {"name", "b"}, {"id", "4"}}}}},
       "NAME           SIZE   BASE  BUILT      BY    DESCRIPTION\n"
       "kyv-workspace  1 MiB  b     1m 1s ago  root  dev\n"
       "other          -      -     -          -\n"
       "\nkyv-workspace is from an older default recipe: kyv workspace image build updates it\n"
       "building a (kyv workspace image logs 1)\n"
       "building b (kyv workspace image logs 4)\n"},
      {{{"default", {{"name", "d"}, {"exists", true}, {"current", true}}}},
       "NAME  SIZE  BASE  BUILT  BY  DESCRIPTION\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(im::list_text(c.answer, now), c.want) << c.answer.dump();
}

TEST(WorkspaceImages, BuildSendsOnlyWhatWasGiven) {
  kyv_test::TempDir dir;
  // The request carries the text of this file, not its path.
  std::ofstream(dir.path() / "r.sh") << "apt-get install -y jq\n";
  struct Case {
    std::vector<std::string> argv;
    json args;
    std::string out, err;
  };
  // force is sent in both cases; the other fields go along when given. With --no-follow the
  // command prints the build's id and returns after one call.
  const std::vector<Case> cases = {
      {{"image", "build", "--no-follow"}, {{"force", false}}, "b1\n", ""},
      {{"image", "build", "x", "--recipe", (dir.path() / "r.sh").string(), "--base", "images:debian/12",
        "--description", "d", "--timeout", "45m", "--force", "--no-follow"},
       {{"force", true}, {"name", "x"}, {"recipe", "apt-get install -y jq\n"}, {"base", "images:debian/12"},
        {"description", "d"}, {"timeout", "45m"}},
       "b1\n", ""},
  };
  for (const auto& c : cases) {
    Script s;
    s.answers = {{{"id", "b1"}, {"name", "x"}, {"base", "b"}}};
    auto o = run(s, c.argv, "acme");
    EXPECT_EQ(o.error, "");
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].first, "workspace_image_build");
    // Images belong to the host: no org, even with --org.
    EXPECT_EQ(s.calls[0].second, c.args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // Both commands draw on one queue: x gets the empty answer and y the one with image_deleted, so
  // a missing flag reads as an image that was kept.
  Script rm;
  rm.answers = {json::object(), {{"image_deleted", true}}};
  auto kept = run(rm, {"image", "remove", "x"});
  auto gone = run(rm, {"image", "rm", "y"});
  EXPECT_EQ(kept.out, "removed x (the image is kept: another alias names it)\n");
  EXPECT_EQ(gone.out, "removed y\n");
  EXPECT_EQ(rm.calls[1].second, (json{{"name", "y"}}));
}

TEST(WorkspaceImages, FollowerPrintsLinesAndEndsOnTheBuildsState) {
  struct Case {
    std::string name;
    std::vector<json> answers;
    int status;
    std::string out, err;
    std::vector<std::uint64_t> since;  // the cursor each call sent
    // An answer with new lines is followed by the next call at once. An empty one is made to last
    // a second: three of them that took no time add up to 3000.
    long long slept_ms;
  };
  const json running = {{"state", "running"}};
  // Log lines go to stderr and the result to stdout. The 5 in the first batch is no string and
  // prints as an empty line. The next call sends the answer's next as its since; when that is
  // missing or negative the old cursor stays. Sizes are cut to whole MiB, so 5 bytes over 3 MiB
  // still print as 3.
  const std::vector<Case> cases = {
      {"two batches, then success",
       {{{"state", "running"}, {"lines", {"step 1", 5}}, {"next", 2}},
        {{"state", "succeeded"}, {"lines", {"step 2"}}, {"next", 3},
         {"image", {{"name", "w"}, {"seconds", 12}, {"size", 3 * 1048576 + 5}}}}},
       0, "w built in 12s, 3 MiB\n", "step 1\n\nstep 2\n", {0, 2}, 0},
      {"up to date, 2 GiB",
       {{{"state", "succeeded"}, {"image", {{"name", "w"}, {"up_to_date", true}, {"size", 2147483648ULL}}}}},
       0, "w is up to date, 2048 MiB\n", "", {0}, 0},
      {"no seconds, no size",
       {{{"state", "succeeded"}, {"image", {{"name", "w"}}}}}, 0, "w built in 0s\n", "", {0}, 0},
      {"failed without error",
       {{{"state", "failed"}, {"lines", {"exit 1"}}}}, 1, "", "exit 1\nkyv: the image was not built: see the log\n",
       {0}, 0},
      {"failed with error",
       {{{"state", "failed"}, {"error", "recipe exited 1"}}}, 1, "",
       "kyv: the image was not built: recipe exited 1\n", {0}, 0},
      // A daemon that stops holding its answers: each empty answer waits
      // out the rest of its second.
      {"answers at once with nothing new",
       {running, running, {{"state", "running"}, {"next", 0}}, {{"state", "succeeded"}, {"image", {{"name", "w"}}}}},
       0, "w built in 0s\n", "", {0, 0, 0, 0}, 3000},
      {"a bad cursor keeps the old one",
       {{{"state", "running"}, {"lines", {"a"}}, {"next", -3}}, {{"state", "succeeded"}, {"image", {{"name", "w"}}}}},
       0, "w built in 0s\n", "a\n", {0, 0}, 0},
  };
  for (const auto& c : cases) {
    Script s;
    s.answers = {c.answers.begin(), c.answers.end()};
    // Sleeping on this clock adds to slept() without waiting, so the case with 3000 ms ends at
    // once.
    kyv_core::clock::FakeClock clock;
    auto o = capture([&] { return im::follow("b1", s.call(), clock); });
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    ASSERT_EQ(s.calls.size(), c.since.size()) << c.name;
    for (std::size_t i = 0; i < s.calls.size(); ++i) {
      EXPECT_EQ(s.calls[i].second, (json{{"id", "b1"}, {"since", c.since[i]}, {"wait", 20}})) << c.name;
    }
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.slept()).count(), c.slept_ms) << c.name;
  }
}

TEST(WorkspaceImages, AHeldAnswerIsNotDelayed) {
  // The daemon held the call for its 20 seconds: the next call goes at once.
  kyv_core::clock::FakeClock clock;
  std::deque<json> answers = {{{"state", "running"}}, {{"state", "succeeded"}, {"image", {{"name", "w"}}}}};
  int calls = 0;
  apps::Call held = [&](const std::string&, const json&, Duration) {
    ++calls;
    // Time passes inside the call, which is what the follower measures. advance does not count as
    // sleep, so slept() stays at 0 when the follower adds no pause of its own.
    clock.advance(std::chrono::seconds(20));
    json a = answers.front();
    answers.pop_front();
    return a;
  };
  auto o = capture([&] { return im::follow("b1", held, clock); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(clock.slept().count(), 0);
}

}  // namespace
}  // namespace kyv
