// Commands, accounts and SFTP against the simulated incusd's real guests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/sftp.h"
#include "support/errors.h"
#include "support/sim.h"

namespace kyv_core::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kyv_test::message_of;

Request sh(const std::string& script) {
  Request r;
  r.argv = {"sh", "-c", script};
  return r;
}

class SimExec : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_instance("web", "default", "Running");
    client.socket = sim.socket();
  }
  ExecStream start(const Request& r, ExecStdin in = {}, std::optional<Duration> timeout = {}) {
    return start_with_timeout(client, "web", r, std::move(in), timeout);
  }
  kyv_test::Sim sim;
  client::Client client;
};

TEST_F(SimExec, CollectedOutputAndExitCodes) {
  auto out = start(sh("echo out; echo err >&2; exit 3")).collect_output();
  EXPECT_EQ(out.stdout, "out\n");
  EXPECT_EQ(out.stderr, "err\n");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(start(sh("exit 255")).collect_output().exit_code, 255);
  EXPECT_EQ(start(sh("kill -9 $$")).collect_output().exit_code, 137);
}

TEST_F(SimExec, StreamedOutput) {
  auto s = start(sh("for i in 1 2 3; do echo line$i; sleep 0.02; done; echo done >&2"));
  std::string out, err;
  while (auto ev = s.next_event()) (ev->kind == ExecEvent::Kind::Stdout ? out : err) += ev->bytes;
  EXPECT_EQ(out, "line1\nline2\nline3\n");
  EXPECT_EQ(err, "done\n");
  EXPECT_EQ(s.finish(), 0);
}

TEST_F(SimExec, StdinDataPipedAndClosed) {
  std::string data(200000, 'z');
  EXPECT_EQ(start(sh("wc -c"), ExecStdin::data(data)).collect_output().stdout, "200000\n");

  auto s = start(sh("cat; echo end"), ExecStdin::piped());
  s.write_stdin("first\n");
  auto c = s.controller();
  c.write_stdin("second\n");
  c.stdin->send(std::nullopt);
  EXPECT_EQ(std::move(s).collect_output().stdout, "first\nsecond\nend\n");

  // Null input: end of input at once.
  EXPECT_EQ(start(sh("cat; echo eof")).collect_output().stdout, "eof\n");
}

TEST_F(SimExec, LargeStreamsArriveIntactAndInOrder) {
  // Pieces of many sizes, many queued at once, through the guest and back
  // on either stream: every byte in its place.
  std::string data(12 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::size_t sizes[] = {1, 65536, 300000, 7, 1 << 20, 4096, 2 << 20};
  for (const auto& [script, kind] : {std::pair{"cat", ExecEvent::Kind::Stdout}, {"cat >&2", ExecEvent::Kind::Stderr}}) {
    auto s = start(sh(script), ExecStdin::piped());
    auto c = s.controller();
    s.stdin.reset();
    std::thread writer([&, c]() mutable {
      std::string_view rest = data;
      for (std::size_t i = 0; !rest.empty(); ++i) {
        const std::size_t n = std::min(rest.size(), sizes[i % std::size(sizes)]);
        c.write_stdin(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      c.stdin->send(std::nullopt);
    });
    std::string got;
    while (auto ev = s.next_event()) {
      EXPECT_EQ(ev->kind, kind) << script;
      got += ev->bytes;
    }
    writer.join();
    EXPECT_EQ(s.finish(), 0);
    ASSERT_EQ(got.size(), data.size()) << script;
    EXPECT_TRUE(got == data) << script;
  }
}

// Output written by the readers themselves: both streams whole, into a
// pipe, a non-blocking pipe or a file, or lost to a pipe nobody reads
// without holding up the command or the other stream.
TEST_F(SimExec, OutputWrittenToDescriptors) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string data(5 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 11);
  enum class Into { Pipe, NonBlockingPipe, File, ClosedPipe };
  for (Into into : {Into::Pipe, Into::NonBlockingPipe, Into::File, Into::ClosedPipe}) {
    SCOPED_TRACE(static_cast<int>(into));
    // Standard error always goes to a file; standard output as the case says.
    std::string base = (std::filesystem::temp_directory_path() / fmt::format("exec-sinks-{}", ::getpid())).string();
    int err = ::open((base + ".err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    int out = -1, read_end = -1;
    if (into == Into::File) {
      out = ::open((base + ".out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      out = p[1];
      read_end = p[0];
      if (into == Into::NonBlockingPipe) {
        ASSERT_EQ(::fcntl(out, F_SETFL, O_NONBLOCK), 0);
      }
      if (into == Into::ClosedPipe) {
        ::close(read_end);
        read_end = -1;
      }
    }
    ASSERT_GE(out, 0);
    std::string piped;
    std::thread reader([&] {
      if (read_end < 0) return;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(read_end, buf, sizeof buf)) > 0) piped.append(buf, static_cast<std::size_t>(n));
    });
    auto s = detail::start_with_sinks(client, "web", sh("tee /dev/stderr; echo done >&2; exit 3"),
                                      ExecStdin::data(data), std::nullopt, detail::OutputSinks{out, err});
    EXPECT_EQ(s.next_event(), std::nullopt);
    EXPECT_EQ(s.finish(), 3);
    auto slurp = [](int fd) {
      std::string got(std::size_t(16) << 20, '\0');
      ssize_t n = ::pread(fd, got.data(), got.size(), 0);
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ::close(fd);
      return got;
    };
    std::string outs = into == Into::File ? slurp(out) : (::close(out), std::string());
    reader.join();
    if (read_end >= 0) ::close(read_end);
    if (into == Into::Pipe || into == Into::NonBlockingPipe) outs = piped;
    std::string errs = slurp(err);
    ::unlink((base + ".err").c_str());
    ::unlink((base + ".out").c_str());
    EXPECT_TRUE(errs == data + "done\n") << errs.size();
    if (into == Into::ClosedPipe) {
      EXPECT_TRUE(outs.empty());
    } else {
      EXPECT_TRUE(outs == data) << outs.size();
    }
  }
}

TEST_F(SimExec, Signal) {
  auto s = start(sh("trap 'echo got TERM; exit 9' TERM; echo ready; while :; do sleep 0.02; done"));
  std::string out;
  while (out.find("ready") == std::string::npos) {
    auto ev = s.next_event();
    ASSERT_TRUE(ev);
    out += ev->bytes;
  }
  s.signal(15);
  EXPECT_EQ(std::move(s).wait(), 9);
}

TEST_F(SimExec, InteractiveResize) {
  Request r = sh("while read line; do [ \"$line\" = end ] && break; stty size; done; echo 'to err' >&2");
  r.interactive = true;
  r.width = 90;
  r.height = 30;
  auto s = start(r, ExecStdin::piped());
  s.resize(120, 50);
  // The resize travels on the control channel, apart from the input, so
  // the terminal is asked until it has taken it.
  std::string out;
  for (int i = 0; i < 500 && out.find("50 120") == std::string::npos; ++i) {
    s.write_stdin("\n");
    auto ev = s.next_event();
    ASSERT_TRUE(ev) << out;
    out += ev->bytes;
  }
  s.write_stdin("end\n");
  while (auto ev = s.next_event()) {
    EXPECT_EQ(ev->kind, ExecEvent::Kind::Stdout);
    out += ev->bytes;
  }
  EXPECT_EQ(s.finish(), 0);
  EXPECT_NE(out.find("50 120"), std::string::npos) << out;
  EXPECT_NE(out.find("to err"), std::string::npos) << out;
}

TEST_F(SimExec, Deadline) {
  auto t0 = Clock::now();
  EXPECT_EQ(message_of([&] { start(sh("sleep 60"), {}, 1s).collect_output(); }),
            "exec sh -c sleep 60 timed out after 1s (killed)");
  EXPECT_LT(Clock::now() - t0, 5s);
}

// A background child holding the output open must not hold the result.
TEST_F(SimExec, BackgroundChildHoldingTheOutput) {
  auto t0 = Clock::now();
  EXPECT_EQ(start(sh("sleep 999 &"), {}, 1s).collect_output().exit_code, 0);
  EXPECT_LT(Clock::now() - t0, 9s);  // the grace for late output, and no more

  t0 = Clock::now();
  EXPECT_EQ(message_of([&] { start(sh("sleep 999 & sleep 60"), {}, 1s).collect_output(); }),
            "exec sh -c sleep 999 & sleep 60 timed out after 1s (killed)");
  EXPECT_LT(Clock::now() - t0, 5s);
}

// The same with the guest itself keeping the output open after the command
// has gone (as a daemonised child of a real guest does).
TEST_F(SimExec, OutputHeldOpenByTheGuest) {
  nlohmann::json hold = {{"kind", "exec_hold_output"}, {"method", "POST"},
                         {"path", "/1.0/instances/web/exec"}};
  sim.add_fault(hold);
  auto t0 = Clock::now();
  auto out = start(sh("echo before; sleep 999 &")).collect_output();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout, "before\n");
  EXPECT_LT(Clock::now() - t0, 9s);  // the grace for late output, and no more

  sim.add_fault(hold);
  t0 = Clock::now();
  EXPECT_EQ(message_of([&] { start(sh("sleep 999 & sleep 60"), {}, 1s).collect_output(); }),
            "exec sh -c sleep 999 & sleep 60 timed out after 1s (killed)");
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(SimExec, GuestUsers) {
  auto debian = user::resolve_user(client, "web", "debian");
  EXPECT_EQ(debian.uid, 1000u);
  EXPECT_EQ(debian.home, "/home/debian");
  EXPECT_EQ(user::resolve_user(client, "web", "root").uid, 0u);
  EXPECT_EQ(user::resolve_user(client, "web", "debian:0").gid, 0u);
  EXPECT_EQ(message_of([&] { user::resolve_user(client, "web", "-sfiles"); }),
            "no such user -sfiles in web");
  EXPECT_EQ(message_of([&] { user::resolve_user(client, "web", "debian:nogroup-here"); }),
            "no such group nogroup-here in web");

  // The request built for the user runs as that user, in its home.
  ExecOptions o;
  o.user = "debian";
  auto req = build_request(client, "web", {"sh", "-c", "id -u; pwd; echo $HOME $USER"}, {}, o);
  EXPECT_EQ(start(req).collect_output().stdout, "1000\n/home/debian\n/home/debian debian\n");
}

TEST_F(SimExec, Sftp) {
  Request mk = sh("mkdir -p /srv/data && chmod 0755 /srv/data");
  ASSERT_EQ(start(mk).collect_output().exit_code, 0);
  auto sftp = sftp::Sftp::open(client, "web", 30s);
  EXPECT_EQ(sftp.stat("/srv/data"), (sftp::Stat{0, 0, 0755}));
  sftp.chown("/srv/data", 1000, 1000);
  sftp.chmod("/srv/data", 040750);
  EXPECT_EQ(sftp.stat("/srv/data"), (sftp::Stat{1000, 1000, 0750}));
  EXPECT_EQ(sftp.stat("/srv/missing"), std::nullopt);
  auto err = message_of([&] { sftp.chmod("/srv/missing", 0600); });
  EXPECT_TRUE(err.starts_with("sftp to web (chmod 0600 /srv/missing) failed: ")) << err;
  EXPECT_EQ(start(sh("stat -c '%u %g %a' /srv/data")).collect_output().stdout, "1000 1000 750\n");
}

// Giving up on a running command from another thread.
class ExecCancel : public SimExec {};

// A command that ignores signals and whose operation never ends: without
// the cut, the output would stay open and the waiter would long-poll for
// ever. Both end at once, through the controller, and `finish` fails.
TEST_F(ExecCancel, CutsACommandThatNeverEnds) {
  sim.add_fault({{"kind", "exec_hang"}, {"path", "/1.0/instances/web/exec"}, {"times", 1}});
  ExecStream s = start(sh("echo never"), ExecStdin::null());
  ExecController handle = s.controller();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    handle.cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(s.next_event(), std::nullopt);
  try {
    s.finish();
    ADD_FAILURE() << "a cut command has no exit code";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message().find("exec sh -c echo never: cancelled"), 0u) << e.message();
  }
  // Well inside the waiter's 30-second poll.
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();
}

// A command that has ended keeps its exit code; a cut after that, or a
// second one, changes nothing.
TEST_F(ExecCancel, AnEndedCommandKeepsItsCode) {
  ExecStream s = start(sh("echo hi; exit 4"), ExecStdin::null());
  std::string out;
  while (auto ev = s.next_event()) out += ev->bytes;
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(s.finish(), 4);
  s.cancel();
  s.controller().cancel();
}

}  // namespace
}  // namespace kyv_core::exec
