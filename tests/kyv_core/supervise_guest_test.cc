// Supervised services in a simulated guest: units installed, reloaded,
// enabled and started with the guest's systemctl, secret files delivered
// and restored before a start, unit state, journals and probes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/supervise.h"
#include "support/sim.h"

namespace kyv_core::supervise {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Words = std::vector<std::string>;

// A handle on a simulated instance: exec through the client, stop and
// start through the instance's state.
class SimSandbox : public sandbox::Sandbox {
 public:
  // The defaults are kept here because exec_stream has to merge them into each request.
  SimSandbox(client::Client c, std::string name, spec::ExecDefaults defaults = {})
      : client_(std::move(c)), name_(std::move(name)), defaults_(std::move(defaults)) {}
  std::unique_ptr<Sandbox> clone() const override { return std::make_unique<SimSandbox>(client_, name_, defaults_); }
  const client::Client& client() const override { return client_; }
  const std::string& instance_name() const override { return name_; }
  exec::ExecStream exec_stream(const std::vector<std::string>& argv, const exec::ExecOptions& options) const override {
    exec::Request req = exec::build_request(client_, name_, argv, defaults_, options);
    return exec::start_with_timeout(client_, name_, req, options.stdin, options.timeout);
  }
  // The grace period is ignored; action sends its own fixed timeout.
  void stop(bool force, sandbox::Duration) const override { action("stop", force); }
  void start() const override { action("start", false); }

 private:
  // A stop of an instance that is already stopped returns early without a request, while a start
  // is always sent. The client waits up to 60 seconds, longer than the 30 the daemon is given, so
  // the daemon's own timeout can be reported first.
  void action(const char* what, bool force) const {
    Json body = {{"action", what}, {"force", force}, {"timeout", 30}};
    auto state = client_.get(fmt::format("/1.0/instances/{}/state", name_));
    std::string status = state.value("status", "");
    if (std::string(what) == "stop" && status == "Stopped") return;
    client_.mutate("PUT", fmt::format("/1.0/instances/{}/state", name_), &body, what, 60s);
  }

  client::Client client_;
  std::string name_;
  spec::ExecDefaults defaults_;
};

spec::SecretRef ref(const std::string& source) {
  spec::SecretRef r;
  r.source = source;
  return r;
}

// Each test gets its own simulator with one running instance, web. Tests that compare commands or
// writes clear the log just before the step they examine, since setup calls are logged too.
class SuperviseGuest : public ::testing::Test {
 protected:
  SuperviseGuest() {
    client_.socket = sim_.socket();
    sim_.add_instance("web", "default", "Running");
  }

  SimSandbox sandbox(const std::string& name = "web") { return SimSandbox(client_, name); }

  // Standard error is appended to the output and the exit code is dropped, so a script that fails
  // shows up as an unexpected string in the comparison.
  std::string sh(const std::string& script, const std::string& name = "web") {
    exec::ExecOutput out = root_exec(sandbox(name), {"sh", "-c", script}, 30);
    return out.stdout + out.stderr;
  }

  // The commands run in the guest since the log was cleared, and the files
  // written (paths of POSTs to the files API).
  Words commands(const std::string& name = "web") {
    Words out;
    for (const Json& r : sim_.requests("POST", fmt::format("/1.0/instances/{}/exec", name))) {
      // The log may hold the body as text or as parsed JSON, so both forms are accepted.
      Json body = r.at("body").is_string() ? Json::parse(r.at("body").get<std::string>()) : r.at("body");
      std::string line;
      for (const auto& w : body.at("command")) {
        // Words are joined with blanks, which loses their boundaries; that is enough for comparing
        // simple command lines.
        if (!line.empty()) line += ' ';
        line += w.get_ref<const std::string&>();
      }
      // Looking up the user a command runs as is not one of the steps.
      if (!line.starts_with("getent ")) out.push_back(line);
    }
    return out;
  }
  Words written() {
    Words out;
    for (const Json& r : sim_.requests("POST", "/1.0/instances/web/files")) {
      std::string path = r.at("path").get<std::string>();
      // Takes what follows "path=" (5 characters). The path stays percent-encoded, which is why
      // the expected values contain %2F for each slash.
      out.push_back(path.substr(path.find("path=") + 5));
    }
    return out;
  }

  // Waits until the journal of the unit holds the text.
  std::string wait_journal(const std::string& service, const std::string& text) {
    // Polls up to 60 times, 100 ms apart, because units are started without waiting for them. If
    // the text never comes, the last log is returned, so the caller's check fails and can print
    // it.
    std::string log;
    for (int i = 0; i < 60; ++i) {
      log = logs(sandbox(), service, false, 100);
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return log;
  }

  static spec::SandboxSpec service(Words command) {
    spec::SandboxSpec s;
    s.command = std::move(command);
    // A restart mode is set in every service built here, as it is what asks for supervision by
    // systemd.
    s.restart = spec::RestartMode::Always;
    return s;
  }

  kyv_test::Sim sim_;
  client::Client client_;
};

TEST_F(SuperviseGuest, InstallsReloadsEnablesAndStartsARealProcess) {
  // Quotes, a dollar sign and a percent sign all have special meaning in unit files. The journal
  // check below shows that they reach the process unchanged, both in the command and in the
  // environment value.
  auto spec = service({"/bin/sh", "-c", "echo \"started $GREETING 100%\"; exec sleep 300"});
  spec.environment.vars = {{"GREETING", "hi \"there\" $x"}};
  sim_.clear_log();
  EXPECT_TRUE(install_with(sandbox(), "web", spec, false, {}, false));
  Words cmds = commands();
  // The order matters: systemd must be present and have finished booting before units are touched,
  // and it must reload before it can enable or start the new unit. The last command only queues
  // the job, so the test has to wait for the journal.
  Words want = {"test -d /run/systemd/system",
                "systemctl is-system-running --wait",
                "systemctl show --value -p NeedDaemonReload kyv-web.service",
                "systemctl daemon-reload",
                "systemctl enable --quiet kyv-web.service",
                "systemctl restart --no-block kyv-web.service"};
  EXPECT_EQ(cmds, want);
  // The directory comes first, then the environment file, then the unit, so the unit never exists
  // without the file written for it.
  EXPECT_EQ(written(), (Words{"%2Fetc%2Fkyv", "%2Fetc%2Fkyv%2Fweb.env", "%2Fetc%2Fsystemd%2Fsystem%2Fkyv-web.service"}));

  std::string log = wait_journal("web", "started");
  EXPECT_NE(log.find("started hi \"there\" $x 100%"), std::string::npos) << log;
  EXPECT_EQ(unit_state(sandbox(), "web"), "active");
  EXPECT_EQ(supervised(sandbox()), (Words{"web"}));

  // The same again: nothing written, no reload, a start that finds it running.
  sim_.clear_log();
  // The result tells whether the service was restarted, so an unchanged install returns false. The
  // start it still issues does nothing to a running unit, but would bring back a stopped one.
  EXPECT_FALSE(install_with(sandbox(), "web", spec, false, {}, false));
  EXPECT_TRUE(written().empty());
  cmds = commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "systemctl daemon-reload"), 0);
  EXPECT_EQ(cmds.back(), "systemctl start --no-block kyv-web.service");
  EXPECT_EQ(unit_state(sandbox(), "web"), "active");
}

TEST_F(SuperviseGuest, RunsAsItsUserThroughTheLoginShell) {
  spec::SandboxSpec spec = service({"sh", "-c", "echo \"user=$(id -u):$(id -g) home=$HOME pwd=$(pwd) shell=$0\"; exec sleep 300"});
  spec.user = "debian";
  // With login set, the command is wrapped in a login shell of the user. The expected output has
  // shell=sh because the inner sh is still what runs the script; the home and working directory
  // both come from the user's account.
  spec.exec.login = true;
  install_with(sandbox(), "web", spec, false, {}, false);
  std::string unit = client_.read_file("web", "/etc/systemd/system/kyv-web.service").value_or("");
  EXPECT_NE(unit.find("ExecStart=\"/bin/bash\" \"-l\" \"-c\""), std::string::npos) << unit;
  std::string log = wait_journal("web", "user=");
  EXPECT_NE(log.find("user=1000:1000 home=/home/debian pwd=/home/debian shell=sh"), std::string::npos) << log;
}

TEST_F(SuperviseGuest, EnvironmentOnlyChangeStartsOrRestartsByTheFlag) {
  auto spec = service({"/bin/sh", "-c", "echo \"value=$V\"; exec sleep 300"});
  spec.environment.vars = {{"V", "one"}};
  install_with(sandbox(), "web", spec, false, {}, false);
  // Waiting here makes sure the first process has read its environment. The start is only queued,
  // so without the wait it could pick up the next value and upset the last check.
  wait_journal("web", "value=one");

  struct Case {
    std::string value;
    bool restart_flag;
    bool restarted;
    std::string verb;
  };
  // With the flag off, the new value is written but the running process keeps the old one, and the
  // call returns false. With the flag on, the service is restarted and the call returns true.
  std::vector<Case> cases = {{"two", false, false, "start"}, {"three", true, true, "restart"}};
  for (const auto& c : cases) {
    sim_.clear_log();
    spec.environment.vars["V"] = c.value;
    EXPECT_EQ(install_with(sandbox(), "web", spec, false, {}, c.restart_flag), c.restarted) << c.value;
    EXPECT_EQ(commands().back(), fmt::format("systemctl {} --no-block kyv-web.service", c.verb));
    // The third write is the directory /etc/kyv.
    EXPECT_EQ(written().size(), 3u);  // both files, even though one changed
    EXPECT_EQ(client_.read_file("web", "/etc/kyv/web.env").value_or(""),
              fmt::format("# Written by kyv.\nV=\"{}\"\n", c.value));
  }
  // Only the restart brought the new value into the running process.
  std::string log = wait_journal("web", "value=three");
  EXPECT_EQ(log.find("value=two"), std::string::npos) << log;
}

TEST_F(SuperviseGuest, ReloadsWhenSystemdSaysSo) {
  auto spec = service({"/bin/sleep", "300"});
  install_with(sandbox(), "web", spec, false, {}, false);
  // Somebody edits the unit file behind kyv's back and puts it back: the
  // files match, but systemd still wants a reload.
  std::string unit = client_.read_file("web", "/etc/systemd/system/kyv-web.service").value();
  client_.file_request("web", "/etc/systemd/system/kyv-web.service", unit + "# edited\n", 0, 0, 0644, "file");
  // Makes systemd load the edited text. Writing the old text back afterwards leaves the file on
  // disk newer than what systemd has loaded.
  sh("systemctl daemon-reload");
  client_.file_request("web", "/etc/systemd/system/kyv-web.service", unit, 0, 0, 0644, "file");
  sim_.clear_log();
  EXPECT_FALSE(install_with(sandbox(), "web", spec, false, {}, false));
  Words cmds = commands();
  // The reload follows from systemd's own answer to NeedDaemonReload and not from whether a file
  // was written, so it happens although nothing was.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "systemctl daemon-reload"), 1);
  EXPECT_TRUE(written().empty());
}

TEST_F(SuperviseGuest, GuestWithoutSystemdFailsBeforeAnyWrite) {
  sim_.add_instance("plain", "default", "Running", "container", {{"systemd", false}});
  sim_.clear_log();
  try {
    install_with(sandbox("plain"), "web", service({"/bin/true"}), false, {}, false);
    // FAIL returns from the test and does not throw, so it cannot be caught by the handler below.
    FAIL() << "installed";
  } catch (const error::Error& e) {
    ASSERT_NE(e.get<error::Invalid>(), nullptr) << e.message();
    EXPECT_EQ(e.message(),
              "plain: restart needs systemd in the guest to supervise command; this image has none (use an OCI image, "
              "or drop restart)");
  }
  EXPECT_TRUE(sim_.requests("POST", "/1.0/instances/plain/files").empty());
  // The check for systemd is the one command that runs; nothing is left behind in a guest that
  // cannot supervise.
  EXPECT_EQ(commands("plain"), (Words{"test -d /run/systemd/system"}));
}

TEST_F(SuperviseGuest, FailingSystemctlStepIsAnError) {
  auto spec = service({"/bin/sleep", "300"});
  // A directory where the enable link must go makes enable fail.
  sh("mkdir -p /etc/systemd/system/multi-user.target.wants/kyv-web.service/x");
  try {
    install_with(sandbox(), "web", spec, false, {}, false);
    FAIL() << "installed";
  } catch (const error::Error& e) {
    ASSERT_NE(e.get<error::OperationFailed>(), nullptr) << e.message();
    // Compares only the start, since what follows is systemctl's own wording.
    EXPECT_TRUE(e.message().starts_with("systemctl enable kyv-web.service failed: exit 1: ")) << e.message();
  }
}

TEST_F(SuperviseGuest, RootCommandsIgnoreTheLoginFlagOfTheSandbox) {
  // A profile that prints would end up in what is parsed.
  sh("echo 'echo PROFILE-NOISE' > /root/.profile");
  spec::ExecDefaults defaults;
  defaults.login = true;
  SimSandbox login_box(client_, "web", defaults);
  // The sandbox asks for login shells by default, and root_exec must override that: the exact
  // comparison below would fail on a single line printed by the profile.
  exec::ExecOutput out = root_exec(login_box, {"systemctl", "is-active", "kyv-none.service"}, 30);
  EXPECT_EQ(out.stdout, "inactive\n");
  // The state is read from a command's output, so noise from the profile would be taken for a
  // state. A unit that does not exist counts as inactive.
  EXPECT_EQ(unit_state(login_box, "none"), "inactive");
}

TEST_F(SuperviseGuest, SecretFilesAreDeliveredAndComeBackAfterAReboot) {
  spec::SandboxSpec spec = service({"/bin/sh", "-c", "echo \"secret=$(cat /run/secrets/db)\"; exec sleep 300"});
  // A numeric user without a group serves as both ids, hence -o 1000 -g 1000 in the script below.
  spec.user = "1000";
  spec.secrets.push_back(ref("db"));
  SecretValues values = {{"db", "pa55"}};
  EXPECT_TRUE(push_secrets(sandbox(), spec, values));
  // Secrets are kept twice: a numbered copy under /var/lib, which survives a boot, and the file
  // the service reads under /run, which does not. The script copies the first to the second with
  // owner and mode.
  EXPECT_EQ(client_.read_file("web", "/var/lib/kyv/secrets/restore").value_or(""),
            "#!/bin/sh\n# Written by kyv: puts the secrets back after a boot.\nset -e\n"
            "install -D -m 0400 -o 1000 -g 1000 '/var/lib/kyv/secrets/0' '/run/secrets/db'\n");
  // The fourth argument is true here, unlike in the other installs of these tests, because there
  // are secrets to restore before the command runs.
  install_with(sandbox(), "web", spec, true, {}, false);
  EXPECT_NE(wait_journal("web", "secret=").find("secret=pa55"), std::string::npos);

  // A restart boots the guest afresh with an empty /run; the unit starts
  // again at boot and its restore step puts the file back before the
  // command runs.
  restart_app(sandbox(), "web", true);
  std::string after;
  for (int i = 0; i < 60; ++i) {
    // The secret has no newline at its end, so the leading blank in the stat format separates the
    // two parts: "pa55 1000:1000 400".
    after = sh("cat /run/secrets/db 2>/dev/null; stat -c ' %u:%g %a' /run/secrets/db 2>/dev/null");
    // Both conditions are needed, since the file is back before the unit has become active.
    if (after.find("pa55") != std::string::npos && unit_state(sandbox(), "web") == "active") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after, "pa55 1000:1000 400\n");
  EXPECT_EQ(unit_state(sandbox(), "web"), "active");
  std::string log = logs(sandbox(), "web", false, 100);
  std::size_t first = log.find("secret=pa55");
  // The second occurrence shows that the command ran again after the boot and could read its
  // secret.
  EXPECT_NE(log.find("secret=pa55", first + 1), std::string::npos) << log;
}

TEST_F(SuperviseGuest, RepeatedPushesReportChangesAndDropStaleCopies) {
  spec::SandboxSpec spec;
  spec.secrets = {ref("a"), ref("b")};
  spec.secrets[1].target = "/etc/app/key.pem";
  // With a uid and no gid, the group takes the same number, which is why stat shows 1000:1000
  // below.
  spec.secrets[1].uid = 1000;
  // The result holds the names whose value changed and a flag for a first delivery. A first push
  // sets the flag and lists no names, a repeat gives neither, and changing b from 2 to 3 lists b
  // alone.
  EXPECT_EQ(push_secret_files(client_, "web", spec, {{"a", "1"}, {"b", "2"}}), (Pushed{{}, true}));
  EXPECT_EQ(push_secret_files(client_, "web", spec, {{"a", "1"}, {"b", "2"}}), (Pushed{{}, false}));
  EXPECT_EQ(push_secret_files(client_, "web", spec, {{"a", "1"}, {"b", "3"}}), (Pushed{{"b"}, false}));
  // A missing parent directory is created for root with mode 755, whatever the owner of the secret
  // is.
  EXPECT_EQ(sh("stat -c '%u:%g %a' /etc/app/key.pem /etc/app"), "1000:1000 400\n0:0 755\n");

  spec.secrets.pop_back();
  push_secret_files(client_, "web", spec, {{"a", "1"}});
  // The numbered copy of b is gone with its entry; left in place, a secret no longer in use would
  // stay on disk.
  EXPECT_EQ(sh("ls /var/lib/kyv/secrets"), "0\nmanifest.json\nrestore\n");
}

TEST_F(SuperviseGuest, FileDeliveredVariablesTakeTheContainersIds) {
  // Blanks around the number and a leading plus sign are accepted, so these read as 101 and 102.
  sim_.add_instance("oci", "default", "Running", "container",
                    {{"config", {{"oci.uid", " 101 "}, {"oci.gid", "+102"}}}});
  spec::SandboxSpec spec;
  // Two variables naming db lead to one file. For key, the explicit entry below wins, so no second
  // copy is delivered.
  spec.environment.file_secrets = {{"DB_FILE", "db"}, {"DB_AGAIN", "db"}, {"KEY_FILE", "key"}};
  spec.secrets = {ref("key")};  // already delivers /run/secrets/key
  spec.secrets[0].mode = "0440";
  Pushed p = push_secret_files(client_, "oci", spec, {{"db", "d"}, {"key", "k"}});
  EXPECT_TRUE(p.fresh);
  std::string script = client_.read_file("oci", "/var/lib/kyv/secrets/restore").value_or("");
  // Skips the header and compares the install lines. The explicit secret comes first and, having
  // no owner of its own, belongs to 0:0, while the file made for the variables takes the
  // container's ids.
  EXPECT_EQ(script.substr(script.find("install")),
            "install -D -m 0440 -o 0 -g 0 '/var/lib/kyv/secrets/0' '/run/secrets/key'\n"
            "install -D -m 0400 -o 101 -g 102 '/var/lib/kyv/secrets/1' '/run/secrets/db'\n");
  EXPECT_EQ(sh("stat -c '%u:%g %a' /run/secrets/db /run/secrets/key", "oci"), "101:102 400\n0:0 440\n");

  // A numeric user wins over the container's ids.
  spec.user = "7:8";
  // The user now applies to both files, the explicit one included.
  push_secret_files(client_, "oci", spec, {{"db", "d"}, {"key", "k"}});
  EXPECT_EQ(sh("stat -c '%u:%g' /run/secrets/db /run/secrets/key", "oci"), "7:8\n7:8\n");
}

TEST_F(SuperviseGuest, RestoreScriptQuotesEveryPath) {
  spec::SandboxSpec spec;
  spec.secrets = {ref("a")};
  // A target without a leading slash is placed under /run/secrets. The single quote, the dollar
  // sign and the backticks would each break or change an unquoted shell command.
  spec.secrets[0].target = "it's $HOME `x`";
  push_secret_files(client_, "web", spec, {{"a", "v"}});
  std::string script = client_.read_file("web", "/var/lib/kyv/secrets/restore").value_or("");
  // Inside single quotes only the quote itself needs care: it closes the string, adds an escaped
  // quote and opens the string again.
  EXPECT_NE(script.find(R"('/run/secrets/it'\''s $HOME `x`')"), std::string::npos) << script;
  // Deletes the delivered file and runs the script for real, so the quoting is proved by a shell
  // and not just by the text.
  EXPECT_EQ(sh("rm -rf /run/secrets && sh /var/lib/kyv/secrets/restore && cat \"/run/secrets/it's \\$HOME \\`x\\`\""),
            "v");
}

TEST_F(SuperviseGuest, SecretDirectoriesThatExistAreLeftAlone) {
  // The mode and owner differ from what a newly created directory would get, so any rewrite of it
  // would be visible.
  sh("mkdir -p /srv/app && chmod 0750 /srv/app && chown 1000:1000 /srv/app");
  spec::SandboxSpec spec;
  spec.secrets = {ref("a")};
  spec.secrets[0].target = "/srv/app/conf/a";
  sim_.clear_log();
  push_secret_files(client_, "web", spec, {{"a", "x"}});
  Words w = written();
  // Posting a directory that exists could reset its owner and mode. So the missing conf is
  // created, and its parents are not touched.
  EXPECT_EQ(std::count(w.begin(), w.end(), "%2Fsrv"), 0);
  EXPECT_EQ(std::count(w.begin(), w.end(), "%2Fsrv%2Fapp"), 0);
  EXPECT_EQ(std::count(w.begin(), w.end(), "%2Fsrv%2Fapp%2Fconf"), 1);
  EXPECT_EQ(sh("stat -c '%u:%g %a' /srv/app /tmp"), "1000:1000 750\n0:0 1777\n");
}

TEST_F(SuperviseGuest, SecretTargetsThatClimbOutAreRefusedBeforeAnyWrite) {
  // The last target would still end up under /run/secrets, but it is refused too: the rule is
  // against any \"..\" part, wherever the path leads.
  for (std::string target : {"../../etc/shadow", "/run/secrets/../../etc/passwd", "a/../b"}) {
    spec::SandboxSpec spec;
    // The good secret comes first on purpose. If targets were checked one by one while writing,
    // its file would already be in the guest when the second is refused.
    spec.secrets = {ref("ok"), ref("bad")};
    spec.secrets[1].target = target;
    sim_.clear_log();
    try {
      push_secret_files(client_, "web", spec, {{"ok", "1"}, {"bad", "2"}});
      // Unlike FAIL, this records the failure and lets the loop go on to the next target.
      ADD_FAILURE() << target;
    } catch (const error::Error& e) {
      EXPECT_NE(e.get<error::Invalid>(), nullptr) << e.message();
      EXPECT_NE(e.message().find("\"..\""), std::string::npos) << e.message();
    }
    EXPECT_TRUE(written().empty()) << target;
  }
}

TEST_F(SuperviseGuest, SupervisedListsOnlyKyvUnits) {
  for (const char* f : {"kyv-web.service", "kyv-.service", "other.service", "kyv-api.service"}) {
    client_.file_request("web", fmt::format("/etc/systemd/system/{}", f), "", 0, 0, 0644, "file");
  }
  // The unit with nothing after its prefix has no service name and is skipped. The result is
  // sorted, so api comes before web although it was created later.
  EXPECT_EQ(supervised(sandbox()), (Words{"api", "web"}));
}

TEST_F(SuperviseGuest, JournalAndConsoleLogs) {
  install_with(sandbox(), "web", service({"/bin/sh", "-c", "for i in 1 2 3; do echo line$i; done; exec sleep 300"}),
               false, {}, false);
  wait_journal("web", "line3");
  std::string two = logs(sandbox(), "web", false, 2);
  EXPECT_NE(two.find("line2\n"), std::string::npos) << two;
  EXPECT_NE(two.find("line3\n"), std::string::npos) << two;
  EXPECT_EQ(two.find("line1"), std::string::npos) << two;
  // A count of zero gives no lines at all; it does not mean the whole journal.
  EXPECT_EQ(logs(sandbox(), "web", false, 0), "");

  sim_.append_console("web", "boot one\r\nboot two\nboot three\n");
  // With the flag set, the text comes from the instance's console and not from a unit's journal.
  // The count works the same way, and the newline at the end does not count as a line of its own.
  EXPECT_EQ(logs(sandbox(), "web", true, 2), "boot two\nboot three");

  EXPECT_EQ(unit_state(sandbox(), "missing"), "inactive");
  // With false the guest keeps running and only the unit is restarted, which systemd records in
  // the journal as a stop.
  restart_app(sandbox(), "web", false);
  EXPECT_NE(wait_journal("web", "Stopped").find("Stopped kyv service web."), std::string::npos);
}

TEST_F(SuperviseGuest, OciVariablesGoIntoTheConfiguration) {
  sim_.clear_log();
  // An empty set must not send a request, as there would be nothing to change.
  set_oci_env(sandbox(), {});
  EXPECT_TRUE(sim_.requests("PATCH").empty());
  // Given out of order and with a quote inside, to show that all variables go out in a single
  // request, sorted by key and escaped as JSON.
  set_oci_env(sandbox(), {{"B_KEY", "two"}, {"A_KEY", "o\"ne"}});
  auto patches = sim_.requests("PATCH", "/1.0/instances/web");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].at("body").get<std::string>(), R"({"config":{"environment.A_KEY":"o\"ne","environment.B_KEY":"two"}})");
  Json config = client_.get("/1.0/instances/web").at("config");
  EXPECT_EQ(config.value("environment.A_KEY", ""), "o\"ne");
  // Commands run in the instance afterwards see the variable in their environment.
  EXPECT_EQ(sh("printf %s \"$B_KEY\""), "two");
}

TEST_F(SuperviseGuest, Probes) {
  spec::HealthProbe p;
  p.timeout = 10s;
  // Prints 88 x and 512 y, 600 bytes, to standard output and two more bytes to standard error.
  // That no x is left in the report shows that its end is kept and its beginning is dropped, and
  // that both streams count towards the limit.
  p.argv = {"sh", "-c", "printf 'x%.0s' $(seq 1 88); printf 'y%.0s' $(seq 1 512); echo ' ' >&2"};
  ProbeReport r = probe(sandbox(), p);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.exit_code, 0);
  // 602 bytes: the last 512 are 510 y, a blank and a newline, then trimmed.
  EXPECT_EQ(r.output, std::string(510, 'y'));

  p.argv = {"sh", "-c", "echo bad; exit 1"};
  r = probe(sandbox(), p);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "bad");

  p.argv = {"sleep", "30"};
  p.timeout = 300ms;
  r = probe(sandbox(), p);
  EXPECT_FALSE(r.ok);
  // A probe that runs out of time has no exit code, which sets it apart from a command that
  // failed; the output still has to say something.
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_FALSE(r.output.empty());
  // The bound is far below the 30 seconds of the sleep, so the probe cannot have waited for the
  // command to end.
  EXPECT_LT(r.duration, 10s);
}

}  // namespace
}  // namespace kyv_core::supervise
