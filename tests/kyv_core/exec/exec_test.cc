// Commands run through a stand-in incusd that runs them as local processes
// and shows what arrived on the stdin and control websockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/exec/fake_incus.h"
#include "kyv_core/exec.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_core::exec {
namespace {

using namespace std::chrono_literals;
using kyv_test::FakeIncus;
using Clock = std::chrono::steady_clock;

Request cmd(std::vector<std::string> argv) {
  Request r;
  r.argv = std::move(argv);
  return r;
}

Request sh(const std::string& script) { return cmd({"sh", "-c", script}); }

using kyv_test::message_of;

// Reads events until the standard output so far contains `text`.
std::string read_until(ExecStream& s, std::string_view text) {
  std::string out;
  while (out.find(text) == std::string::npos) {
    auto ev = s.next_event();
    if (!ev) break;
    if (ev->kind == ExecEvent::Kind::Stdout) out += ev->bytes;
  }
  return out;
}

class Exec : public ::testing::Test {
 protected:
  FakeIncus incus;
  client::Client client = incus.client();

  ExecStream start(const Request& r, ExecStdin in = {}, std::optional<Duration> timeout = {}) {
    return start_with_timeout(client, "web", r, std::move(in), timeout);
  }
};

TEST_F(Exec, CollectsBothStreamsAndTheExitCode) {
  auto out = start(sh("echo out; echo err >&2; exit 3")).collect_output();
  EXPECT_EQ(out.stdout, "out\n");
  EXPECT_EQ(out.stderr, "err\n");
  EXPECT_EQ(out.exit_code, 3);
  auto s = incus.last_session();
  EXPECT_EQ(s->request.dump(),
            R"({"command":["sh","-c","echo out; echo err >&2; exit 3"],"environment":{},"group":0,"interactive":false,"user":0,"wait-for-websocket":true})");
}

TEST_F(Exec, StreamsEventsInOrder) {
  auto s = start(sh("printf a; sleep 0.05; printf b >&2; sleep 0.05; printf c"));
  std::vector<ExecEvent> events;
  while (auto ev = s.next_event()) events.push_back(*ev);
  EXPECT_EQ(events, (std::vector<ExecEvent>{ExecEvent::out("a"), ExecEvent::err("b"),
                                            ExecEvent::out("c")}));
  EXPECT_EQ(s.finish(), 0);
}

TEST_F(Exec, DataInputInPiecesThenEndOfInput) {
  std::string data(65537, 'x');
  data.back() = 'y';
  auto out = start(cmd({"wc", "-c"}), ExecStdin::data(data)).collect_output();
  EXPECT_EQ(out.stdout, "65537\n");
  auto frames = incus.last_session()->stdin_frames;
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].opcode, 2);
  EXPECT_EQ(frames[0].payload.size(), 65536u);
  EXPECT_EQ(frames[1].opcode, 2);
  EXPECT_EQ(frames[1].payload, "y");
  EXPECT_EQ(frames[2].opcode, 1);
  EXPECT_EQ(frames[2].payload, "");
  EXPECT_EQ(frames[3].opcode, 8);
}

TEST_F(Exec, EmptyDataSendsOnlyTheEnd) {
  auto out = start(cmd({"cat"}), ExecStdin::data("")).collect_output();
  EXPECT_EQ(out.stdout, "");
  auto frames = incus.last_session()->stdin_frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_EQ(frames[1].opcode, 8);
}

TEST_F(Exec, NullInputEndsAtOnceAndIsNotPiped) {
  auto s = start(cmd({"cat"}));
  EXPECT_EQ(message_of([&] { s.write_stdin("x"); }), "stdin is not piped");
  EXPECT_EQ(message_of([&] { s.controller().write_stdin("x"); }), "stdin is not piped");
  EXPECT_EQ(std::move(s).wait(), 0);
}

TEST_F(Exec, PipedInputThroughStreamAndController) {
  auto s = start(cmd({"cat"}), ExecStdin::piped());
  s.write_stdin("one ");
  auto c = s.controller();
  std::thread writer([c]() mutable {
    c.write_stdin("two");
    c.stdin->send(std::nullopt);  // the end marker
  });
  writer.join();
  auto out = std::move(s).collect_output();
  EXPECT_EQ(out.stdout, "one two");
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(Exec, PipedInputEndsWhenEverySenderIsGone) {
  auto s = start(cmd({"cat"}), ExecStdin::piped());
  s.write_stdin("last");
  s.stdin.reset();
  EXPECT_EQ(std::move(s).collect_output().stdout, "last");
}

TEST_F(Exec, WriteAfterTheWriterEndedFails) {
  auto s = start(cmd({"cat"}), ExecStdin::piped());
  auto c = s.controller();
  s.stdin->send(std::nullopt);
  EXPECT_EQ(std::move(s).wait(), 0);
  EXPECT_EQ(message_of([&] { c.write_stdin("late"); }), "websocket: stdin is closed");
}

TEST_F(Exec, SignalReachesTheCommand) {
  auto s = start(sh("trap 'echo got TERM; exit 7' TERM; echo ready; while :; do sleep 0.02; done"));
  EXPECT_EQ(read_until(s, "ready"), "ready\n");
  s.signal(15);
  EXPECT_EQ(read_until(s, "got TERM"), "got TERM\n");
  EXPECT_EQ(std::move(s).wait(), 7);
  EXPECT_EQ(incus.last_session()->control.back().dump(), R"({"command":"signal","signal":15})");
}

TEST_F(Exec, ResizeOnlyForInteractiveCommands) {
  auto plain = start(sh("sleep 0.1"));
  plain.resize(100, 40);
  EXPECT_EQ(std::move(plain).wait(), 0);
  EXPECT_TRUE(incus.last_session()->control.empty());

  Request tty = sh("read line; stty size; echo 'to stderr' >&2");
  tty.interactive = true;
  auto s = start(tty, ExecStdin::piped());
  s.resize(100, 40);
  // The size arrives on the control channel; the line then lets it print.
  while (incus.last_session()->control.empty()) std::this_thread::sleep_for(1ms);
  s.write_stdin("\n");
  std::string out;
  while (auto ev = s.next_event()) {
    EXPECT_EQ(ev->kind, ExecEvent::Kind::Stdout);  // one combined stream
    out += ev->bytes;
  }
  EXPECT_NE(out.find("40 100"), std::string::npos) << out;
  EXPECT_NE(out.find("to stderr"), std::string::npos) << out;
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(incus.last_session()->control.at(0).dump(),
            R"({"args":{"height":"40","width":"100"},"command":"window-resize"})");
  EXPECT_EQ(incus.last_session()->request["width"], 80);
}

TEST_F(Exec, DeadlineKillsAndFails) {
  auto t0 = Clock::now();
  auto err = message_of([&] { start(cmd({"sleep", "60"}), {}, 1s).collect_output(); });
  EXPECT_EQ(err, "exec sleep 60 timed out after 1s (killed)");
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(incus.last_session()->control.at(0).dump(), R"({"command":"signal","signal":9})");
}

// A background child keeps the output open after the command has gone:
// the result must not wait for it.
TEST_F(Exec, BackgroundChildHoldingTheOutputOpen) {
  auto t0 = Clock::now();
  auto out = start(sh("sleep 999 &")).collect_output();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_LT(Clock::now() - t0, 9s);  // the grace for late output, and no more
}

TEST_F(Exec, BackgroundChildHoldingTheOutputOpenUnderADeadline) {
  auto t0 = Clock::now();
  auto out = start(sh("sleep 999 &"), {}, 1s).collect_output();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_LT(Clock::now() - t0, 9s);  // the grace for late output, and no more

  // Killed at the deadline while the child still holds the output.
  t0 = Clock::now();
  auto err = message_of([&] { start(sh("echo started; sleep 999 & sleep 60"), {}, 1s).collect_output(); });
  EXPECT_EQ(err, "exec sh -c echo started; sleep 999 & sleep 60 timed out after 1s (killed)");
  EXPECT_LT(Clock::now() - t0, 4s);
}

TEST_F(Exec, OutputAfterTheExitWithinTheGraceArrives) {
  auto out = start(sh("(sleep 0.3; echo late) & echo early")).collect_output();
  EXPECT_EQ(out.stdout, "early\nlate\n");
}

TEST_F(Exec, ExitCodes) {
  struct Case {
    std::optional<nlohmann::json> reported;
    std::int32_t want;
  };
  const Case cases[] = {
      {std::nullopt, 255},  // the real status of `exit 255`
      {nlohmann::json(-5), -5},
      {nlohmann::json(-1), -1},
      {nlohmann::json(nullptr), -1},  // no "return" at all
      {nlohmann::json("3"), -1},
  };
  for (const auto& c : cases) {
    incus.return_override = c.reported;
    EXPECT_EQ(start(sh("exit 255")).collect_output().exit_code, c.want);
  }
}

TEST_F(Exec, FinishOnceAndControlAfterTheEnd) {
  auto s = start(cmd({"true"}));
  EXPECT_EQ(std::move(s).wait(), 0);
  EXPECT_EQ(message_of([&] { s.finish(); }), "protocol: exec already finished");
  EXPECT_EQ(message_of([&] { s.signal(2); }), "websocket: command has finished");
  Request tty = cmd({"true"});
  tty.interactive = true;
  auto t = start(tty);
  EXPECT_EQ(std::move(t).wait(), 0);
  EXPECT_EQ(message_of([&] { t.resize(1, 1); }), "websocket: command has finished");
}

TEST_F(Exec, MissingWebsocketSecret) {
  for (const char* name : {"control", "0", "1", "2"}) {
    incus.omit_fd = name;
    EXPECT_EQ(message_of([&] { start(cmd({"true"})); }),
              fmt::format("protocol: exec operation has no {} websocket", name));
  }
}

TEST_F(Exec, RunCapturedIsNeverInteractive) {
  Request base = cmd({"ignored"});
  base.interactive = true;
  base.env = {{"GREETING", "hi"}};
  auto out = run_captured(client, "web", {"sh", "-c", "echo $GREETING"}, base, {}, 10s);
  EXPECT_EQ(out.stdout, "hi\n");
  EXPECT_FALSE(incus.last_session()->request["interactive"].get<bool>());
}

// Output beyond the limit fails clearly instead of filling memory, and
// stops the command.
TEST_F(Exec, CollectedOutputLimit) {
  auto err = message_of([&] { start(cmd({"cat", "/dev/zero"})).collect_output(1 << 20); });
  EXPECT_EQ(err, "exec cat /dev/zero: output exceeds the limit of 1048576 bytes");
  auto s = incus.last_session();
  EXPECT_TRUE(incus.wait_exit(*s, 5s));
  // Up to the limit is fine.
  auto out = start(sh("head -c 1000 /dev/zero; head -c 24 /dev/zero >&2")).collect_output(1024);
  EXPECT_EQ(out.stdout.size() + out.stderr.size(), 1024u);
}

// Runs f with descriptor 0 replaced by the read end of a pipe; gives what
// is left unread in the pipe afterwards.
class OwnStdin : public Exec {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    saved_ = ::dup(0);
    ::dup2(pipe_[0], 0);
  }
  void TearDown() override {
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }
  // Bytes still in the pipe once the reader had time to take them (it
  // polls every 100 ms).
  int unread_after_write(std::string_view bytes) {
    EXPECT_EQ(::write(pipe_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(400ms);
    int n = 0;
    ::ioctl(pipe_[0], FIONREAD, &n);
    return n;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(OwnStdin, InheritForwardsUntilEnd) {
  auto s = start(cmd({"cat"}), ExecStdin::inherit());
  ASSERT_EQ(::write(pipe_[1], "typed", 5), 5);
  ::close(pipe_[1]);
  pipe_[1] = -1;
  auto out = std::move(s).collect_output();
  EXPECT_EQ(out.stdout, "typed");
}

// Input that trickles in goes out as it comes, not held back for more: each
// line comes back from cat while the input is still open. A line held back
// would come only with the end of input; the command is cut after a while
// instead, so such a fault fails rather than hangs.
TEST_F(OwnStdin, InputThatTricklesInGoesOutAsItComes) {
  auto s = start(cmd({"cat"}), ExecStdin::inherit());
  ExecController control = s.controller();
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  std::thread guard([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 20s, [&] { return over; })) control.cancel();
  });
  for (std::string line : {"one\n", "two\n", "three\n"}) {
    EXPECT_EQ(::write(pipe_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_until(s, line), line);
  }
  {
    std::lock_guard l(mu);
    over = true;
  }
  cv.notify_one();
  guard.join();
  ::close(pipe_[1]);
  pipe_[1] = -1;
  EXPECT_EQ(std::move(s).collect_output().exit_code, 0);
}

// Input that is waiting already goes out in one go, still a message of at
// most 65,536 bytes per piece, in order, then the end of input: more than
// the reader's slots hold at once, so they are reused in turn.
TEST_F(OwnStdin, InheritedInputInPiecesOfAtMost64KiB) {
  std::string data(2500000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  (void)::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
  std::thread writer([&] {
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(pipe_[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(pipe_[1]);
  });
  auto out = start(cmd({"wc", "-c"}), ExecStdin::inherit()).collect_output();
  writer.join();
  pipe_[1] = -1;
  EXPECT_EQ(out.stdout, "2500000\n");
  auto frames = incus.last_session()->stdin_frames;
  ASSERT_GE(frames.size(), 41u);
  std::string got;
  for (std::size_t i = 0; i + 2 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, 2) << i;
    EXPECT_LE(frames[i].payload.size(), 65536u) << i;
    EXPECT_FALSE(frames[i].payload.empty()) << i;
    got += frames[i].payload;
  }
  EXPECT_TRUE(got == data) << "input arrived changed or out of order";
  EXPECT_EQ(frames[frames.size() - 2].opcode, 1);
  EXPECT_EQ(frames[frames.size() - 2].payload, "");
  EXPECT_EQ(frames.back().opcode, 8);
}

// Whatever descriptor 0 is, its input arrives whole and then its end:
// taken without waiting where the descriptor allows that, waited for where
// it does not (a terminal, in lines, ended by its end-of-file character).
TEST_F(OwnStdin, InheritedInputFromFilesSocketsAndTerminals) {
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 19);
  kyv_test::TempDir dir;
  struct Case {
    const char* name;
    std::string sent;
    // Puts the input's reading end on descriptor 0 and starts feeding it;
    // gives what the feeding holds until the command has ended.
    std::function<std::shared_ptr<void>()> feed;
  };
  const Case cases[] = {
      {"a regular file", data,
       [&]() -> std::shared_ptr<void> {
         const auto path = dir.path() / "input";
         {
           std::ofstream(path, std::ios::binary) << data;
         }
         int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         ::dup2(fd, 0);
         ::close(fd);
         return nullptr;
       }},
      {"a socket", data,
       [&]() -> std::shared_ptr<void> {
         int sv[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
         ::dup2(sv[0], 0);
         ::close(sv[0]);
         return std::shared_ptr<std::thread>(new std::thread([&data, fd = sv[1]] {
                                               std::string_view rest = data;
                                               while (!rest.empty()) {
                                                 ssize_t n = ::write(fd, rest.data(), rest.size());
                                                 if (n <= 0) break;
                                                 rest.remove_prefix(static_cast<std::size_t>(n));
                                               }
                                               ::close(fd);
                                             }),
                                             [](std::thread* t) {
                                               t->join();
                                               delete t;
                                             });
       }},
      {"a terminal", "typed\n",
       []() -> std::shared_ptr<void> {
         int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(master, 0);
         EXPECT_EQ(::grantpt(master), 0);
         EXPECT_EQ(::unlockpt(master), 0);
         int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(slave, 0);
         termios t{};
         ::tcgetattr(slave, &t);
         t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
         ::tcsetattr(slave, TCSANOW, &t);
         ::dup2(slave, 0);
         ::close(slave);
         const char typed[] = {'t', 'y', 'p', 'e', 'd', '\n', static_cast<char>(t.c_cc[VEOF])};
         EXPECT_EQ(::write(master, typed, sizeof typed), static_cast<ssize_t>(sizeof typed));
         // The terminal stays until the command has ended.
         return std::shared_ptr<void>(new int(master), [](int* fd) {
           ::close(*fd);
           delete fd;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.feed();
    auto out = start(cmd({"cat"}), ExecStdin::inherit()).collect_output();
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.stdout == c.sent) << out.stdout.size() << " bytes of " << c.sent.size();
  }
}

TEST_F(OwnStdin, ReaderStopsWhenTheLimitFails) {
  auto err = message_of([&] { start(cmd({"cat", "/dev/zero"}), ExecStdin::inherit()).collect_output(4096); });
  EXPECT_NE(err.find("output exceeds the limit"), std::string::npos);
  EXPECT_EQ(unread_after_write("keep"), 4);
}

TEST_F(OwnStdin, ReaderStopsWhenTheStartFails) {
  incus.omit_fd = "2";
  EXPECT_NE(message_of([&] { start(cmd({"cat"}), ExecStdin::inherit()); }), "(no error)");
  EXPECT_EQ(unread_after_write("keep"), 4);
}

TEST_F(OwnStdin, ReaderStopsAfterTheEnd) {
  EXPECT_EQ(start(cmd({"true"}), ExecStdin::inherit()).collect_output().exit_code, 0);
  EXPECT_EQ(unread_after_write("keep"), 4);
}

// getent runs in the guest (here: this host) with "--" before the key.
TEST_F(Exec, GuestGetentAndFiles) {
  incus.files["/etc/passwd"] = "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n";
  user::Instance guest(client, "web");
  EXPECT_EQ(guest.getent("passwd", "-sfiles"), std::nullopt);
  EXPECT_EQ(incus.last_session()->request["command"],
            nlohmann::json({"getent", "passwd", "--", "-sfiles"}));
  auto root = guest.getent("passwd", "root");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->starts_with("root:x:0:0:")) << *root;

  EXPECT_EQ(message_of([&] { user::resolve_user(client, "web", "-sfiles"); }),
            "no such user -sfiles in web");
  EXPECT_EQ(user::resolve_user(client, "web", "alice").home, "/home/alice");
  EXPECT_EQ(guest.read_file("/etc/missing"), std::nullopt);
}

TEST_F(Exec, BuildRequestResolvesInTheGuest) {
  incus.files["/etc/passwd"] = "alice:x:1000:1000::/home/alice:/bin/sh\n";
  spec::ExecDefaults d;
  d.user = "alice";
  d.login = true;
  auto req = build_request(client, "web", {"id", "-u"}, d, ExecOptions().with_env("A", "1"));
  EXPECT_EQ(req.uid, 1000u);
  EXPECT_EQ(req.cwd, "/home/alice");
  EXPECT_EQ(req.argv, (std::vector<std::string>{"/bin/sh", "-l", "-c", "exec \"$@\"", "kyv", "id", "-u"}));
  EXPECT_EQ(req.env.at("A"), "1");
}

}  // namespace
}  // namespace kyv_core::exec
