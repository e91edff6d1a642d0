// The foreground runner's pieces: line prefixes, /proc stat reading and
// the exit status. The runner itself is driven in a terminal by
// foreground_terminal_test.cc.
#include "kyv_core/foreground.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "kyv_core/process.h"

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
  for (int i = 2; i <= 18; ++i) s += " " + std::to_string(i * 10);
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

}  // namespace
}  // namespace kyv_core::foreground
