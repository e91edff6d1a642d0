// The foreground runner as `kyv up` runs it: in a terminal of its own
// (tests/drivers/foreground_driver.cc), against the simulator's real guests,
// ended by its commands, by Ctrl-C and other signals, by the end of the
// process that started it and by output that can no longer be written.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kyv_core::fd::UniqueFd;

// Limits a single wait, not a whole test; a test with several waits can take longer.
constexpr auto kPatience = 30s;

// Appends what can be read from fd within `wait`; false at its end.
bool read_some(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A timeout or an interrupted poll is not the end of the stream, so it returns true with nothing
  // added. Callers that loop therefore need a deadline of their own.
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return n < 0 && errno == EINTR;  // EIO: every writer of the terminal has gone
  // The terminal turns a newline into "\r\n" on output; dropping the carriage returns lets the
  // tests compare against plain "\n".
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] != '\r') into += buf[i];
  return true;
}

// The driver on a new terminal. Its standard output is the terminal too, or
// a pipe; it is started directly or by an intermediate process that ends
// when told.
class Runner {
 public:
  enum class Mode { Direct, StdoutPipe, ViaParent };

  // Sets up the terminal and pipes before forking, so that the children inherit them. The
  // descriptors are close-on-exec, and dup2 clears that flag on its copies, so the driver starts
  // with just 0, 1 and 2 from this set. On return runner_ holds the driver's pid in all modes.
  Runner(const std::filesystem::path& config, Mode mode) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    master_.reset(master);
    // Closed when the constructor returns. If this process kept the slave side open, the master
    // would not report its end after the runner has gone, and finish() would run into its
    // deadline.
    UniqueFd slave_fd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    int fds[2];
    // Ends that belong to the children. They are closed here on return, so that the end of the
    // runner's output can be seen on the pipe.
    UniqueFd out_write, pid_read, pid_write, release_read;
    if (mode == Mode::StdoutPipe) {
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      out_.reset(fds[0]);
      out_write.reset(fds[1]);
    }
    if (mode == Mode::ViaParent) {
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      pid_read.reset(fds[0]);
      pid_write.reset(fds[1]);
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      release_read.reset(fds[0]);
      release_.reset(fds[1]);
      // The runner, orphaned, comes back to this process to be reaped.
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    // execv wants mutable character pointers, so argv points into these local copies. They are
    // made before the fork because allocating memory in the child would not be async-signal-safe.
    std::string driver = KYV_FOREGROUND_DRIVER;
    std::string config_path = config.string();
    char* argv[] = {driver.data(), config_path.data(), nullptr};
    int out_fd = out_write ? out_write.get() : slave;

    // Only async-signal-safe calls between fork and exec.
    auto exec_runner = [&] {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(out_fd, 1);
      ::dup2(slave, 2);
      // Ignored signals and the signal mask survive exec. Without this reset the runner's reaction
      // to signals would depend on how the test process was started.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv);
      ::_exit(127);
    };
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      // exec_runner does not return: it either becomes the driver or exits with 127. What follows
      // is the intermediate process alone.
      if (mode != Mode::ViaParent) exec_runner();
      ::close(release_.get());  // so that the test's close is this process's end of input
      ::close(master);
      pid_t runner = ::fork();
      if (runner == 0) exec_runner();
      ::close(slave);
      // The runner is a grandchild of the test, which learns its pid through this pipe.
      [[maybe_unused]] ssize_t w = ::write(pid_write.get(), &runner, sizeof runner);
      char byte;
      // Blocks until the test closes its end. No byte is sent; the read returning at end of input
      // is the signal to exit.
      [[maybe_unused]] ssize_t r = ::read(release_read.get(), &byte, 1);
      ::_exit(0);
    }
    if (mode == Mode::ViaParent) {
      parent_ = child;
      // With this copy closed, the read below sees the end of the pipe instead of blocking if the
      // intermediate process dies before writing.
      pid_write.reset();
      if (::read(pid_read.get(), &runner_, sizeof runner_) != sizeof runner_) throw std::runtime_error("pid");
    } else {
      runner_ = child;
    }
  }

  ~Runner() {
    // Covers tests that leave early through a failed ASSERT. The reaped flags keep the signal from
    // going to a pid that has been waited for and may since belong to another process.
    if (runner_ > 0 && !reaped_) {
      ::kill(runner_, SIGKILL);
      ::waitpid(runner_, nullptr, 0);
    }
    if (parent_ > 0 && !parent_reaped_) {
      ::kill(parent_, SIGKILL);
      ::waitpid(parent_, nullptr, 0);
    }
  }

  pid_t pid() const { return runner_; }
  pid_t parent() const { return parent_; }
  const std::string& text() const { return text_; }

  // Reads the terminal until `needle` has appeared after what earlier waits
  // found.
  bool wait_for(const std::string& needle) {
    auto deadline = Clock::now() + kPatience;
    for (;;) {
      // Searches before reading, because an earlier read may already have brought in this text
      // along with the previous needle.
      std::size_t at = text_.find(needle, seen_);
      if (at != std::string::npos) {
        seen_ = at + needle.size();
        return true;
      }
      if (Clock::now() > deadline || !read_some(master_.get(), text_, 100ms)) {
        ADD_FAILURE() << "no " << needle << " in:\n" << text_;
        return false;
      }
    }
  }

  // What the runner writes to its standard output pipe, until `needle`.
  std::string read_stdout_until(const std::string& needle) {
    // Returns whatever arrived, even when the needle did not, so the caller has to check for it.
    std::string got;
    auto deadline = Clock::now() + kPatience;
    while (got.find(needle) == std::string::npos && Clock::now() < deadline) {
      if (!read_some(out_.get(), got, 100ms)) break;
      // A terminal that nobody reads fills up, and the runner would then block while writing its
      // status lines.
      read_some(master_.get(), text_, 0ms);  // keep the terminal drained
    }
    return got;
  }
  void close_stdout() { out_.reset(); }

  void type(std::string_view bytes) {
    // Bytes written to the master arrive as if typed: the terminal turns "\x03" into SIGINT for
    // its foreground process group.
    ASSERT_EQ(::write(master_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Lets the intermediate process end and reaps it.
  void release_parent() {
    // Closing has to come before waiting, since the intermediate process sleeps in its read until
    // this end is gone.
    release_.reset();
    ASSERT_EQ(::waitpid(parent_, nullptr, 0), parent_);
    parent_reaped_ = true;
  }

  // Reads the terminal to its end; the exit status (1000 + N for a death
  // by signal N).
  int finish() {
    auto deadline = Clock::now() + kPatience;
    // Reads to the end before waiting for the process, as a runner blocked on a full terminal
    // would not exit. On a timeout the result is -1, and the destructor kills the runner.
    while (read_some(master_.get(), text_, 100ms)) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the runner did not end:\n" << text_;
        return -1;
      }
    }
    int status = 0;
    if (::waitpid(runner_, &status, 0) != runner_) return -1;
    reaped_ = true;
    // The offset keeps the two kinds of end apart: a runner that dies by signal 9 gives 1009,
    // while one that exits by itself with a command's status 137 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

 private:
  // out_ is open in StdoutPipe mode only and release_ in ViaParent mode only.
  UniqueFd master_, out_, release_;
  pid_t runner_ = -1, parent_ = -1;
  bool reaped_ = false, parent_reaped_ = false;
  std::string text_;
  // Offset in text_ just past the last needle found, where the next wait_for starts.
  std::size_t seen_ = 0;
};

// A service entry that runs a shell script. `extra` adds keys such as `instance`, `stop` or
// `force`; name, run and argv are set over it.
Json command(const std::string& name, const std::string& script, Json extra = Json::object()) {
  extra["name"] = name;
  extra["run"] = "command";
  extra["argv"] = {"sh", "-c", script};
  return extra;
}

Json service(const std::string& name, const std::string& run, Json extra = Json::object()) {
  extra["name"] = name;
  extra["run"] = run;
  return extra;
}

// The lines of `text` in order, each found after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  // Moves past each match, so a line listed twice has to occur twice. Other text may lie between
  // the matches.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = text.find(line, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "no " << line << " after offset " << at << " in:\n" << text;
      return;
    }
    at = found + line.size();
  }
}

class Foreground : public ::testing::Test {
 protected:
  // "down" stays stopped to give the tests a place where a command cannot start or be followed.
  void SetUp() override {
    sim.add_instance("web", "default", "Running");
    sim.add_instance("db", "default", "Running");
    sim.add_instance("down", "default", "Stopped");
  }

  std::filesystem::path config(const std::vector<Json>& services, Json extra = Json::object()) {
    // The cache falls back to the shared state root when its directory is
    // missing, where tests running at once would read each other's output.
    std::filesystem::create_directories(dir.path() / "console");
    // The stop timeout of 2000 ms reappears as "2s" in the lines of the stop log. The services
    // keep their order in the array, and the tests expect the stopping lines in that order.
    Json c = {{"socket", sim.socket().string()},
              {"console_dir", (dir.path() / "console").string()},
              {"stop_log", stop_log().string()},
              {"stop_timeout_ms", 2000},
              {"watch_interval_ms", 1000},
              {"clock_scale", 0.02},
              {"services", services}};
    // Merged last, so a key in `extra` such as `log_prefix` takes effect over one set above.
    c.update(extra);
    auto path = dir.path() / fmt::format("config{}.json", ++configs);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a runner opens it.
    std::ofstream(path) << c.dump();
    return path;
  }

  std::filesystem::path stop_log() const { return dir.path() / "stops.log"; }
  // One line per attempt to stop, such as "web force=0 2s". If the log does not exist, the result
  // is empty.
  std::vector<std::string> stops() const {
    std::vector<std::string> out;
    std::ifstream in(stop_log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Until the console follower has taken its starting position and read
  // once more, so that what is appended next is new to it.
  void wait_for_console_reads(const std::string& name) {
    auto deadline = Clock::now() + kPatience;
    while (sim.requests("GET", "/1.0/instances/" + name + "/console").size() < 2) {
      // Ends this helper alone; the calling test goes on with a failure recorded.
      ASSERT_LT(Clock::now(), deadline) << "no console reads";
      std::this_thread::sleep_for(5ms);
    }
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  int configs = 0;
};

// (Each run has one service: lines of two services may meet where a chunk
// ends without a newline.)
TEST_F(Foreground, PrefixedOutputOfCommands) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  };
  // The pauses split the output in the middle of a line. "b" and "c\n" arrive apart and must still
  // appear as one line "web | bc" with a single prefix, and a last line without a newline gets one
  // before the exit message.
  const std::vector<Case> cases = {
      {"printf 'a\\nb'; sleep 0.1; printf 'c\\n'; sleep 0.1; printf 'no end'",
       {"\nweb | a\n", "web | bc\n", "web | no end\n", "web: command exited with code 0\n"}},
      {"echo e1 >&2; sleep 0.1; printf 'e2\\ne3' >&2",
       {"\nweb | e1\n", "web | e2\n", "web | e3\n", "web: command exited with code 0\n"}},
  };
  for (const Case& c : cases) {
    // The runs of one test share the stop log, so it is removed to leave just this run's lines.
    std::filesystem::remove(stop_log());
    Runner r(config({command("web", c.script), service("db", "nothing")}), Runner::Mode::Direct);
    EXPECT_EQ(r.finish(), 0);
    // The added newline lets the first pattern, which begins with "\n", match at the very start
    // and so proves that the prefix begins a line.
    expect_in_order("\n" + r.text(), c.lines);
    expect_in_order(r.text(), {"web: stopping\n", "db: stopping\n", "web: stopped\n", "db: stopped\n"});
    // The hint about Ctrl-C is for runs that would not end by themselves; here the command's exit
    // ends the run.
    EXPECT_EQ(r.text().find("up; Ctrl-C"), std::string::npos);
    EXPECT_EQ(stops(), (std::vector<std::string>{"web force=0 2s", "db force=0 2s"}));
  }
}

TEST_F(Foreground, OutputWithoutPrefixIsUnchanged) {
  Runner r(config({command("web", "printf 'a\\nb'; sleep 0.1; printf 'c\\n'; sleep 0.1; printf tail")},
                  {{"log_prefix", false}}),
           Runner::Mode::Direct);
  EXPECT_EQ(r.finish(), 0);
  // Without prefixes nothing is added to the output, not even a missing last newline, so the
  // runner's own message follows "tail" directly.
  EXPECT_NE(r.text().find("a\nbc\ntailweb: command exited with code 0\n"), std::string::npos) << r.text();
  EXPECT_EQ(r.text().find(" | "), std::string::npos) << r.text();
}

TEST_F(Foreground, ExitStatusOfTheCommands) {
  struct Case {
    std::vector<Json> services;
    int status;
    std::vector<std::string> lines;  // in this order
  };
  // The sleeps fix the order in which the commands end. In the second row web fails first with 3,
  // and the later 5 from api does not replace it. A command killed by a signal counts as 128 plus
  // the signal's number: 128 + 9 = 137.
  const std::vector<Case> cases = {
      {{command("web", "exit 0")}, 0, {"web: command exited with code 0\n", "web: stopped\n"}},
      // the first failure that arrives counts
      {{command("web", "exit 3"), command("db", "sleep 0.5; exit 0"), command("api", "sleep 1; exit 5", {{"instance", "web"}})},
       3,
       {"web: command exited with code 3\n", "db: command exited with code 0\n",
        "api: command exited with code 5\n", "web: stopping\n", "db: stopping\n", "api: stopping\n",
        "web: stopped\n", "db: stopped\n", "api: stopped\n"}},
      {{command("web", "kill -9 $$")}, 137, {"web: command exited with code 137\n"}},
      // a command that cannot start is reported twice, and the run still
      // waits for the others
      {{command("api", "true", {{"instance", "down"}}), service("db", "nothing"), command("web", "sleep 0.3")},
       1,
       {"api: command failed to start: ", "api: command failed: ", "web: command exited with code 0\n",
        "api: stopping\n", "db: stopping\n", "web: stopping\n", "api: stopped\n", "db: stopped\n",
        "web: stopped\n"}},
  };
  for (const Case& c : cases) {
    Runner r(config(c.services), Runner::Mode::Direct);
    EXPECT_EQ(r.finish(), c.status) << r.text();
    expect_in_order(r.text(), c.lines);
  }
}

TEST_F(Foreground, SignalsStopEverything) {
  struct Case {
    int signal;  // 0: Ctrl-C typed on the terminal
    int status;
  };
  // The expected statuses are 128 plus the signal's number: 130 for SIGINT (2), 143 for SIGTERM
  // (15) and 129 for SIGHUP (1). Typing goes through the terminal, whereas kill reaches the
  // runner's process alone.
  for (const Case& c : {Case{0, 130}, Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    Runner r(config({command("web", "echo ready; exec sleep 30"), service("db", "nothing")}),
             Runner::Mode::Direct);
    // Proves that the command is running, so the signal does not arrive during start-up.
    ASSERT_TRUE(r.wait_for("web | ready\n"));
    if (c.signal == 0) {
      r.type("\x03");
    } else {
      ::kill(r.pid(), c.signal);
    }
    EXPECT_EQ(r.finish(), c.status) << r.text();
    expect_in_order(r.text(), {"web: stopping\n", "db: stopping\n", "web: stopped\n", "db: stopped\n"});
    // A command cut short by the stop must not be reported as if it had ended by itself.
    EXPECT_EQ(r.text().find("command exited"), std::string::npos) << r.text();
  }
}

TEST_F(Foreground, SecondInterruptForcesTheStop) {
  struct Case {
    std::string forced;  // outcome of the forced stop of web
    std::string web_line;
  };
  for (const Case& c : {Case{"ok", "web: stopped\n"}, Case{"fail", "web: stop failed: stop web failed: boom\n"}}) {
    std::filesystem::remove(stop_log());
    Runner r(config({command("web", "echo ready; exec sleep 30", {{"stop", "hang"}, {"force", c.forced}}),
                     service("db", "nothing", {{"stop", "hang"}})}),
             Runner::Mode::Direct);
    ASSERT_TRUE(r.wait_for("web | ready\n"));
    r.type("\x03");
    // Shows that the first interrupt was acted on. Two sent at once could merge into a single
    // pending signal, and nothing would be forced.
    ASSERT_TRUE(r.wait_for("db: stopping\n"));
    r.type("\x03");
    // The status stays that of the interrupt, even in the case where the forced stop fails.
    EXPECT_EQ(r.finish(), 130) << r.text();
    expect_in_order(r.text(), {"forcing stop\n", c.web_line, "db: stopped\n"});
    auto log = stops();
    // Looks for single entries and leaves their order in the log open.
    EXPECT_NE(std::find(log.begin(), log.end(), "web force=1 2s"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "db force=1 2s"), log.end());
  }
}

// A sandbox whose stop failed even when forced is never reported stopped,
// and the run fails.
TEST_F(Foreground, StopFailures) {
  struct Case {
    std::vector<Json> services;
    int status;
    std::vector<std::string> lines;
    std::vector<std::string> stops;
  };
  // A failed stop is tried again with force without any key press. If that works, the run still
  // succeeds; if not, the status becomes 1, unless a command has already failed, as in the last
  // row, where 3 is kept.
  const std::vector<Case> cases = {
      {{command("web", "true", {{"stop", "fail"}})},
       0,
       {"web: stopping\n", "web: stopped\n"},
       {"web force=0 2s", "web force=1 2s"}},
      {{command("web", "true", {{"stop", "fail"}, {"force", "fail"}}), service("db", "nothing")},
       1,
       {"web: stopping\n", "db: stopping\n", "web: stop failed: stop web failed: boom\n", "db: stopped\n"},
       {"web force=0 2s", "web force=1 2s", "db force=0 2s"}},
      {{command("web", "exit 3", {{"stop", "fail"}, {"force", "fail"}})},
       3,
       {"web: command exited with code 3\n", "web: stop failed: stop web failed: boom\n"},
       {"web force=0 2s", "web force=1 2s"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(stop_log());
    Runner r(config(c.services), Runner::Mode::Direct);
    EXPECT_EQ(r.finish(), c.status) << r.text();
    expect_in_order(r.text(), c.lines);
    // In this table a nonzero status goes with a forced stop that failed, so it selects the rows
    // in which "stopped" must not appear.
    if (c.status != 0) {
      EXPECT_EQ(r.text().find("web: stopped"), std::string::npos) << r.text();
    }
    EXPECT_EQ(stops(), c.stops);
  }
}

TEST_F(Foreground, TheEndOfTheProcessThatStartedIt) {
  Runner r(config({service("web", "nothing")}), Runner::Mode::ViaParent);
  ASSERT_TRUE(r.wait_for("web: up; Ctrl-C stops (no command, so nothing else will)\n"));
  r.release_parent();
  // The same status as for SIGHUP. The wait inside works although the runner was started by
  // another process, because the constructor made this one the reaper of orphans.
  EXPECT_EQ(r.finish(), 129) << r.text();
  expect_in_order(r.text(), {fmt::format("process {}, which started kyv, has exited\n", r.parent()),
                             "web: stopping\n", "web: stopped\n"});
}

TEST_F(Foreground, OutputThatCannotBeWritten) {
  // a command's output
  {
    // The endless loop guarantees another write after the pipe is closed.
    Runner r(config({command("web", "while :; do echo tick; sleep 0.02; done")}), Runner::Mode::StdoutPipe);
    EXPECT_NE(r.read_stdout_until("web | tick\n").find("web | tick\n"), std::string::npos);
    r.close_stdout();
    // 141 is 128 + 13, the number of SIGPIPE. The stop still runs in order, and its lines reach
    // the terminal because standard error was not the pipe.
    EXPECT_EQ(r.finish(), 141) << r.text();
    expect_in_order(r.text(), {"web: stopping\n", "web: stopped\n"});
  }
  // a console's
  {
    Runner r(config({service("web", "console")}), Runner::Mode::StdoutPipe);
    ASSERT_TRUE(r.wait_for("web: up; Ctrl-C stops (supervised, so only Ctrl-C ends this)\n"));
    wait_for_console_reads("web");
    // Closed before the console gets new text, so that the runner's next write to standard output
    // is the one that fails.
    r.close_stdout();
    sim.append_console("web", "lost\n");
    EXPECT_EQ(r.finish(), 141) << r.text();
    expect_in_order(r.text(), {"web: stopping\n", "web: stopped\n"});
  }
}

TEST_F(Foreground, FollowedConsolesAndLogs) {
  // Written before the runner starts, so the follower must skip it; the check near the end makes
  // sure it was not shown.
  sim.append_console("web", "before the run\n");
  Runner r(config({service("web", "console"),
                   service("worker", "supervised",
                           {{"instance", "db"}, {"argv", {"sh", "-c", "echo \"as $(id -u) in $(pwd)\"; exec sleep 30"}}})}),
           Runner::Mode::Direct);
  ASSERT_TRUE(r.wait_for("web, worker: up; Ctrl-C stops (supervised, so only Ctrl-C ends this)\n"));
  ASSERT_TRUE(r.wait_for("worker | as 0 in /\n"));
  wait_for_console_reads("web");
  // Text without a newline is shown at once, and the rest of the line follows without a second
  // prefix. The later check for "web | partial line\n" confirms that the two pieces join.
  sim.append_console("web", "booted\npartial");
  ASSERT_TRUE(r.wait_for("web | booted\nweb | partial"));
  sim.append_console("web", " line\n");
  ASSERT_TRUE(r.wait_for(" line\n"));
  r.type("\x03");
  EXPECT_EQ(r.finish(), 130) << r.text();
  EXPECT_EQ(r.text().find("before the run"), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("web | partial line\n"), std::string::npos) << r.text();
  expect_in_order(r.text(), {"web: stopping\n", "worker: stopping\n", "web: stopped\n", "worker: stopped\n"});
}

TEST_F(Foreground, NothingToRun) {
  struct Case {
    std::vector<Json> services;
    std::vector<std::string> lines;
  };
  // With no services the list of names is empty, so the line starts with the colon. In the last
  // row following fails, and the run then counts as having nothing to follow: the hint says "no
  // command" and not "supervised".
  const std::vector<Case> cases = {
      {{}, {": up; Ctrl-C stops (no command, so nothing else will)\n"}},
      {{service("web", "nothing"), service("db", "nothing")},
       {"web, db: up; Ctrl-C stops (no command, so nothing else will)\n"}},
      // a log that cannot be followed is no followed log
      {{service("worker", "supervised", {{"instance", "down"}, {"argv", {"true"}}})},
       {"worker: cannot follow its log: ", "worker: up; Ctrl-C stops (no command, so nothing else will)\n"}},
  };
  for (const Case& c : cases) {
    Runner r(config(c.services), Runner::Mode::Direct);
    // A wait starts where the previous one ended, so the lines are checked in order as well.
    for (const std::string& line : c.lines) ASSERT_TRUE(r.wait_for(line));
    // These runs do not end by themselves, so the interrupt is needed before finish() can read to
    // the end.
    r.type("\x03");
    EXPECT_EQ(r.finish(), 130) << r.text();
  }
}

}  // namespace
