// The grammar of `kyv server`, the provisioning follower over scripted
// answers, and what the server command prints for the fleet's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/commands_superadmin.h"
#include "kyv/servers.h"
#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using nlohmann::json;

struct Parsed {
  int status = 0;  // the parser's exit status; 0 when a record was read
  std::string text;
  std::optional<servers::ServerCmd> cmd;
};

Parsed parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"kyv", "server"});
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
    p.cmd = servers::read(*m.sub_matches());
  } catch (const args::ParseError& e) {
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

TEST(ServerGrammar, RefusesWhatThePartsForbidBeforeAnyHandler) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"ad"},
      {"add", "s1", "--ssh", "root@h"},
      {"add", "s1", "--key", "k"},
      {"add", "--ssh", "root@h", "--key", "k"},
      {"add", "s1", "--ssh", "root@h", "--key", "k", "--port", "65536"},
      {"add", "s1", "--ssh", "root@h", "--key", "k", "--port", "-1"},
      {"add", "s1", "--ssh", "root@h", "--key", "k", "--agent-port", "x"},
      {"add", "s1", "--ssh", "root@h", "--key", "k", "--self-binary", "--kyv-version", "1.8.0"},
      {"add", "s1", "--ssh", "root@h", "--key", "k", "--self-binary", "--kyv-binary", "./kyv"},
      {"add", "s1", "--ssh", "root@h", "--ssh", "root@i", "--key", "k"},
      {"add", "s1", "--ssh", "root@h", "--key", "k", "--self-binary", "--self-binary"},
      {"upgrade"},
      {"upgrade", "s1", "--all"},
      {"upgrade", "--all", "--kyv-version", "1.8.0", "--kyv-binary", "./kyv"},
      {"show"},
      {"rm"},
      {"rotate-cert"},
      {"ls", "--json", "--json"},
  };
  for (const auto& argv : bad) EXPECT_EQ(parse(argv).status, 2) << ::testing::PrintToString(argv);
  auto help = parse({});
  EXPECT_NE(help.text.find("Servers this control plane places orgs on"), std::string::npos) << help.text;
  EXPECT_NE(help.text.find("rotate-cert"), std::string::npos) << help.text;
  EXPECT_EQ(help.text.find("\n  list"), std::string::npos) << "hidden alias listed";
  EXPECT_EQ(help.text.find("\n  remove"), std::string::npos) << "hidden alias listed";
  EXPECT_NE(help.text.find("\n  rm "), std::string::npos) << help.text;
  EXPECT_NE(parse({"upgrade", "s1", "--all"}).text.find("cannot be used with '--all'"), std::string::npos);
}

TEST(ServerGrammar, ReadsEachSubcommandIntoItsRecord) {
  auto plain = std::get<servers::Add>(*parse({"add", "s1", "--ssh", "root@h", "--key", "k"}).cmd);
  EXPECT_EQ(plain.name, "s1");
  EXPECT_EQ(plain.port, 22);
  EXPECT_EQ(plain.agent_port, 7443);
  EXPECT_FALSE(plain.address);
  EXPECT_TRUE(plain.allow_from.empty());
  EXPECT_FALSE(plain.self_binary || plain.public_ingress);

  auto full = std::get<servers::Add>(*parse({"add", "s1", "--ssh", "root@h", "--key", "k", "--port", "0",
                                             "--agent-port", "65535", "--allow-from", "10.0.0.0/8,192.0.2.1",
                                             "--allow-from", "203.0.113.4", "--kyv-binary", "./kyv",
                                             "--kyv-version", "1.8.0", "--public-ingress"})
                                          .cmd);
  EXPECT_EQ(full.port, 0);
  EXPECT_EQ(full.agent_port, 65535);
  EXPECT_EQ(full.allow_from, (std::vector<std::string>{"10.0.0.0/8,192.0.2.1", "203.0.113.4"}));
  // Both a binary and a release: the daemon refuses that pair, not the parser.
  EXPECT_EQ(full.kyv_binary, "./kyv");
  EXPECT_EQ(full.kyv_version, "1.8.0");
  EXPECT_TRUE(full.public_ingress);

  EXPECT_FALSE(std::get<servers::Ls>(*parse({"list"}).cmd).json);
  EXPECT_EQ(std::get<servers::Rm>(*parse({"remove", "s1"}).cmd).name, "s1");
  auto shown = std::get<servers::Show>(*parse({"show", "s1", "--json"}).cmd);
  EXPECT_EQ(shown.name, "s1");
  EXPECT_TRUE(shown.json);
  EXPECT_FALSE(std::get<servers::Show>(*parse({"show", "s1"}).cmd).json);
  auto all = std::get<servers::Upgrade>(*parse({"upgrade", "--all", "--kyv-version", "1.9.0"}).cmd);
  EXPECT_TRUE(all.all);
  EXPECT_FALSE(all.name);
  EXPECT_EQ(all.kyv_version, "1.9.0");
  EXPECT_EQ(std::get<servers::Upgrade>(*parse({"upgrade", "s1"}).cmd).name, "s1");
}

// Scripted answers of server_provision_get, one per poll; the last one is
// given again should the follower ask once more.
struct Script {
  std::vector<json> answers;
  std::vector<json> args;
  std::size_t polls = 0;
  apps::Call call() {
    return [this](const std::string& tool, const json& a, Duration deadline) -> json {
      EXPECT_EQ(tool, "server_provision_get");
      EXPECT_EQ(deadline, std::chrono::seconds(60));
      args.push_back(a);
      const json& answer = answers[std::min(polls++, answers.size() - 1)];
      if (answer.is_string() && answer.get<std::string>().starts_with("error:")) {
        throw Error(kyv_core::error::Remote{"not_found", answer.get<std::string>().substr(6), nullptr});
      }
      return answer;
    };
  }
};

json steps(std::initializer_list<const char*> states) {
  json out = json::array();
  int n = 0;
  for (const char* s : states) out.push_back({{"title", fmt::format("step {}", ++n)}, {"state", s}});
  return out;
}

json lines(int from, int count) {
  json out = json::array();
  for (int i = from; i < from + count; ++i) out.push_back(fmt::format("line {}", i));
  return out;
}

std::string indented(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += fmt::format("    line {}\n", i);
  return out;
}

TEST(ProvisioningFollower, PrintsEachStepAndLineOnceAndEndsWithTheRun) {
  const json view = {{"name", "s1"}, {"address", "10.0.0.5"}, {"port", 7443}};
  struct Case {
    const char* what;
    std::vector<json> answers;
    std::string err;
    std::size_t polls;
    std::optional<json> result;  // none: the follower fails
    std::string failure = "";
  } cases[] = {
      {"an already-done run, no sleep",
       {{{"state", "done"}, {"steps", steps({"done", "done", "done"})}, {"log", lines(0, 5)}, {"result", view}}},
       "==> step 1\n==> step 2\n==> step 3\n" + indented(0, 5),
       1,
       view},
      {"the same answer twice prints nothing the second time",
       {{{"state", "running"}, {"steps", steps({"running", "pending"})}, {"log", lines(0, 2)}},
        {{"state", "running"}, {"steps", steps({"running", "pending"})}, {"log", lines(0, 2)}},
        {{"state", "done"}, {"steps", steps({"done", "done"})}, {"log", lines(0, 2)}}},
       "==> step 1\n" + indented(0, 2) + "==> step 2\n",
       3,
       nullptr},
      {"steps announced as the count of started ones reaches them",
       {{{"state", "running"}, {"steps", steps({"done", "done", "running", "pending", "pending"})}},
        {{"state", "running"}, {"steps", steps({"done", "done", "done", "running", "pending"})}},
        {{"state", "done"}, {"steps", steps({"done", "done", "done", "done", "done"})}, {"result", 7}}},
       "==> step 1\n==> step 2\n==> step 3\n==> step 4\n==> step 5\n",
       3,
       7},
      {"lines the daemon dropped are skipped; a later start sets the position",
       {{{"state", "running"}, {"log", lines(90, 10)}, {"log_start", 90}},
        {{"state", "running"}, {"log", lines(120, 10)}, {"log_start", 120}},
        {{"state", "done"}, {"log", lines(125, 10)}, {"log_start", 125}}},
       indented(90, 10) + indented(120, 10) + indented(130, 5),
       3,
       nullptr},
      {"an overlapping tail prints only its new lines",
       {{{"state", "running"}, {"log", lines(0, 100)}},
        {{"state", "done"}, {"log", lines(95, 10)}, {"log_start", 95}}},
       indented(0, 100) + indented(100, 5),
       2,
       nullptr},
      {"odd shapes: no title, a line that is no text, a start that is no count",
       {{{"state", "done"},
         {"steps", json::array({json::object(), {{"title", 5}, {"state", nullptr}}, "x"})},
         {"log", json::array({"a", 1, nullptr})},
         {"log_start", -4}}},
       "==> \n==> \n==> \n    a\n    \n    \n",
       1,
       nullptr},
      {"a state that is no text keeps polling",
       {{{"state", 1}}, {{"state", "done"}, {"result", "r"}}},
       "",
       2,
       "r"},
      {"a failed run without its error",
       {{{"state", "failed"}, {"steps", steps({"failed"})}}},
       "==> step 1\n",
       1,
       std::nullopt,
       "add server s1 failed: failed (every step is idempotent: run the same command again to retry)"},
      {"a failed run with its error",
       {{{"state", "running"}, {"log", lines(0, 1)}}, {{"state", "failed"}, {"error", "ssh: connection refused"}}},
       indented(0, 1),
       2,
       std::nullopt,
       "add server s1 failed: ssh: connection refused (every step is idempotent: run the same command again to "
       "retry)"},
      {"a failed call ends it at once",
       {"error:no server s1 being added"},
       "",
       1,
       std::nullopt,
       "no server s1 being added"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script{c.answers, {}, 0};
    kyv_core::clock::FakeClock clock;
    ::testing::internal::CaptureStderr();
    std::optional<json> got;
    std::string failure;
    try {
      got = servers::follow("s1", script.call(), clock);
    } catch (const Error& e) {
      failure = e.message();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(script.polls, c.polls);
    EXPECT_EQ(clock.slept(), std::chrono::seconds(c.polls - 1)) << "one second between polls, none after the last";
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(failure, c.failure);
    for (const auto& a : script.args) EXPECT_EQ(a, json({{"name", "s1"}}));
  }
}

TEST(ServerDisplay, ListCellsReadTheViewLeniently) {
  const json beat = {{"kyv", "1.8.0"},
                     {"incus", "6.0"},
                     {"host", {{"cpu_pct", 12.6}, {"cpus", 4}, {"mem_used", 8589934592LL}, {"mem_total", 17179869184LL}}}};
  struct Case {
    const char* what;
    json view;
    std::vector<std::string> row;
  } cases[] = {
      {"a box with a heartbeat and release skew",
       {{"name", "s1"},
        {"kind", "ssh"},
        {"address", "10.0.0.5"},
        {"port", 7443},
        {"health", {{"state", "up"}, {"heartbeat", beat}}},
        {"version", {{"skew", true}}},
        {"orgs", {"a", "b"}}},
       {"s1", "ssh", "10.0.0.5:7443", "up", "1.8.0 (differs)", "13% of 4", "8.0/16.0 GiB", "a,b"}},
      {"a dedicated VM without a heartbeat",
       {{"name", "vm-acme"}, {"kind", "vm"}, {"address", "10.1.0.2"}, {"port", 7443},
        {"health", {{"state", "unreachable"}}}, {"version", {{"skew", true}}}, {"orgs", json::array()}},
       {"vm-acme", "dedicated vm", "10.1.0.2:7443", "unreachable", "-", "-", "-", "-"}},
      {"an empty view", json::object(), {"", "ssh", ":null", "", "-", "-", "-", "-"}},
      {"not even an object", "x", {"", "ssh", ":null", "", "-", "-", "-", "-"}},
      {"odd numbers: fractional memory, no cpus, orgs without text",
       {{"kind", "VM"},
        {"port", "7443"},
        {"health",
         {{"heartbeat",
           {{"kyv", "1.9.0"}, {"host", {{"cpu_pct", 99}, {"mem_used", 1.5}, {"mem_total", 17179869184LL}}}}}}},
        {"version", {{"skew", "yes"}}},
        {"orgs", {1, nullptr}}},
       {"", "ssh", ":\"7443\"", "", "1.9.0", "99% of null", "-", "-"}},
      {"negative memory and a tiny share of a CPU",
       {{"health", {{"heartbeat", {{"host", {{"cpu_pct", 0.4}, {"cpus", 2}, {"mem_used", -1}, {"mem_total", 1}}}}}}},
        {"orgs", {"x", 3, "y"}}},
       {"", "ssh", ":null", "", "-", "0% of 2", "-", "x,y"}},
      {"a fraction of a GiB", {{"health", {{"heartbeat", {{"host", {{"mem_used", 107374183}, {"mem_total", 1073741824}}}}}}}},
       {"", "ssh", ":null", "", "-", "-", "0.1/1.0 GiB", "-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(servers::row(c.view), c.row) << c.what;

  EXPECT_EQ(servers::list_text(json::object()), "SERVER  KIND  ADDRESS  STATE  KYV  CPU  MEMORY  ORGS\n");
  EXPECT_EQ(servers::list_text({{"servers", "none"}}), servers::list_text(json::object()));
  // A name from the daemon cannot move the terminal's cursor.
  EXPECT_EQ(servers::list_text({{"servers", {{{"name", "s\x1b[2J"}}}}}).find('\x1b'), std::string::npos);
}

TEST(ServerDisplay, SummaryOfANewServer) {
  struct Case {
    json view;
    std::string line;
  } cases[] = {
      {{{"name", "s1"}, {"address", "10.0.0.5"}, {"port", 7443}, {"kyv_version", "1.8.0"},
        {"health", {{"heartbeat", {{"incus", "6.0"}}}}}},
       "s1 at 10.0.0.5:7443 (kyv 1.8.0, incus 6.0)"},
      {{{"name", "s1"}, {"address", "10.0.0.5"}, {"port", 7443}, {"kyv_version", "1.8.0"}}, "s1 at 10.0.0.5:7443 ()"},
      {{{"name", "s1"}, {"health", {{"heartbeat", {{"incus", "6.0"}}}}}}, "s1 at :null (kyv , incus 6.0)"},
      {nullptr, " at :null ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(servers::summary(c.view), c.line) << c.view;
}

TEST(ServerDisplay, UpgradeEntriesAndTheirFailures) {
  const json moved = {{"name", "s1"},
                      {"upgraded", true},
                      {"from", {{"kyv", "1.8.0"}, {"build", "0123456789abcdef"}}},
                      {"to", {{"kyv", "1.9.0"}, {"build", "fedcba"}}}};
  struct Case {
    const char* what;
    json answer;
    bool all;
    std::vector<std::pair<bool, std::string>> lines;
    int failed;
  } cases[] = {
      {"upgraded, a long digest cut and a short one whole", moved, false,
       {{false, "s1: kyv 1.8.0 (0123456789ab) -> kyv 1.9.0 (fedcba)\n"}}, 0},
      {"already there", {{"name", "s1"}, {"upgraded", false}, {"note", "already runs this build"}}, false,
       {{false, "s1: already runs this build\n"}}, 0},
      {"no note", {{"name", "s1"}, {"upgraded", false}}, false, {{false, "s1: unchanged\n"}}, 0},
      {"sides without text", {{"name", "s1"}, {"upgraded", true}, {"from", 1}}, false, {{false, "s1: kyv ? () -> kyv ? ()\n"}}, 0},
      {"an error of any type is a failure", {{"name", "s1"}, {"upgraded", false}, {"error", nullptr}}, false,
       {{true, "s1: failed: \n"}}, 1},
      {"all: one of three fails, every entry reported",
       {{"servers",
         {{{"name", "a"}, {"upgraded", false}, {"error", "agent did not come back"}},
          moved,
          {{"name", "c"}, {"upgraded", false}, {"note", "already runs this build"}}}},
        {"failed", 1}},
       true,
       {{true, "a: failed: agent did not come back\n"},
        {false, "s1: kyv 1.8.0 (0123456789ab) -> kyv 1.9.0 (fedcba)\n"},
        {false, "c: already runs this build\n"}},
       1},
      {"all without servers", {{"failed", 0}}, true, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = servers::upgrade_report(c.answer, c.all);
    std::vector<std::pair<bool, std::string>> got;
    for (const auto& l : r.lines) got.emplace_back(l.to_stderr, l.text);
    EXPECT_EQ(got, c.lines) << c.what;
    EXPECT_EQ(r.failed, c.failed) << c.what;
  }
}

TEST(ServerPaths, KeyAndBinaryGoAsRealPathsOrAsTyped) {
  kyv_test::TempDir dir;
  fs::create_directory(dir.path() / "keys");
  std::ofstream(dir.path() / "keys/k") << "key";
  fs::create_symlink(dir.path() / "keys/k", dir.path() / "link");
  const auto real = fs::canonical(dir.path() / "keys/k").string();
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  servers::Add a;
  a.name = "s1";
  a.ssh = "root@h";
  a.key = "link";
  a.kyv_binary = "./missing/kyv";
  const json sent = tool_arguments(servers::add_args(a));
  EXPECT_EQ(sent, json({{"name", "s1"},
                        {"ssh", "root@h"},
                        {"ssh_port", 22},
                        {"key", real},
                        {"agent_port", 7443},
                        {"allow_from", json::array()},
                        {"public_ingress", false},
                        {"kyv_binary", "./missing/kyv"},
                        {"self_binary", false},
                        {"wait", false}}));
  servers::Upgrade u;
  u.all = true;
  u.kyv_binary = "keys/../keys/k";
  EXPECT_EQ(tool_arguments(servers::upgrade_args(u)), json({{"all", true}, {"kyv_binary", real}}));
  EXPECT_EQ(tool_arguments(servers::upgrade_args({"s1", false, "1.9.0", std::nullopt})), json({{"name", "s1"}, {"version", "1.9.0"}}));
  a.key = "bad\xff";
  EXPECT_THROW(
      {
        try {
          servers::add_args(a);
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
          throw;
        }
      },
      Error);
  EXPECT_EQ(servers::daemon_path(std::string("keys/k\0x", 8)), std::string("keys/k\0x", 8));
  fs::current_path(cwd);
}

TEST(SuperadminLookup, TheFirstStateEntryWithThatIdOnly) {
  const json twice = json::parse(R"([
    {"source":"flag","id":7,"note":"flag"},
    {"source":"state","id":7.0,"note":"fraction"},
    {"source":"state","id":7,"note":"first"},
    {"source":"state","id":7,"note":"second"}])");
  ASSERT_NE(superadmin::added_identity(twice, 7), nullptr);
  EXPECT_EQ((*superadmin::added_identity(twice, 7))["note"], "first");
  EXPECT_EQ(superadmin::added_identity(twice, 8), nullptr);
  // 2^64 - 1 read as a signed number is -1: it names no identity.
  const json wrapped = json::parse(R"([{"source":"state","id":18446744073709551615}])");
  EXPECT_EQ(superadmin::added_identity(wrapped, -1), nullptr);
  const json edge = json::parse(R"([{"source":"state","id":9223372036854775807}])");
  EXPECT_NE(superadmin::added_identity(edge, INT64_MAX), nullptr);
  EXPECT_EQ(superadmin::added_identity(json::object(), 7), nullptr);
  EXPECT_EQ(superadmin::added_identity(json::parse(R"([1, {"source":["state"],"id":7}])"), 7), nullptr);
}

}  // namespace
}  // namespace kyv
