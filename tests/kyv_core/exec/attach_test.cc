// Attach through a real pseudo-terminal: this test binary runs itself on a
// new pty (the AttachChild case does the attach), and the parent types,
// resizes and reads on the master side while the stand-in incusd records
// what reached the command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/exec/fake_incus.h"
#include "kyv_core/process.h"

namespace kyv_core::exec {
namespace {

using namespace std::chrono_literals;

// --- the child: runs only when started by the parent below ---

bool same_terminal(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

TEST(AttachChild, Run) {
  const char* sock = std::getenv("KYV_ATTACH_SOCKET");
  if (!sock) GTEST_SKIP() << "started by the Attach tests only";
  process::init();
  client::Client c;
  c.socket = sock;
  Request req;
  req.argv = {"sh", "-c", std::getenv("KYV_ATTACH_SCRIPT")};
  req.interactive = std::string(std::getenv("KYV_ATTACH_TTY")) == "1";
  std::optional<Duration> timeout;
  if (const char* t = std::getenv("KYV_ATTACH_TIMEOUT")) timeout = std::chrono::seconds(std::atoi(t));

  termios before{}, after{};
  ::tcgetattr(0, &before);
  std::string result;
  try {
    result = "exit=" + std::to_string(attach(c, "web", req, ExecStdin::inherit(), timeout));
  } catch (const error::Error& e) {
    result = "error=" + e.message();
  }
  ::tcgetattr(0, &after);
  std::string line = "\r\n[attach " + result + " restored=" +
                     (same_terminal(before, after) ? "1" : "0") + "]\r\n";
  (void)!::write(1, line.data(), line.size());
}

// --- the parent ---

class Pty {
 public:
  Pty(const std::filesystem::path& socket, const std::string& script, bool tty,
      std::optional<int> timeout_s = {}) {
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 40;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string sock = "KYV_ATTACH_SOCKET=" + socket.string();
    std::string scr = "KYV_ATTACH_SCRIPT=" + script;
    std::string ttyv = std::string("KYV_ATTACH_TTY=") + (tty ? "1" : "0");
    std::string tmo = timeout_s ? "KYV_ATTACH_TIMEOUT=" + std::to_string(*timeout_s) : "";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(sock.data());
    env.push_back(scr.data());
    env.push_back(ttyv.data());
    if (!tmo.empty()) env.push_back(tmo.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=AttachChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execve(argv[0], argv, env.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard l(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~Pty() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }

  bool wait_for(std::string_view text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return out_.find(text) != std::string::npos || closed_; }) &&
           out_.find(text) != std::string::npos;
  }
  std::string output() {
    std::lock_guard l(mu_);
    return out_;
  }
  void type(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void resize(unsigned short cols, unsigned short rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the child
  }
  termios attributes() {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  int wait_exit() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
};

// Waits until the session has n control messages.
bool control_count(kyv_test::FakeIncus::Session& s, std::size_t n, std::chrono::milliseconds limit = 5s) {
  std::unique_lock l(s.mu);
  auto until = std::chrono::steady_clock::now() + limit;
  while (s.control.size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    l.unlock();
    std::this_thread::sleep_for(5ms);
    l.lock();
  }
  return true;
}

// Prints its terminal's size once a line arrives, then waits for SIGINT.
const char* kTrapInt =
    "trap 'echo got INT; exit 5' INT; echo ready; read line; stty size; echo sized; "
    "while :; do sleep 0.02; done";

TEST(Attach, InteractiveRawModeSizeAndCtrlC) {
  kyv_test::FakeIncus incus;
  Pty pty(incus.client().socket, kTrapInt, true);
  ASSERT_TRUE(pty.wait_for("ready")) << pty.output();
  // Raw while attached: no canonical mode, no echo, no signal keys.
  termios t = pty.attributes();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  auto s = incus.last_session();
  ASSERT_TRUE(control_count(*s, 1));
  pty.type("\r");
  ASSERT_TRUE(pty.wait_for("sized")) << pty.output();
  EXPECT_NE(pty.output().find("40 100"), std::string::npos) << pty.output();
  EXPECT_EQ(s->control[0].dump(), R"({"args":{"height":"40","width":"100"},"command":"window-resize"})");

  pty.resize(132, 43);
  ASSERT_TRUE(control_count(*s, 2)) << "no resize after SIGWINCH";
  EXPECT_EQ(s->control[1].dump(), R"({"args":{"height":"43","width":"132"},"command":"window-resize"})");

  // Ctrl-C is a byte for the command's own terminal, which makes it SIGINT
  // there.
  pty.type("\x03");
  ASSERT_TRUE(pty.wait_for("[attach ")) << pty.output();
  EXPECT_NE(pty.output().find("got INT"), std::string::npos);
  EXPECT_NE(pty.output().find("[attach exit=5 restored=1]"), std::string::npos) << pty.output();
  {
    std::lock_guard l(s->mu);
    ASSERT_FALSE(s->stdin_frames.empty());
    EXPECT_EQ(s->stdin_frames.back().payload, "\x03");
    for (const auto& m : s->control) EXPECT_NE(m["command"], "signal") << m.dump();
  }
  pty.wait_exit();
  EXPECT_NE(pty.attributes().c_lflag & ICANON, 0u);
}

TEST(Attach, NonInteractiveLeavesTheTerminalAndForwardsSignals) {
  kyv_test::FakeIncus incus;
  Pty pty(incus.client().socket, kTrapInt, false);
  ASSERT_TRUE(pty.wait_for("ready")) << pty.output();
  EXPECT_NE(pty.attributes().c_lflag & ICANON, 0u);  // cooked as it was
  auto s = incus.last_session();
  pty.type("\r");  // forwarded as a line
  ASSERT_TRUE(pty.wait_for("sized")) << pty.output();
  pty.resize(132, 43);  // nothing is sent for it
  // Ctrl-C in a cooked terminal interrupts the attaching process, which
  // passes the signal on.
  pty.type("\x03");
  ASSERT_TRUE(pty.wait_for("[attach ")) << pty.output();
  EXPECT_NE(pty.output().find("[attach exit=5 restored=1]"), std::string::npos) << pty.output();
  std::lock_guard l(s->mu);
  ASSERT_EQ(s->control.size(), 1u);
  EXPECT_EQ(s->control[0].dump(), R"({"command":"signal","signal":2})");
}

TEST(Attach, DeadlineRestoresTheTerminal) {
  kyv_test::FakeIncus incus;
  Pty pty(incus.client().socket, "sleep 60", true, 1);
  ASSERT_TRUE(pty.wait_for("[attach ")) << pty.output();
  EXPECT_NE(pty.output().find("[attach error=exec sh -c sleep 60 timed out after 1s (killed) restored=1]"),
            std::string::npos)
      << pty.output();
}

// Without a terminal: output goes to the matching descriptor, and no size
// is sent when standard output has none.
TEST(Attach, OutputToStdoutAndStderrWithoutTerminal) {
  kyv_test::FakeIncus incus;
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  int saved1 = ::dup(1), saved2 = ::dup(2);
  ::dup2(out[1], 1);
  ::dup2(err[1], 2);
  Request req;
  req.argv = {"sh", "-c", "echo to-out; echo to-err >&2; exit 4"};
  int code = attach(incus.client(), "web", req, ExecStdin::null(), std::nullopt);
  Request tty = req;
  tty.interactive = true;
  int tty_code = attach(incus.client(), "web", tty, ExecStdin::null(), std::nullopt);
  ::dup2(saved1, 1);
  ::dup2(saved2, 2);
  ::close(saved1);
  ::close(saved2);
  ::close(out[1]);
  ::close(err[1]);
  auto slurp = [](int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  };
  std::string o = slurp(out[0]), e = slurp(err[0]);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(tty_code, 4);
  EXPECT_EQ(e, "to-err\n");
  // The terminal run printed both on standard output.
  EXPECT_EQ(o.substr(0, 7), "to-out\n");
  EXPECT_NE(o.find("to-err"), std::string::npos);
  for (const auto& s : incus.sessions()) EXPECT_TRUE(s->control.empty());
}

}  // namespace
}  // namespace kyv_core::exec
