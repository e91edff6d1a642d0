/*
 * Pins down the JSON that exec exchanges with the daemon: the request body, the control messages
 * and the exit code in an operation's metadata. It also covers the text form of captured output
 * and the test for waiting standard input. JSON is compared as dumped text, which works because
 * nlohmann::json keeps object keys sorted. with_stdin swaps descriptor 0 for the whole process, so
 * nothing else may use standard input while it runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "kyv_core/exec/wire.h"

namespace kyv_core::exec {
namespace {

TEST(ExecWire, RequestBody) {
  struct Case {
    const char* name;
    Request req;
    const char* want;
  };
  Request ls;
  ls.argv = {"ls", "-l"};
  Request full = ls;
  full.cwd = "/srv";
  full.env = {{"B", "2"}, {"A", "1"}};
  full.uid = 1000;
  full.gid = 50;
  full.width = 120;  // ignored without a terminal
  Request tty = ls;
  tty.interactive = true;
  Request sized = tty;
  sized.width = 132;
  sized.height = 43;
  // Without a terminal the size is left out even when set; with one, missing sizes become 80 by
  // 24.
  const Case cases[] = {
      {"plain", ls,
       R"({"command":["ls","-l"],"environment":{},"group":0,"interactive":false,"user":0,"wait-for-websocket":true})"},
      {"full", full,
       R"({"command":["ls","-l"],"cwd":"/srv","environment":{"A":"1","B":"2"},"group":50,"interactive":false,"user":1000,"wait-for-websocket":true})"},
      {"tty_default_size", tty,
       R"({"command":["ls","-l"],"environment":{},"group":0,"height":24,"interactive":true,"user":0,"wait-for-websocket":true,"width":80})"},
      {"tty_sized", sized,
       R"({"command":["ls","-l"],"environment":{},"group":0,"height":43,"interactive":true,"user":0,"wait-for-websocket":true,"width":132})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::request_body(c.req).dump(), c.want) << c.name;
}

TEST(ExecWire, ControlMessages) {
  // The sizes travel as strings, while the signal below is a number.
  EXPECT_EQ(wire::resize_message(80, 24).dump(),
            R"({"args":{"height":"24","width":"80"},"command":"window-resize"})");
  EXPECT_EQ(wire::signal_message(9).dump(), R"({"command":"signal","signal":9})");
}

TEST(ExecWire, ExitCode) {
  struct Case {
    const char* metadata;
    std::int32_t want;
  };
  // A missing, textual or fractional status gives -1, the same value as a real -1. 4294967295 does
  // not fit in 32 signed bits and gives -1 as well.
  const Case cases[] = {
      {R"({"return":0})", 0},         {R"({"return":3})", 3},
      {R"({"return":-1})", -1},       {R"({"return":-9})", -9},
      {R"({"return":137})", 137},     {R"({})", -1},
      {R"({"return":"1"})", -1},      {R"({"return":1.5})", -1},
      {R"(null)", -1},                {R"({"return":4294967295})", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::exit_code(nlohmann::json::parse(c.metadata)), c.want) << c.metadata;
  }
}

TEST(ExecOutputText, LossyDecoding) {
  ExecOutput out{"ok\xff", "\xc3\xa9", 0};
  // The byte 0xff is never valid UTF-8 and becomes U+FFFD, three bytes long; the valid pair below
  // stays as it is.
  EXPECT_EQ(out.stdout_text(), "ok\xef\xbf\xbd");
  EXPECT_EQ(out.stderr_text(), "\xc3\xa9");
}

// Runs f with descriptor 0 replaced by fd.
template <class F>
auto with_stdin(int fd, F f) {
  // Keeps the original standard input open so that it can be put back after f.
  int saved = ::dup(0);
  ::dup2(fd, 0);
  auto result = f();
  ::dup2(saved, 0);
  ::close(saved);
  return result;
}

TEST(StdinHasInput, PipesAndFiles) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The write end is still open, so this pipe is empty but not at end of file.
  EXPECT_FALSE(with_stdin(p[0], stdin_has_input));  // empty pipe
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_TRUE(with_stdin(p[0], stdin_has_input));
  ::close(p[0]);
  ::close(p[1]);

  char path[] = "/tmp/kyv-stdin-XXXXXX";
  int f = ::mkostemp(path, O_CLOEXEC);
  ASSERT_GE(f, 0);
  ::unlink(path);
  // Writing leaves the offset at 3, so the file must be rewound before it has anything left to
  // read.
  ASSERT_EQ(::write(f, "abc", 3), 3);
  ::lseek(f, 0, SEEK_SET);
  EXPECT_TRUE(with_stdin(f, stdin_has_input));
  ::lseek(f, 0, SEEK_END);
  EXPECT_FALSE(with_stdin(f, stdin_has_input));  // read to its end
  ::close(f);

  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(with_stdin(null, stdin_has_input));  // a character device
  ::close(null);
}

}  // namespace
}  // namespace kyv_core::exec
