// The foreground runner's pieces: line prefixes, /proc stat reading and
// the exit status; and the run's ownership of its threads, in this process
// against the simulator. The runner's behaviour as `kyv up` shows it is
// driven in a terminal by foreground_terminal_test.cc.
#include "kyv_core/foreground.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/sandbox.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::foreground {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  std::string drain() {
    write.reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  fd::UniqueFd read, write;
};

TEST(LineWriter, PrefixesEveryLineAcrossChunks) {
  struct Case {
    std::optional<std::string> prefix;
    std::vector<std::string> chunks;
    std::string written;
    bool at_line_start;
  };
  const std::vector<Case> cases = {
      {"web | ", {"a\nb", "c\n"}, "web | a\nweb | bc\n", true},
      {"web | ", {"", "x", ""}, "web | x", false},
      {"web | ", {""}, "", true},
      {"web | ", {"\n\n", "tail"}, "web | \nweb | \nweb | tail", false},
      {"db | ", {"one\ntwo\nthree"}, "db | one\ndb | two\ndb | three", false},
      {std::nullopt, {"a\nb", "c\n", ""}, "a\nbc\n", true},
      {std::nullopt, {"no newline"}, "no newline", true},
  };
  for (const Case& c : cases) {
    Pipe p;
    LineWriter w(c.prefix);
    for (const std::string& chunk : c.chunks) EXPECT_EQ(w.write(p.write.get(), chunk), std::nullopt);
    EXPECT_EQ(p.drain(), c.written) << c.written;
    EXPECT_EQ(w.at_line_start, c.at_line_start) << c.written;
  }
}

TEST(LineWriter, GivesTheWriteError) {
  process::init();  // a closed reader fails the write instead of ending the process
  Pipe p;
  p.read.reset();
  LineWriter w(std::string("web | "));
  auto e = w.write(p.write.get(), "lost\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, error::IoKind::BrokenPipe);
  EXPECT_EQ(e->os_errno, EPIPE);

  EXPECT_EQ(LineWriter().write(-1, "x")->os_errno, EBADF);
}

// A stat line with the given command name, state, parent and start time.
std::string stat_line(const std::string& comm, const std::string& state, const std::string& parent,
                      const std::string& start) {
  std::string s = "4242 (" + comm + ") " + state + " " + parent;
  // fields 2 to 18 after the name (pgrp ... num_threads, itrealvalue)
  for (int i = 2; i <= 18; ++i) {
    s += ' ';
    s += std::to_string(i * 10);
  }
  return s + " " + start + " 1234567 99 18446744073709551615\n";
}

TEST(Stat, ParsesTheFieldsAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<ProcStat> parsed;
  };
  const std::vector<Case> cases = {
      {stat_line("bash", "S", "17", "900"), ProcStat{17, 900}},
      {stat_line("a) (b c) R 1", "S", "17", "18446744073709551615"),
       ProcStat{17, 18446744073709551615u}},
      {stat_line("x", "R", "4294967295", "0"), ProcStat{4294967295u, 0}},
      {stat_line("gone", "Z", "17", "900"), std::nullopt},
      {stat_line("gone", "X", "17", "900"), std::nullopt},
      {stat_line("big", "S", "4294967296", "900"), std::nullopt},
      {stat_line("neg", "S", "-1", "900"), std::nullopt},
      {stat_line("word", "S", "17", "soon"), std::nullopt},
      {"4242 (short) S 17 1 2 3", std::nullopt},
      {"4242 no parenthesis S 17", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stat(c.text), c.parsed) << c.text;
}

TEST(Stat, ReadsLiveProcessesOnly) {
  auto self = stat(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_GT(self->start_time, 0u);
  EXPECT_EQ(stat(static_cast<std::uint32_t>(::getpid())), self);

  // A child that has exited but is not reaped yet is a zombie: gone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(stat(static_cast<std::uint32_t>(child)), std::nullopt);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(stat(static_cast<std::uint32_t>(child)), std::nullopt);
  EXPECT_EQ(stat(0), std::nullopt);
}

TEST(ExitStatus, FirstFailureRaisedAndCapped) {
  const std::vector<std::pair<std::optional<std::int64_t>, int>> cases = {
      {std::nullopt, 0}, {3, 3}, {137, 137}, {255, 255}, {300, 255}, {-1, 1}, {-300, 1}};
  for (const auto& [failure, status] : cases) EXPECT_EQ(exit_status(failure), status);
}

// --- the run's threads ---

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// What the stand-in stops below did, shared by a handle's clones.
struct Stops {
  std::atomic<SteadyClock::rep> last{0};  // when the last stop returned
  bool clean_hangs = false;  // a clean stop lasts until a forced one is tried
  std::mutex mu;
  std::condition_variable cv;
  bool forced = false;
};

// The engine's handle, but its stop leaves the instance and its commands
// running, and its commands start without asking the guest about users:
// streams that outlive every stop.
class Unstoppable : public sandbox::Sandbox {
 public:
  Unstoppable(sandbox::Sandbox s, std::shared_ptr<Stops> stops)
      : Sandbox(std::move(s)), stops_(std::move(stops)) {}
  std::unique_ptr<Sandbox> clone() const override { return std::make_unique<Unstoppable>(*this); }
  void stop(bool force, sandbox::Duration) const override {
    std::unique_lock l(stops_->mu);
    if (force) {
      stops_->forced = true;
      stops_->cv.notify_all();
    } else if (stops_->clean_hangs) {
      stops_->cv.wait_for(l, 60s, [&] { return stops_->forced; });
    }
    stops_->last.store(SteadyClock::now().time_since_epoch().count());
  }
  exec::ExecStream exec_stream(const std::vector<std::string>& argv,
                               const exec::ExecOptions& options) const override {
    exec::Request req;
    req.argv = argv;
    return exec::start_with_timeout(client(), instance_name(), req, options.stdin, options.timeout);
  }

 private:
  std::shared_ptr<Stops> stops_;
};

class ForegroundRun : public ::testing::Test {
 protected:
  void SetUp() override {
    process::init();
    std::filesystem::create_directories(dir.path() / "console");
    ::setenv("KYV_CONSOLE_DIR", (dir.path() / "console").c_str(), 1);
    for (const char* name : {"web", "db", "idle"}) sim.add_instance(name, "default", "Running");
    c.socket = sim.socket();
  }

  std::unique_ptr<sandbox::Sandbox> engine(const std::string& name) {
    return std::make_unique<sandbox::Sandbox>(sandbox::Sandbox::get(c, name));
  }
  std::unique_ptr<sandbox::Sandbox> unstoppable(const std::string& name) {
    return std::make_unique<Unstoppable>(sandbox::Sandbox::get(c, name), stops);
  }

  int run_all(const std::vector<Service>& services, clock::Clock& clk) {
    ForegroundOptions options;
    options.stop_timeout = 2s;
    options.watch_interval = 10min;  // the watch must still end at once
    return run(services, options,
               [this](const std::string& line) {
                 lines.push_back(line);
                 if (on_line) on_line(line);
               },
               clk);
  }
  bool reported(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  client::Client c;
  std::shared_ptr<Stops> stops = std::make_shared<Stops>();
  std::vector<std::string> lines;
  std::function<void(const std::string&)> on_line;
};

// A command that never ends and ignores every signal, on a host that never
// reports its end, beside a command that ends the run: once the stops are
// done the run cuts it, and no thread the run started (watch, signals,
// output, stopper, exec waiters) is left.
TEST_F(ForegroundRun, EndsEveryThreadItStarted) {
  sim.add_fault({{"kind", "exec_hang"}, {"path", "/1.0/instances/db/exec"}, {"times", 1}});
  std::vector<Service> services;
  services.push_back({Run::command({"sh", "-c", "echo out; echo err >&2; exit 3"}), "task", engine("web")});
  services.push_back({Run::supervised({"sleep", "600"}), "log", unstoppable("db")});
  services.push_back({Run::nothing(), "idle", engine("idle")});
  clock::FakeClock clk;
  std::size_t before = live_threads();
  EXPECT_EQ(run_all(services, clk), 3);
  EXPECT_EQ(live_threads(), before);
  for (const char* line : {"task: command exited with code 3", "log: stopping", "task: stopped", "log: stopped",
                           "idle: stopped"}) {
    EXPECT_TRUE(reported(line)) << line;
  }
  EXPECT_EQ(sim.get("/1.0/instances/web")["status"], "Stopped");
}

// With the system clock, a watch interval of minutes, a console follower
// and a stream that outlives its sandbox's stop, the run returns well under
// a second after the last stop.
TEST_F(ForegroundRun, ReturnsPromptlyOnceStopped) {
  std::vector<Service> services;
  services.push_back({Run::console(), "web", engine("web")});
  services.push_back({Run::supervised({"sleep", "600"}), "log", unstoppable("db")});
  services.push_back({Run::command({"sh", "-c", "sleep 0.3"}), "task", unstoppable("idle")});
  std::size_t before = live_threads();
  EXPECT_EQ(run_all(services, clock::system()), 0);
  auto returned = SteadyClock::now();
  EXPECT_EQ(live_threads(), before);
  SteadyClock::time_point stopped{SteadyClock::duration(stops->last.load())};
  EXPECT_LT(returned - stopped, 1s);
  EXPECT_TRUE(reported("task: command exited with code 0"));
  EXPECT_TRUE(reported("log: stopped"));
}

// A second interrupt while a clean stop hangs: the stops are forced at
// once, and the stopper, whose stop ends with the forced one, is still
// joined before the run returns.
TEST_F(ForegroundRun, SecondInterruptForcesAtOnceAndStillJoins) {
  stops->clean_hangs = true;
  on_line = [](const std::string& line) {
    if (line.find("Ctrl-C stops") != std::string::npos || line == "idle: stopping") ::kill(::getpid(), SIGINT);
  };
  std::vector<Service> services;
  services.push_back({Run::nothing(), "idle", unstoppable("idle")});
  std::size_t before = live_threads();
  auto start = SteadyClock::now();
  EXPECT_EQ(run_all(services, clock::system()), 130);
  EXPECT_LT(SteadyClock::now() - start, 30s);  // not the hanging stop's minute
  EXPECT_EQ(live_threads(), before);
  EXPECT_TRUE(reported("forcing stop"));
  EXPECT_TRUE(reported("idle: stopped"));
}

}  // namespace
}  // namespace kyv_core::foreground
