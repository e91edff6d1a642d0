/*
 * Runs real programs inside a guest root built in a temporary directory, and checks what they see,
 * what they leave behind and how they end. The fixture prepares the root, cmd() fills in a
 * Command, guest_.run() turns it into a Process, and run() feeds the input, collects both outputs
 * and waits. Tests on signals, terminals, held output and gating keep the Process themselves and
 * work on its descriptors. Dropping a Process ends what still runs in it, and several tests depend
 * on that.
 */
#include "guest/guest.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "incusd_sim/guest_support.h"
#include "support/paths.h"

namespace {

using incusd_sim::guest::Command;
using incusd_sim::guest::Guest;
using incusd_sim::guest::Process;

using kyv_test::read_all;
const auto& kEnv = kyv_test::kGuestEnv;

struct Result {
  std::string out, err;
  int code;
};

class GuestTest : public ::testing::Test {
 protected:
  GuestTest() : guest_(dir_.path() / "rootfs", "web") { guest_.prepare(); }

  Command cmd(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    c.env = kEnv;
    c.cwd = "/root";
    return c;
  }

  // Runs a command to its end. The order matters: the readers start first, then the input goes in
  // with one write, so it should be short, then stdin is closed, and the wait comes last.
  Result run(Command c, const std::string& input = "") {
    Process p = guest_.run(c);
    std::string out, err;
    // Both outputs are drained while the command runs. A program that filled a pipe nobody reads
    // would block, and wait() below would not return.
    std::thread reader([&] { out = read_all(p.stdout_fd().get()); });
    std::thread ereader([&] { err = read_all(p.stderr_fd().get()); });
    if (!input.empty()) (void)!::write(p.stdin_fd().get(), input.data(), input.size());
    // Closing our end gives the command its end of file. Without it a program that reads to the
    // end, such as cat, would hang and so would wait().
    p.stdin_fd().reset();
    int code = p.wait();
    // The threads write into out and err, so both must be joined before those strings are
    // returned.
    reader.join();
    ereader.join();
    return {out, err, code};
  }

  Result run_as(std::uint32_t uid, std::uint32_t gid, std::vector<std::string> argv) {
    Command c = cmd(std::move(argv));
    c.uid = uid;
    c.gid = gid;
    // The default /root has mode 0700, so uid 1000 could not enter it. Starting in / gives both
    // users the same directory.
    c.cwd = "/";
    return run(c);
  }

  // Must stay above guest_: members are built in this order and the guest's root path comes from
  // dir_. Destruction runs the other way, so the guest goes before its directory.
  kyv_test::TempDir dir_;
  Guest guest_;
};

TEST_F(GuestTest, LayoutLooksLikeASmallDebian) {
  const auto r = guest_.root();
  for (const char* l : {"bin", "sbin", "lib"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(r / l)) << l;
    // The target is relative, usr/bin and not /usr/bin, so the link leads into the guest's root
    // even when it is followed from the host.
    EXPECT_EQ(std::filesystem::read_symlink(r / l), std::filesystem::path("usr") / l);
  }
  struct stat st {};
  ASSERT_EQ(::stat((r / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat((r / "home/debian").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  ASSERT_EQ(::stat((r / "root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A Debian guest has a place for its administrator's units.
  for (const char* d : {"etc/systemd", "etc/systemd/system"}) {
    // lstat does not follow links, so a symlink to a directory would fail the S_ISDIR check below.
    ASSERT_EQ(::lstat((r / d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(st.st_uid, 0u) << d;
  }

  // Preparing again keeps what the guest changed.
  { std::ofstream(r / "etc/hostname") << "changed\n"; }
  guest_.prepare();
  std::ifstream in(r / "etc/hostname");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "changed");
}

TEST_F(GuestTest, CommandsSeeTheGuest) {
  struct Case {
    std::vector<std::string> argv;
    std::uint32_t uid;
    std::string out;
    int code;
  };
  // getent exits with 2 for a key it does not find. The shell printing 2 for $$ means another
  // process holds pid 1 in the guest, and ^Pid matches the Pid line of its status but not PPid or
  // TracerPid, hence the count of 1.
  const std::vector<Case> cases = {
      {{"getent", "passwd", "root"}, 0, "root:x:0:0:root:/root:/bin/bash\n", 0},
      {{"getent", "passwd", "debian"}, 0, "debian:x:1000:1000:Debian:/home/debian:/bin/bash\n", 0},
      {{"getent", "group", "debian"}, 0, "debian:x:1000:\n", 0},
      {{"getent", "passwd", "nosuchuser"}, 0, "", 2},
      {{"id"}, 0, "uid=0(root) gid=0(root) groups=0(root)\n", 0},
      {{"id"}, 1000, "uid=1000(debian) gid=1000(debian) groups=1000(debian)\n", 0},
      {{"hostname"}, 0, "web\n", 0},
      {{"cat", "/etc/hostname"}, 0, "web\n", 0},
      {{"sh", "-c", "exit 3"}, 0, "", 3},
      {{"test", "-w", "/etc/passwd"}, 0, "", 0},
      {{"test", "-w", "/etc/passwd"}, 1000, "", 1},
      {{"test", "-w", "/usr/bin"}, 0, "", 1},  // read-only even for root
      {{"test", "-w", "/tmp"}, 1000, "", 0},
      {{"test", "-w", "/home/debian"}, 1000, "", 0},
      {{"test", "-w", "/root"}, 1000, "", 1},
      {{"test", "-w", "/etc/systemd/system"}, 0, "", 0},
      {{"test", "-w", "/etc/systemd/system"}, 1000, "", 1},
      {{"sh", "-c", "test -c /dev/null && echo x > /dev/null && head -c 3 /dev/zero | wc -c"}, 1000, "3\n", 0},
      {{"sh", "-c", "echo $$; cat /proc/1/status | grep -c ^Pid"}, 0, "2\n1\n", 0},
      {{"pwd"}, 0, "/\n", 0},
  };
  for (const Case& c : cases) {
    Result r = run_as(c.uid, c.uid, c.argv);
    EXPECT_EQ(r.out, c.out) << c.argv[0] << " " << (c.argv.size() > 1 ? c.argv[1] : "") << " as " << c.uid;
    EXPECT_EQ(r.code, c.code) << c.argv[0] << " as " << c.uid << ": " << r.err;
  }
}

TEST_F(GuestTest, EnvironmentDirectoryAndInput) {
  Command c = cmd({"sh", "-c", "pwd; echo \"$FOO|$HOME\"; env | wc -l; cat"});
  c.env = {"PATH=/usr/bin:/bin", "FOO=bar baz", "HOME=/home/debian"};
  c.cwd = "/home/debian";
  Result r = run(c, "from stdin\n");
  // Three variables go in and env prints four lines: sh, as dash does, exports PWD by itself. The
  // last line comes from cat, which ends because run() closes stdin.
  EXPECT_EQ(r.out, "/home/debian\nbar baz|/home/debian\n4\nfrom stdin\n");
  EXPECT_EQ(r.code, 0);

  // A directory that cannot be entered leaves the command in /.
  c = cmd({"pwd"});
  c.cwd = "/nonexistent";
  EXPECT_EQ(run(c).out, "/\n");

  // Stdout and stderr are separate.
  r = run(cmd({"sh", "-c", "echo out; echo err >&2"}));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST_F(GuestTest, MissingProgramsExitLikeAShell) {
  Result r = run(cmd({"no-such-program"}));
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.err, "exec no-such-program: No such file or directory\n");
  // This file exists but has no execute bit, so the code is 126, against 127 for a name that is
  // not found.
  r = run(cmd({"/etc/passwd"}));
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.err, "exec /etc/passwd: Permission denied\n");
  // A script without a "#!" line runs through /bin/sh, found on PATH too.
  {
    std::ofstream(guest_.root() / "usr-script") << "echo \"script $1\"\n";
  }
  std::filesystem::rename(guest_.root() / "usr-script", guest_.root() / "root/script");
  // A file made by ofstream has no execute bits. Without this step the script would fail with 126
  // as /etc/passwd does above.
  std::filesystem::permissions(guest_.root() / "root/script", std::filesystem::perms(0755));
  r = run(cmd({"/root/script", "arg"}));
  EXPECT_EQ(r.out, "script arg\n");
  Command c = cmd({"script", "x"});
  // The first entry does not exist, so the search has to go on past a miss to reach /root.
  c.env = {"PATH=/nonexistent:/root"};
  EXPECT_EQ(run(c).out, "script x\n");
}

TEST_F(GuestTest, WritesStayInTheRootAndMountsDoNotLeak) {
  Result r = run(cmd({"sh", "-c", "echo hi > /root/f; echo t > /tmp/t; touch /usr/x 2>/dev/null || echo ro"}));
  EXPECT_EQ(r.out, "ro\n");
  EXPECT_TRUE(std::filesystem::exists(guest_.root() / "root/f"));
  EXPECT_TRUE(std::filesystem::exists(guest_.root() / "tmp/t"));
  // Mount points in the root stay empty on the host side.
  EXPECT_TRUE(std::filesystem::is_empty(guest_.root() / "usr"));
  EXPECT_TRUE(std::filesystem::is_empty(guest_.root() / "dev"));
  EXPECT_TRUE(std::filesystem::is_empty(guest_.root() / "proc"));
  std::ifstream mounts("/proc/self/mounts");
  std::stringstream all;
  all << mounts.rdbuf();
  // These are the mounts as the test process sees them. The root's path must not occur in the
  // list, or a mount made for the guest would have reached the host.
  EXPECT_EQ(all.str().find(guest_.root().string()), std::string::npos);
}

TEST_F(GuestTest, SignalsEndTheCommandWith128PlusN) {
  for (int sig : {SIGTERM, SIGKILL, SIGINT}) {
    Process p = guest_.run(cmd({"sleep", "60"}));
    EXPECT_FALSE(p.try_wait().has_value());
    p.signal(sig);
    // SIGTERM is 15, so the code is 143; SIGKILL gives 137 and SIGINT 130. Below, the shell
    // signals itself, so the rule is also checked for a signal from inside the guest.
    EXPECT_EQ(p.wait(), 128 + sig) << sig;
    p.signal(SIGTERM);  // after the end: nothing
  }
  Result r = run(cmd({"sh", "-c", "kill -HUP $$"}));
  EXPECT_EQ(r.code, 128 + SIGHUP);
}

TEST_F(GuestTest, DroppingAProcessEndsItsNamespace) {
  pid_t pid;
  {
    Process p = guest_.run(cmd({"sh", "-c", "sleep 60 & sleep 60"}));
    pid = p.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Signal 0 sends nothing and just asks whether the pid exists. A zombie would still answer 0, so
  // this needs the process to be reaped as well as killed by the time the destructor returns.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(GuestTest, TerminalSessions) {
  Command c = cmd({"sh", "-c", "tty; stty size; read line; echo \"got $line\"; stty size"});
  c.pty = true;
  c.width = 100;
  c.height = 40;
  c.uid = 1000;
  c.gid = 1000;
  Process p = guest_.run(c);
  // With a terminal there is one descriptor for both directions, kept in stdin_fd(), so the reader
  // below reads from it and the input is written to it.
  EXPECT_FALSE(p.stdout_fd());
  std::string out;
  std::thread reader([&] { out = read_all(p.stdin_fd().get()); });
  // Resize before the second stty: the input line below is read first.
  p.resize(132, 50);
  const std::string line = "hello\n";
  ASSERT_EQ(::write(p.stdin_fd().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(p.wait(), 0);
  reader.join();
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("got hello"), std::string::npos) << out;
  // stty prints rows before columns, so resize(132, 50) shows as "50 132". The first stty may run
  // before or after the resize, so its size is not checked.
  EXPECT_NE(out.find("50 132"), std::string::npos) << out;
  // The terminal answers with CR LF and echoes the input.
  EXPECT_NE(out.find("hello\r\n"), std::string::npos) << out;
}

// A program in the guest makes terminals of its own (tmux, sshd's
// sessions) as an ordinary user, named inside the guest.
TEST_F(GuestTest, AnOrdinaryUserMakesTerminalsInside) {
  // openpty needs a usable /dev/ptmx and ttyname a /dev/pts that lists the new terminal. The stat
  // then shows that the terminal belongs to uid 1000 and not to root.
  Command c = cmd({"/usr/bin/python3", "-c",
                   "import os; m, s = os.openpty(); print(os.ttyname(s), os.stat(os.ttyname(s)).st_uid)"});
  c.uid = 1000;
  c.gid = 1000;
  Result r = run(c);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("/dev/pts/")) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(" 1000\n")) << r.out;
}

TEST_F(GuestTest, HeldOutputOutlivesTheCommand) {
  Command c = cmd({"echo", "done"});
  c.hold_output = std::chrono::milliseconds(60000);
  Process p = guest_.run(c);
  EXPECT_EQ(p.wait(), 0);
  char buf[16];
  EXPECT_EQ(::read(p.stdout_fd().get(), buf, sizeof buf), 5);
  pollfd pf{p.stdout_fd().get(), POLLIN, 0};
  // The command has ended and its 5 bytes, "done" and a newline, are read. A closed write end
  // would make poll return 1 with POLLHUP, so 0 means the hold keeps it open.
  EXPECT_EQ(::poll(&pf, 1, 100), 0);  // still open: no end of file
  // Taking the descriptor out lets it outlive the Process. The read after the drop then gives 0 at
  // once, long before the 60 seconds are over, because the drop ends the hold.
  kyv_core::fd::UniqueFd out = std::move(p.stdout_fd());
  { Process gone = std::move(p); }
  EXPECT_EQ(::read(out.get(), buf, sizeof buf), 0);
}

// A gated command is set up at once but its program runs only once let
// go; dropped before that, it never runs.
TEST_F(GuestTest, AGatedCommandRunsOnlyOnceLetGo) {
  Command c = cmd({"sh", "-c", "echo ran; touch /root/ran"});
  c.gated = true;
  Process p = guest_.run(c);
  pollfd pf{p.stdout_fd().get(), POLLIN, 0};
  // A result of 0 rules out a hang-up as well as output: the command is waiting, not finished.
  EXPECT_EQ(::poll(&pf, 1, 100), 0);
  EXPECT_FALSE(std::filesystem::exists(guest_.root() / "root/ran"));
  p.start();
  p.stdin_fd().reset();
  EXPECT_EQ(read_all(p.stdout_fd().get()), "ran\n");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(guest_.root() / "root/ran"));

  Command never = cmd({"touch", "/root/never"});
  never.gated = true;
  { Process dropped = guest_.run(never); }
  EXPECT_FALSE(std::filesystem::exists(guest_.root() / "root/never"));
}

TEST_F(GuestTest, SetUpFailuresAreReported) {
  // Takes away the mount point so that a set-up step fails. The failure must reach the caller as
  // an exception from run(), with the guest, the step and the reason named, not as an exit code.
  std::filesystem::remove(guest_.root() / "proc");
  try {
    guest_.run(cmd({"true"}));
    FAIL() << "ran without /proc";
  } catch (const kyv_core::error::Error& e) {
    EXPECT_NE(e.message().find("guest web: mount proc on /proc: No such file or directory"), std::string::npos)
        << e.message();
  }
}

}  // namespace
