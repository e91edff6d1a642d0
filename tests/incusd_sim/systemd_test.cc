// The systemd stand-ins: their readers of unit files, command lines and
// environment files (systemd's rules, checked against what kyv writes),
// and the programs themselves run on a scratch root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/supervise.h"
#include "support/paths.h"
#include "support/poll.h"
#include "systemd/state.h"
#include "systemd/unit_file.h"

namespace incusd_sim::systemd {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(UnitText, SectionsContinuationsAndComments) {
  UnitText t = parse_unit_text(
      "# top\n[Unit]\nDescription = a b  \n; semi\n[Service]\nExecStart=/bin/echo one \\\n# inside\n  two\r\n"
      "Broken line\nKey=v=w\n");
  ASSERT_EQ(t.assignments.size(), 3u);
  EXPECT_EQ(t.assignments[0].section, "Unit");
  EXPECT_EQ(t.assignments[0].key, "Description");
  EXPECT_EQ(t.assignments[0].value, "a b");
  EXPECT_EQ(t.assignments[1].value, "/bin/echo one  two");  // each line loses its leading blanks
  EXPECT_EQ(t.assignments[1].line, 6);
  EXPECT_EQ(t.assignments[2].value, "v=w");
  ASSERT_EQ(t.warnings.size(), 1u);
  EXPECT_NE(t.warnings[0].find("missing '='"), std::string::npos);
}

TEST(UnitText, CarriageReturnEndsALine) {
  // A lone carriage return inside a value would start a new line, with a
  // directive of its own.
  UnitText t = parse_unit_text("[Service]\nDescription=x\rExecStart=/bin/evil\n");
  ASSERT_EQ(t.assignments.size(), 2u);
  EXPECT_EQ(t.assignments[1].key, "ExecStart");
}

TEST(Specifiers, Expansion) {
  SpecifierContext ctx;
  ctx.unit = "kyv-web.service";
  ctx.hostname = "box.example";
  struct Case {
    std::string in;
    std::string out;  // "!" : refused
  };
  std::vector<Case> cases = {
      {"50%%", "50%"},       {"%n", "kyv-web.service"}, {"%N", "kyv-web"}, {"%H/%l", "box.example/box"},
      {"%h", "/root"},       {"trailing%", "trailing%"},  {"%z", "!"},     {"%%n", "%n"},
  };
  for (const auto& c : cases) {
    if (c.out == "!") {
      EXPECT_THROW(expand_specifiers(c.in, ctx), ParseError) << c.in;
    } else {
      EXPECT_EQ(expand_specifiers(c.in, ctx), c.out) << c.in;
    }
  }
}

TEST(ExecLine, WordsAsSystemdSplitsThem) {
  struct Case {
    std::string line;
    Words argv;  // empty: refused
  };
  std::vector<Case> cases = {
      {R"(/bin/echo a  b)", {"/bin/echo", "a", "b"}},
      {R"("/bin/echo" "a b" 'c d')", {"/bin/echo", "a b", "c d"}},
      {R"(/bin/echo "a\nb" "q\"q" "back\\slash")", {"/bin/echo", "a\nb", "q\"q", "back\\slash"}},
      {R"(/bin/echo \x41\101 a\ b "x"y)", {"/bin/echo", "AA", "a b", "xy"}},
      {R"(/bin/echo '\t')", {"/bin/echo", "\t"}},
      {R"(/bin/echo "\u00e9")", {"/bin/echo", "\xc3\xa9"}},
      {R"(/bin/echo $$HOME)", {"/bin/echo", "$$HOME"}},  // "$" is replaced later, with the variables
      {R"(echo plain)", {"echo", "plain"}},
      {R"(/bin/echo "open)", {}},
      {R"(/bin/echo \q)", {}},
      {R"(/bin/echo \x00)", {}},
      {R"(bin/echo relative)", {}},
      {R"(/bin/echo a ; /bin/echo b)", {}},
      {R"(/bin/echo trailing\)", {}},
  };
  for (const auto& c : cases) {
    if (c.argv.empty()) {
      EXPECT_THROW(parse_exec(c.line), ParseError) << c.line;
      continue;
    }
    ExecCommand cmd;
    ASSERT_NO_THROW(cmd = parse_exec(c.line)) << c.line;
    EXPECT_EQ(cmd.argv, c.argv) << c.line;
    EXPECT_EQ(cmd.path, c.argv.front()) << c.line;
  }
}

TEST(ExecLine, Prefixes) {
  ExecCommand pre = parse_exec("+/bin/sh /var/lib/kyv/secrets/restore");
  EXPECT_TRUE(pre.full_privileges);
  EXPECT_EQ(pre.argv, (Words{"/bin/sh", "/var/lib/kyv/secrets/restore"}));
  ExecCommand at = parse_exec("-@/bin/sh shname -c true");
  EXPECT_TRUE(at.ignore_failure);
  EXPECT_EQ(at.path, "/bin/sh");
  EXPECT_EQ(at.argv, (Words{"shname", "-c", "true"}));
  EXPECT_TRUE(parse_exec(":/bin/echo $X").no_env_expand);
}

TEST(ExecLine, VariableSubstitution) {
  std::map<std::string, std::string> env = {{"A", "one two"}, {"B", "x"}};
  struct Case {
    Words in;
    Words out;
  };
  std::vector<Case> cases = {
      {{"/bin/e", "$$A"}, {"/bin/e", "$A"}},
      {{"/bin/e", "${A}"}, {"/bin/e", "one two"}},
      {{"/bin/e", "$A"}, {"/bin/e", "one", "two"}},
      {{"/bin/e", "$UNSET"}, {"/bin/e"}},
      {{"/bin/e", "pre${B}post", "${UNSET}."}, {"/bin/e", "prexpost", "."}},
      {{"/bin/e", "cost$", "a$B"}, {"/bin/e", "cost$", "a$B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env_argv(c.in, env), c.out) << fmt::format("{}", fmt::join(c.in, " "));
}

TEST(EnvironmentFile, ShellLikeQuoting) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> vars;
  };
  std::vector<Case> cases = {
      {"A=\"q\\\"d\\$x\\\\b\\`c\"\n", {{"A", "q\"d$x\\b`c"}}},
      {"A=\"keep\\n\\t\"\n", {{"A", "keep\\n\\t"}}},
      {"A=\"two\nlines\"\n", {{"A", "two\nlines"}}},
      {"A='single $x \\n'\n", {{"A", "single $x \\n"}}},
      {"A=plain value   \n", {{"A", "plain value"}}},
      {"A=esc\\ aped\\\\\n", {{"A", "esc aped\\"}}},
      {"A=con\\\ntinued\n", {{"A", "continued"}}},
      {"  # comment\n; other\nA=1\n", {{"A", "1"}}},
      {"A=\nB = spaced \n", {{"A", ""}, {"B", "spaced"}}},
      {"A=\"a\" \"b\"\n", {{"A", "ab"}}},
      {"9BAD=x\nOK_1=y\nno-dash=z\n", {{"OK_1", "y"}}},
      {"A=last", {{"A", "last"}}},
      {"justaword\nA=1\n", {{"A", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_file(c.text).vars, c.vars) << c.text;
  EXPECT_EQ(parse_env_file("9BAD=x\n").warnings.size(), 1u);
}

TEST(TimeSpan, Units) {
  struct Case {
    std::string in;
    std::uint64_t usec;
  };
  std::vector<Case> cases = {{"5000ms", 5'000'000}, {"10", 10'000'000}, {"1min 30s", 90'000'000},
                             {"0", 0},              {"2h", 7'200'000'000}, {"1.5s", 1'500'000}};
  for (const auto& c : cases) EXPECT_EQ(parse_timespan_usec(c.in), c.usec) << c.in;
  for (const char* bad : {"", "ms", "5 parsecs", "-1"}) EXPECT_THROW(parse_timespan_usec(bad), ParseError) << bad;
}

TEST(LoadService, SettingsAndWhatIsIgnored) {
  SpecifierContext ctx;
  ctx.unit = "kyv-x.service";
  Service s = load_service("kyv-x.service",
                           "[Unit]\nDescription=d %n\nStartLimitIntervalSec=60\nStartLimitBurst=3\n"
                           "[Service]\nUser=1000\nGroup=bad:group\nWorkingDirectory=~\nRestart=sometimes\n"
                           "EnvironmentFile=-/etc/x.env\nExecStartPre=+/bin/true\nExecStart=/bin/echo \"50%%\"\n"
                           "RestartSec=250ms\nKillMode=mixed\nTimeoutStopSec=10\nBogus=1\n"
                           "[Install]\nWantedBy=multi-user.target\n",
                           ctx);
  EXPECT_EQ(s.description, "d kyv-x.service");
  EXPECT_EQ(s.start_limit_interval_usec, 60'000'000u);
  EXPECT_EQ(s.start_limit_burst, 3u);
  EXPECT_EQ(s.user, "1000");
  EXPECT_FALSE(s.group.has_value());
  EXPECT_EQ(s.working_dir, "~");
  EXPECT_EQ(s.restart, "no");
  ASSERT_EQ(s.env_files.size(), 1u);
  EXPECT_TRUE(s.env_files[0].second);
  ASSERT_EQ(s.exec_start_pre.size(), 1u);
  EXPECT_TRUE(s.exec_start_pre[0].full_privileges);
  EXPECT_EQ(s.exec_start->argv, (Words{"/bin/echo", "50%"}));
  EXPECT_EQ(s.restart_usec, 250'000u);
  EXPECT_EQ(s.wanted_by, (Words{"multi-user.target"}));
  EXPECT_EQ(s.warnings.size(), 3u);  // Group, Restart, Bogus

  EXPECT_THROW(load_service("kyv-y.service", "[Service]\nExecStart=/bin/echo \"open\n", ctx), ParseError);
}

// What kyv writes, read back the way systemd reads it: every word and
// every variable must come out as it went in.
TEST(KyvUnits, ReadBackAsWritten) {
  namespace sv = kyv_core::supervise;
  sv::ServiceUnit u;
  Words cmd = {"/usr/bin/app", "50%", "$HOME", "line\nbreak", "cr\rhere", "q\"uote", "back\\slash", "it's", "%n",
               "  spaced  ", "${X}", "tab\there", "\xc3\xa9"};
  u.command = cmd;
  u.restart = kyv_core::spec::RestartMode::Always;
  u.user = "debian";
  u.working_dir = "/srv/100%";
  u.environment = {{"PLAIN", "a b"}, {"QUOTES", "say \"hi\" $USER `id` \\n"}, {"MULTI", "one\ntwo"},
                   {"EMPTY", ""}, {"TRAIL", "x  "}};
  sv::Rendered r = sv::render("web 100%", u, std::nullopt, true, {{"SECRET", "s3$cr\"t"}});

  SpecifierContext ctx;
  ctx.unit = sv::unit_name("web 100%");
  Service s = load_service(ctx.unit, r.unit, ctx);
  EXPECT_TRUE(s.warnings.empty()) << fmt::format("{}", fmt::join(s.warnings, "; "));
  EXPECT_EQ(s.description, "kyv service web 100%");
  EXPECT_EQ(s.working_dir, "/srv/100%");
  EXPECT_EQ(s.user, "debian");
  EXPECT_EQ(s.restart, "always");
  ASSERT_EQ(s.exec_start_pre.size(), 1u);
  EXPECT_EQ(s.exec_start_pre[0].argv, (Words{"/bin/sh", std::string(sv::restore_script)}));
  ASSERT_TRUE(s.exec_start.has_value());
  // Variables are substituted at start; the words must survive that too.
  EXPECT_EQ(expand_env_argv(s.exec_start->argv, {{"HOME", "/root"}, {"X", "x"}}), cmd);

  std::map<std::string, std::string> want = u.environment;
  want["SECRET"] = "s3$cr\"t";
  EnvFile env = parse_env_file(r.env);
  EXPECT_TRUE(env.warnings.empty());
  std::map<std::string, std::string> got(env.vars.begin(), env.vars.end());
  EXPECT_EQ(got, want);
}

// ---- the programs, on a scratch root ----

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    for (const char* d : {"etc/systemd/system", "etc/kyv", "run/systemd/system"}) fs::create_directories(root_ / d);
    fs::copy_file("/etc/passwd", root_ / "etc/passwd");
    fs::copy_file("/etc/group", root_ / "etc/group");
  }

  kyv_test::CommandResult run(const std::string& program, const std::string& args) {
    fs::path bin = kyv_test::sim_binary().parent_path() / ("incusd-sim-" + program);
    return kyv_test::run_command(
        fmt::format("INCUSD_SIM_SYSTEMD_ROOT='{}' '{}' {} 2>&1", root_.string(), bin.string(), args));
  }
  kyv_test::CommandResult systemctl(const std::string& args) { return run("systemctl", args); }
  kyv_test::CommandResult journalctl(const std::string& args) { return run("journalctl", args); }

  void write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << text;
  }

  std::string wait_state(const std::string& unit, const std::string& want) {
    std::string got;
    kyv_test::eventually([&] { return (got = systemctl("is-active " + unit).out) == want + "\n"; });
    return got;
  }

  std::string unit_text(const std::string& exec, const std::string& extra = "") {
    return "[Unit]\nDescription=test unit\n[Service]\nEnvironmentFile=/etc/kyv/t.env\n" + extra + "ExecStart=" + exec +
           "\n[Install]\nWantedBy=multi-user.target\n";
  }

  kyv_test::TempDir dir_;
  fs::path root_;
};

TEST_F(StandIns, DaemonReloadSnapshotsUnitFiles) {
  EXPECT_EQ(systemctl("show --value -p NeedDaemonReload kyv-t.service").out, "no\n");
  write("etc/systemd/system/kyv-t.service", unit_text("/bin/true"));
  write("etc/kyv/t.env", "");
  // Written but never loaded: starting it shows the missing reload.
  EXPECT_EQ(systemctl("show --value -p NeedDaemonReload kyv-t.service").out, "yes\n");
  auto start = systemctl("start --no-block kyv-t.service");
  EXPECT_EQ(start.status, 5);
  EXPECT_EQ(start.out, "Failed to start kyv-t.service: Unit kyv-t.service not found.\n");

  EXPECT_EQ(systemctl("daemon-reload").status, 0);
  EXPECT_EQ(systemctl("show --value -p NeedDaemonReload kyv-t.service").out, "no\n");
  write("etc/systemd/system/kyv-t.service", unit_text("/bin/false"));
  EXPECT_EQ(systemctl("show -p NeedDaemonReload kyv-t.service").out, "NeedDaemonReload=yes\n");
  fs::remove(root_ / "etc/systemd/system/kyv-t.service");
  EXPECT_EQ(systemctl("show --value -p NeedDaemonReload kyv-t.service").out, "yes\n");
  systemctl("daemon-reload");
  EXPECT_EQ(systemctl("show --value -p NeedDaemonReload,LoadState kyv-t.service").out, "no\nnot-found\n");
}

TEST_F(StandIns, EnableLinksIntoTheTarget) {
  EXPECT_EQ(systemctl("enable --quiet kyv-t.service").out,
            "Failed to enable unit: Unit file kyv-t.service does not exist.\n");
  write("etc/systemd/system/kyv-t.service", unit_text("/bin/true"));
  auto r = systemctl("enable --quiet kyv-t.service");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  fs::path link = root_ / "etc/systemd/system/multi-user.target.wants/kyv-t.service";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "/etc/systemd/system/kyv-t.service");
  EXPECT_EQ(systemctl("enable --quiet kyv-t.service").status, 0);  // again: nothing to do
}

TEST_F(StandIns, StartRunsPreThenMainWithItsEnvironmentAndJournal) {
  write("etc/kyv/t.env", "GREETING=\"hello \\\"w\\\" \\$x\"\n");
  write("etc/pre.sh", "echo pre ran > /dev/null; touch \"$1\"\n");
  std::string marker = (root_ / "pre-marker").string();
  write("etc/systemd/system/kyv-t.service",
        unit_text(R"("/bin/sh" "-c" "test -e )" + marker + R"( && echo \"$$GREETING\"; exec sleep 30")",
                  "ExecStartPre=+/bin/sh " + (root_ / "etc/pre.sh").string() + " " + marker + "\nRestart=no\n"));
  systemctl("daemon-reload");
  EXPECT_EQ(systemctl("is-active kyv-t.service").out, "inactive\n");
  EXPECT_EQ(systemctl("is-active kyv-t.service").status, 3);
  auto r = systemctl("start --no-block kyv-t.service");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(wait_state("kyv-t.service", "active"), "active\n");
  std::string log;
  kyv_test::eventually([&] {
    log = journalctl("-u kyv-t.service -n 10 -o cat --no-pager").out;
    return log.find("hello") != std::string::npos;
  });
  EXPECT_NE(log.find("Starting test unit...\nStarted test unit.\nhello \"w\" $x\n"), std::string::npos) << log;
  EXPECT_EQ(systemctl("start --no-block kyv-t.service").status, 0);  // already running: nothing

  // short-iso lines: time, host, identifier and pid, message.
  std::string iso = journalctl("-u kyv-t.service -n 1 -o short-iso --no-pager").out;
  EXPECT_TRUE(iso.size() > 25 && iso[4] == '-' && iso[10] == 'T' && iso.find("+0000 ") == 19) << iso;
  EXPECT_NE(iso.find(" sh["), std::string::npos) << iso;
  EXPECT_NE(iso.find("]: hello \"w\" $x\n"), std::string::npos) << iso;
  EXPECT_EQ(journalctl("-u kyv-t.service -n 0 -o short-iso --no-pager").out, "");
  EXPECT_EQ(journalctl("-u kyv-none.service -n 5 -o short-iso --no-pager").out, "-- No entries --\n");

  EXPECT_EQ(systemctl("stop kyv-t.service").status, 0);
  EXPECT_EQ(systemctl("is-active kyv-t.service").out, "inactive\n");
  EXPECT_NE(journalctl("-u kyv-t.service -o cat").out.find("Stopped test unit."), std::string::npos);
}

TEST_F(StandIns, RestartPolicyAndStartLimit) {
  write("etc/kyv/t.env", "");
  write("etc/systemd/system/kyv-t.service",
        "[Unit]\nStartLimitIntervalSec=60\nStartLimitBurst=3\n[Service]\nEnvironmentFile=/etc/kyv/t.env\n"
        "ExecStart=/bin/sh -c \"echo run; exit 4\"\nRestart=on-failure\nRestartSec=50ms\n");
  systemctl("daemon-reload");
  systemctl("start --no-block kyv-t.service");
  EXPECT_EQ(wait_state("kyv-t.service", "failed"), "failed\n");
  std::string log = journalctl("-u kyv-t.service -o cat").out;
  std::size_t runs = 0;
  for (std::size_t p = log.find("run\n"); p != std::string::npos; p = log.find("run\n", p + 1)) ++runs;
  EXPECT_EQ(runs, 3u) << log;
  EXPECT_NE(log.find("Main process exited, code=exited, status=4"), std::string::npos);
  EXPECT_NE(log.find("Start request repeated too quickly."), std::string::npos) << log;
}

TEST_F(StandIns, FailuresBeforeTheMainProcess) {
  struct Case {
    std::string name;
    std::string extra;
    std::string want_log;
  };
  std::vector<Case> cases = {
      {"kyv-pre.service", "ExecStartPre=/bin/false\n", "Control process exited, code=exited, status=1"},
      {"kyv-env.service", "EnvironmentFile=/etc/kyv/missing.env\n", "Failed to load environment files"},
      {"kyv-user.service", "User=nosuchuser\n", "Failed to determine user credentials"},
  };
  write("etc/kyv/t.env", "");
  for (const auto& c : cases) write("etc/systemd/system/" + c.name, unit_text("/bin/echo main-ran", c.extra));
  systemctl("daemon-reload");
  for (const auto& c : cases) {
    systemctl("start --no-block " + c.name);
    EXPECT_EQ(wait_state(c.name, "failed"), "failed\n") << c.name;
    std::string log = journalctl("-u " + c.name + " -o cat").out;
    EXPECT_NE(log.find(c.want_log), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("main-ran"), std::string::npos) << c.name;
  }
  // A unit systemd cannot load at all.
  write("etc/systemd/system/kyv-bad.service", "[Service]\nExecStart=/bin/echo \"open\n");
  systemctl("daemon-reload");
  auto r = systemctl("start kyv-bad.service");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad unit file setting"), std::string::npos) << r.out;
}

TEST_F(StandIns, WithoutSystemd) {
  fs::remove(root_ / "run/systemd/system");
  auto running = systemctl("is-system-running --wait");
  EXPECT_EQ(running.status, 1);
  EXPECT_EQ(running.out, "offline\n");
  auto reload = systemctl("daemon-reload");
  EXPECT_EQ(reload.status, 1);
  EXPECT_NE(reload.out.find("has not been booted with systemd"), std::string::npos);
}

TEST_F(StandIns, FollowPrintsNewEntriesOnly) {
  journal_append(Paths{root_}, "kyv-f.service", "app", 7, "older");
  journal_append(Paths{root_}, "kyv-f.service", "app", 7, "old");
  fs::path out = dir_.path() / "follow.out";
  fs::path pid = dir_.path() / "follow.pid";
  fs::path bin = kyv_test::sim_binary().parent_path() / "incusd-sim-journalctl";
  // The last entry it prints first tells that the follower has read the
  // journal; what is appended after must come next, and only that.
  kyv_test::run_command(fmt::format(
      "INCUSD_SIM_SYSTEMD_ROOT='{}' timeout 120 '{}' -f -n 1 -o cat -u kyv-f.service > '{}' 2>&1 & echo $! > '{}'",
      root_.string(), bin.string(), out.string(), pid.string()));
  auto output = [&] { return read_file(out).value_or(""); };
  ASSERT_TRUE(kyv_test::eventually([&] { return output() == "old\n"; })) << output();
  journal_append(Paths{root_}, "kyv-f.service", "app", 7, "new one");
  EXPECT_TRUE(kyv_test::eventually([&] { return output().find("new one") != std::string::npos; })) << output();
  kyv_test::run_command(fmt::format("kill $(cat '{}')", pid.string()));
  EXPECT_EQ(output(), "old\nnew one\n");
}

TEST_F(StandIns, JournalOfSeveralUnitsOrAllMergesByTime) {
  // Entries at known times, as the units' supervisors wrote them.
  write("var/lib/incusd-sim-systemd/journal/a.service", "100\ta\t1\ta one\n300\ta\t1\ta two\n500\ta\t1\ta three\n");
  write("var/lib/incusd-sim-systemd/journal/b.service", "200\tb\t2\tb one\n300\tb\t2\tb two\n");
  write("var/lib/incusd-sim-systemd/journal/c.service", "50\tc\t3\tc one\n600\tc\t3\tc two\n");
  struct Case {
    const char* args;
    const char* out;
  };
  for (const Case c : {
           Case{"-o cat", "c one\na one\nb one\na two\nb two\na three\nc two\n"},
           Case{"-n 3 -o cat --no-pager", "b two\na three\nc two\n"},
           Case{"-u a -u b.service -o cat", "a one\nb one\na two\nb two\na three\n"},
           Case{"--unit=b -u a -n 2 -o cat", "b two\na three\n"},
           Case{"-u a -u a -o cat", "a one\na two\na three\n"},
           Case{"-u b -u none -o cat", "b one\nb two\n"},
           Case{"-u none -u other -o cat", "-- No entries --\n"},
       }) {
    SCOPED_TRACE(c.args);
    const auto r = journalctl(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  const std::string iso = journalctl("-n 1 -o short-iso").out;
  EXPECT_NE(iso.find(" c[3]: c two\n"), std::string::npos) << iso;
  fs::remove_all(root_ / "var/lib/incusd-sim-systemd/journal");
  EXPECT_EQ(journalctl("-o cat").out, "-- No entries --\n");
}

TEST_F(StandIns, FollowingTheWholeJournalTakesUnitsThatAppearLater) {
  journal_append(Paths{root_}, "kyv-a.service", "app", 7, "old");
  fs::path out = dir_.path() / "follow.out";
  fs::path pid = dir_.path() / "follow.pid";
  fs::path bin = kyv_test::sim_binary().parent_path() / "incusd-sim-journalctl";
  kyv_test::run_command(
      fmt::format("INCUSD_SIM_SYSTEMD_ROOT='{}' timeout 120 '{}' -f -n 1 -o cat > '{}' 2>&1 & echo $! > '{}'",
                  root_.string(), bin.string(), out.string(), pid.string()));
  auto output = [&] { return read_file(out).value_or(""); };
  ASSERT_TRUE(kyv_test::eventually([&] { return output() == "old\n"; })) << output();
  journal_append(Paths{root_}, "kyv-b.service", "app", 8, "from a new unit");
  ASSERT_TRUE(kyv_test::eventually([&] { return output() == "old\nfrom a new unit\n"; })) << output();
  journal_append(Paths{root_}, "kyv-a.service", "app", 7, "again");
  EXPECT_TRUE(kyv_test::eventually([&] { return output() == "old\nfrom a new unit\nagain\n"; })) << output();
  kyv_test::run_command(fmt::format("kill $(cat '{}')", pid.string()));
}

// What the fleet agent's unit and its upgrade helper's units use: extra
// groups, a runtime directory made for each start and gone at its stop,
// `enable --now`, a path unit starting its oneshot service each time the
// path appears, and `reset-failed`.
TEST_F(StandIns, AgentAndHelperUnits) {
  write("etc/kyv/t.env", "");
  const std::string run_dir = (root_ / "run/kyv").string();
  write("etc/systemd/system/kyv-t.service",
        unit_text("/bin/sh -c \"id -u; id -G; exec sleep 30\"",
                  "User=nobody\nSupplementaryGroups=users adm\nRuntimeDirectory=kyv\nRuntimeDirectoryMode=0700\n"
                  "TimeoutStartSec=300\nRestart=always\n"));
  write("etc/systemd/system/kyv-h.service",
        "[Service]\nType=oneshot\nExecStart=/bin/sh -c \"echo ran >> " + (root_ / "ran").string() + "; rm " +
            (root_ / "request").string() + "\"\n");
  write("etc/systemd/system/kyv-h.path", "[Unit]\nDescription=watch\n[Path]\nPathExists=/request\n"
                                         "[Install]\nWantedBy=multi-user.target\n");
  ASSERT_EQ(systemctl("daemon-reload").status, 0);
  auto r = systemctl("enable --now kyv-t.service");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(wait_state("kyv-t.service", "active"), "active\n");
  std::string log;
  kyv_test::eventually([&] {
    log = journalctl("-u kyv-t.service -o cat").out;
    return log.find(" 100\n") != std::string::npos;
  });
  EXPECT_NE(log.find("65534\n65534 4 100\n"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(log.find("ignoring"), std::string::npos) << log;
  EXPECT_EQ(systemctl("stop kyv-t.service").status, 0);
  EXPECT_FALSE(fs::exists(run_dir));

  r = systemctl("enable --now kyv-h.path");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(root_ / "etc/systemd/system/multi-user.target.wants/kyv-h.path"));
  EXPECT_EQ(systemctl("is-active kyv-h.path").out, "active\n");
  for (const std::string want : {"ran\n", "ran\nran\n"}) {
    write("request", "1\n");
    std::string ran;
    kyv_test::eventually([&] {
      ran = read_file(root_ / "ran").value_or("");
      return ran == want && !fs::exists(root_ / "request");
    });
    EXPECT_EQ(ran, want);
  }
  EXPECT_EQ(systemctl("stop kyv-h.path").status, 0);
  EXPECT_EQ(systemctl("is-active kyv-h.path").out, "inactive\n");

  write("etc/systemd/system/kyv-f.service", "[Service]\nExecStart=/bin/false\n");
  systemctl("daemon-reload");
  systemctl("start kyv-f.service");
  EXPECT_EQ(wait_state("kyv-f.service", "failed"), "failed\n");
  EXPECT_EQ(systemctl("reset-failed kyv-f.service").status, 0);
  EXPECT_EQ(systemctl("is-active kyv-f.service").out, "inactive\n");
}

}  // namespace
}  // namespace incusd_sim::systemd
