// The persistent guest runtime: one init per running guest whose
// namespaces every command joins, driven directly and through the
// simulator's instance API.
#include "guest/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "kyv_core/client.h"
#include "kyv_core/client/websocket.h"
#include "incusd_sim/namespaces.h"
#include "kyv_core/error.h"
#include "incusd_sim/guest_support.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using incusd_sim::guest::Command;
using incusd_sim::guest::Guest;
using incusd_sim::guest::Mount;
using incusd_sim::guest::Process;
using incusd_sim::guest::Runtime;
using incusd_sim::guest::RuntimeOptions;
using nlohmann::json;

using kyv_test::read_all;
const auto& kEnv = kyv_test::kGuestEnv;

// A host process's state letter and parent, from /proc; '?' and -1 once it
// has gone.
struct ProcStat {
  char state = '?';
  pid_t ppid = -1;
};
ProcStat proc_stat(const std::string& pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  const std::size_t name_end = stat.rfind(')');
  ProcStat out;
  if (name_end == std::string::npos) return out;
  std::istringstream rest(stat.substr(name_end + 1));
  rest >> out.state >> out.ppid;
  return out;
}

// Living host processes whose PID namespace is this one (by inode).
int processes_in_pid_ns(ino_t ns) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st {};
    if (::stat(fmt::format("/proc/{}/ns/pid", e->d_name).c_str(), &st) != 0 || st.st_ino != ns) continue;
    // A zombie has ended; its parent reaps it in its own time.
    const char state = proc_stat(e->d_name).state;
    if (state != 'Z' && state != 'X') ++n;
  }
  ::closedir(d);
  return n;
}

// The parent of a host process, from /proc.
pid_t parent_of(pid_t pid) { return proc_stat(std::to_string(pid)).ppid; }

// Kills a process and waits for its end (not for its reaping).
void kill_and_wait(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0), 0);
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 30000), 1);
  ::close(fd);
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : guest_(dir_.path() / "rootfs", "web") {}

  void SetUp() override { KYV_NEED_GUEST_NAMESPACES(); }

  std::shared_ptr<Runtime> start(RuntimeOptions o = {}) {
    auto rt = Runtime::start(guest_, std::move(o));
    guest_.attach(rt);
    return rt;
  }

  struct Result {
    std::string out, err;
    int code;
  };
  Result run(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    c.env = kEnv;
    c.cwd = "/root";
    Process p = guest_.run(c);
    p.stdin_fd().reset();
    std::string err;
    std::thread t([&] { err = read_all(p.stderr_fd().get()); });
    std::string out = read_all(p.stdout_fd().get());
    t.join();
    return {out, err, p.wait()};
  }

  kyv_test::TempDir dir_;
  Guest guest_;
};

TEST_F(RuntimeTest, DaemonsOutliveTheirCommandAndDieWithTheGuest) {
  auto rt = start();
  // A daemon in a session of its own, its output away from the command's.
  Result r = run({"sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string pid = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(pid.empty());

  // A later command sees it, in the same PID namespace, same hostname.
  EXPECT_EQ(run({"kill", "-0", pid}).code, 0);
  EXPECT_EQ(run({"sh", "-c", "tr '\\0' ' ' < /proc/" + pid + "/cmdline"}).out, "sleep 300 ");
  EXPECT_EQ(run({"hostname"}).out, "web\n");
  EXPECT_EQ(run({"cat", "/proc/1/comm"}).out, "init\n");
  // Files a command wrote stay for the next one.
  EXPECT_EQ(run({"sh", "-c", "echo kept > /tmp/f"}).code, 0);
  EXPECT_EQ(run({"cat", "/tmp/f"}).out, "kept\n");

  struct stat ns {};
  ASSERT_EQ(::stat(fmt::format("/proc/{}/ns/pid", rt->pid()).c_str(), &ns), 0);
  EXPECT_GE(processes_in_pid_ns(ns.st_ino), 2);  // the init and the daemon

  rt->stop();
  EXPECT_FALSE(rt->running());
  EXPECT_EQ(processes_in_pid_ns(ns.st_ino), 0);
  EXPECT_THROW(run({"true"}), kyv_core::error::Error);
}

TEST_F(RuntimeTest, DroppingACommandEndsItsGroupButNotItsDaemons) {
  auto rt = start();
  std::string daemon, shell;
  {
    Command c;
    // The daemon is in its own session before the command says so.
    c.argv = {"sh", "-c",
              "setsid sh -c 'touch /tmp/ready; exec sleep 300' </dev/null >/dev/null 2>&1 & "
              "while [ ! -e /tmp/ready ]; do sleep 0.01; done; echo $! $$; exec sleep 300"};
    c.env = kEnv;
    Process p = guest_.run(c);
    std::string line;
    char ch;
    while (::read(p.stdout_fd().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    std::istringstream in(line);
    in >> daemon >> shell;
    ASSERT_FALSE(shell.empty()) << line;
  }
  EXPECT_EQ(run({"kill", "-0", daemon}).code, 0);
  // Gone (and reaped) by the time the drop returns.
  EXPECT_NE(run({"kill", "-0", shell}).code, 0);
}

// Guests are cloned from a spawner of their own, not from the simulator;
// an init or a spawner killed from outside leaves later guests working.
TEST_F(RuntimeTest, KilledInitsAndSpawnersLeaveTheNextGuestsWorking) {
  auto rt = start();
  const pid_t spawner = parent_of(rt->pid());
  ASSERT_GT(spawner, 1);
  EXPECT_NE(spawner, ::getpid());
  EXPECT_EQ(run({"true"}).code, 0);

  kill_and_wait(rt->pid());
  EXPECT_FALSE(rt->running());
  EXPECT_THROW(run({"true"}), kyv_core::error::Error);
  rt->stop();

  kill_and_wait(spawner);
  rt = start();
  EXPECT_NE(parent_of(rt->pid()), spawner);
  Result r = run({"hostname"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "web\n");
}

TEST_F(RuntimeTest, StopKillsRunningCommands) {
  auto rt = start();
  Command c;
  c.argv = {"sleep", "300"};
  c.env = kEnv;
  Process p = guest_.run(c);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rt->stop();
  });
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  stopper.join();
}

TEST_F(RuntimeTest, VolumesAreBoundInsideTheRoot) {
  kyv_test::TempDir vol;
  { std::ofstream(vol.path() / "hello") << "from the host\n"; }
  guest_.prepare();
  // A link the guest made must not lead the mount out of its root.
  std::filesystem::create_symlink("/etc", guest_.root() / "trap");
  RuntimeOptions o;
  o.mounts = {{vol.path(), "/mnt/data", false}, {vol.path(), "/srv/ro", true}, {vol.path(), "/trap/vol", false}};
  auto rt = start(std::move(o));

  EXPECT_EQ(run({"cat", "/mnt/data/hello"}).out, "from the host\n");
  EXPECT_EQ(run({"sh", "-c", "echo back > /mnt/data/back"}).code, 0);
  EXPECT_TRUE(std::filesystem::exists(vol.path() / "back"));
  EXPECT_NE(run({"sh", "-c", "echo no > /srv/ro/x"}).code, 0);
  EXPECT_EQ(run({"cat", "/etc/vol/hello"}).out, "from the host\n");
  EXPECT_FALSE(std::filesystem::exists("/etc/vol"));
  EXPECT_TRUE(std::filesystem::is_directory(guest_.root() / "etc/vol"));
}

TEST_F(RuntimeTest, OutputToALogFile) {
  auto rt = start();
  const auto log = dir_.path() / "console.log";
  kyv_core::fd::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  Command c;
  c.argv = {"sh", "-c", "echo out; echo err >&2; cat; echo after-stdin"};
  c.env = kEnv;
  c.output_fd = fd.get();
  Process p = guest_.run(c);
  EXPECT_FALSE(p.stdout_fd());
  EXPECT_EQ(p.wait(), 0);
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "out\nerr\nafter-stdin\n");
}

// The lines the system writes into oci.entrypoint come back as its words.
TEST(SplitCommandLine, QuotedWordsComeBackWhole) {
  using incusd_sim::guest::split_command_line;
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"nginx -g \"daemon off;\"", {"nginx", "-g", "daemon off;"}},
      {"echo \"it's\"", {"echo", "it's"}},
      {"echo 'say \"hi\"'", {"echo", "say \"hi\""}},
      {"printf \"\" x", {"printf", "", "x"}},
      {"sh -c 'eval \"$(printf %b \"echo a\\\\necho b\")\"'",
       {"sh", "-c", "eval \"$(printf %b \"echo a\\\\necho b\")\""}},
      {"  a\t b  ", {"a", "b"}},
      {"a'b c'\"d\"", {"ab cd"}},
      {"\"a\\\"b\\\\c\\n\"", {"a\"b\\c\\n"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
  for (const char* bad : {"echo 'open", "echo \"open"}) {
    EXPECT_THROW(split_command_line(bad), kyv_core::error::Error) << bad;
  }
}

// ---- through the simulator's API

class InstanceRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { KYV_NEED_GUEST_NAMESPACES(); }

  void action(const std::string& name, const std::string& what, int status_code = 200) {
    auto r = sim_.request("PUT", "/1.0/instances/" + name + "/state", json{{"action", what}}.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    json op = sim_.wait(r.json().at("operation").get<std::string>());
    ASSERT_EQ(op.value("status_code", 0), status_code) << op.dump();
  }

  std::tuple<std::string, std::string, int> run(const std::string& name, std::vector<std::string> argv) {
    return kyv_test::run_exec(sim_, name, std::move(argv));
  }

  std::string console(const std::string& name) {
    std::ifstream in(sim_.state_dir() / "instances/default" / name / "console.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  kyv_test::Sim sim_;
};

TEST_F(InstanceRuntimeTest, ProcessesLiveUntilStopAndRestartStartsAfresh) {
  sim_.add_instance("web");
  action("web", "start");
  auto [out, err, code] = run("web", {"sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(code, 0) << err;
  const std::string pid = out.substr(0, out.find('\n'));
  EXPECT_EQ(std::get<2>(run("web", {"kill", "-0", pid})), 0);

  action("web", "restart");
  EXPECT_NE(std::get<2>(run("web", {"kill", "-0", pid})), 0);
  auto again = run("web", {"sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"});
  const std::string pid2 = std::get<0>(again).substr(0, std::get<0>(again).find('\n'));

  action("web", "stop");
  EXPECT_EQ(sim_.request("POST", "/1.0/instances/web/exec", json{{"command", {"true"}}}.dump()).status, 400);
  action("web", "start");
  EXPECT_NE(std::get<2>(run("web", {"kill", "-0", pid2})), 0);
  action("web", "stop");
  auto del = sim_.request("DELETE", "/1.0/instances/web");
  ASSERT_EQ(del.status, 202) << del.body;
  EXPECT_EQ(sim_.wait(del.json().at("operation").get<std::string>()).value("status_code", 0), 200);
}

TEST_F(InstanceRuntimeTest, EveryBootStartsWithAnEmptyRun) {
  sim_.add_instance("web");
  action("web", "start");
  const std::string look =
      "ls -A /run; stat -c '%a' /run/lock; test -d /run/systemd/system && echo systemd; "
      "cat /var/lib/kept /etc/hostname";
  auto fill = [&](const std::string& extra) {
    auto [out, err, code] = run("web", {"sh", "-c",
                                        "mkdir -p /run/app /run/systemd/extra && echo 1 > /run/app/pid && "
                                        "echo kept > /var/lib/kept && ln -s ../etc /run/etc-link" + extra});
    ASSERT_EQ(code, 0) << err;
  };
  const std::string fresh = "lock\nsystemd\n1777\nsystemd\nkept\nweb\n";

  fill("");
  action("web", "restart");
  auto [out, err, code] = run("web", {"sh", "-c", look});
  EXPECT_EQ(out, fresh) << err;

  // Stop and start; a link the guest put in place of /run goes, never what
  // it points to.
  fill(" && mv /run /run.old && ln -s etc /run");
  action("web", "stop");
  action("web", "start");
  std::tie(out, err, code) = run("web", {"sh", "-c", look + "; test -L /run || echo dir"});
  EXPECT_EQ(out, fresh + "dir\n") << err;
}

TEST_F(InstanceRuntimeTest, TheOciEntrypointRunsAndServes) {
  sim_.add_instance("app", "default", "Stopped", "container",
                    {{"config",
                      {{"oci.entrypoint",
                        "sh -c 'echo \"hello $GREETING in $(pwd) as $(id -u):$(id -g)\"; "
                        "exec python3 -m http.server 8000 --bind 127.0.0.1'"},
                       {"oci.cwd", "/srv"},
                       {"oci.uid", "33"},
                       {"oci.gid", "33"},
                       {"environment.GREETING", "world"}}}});
  { std::ofstream(sim_.rootfs("app") / "srv/index.html") << "served\n"; }
  action("app", "start");

  const std::string fetch =
      "import time, urllib.request\n"
      "for _ in range(100):\n"
      "    try:\n"
      "        print(urllib.request.urlopen('http://127.0.0.1:8000/index.html').read().decode(), end='')\n"
      "        break\n"
      "    except OSError:\n"
      "        time.sleep(0.05)\n";
  auto [out, err, code] = run("app", {"python3", "-c", fetch});
  EXPECT_EQ(out, "served\n") << err;
  EXPECT_NE(console("app").find("hello world in /srv as 33:33\n"), std::string::npos) << console("app");

  // The entrypoint ends with the instance.
  action("app", "stop");
  action("app", "start");
  auto [out2, err2, code2] = run("app", {"python3", "-c", fetch});
  EXPECT_EQ(out2, "served\n") << err2;
}

// An entrypoint that ends stops its instance, as a container's init does:
// Stopped, an "instance-shutdown" event, and a start runs it again.
TEST_F(InstanceRuntimeTest, AnEntrypointThatEndsStopsTheInstance) {
  sim_.add_instance("app", "default", "Stopped", "container",
                    {{"config", {{"oci.entrypoint", "sh -c 'echo bye; exit 3'"}}}});
  kyv_core::client::Client client;
  client.socket = sim_.socket();
  auto sock = client.events_websocket("type=lifecycle");
  // The next start or stop; configuration updates pass by.
  auto next_action = [&] {
    for (;;) {
      const auto m = sock.read_message();
      if (m.type != kyv_core::client::websocket::MessageType::Text) continue;
      std::string action = json::parse(m.data)["metadata"].value("action", "");
      if (action != "instance-updated") return action;
    }
  };
  auto status = [&] { return sim_.request("GET", "/1.0/instances/app").json()["metadata"].value("status", ""); };
  for (int round = 1; round <= 2; ++round) {
    action("app", "start");
    EXPECT_EQ(next_action(), "instance-started");
    EXPECT_EQ(next_action(), "instance-shutdown");
    EXPECT_EQ(status(), "Stopped");
  }
  EXPECT_EQ(console("app"), "bye\nbye\n");
  // A stop while the entrypoint runs is the stop's alone.
  auto r = sim_.request("PATCH", "/1.0/instances/app", json{{"config", {{"oci.entrypoint", "sleep 300"}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  action("app", "start");
  EXPECT_EQ(next_action(), "instance-started");
  action("app", "stop");
  EXPECT_EQ(next_action(), "instance-shutdown");
  action("app", "start", 200);
  EXPECT_EQ(status(), "Running");
  action("app", "stop");
}

// A multi-line script, rewritten onto one line as the system writes it,
// runs as the script it was.
TEST_F(InstanceRuntimeTest, ARewrittenScriptEntrypointRunsAsWritten) {
  sim_.add_instance("app", "default", "Stopped", "container",
                    {{"config", {{"oci.entrypoint", "sh -c 'eval \"$(printf %b \"echo one\\\\necho \\\\0044HOME \\\\0047q\\\\0047\")\"'"}}}});
  action("app", "start");
  std::string log;
  for (int i = 0; i < 100 && log.find("q\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = console("app");
  }
  // The script was: echo one, a line break, echo $HOME 'q'.
  EXPECT_EQ(log, "one\n/root q\n");
}

TEST_F(InstanceRuntimeTest, CustomVolumesAreMountedAtTheirPath) {
  auto r = sim_.request("POST", "/1.0/storage-pools/default/volumes/custom", json{{"name", "data"}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  sim_.wait(r.json().at("operation").get<std::string>());
  { std::ofstream(sim_.state_dir() / "storage-pools/default/custom/default_data/seed") << "seeded\n"; }
  sim_.add_instance("web", "default", "Stopped", "container",
                    {{"devices", {{"data", {{"type", "disk"}, {"pool", "default"}, {"source", "data"},
                                            {"path", "/var/lib/data"}}}}}});
  action("web", "start");
  auto [out, err, code] = run("web", {"cat", "/var/lib/data/seed"});
  EXPECT_EQ(out, "seeded\n") << err;
}

// A disk device added to a running guest is there at once, at a path made
// for it (as incusd hot-plugs into a container), read-only when it says
// so; one taken away is gone at once; one that cannot be bound fails the
// update, which leaves the devices as they were.
TEST_F(InstanceRuntimeTest, DisksAddedToARunningGuestAreThereAtOnce) {
  auto r = sim_.request("POST", "/1.0/storage-pools/default/volumes/custom", json{{"name", "data"}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  sim_.wait(r.json().at("operation").get<std::string>());
  { std::ofstream(sim_.state_dir() / "storage-pools/default/custom/default_data/seed") << "seeded\n"; }
  kyv_test::TempDir host;
  { std::ofstream(host.path() / "note") << "from the host\n"; }
  sim_.add_instance("web", "default", "Stopped", "container");
  action("web", "start");
  // PATCH answers at once, PUT through an operation, as incusd does: either
  // way the outcome as {status_code, err}.
  const auto update = [&](const std::string& method, const json& body) {
    auto u = sim_.request(method, "/1.0/instances/web", body.dump());
    if (u.status == 202) return sim_.wait(u.json().at("operation").get<std::string>());
    const json answer = u.json();
    return json{{"status_code", u.status}, {"err", answer.value("error", "")}};
  };
  const json restore = {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/restore/20261230T233247Z"}};
  const json shared = {{"type", "disk"}, {"source", host.path().string()}, {"path", "/mnt/host"}, {"readonly", "true"}};
  json op = update("PATCH", {{"devices", {{"restored", restore}, {"shared", shared}}}});
  ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  EXPECT_EQ(std::get<0>(run("web", {"cat", "/restore/20261230T233247Z/seed"})), "seeded\n");
  EXPECT_EQ(std::get<0>(run("web", {"cat", "/mnt/host/note"})), "from the host\n");
  auto [written, why, status] = run("web", {"sh", "-c", "echo x > /restore/20261230T233247Z/new && echo x > /mnt/host/x"});
  EXPECT_NE(status, 0) << written;
  EXPECT_NE(why.find("Read-only file system"), std::string::npos) << why;
  EXPECT_TRUE(std::filesystem::exists(sim_.state_dir() / "storage-pools/default/custom/default_data/new"));
  EXPECT_FALSE(std::filesystem::exists(host.path() / "x"));

  // Taken away: the path stays, empty.
  json inst = sim_.get("/1.0/instances/web");
  json devices = inst.at("devices");
  devices.erase("restored");
  op = update("PUT", {{"devices", devices}, {"config", inst.at("config")}, {"profiles", inst.at("profiles")}});
  ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  EXPECT_EQ(std::get<2>(run("web", {"test", "-e", "/restore/20261230T233247Z/seed"})), 1);
  EXPECT_EQ(std::get<0>(run("web", {"cat", "/mnt/host/note"})), "from the host\n");

  // A host directory that is not there: refused, nothing changed.
  op = update("PATCH", {{"devices", {{"gone", {{"type", "disk"}, {"source", (host.path() / "missing").string()},
                                               {"path", "/mnt/gone"}}}}}});
  EXPECT_EQ(op.value("status_code", 0), 400) << op.dump();
  EXPECT_NE(op.value("err", "").find("Failed to start device \"gone\""), std::string::npos) << op.dump();
  EXPECT_FALSE(sim_.get("/1.0/instances/web").at("devices").contains("gone"));
  EXPECT_EQ(std::get<0>(run("web", {"cat", "/mnt/host/note"})), "from the host\n");
}

}  // namespace
