#include "kyv_core/os.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "support/paths.h"

namespace {

namespace os = kyv_core::os;
using kyv_core::fd::UniqueFd;

// A pipe whose write end is fed `bytes` and then closed by a thread.
struct Fed {
  UniqueFd read;
  std::thread writer;
  explicit Fed(std::string bytes) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read = UniqueFd(p[0]);
    writer = std::thread([w = UniqueFd(p[1]), bytes = std::move(bytes)] {
      std::string_view left = bytes;
      while (!left.empty()) {
        const ssize_t n = ::write(w.get(), left.data(), left.size());
        if (n <= 0) return;  // the reader stopped at its bound
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  ~Fed() {
    read.reset();
    writer.join();
  }
};

TEST(Os, ReadsWholeAndStopsOneByteAfterTheLimit) {
  const std::string big(200'000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::optional<std::string> want;  // nothing: EFBIG
  } cases[] = {
      {"empty", "", os::kNoLimit, ""},
      {"several reads", big, os::kNoLimit, big},
      {"at the limit", big, big.size(), big},
      {"one over", big, big.size() - 1, std::nullopt},
      {"limit zero, empty", "", 0, ""},
      {"limit zero, a byte", "a", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Fed fed(c.bytes);
    auto got = os::read_all(fed.read.get(), c.limit);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), EFBIG) << c.name;
    }
  }
  // An endless source ends at the bound.
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(os::read_all(zero.get(), 100'000).error(), EFBIG);

  kyv_test::TempDir dir;
  const auto file = dir.path() / "f";
  const auto link = dir.path() / "l";
  std::ofstream(file) << "text";
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(os::read_file(link), "text");
  EXPECT_EQ(os::try_read_file(link, O_NOFOLLOW).error(), ELOOP);
  EXPECT_EQ(os::try_read_file(file, 0, 3).error(), EFBIG);
  EXPECT_EQ(os::read_file_if_exists(dir.path() / "none"), std::nullopt);
  EXPECT_EQ(os::read_file_if_exists(file), "text");
  try {
    os::read_file(dir.path() / "none");
    ADD_FAILURE() << "a missing file was read";
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Io);
  }
}

// Runs `s` with its standard output into a pipe; what it wrote and its
// exit status.
std::pair<std::string, int> run(os::Spawn s) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  s.out = w.get();
  auto pid = os::spawn(s);
  EXPECT_TRUE(pid) << (pid ? 0 : pid.error());
  if (!pid) return {"", -1};
  w.reset();
  std::string out = os::read_all(r.get()).value_or("");
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Os, SpawnsWithTheSignalSetUpAndTheDescriptorsAsked) {
  // This process ignores SIGPIPE and blocks a signal: the child does neither.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr, old;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr, &old);
  // A descriptor without close-on-exec, as a library might leave one.
  const int leaked = ::dup2(1, 57);
  ASSERT_EQ(leaked, 57);

  kyv_test::TempDir dir;
  const std::vector<std::string> env = {"ONLY=this"};
  // The fifth field of the stat line is the process group.
  constexpr const char* kLeads = "set -- $(cat /proc/$$/stat); if [ \"$5\" = $$ ]; then echo leads; else echo follows; fi";
  struct Case {
    const char* name;
    std::string script;
    std::function<void(os::Spawn&)> set;
    std::string want;
  } cases[] = {
      {"no signal blocked", "grep ^SigBlk /proc/self/status | tr -d '\\t'", [](os::Spawn&) {},
       "SigBlk:0000000000000000\n"},
      // A shell that inherits an ignored SIGPIPE survives it.
      {"SIGPIPE at its default", "sh -c 'kill -PIPE $$'; echo $?", [](os::Spawn&) {}, "141\n"},
      {"stdin is the null device", "cat; echo end", [](os::Spawn&) {}, "end\n"},
      {"environment given", "echo \"$ONLY ${HOME:-none}\"", [&](os::Spawn& s) { s.env = &env; }, "this none\n"},
      {"working directory", "pwd", [&](os::Spawn& s) { s.cwd = dir.path(); }, dir.path().string() + "\n"},
      {"other descriptors kept", "test -e /proc/self/fd/57 && echo open", [](os::Spawn&) {}, "open\n"},
      {"other descriptors closed", "test -e /proc/self/fd/57 || echo closed",
       [](os::Spawn& s) { s.close_others = true; }, "closed\n"},
      {"in this process group", kLeads, [](os::Spawn&) {}, "follows\n"},
      {"own process group", kLeads, [](os::Spawn& s) { s.own_group = true; }, "leads\n"},
  };
  for (const auto& c : cases) {
    os::Spawn s;
    s.argv = {"/bin/sh", "-c", c.script};
    c.set(s);
    auto [out, status] = run(s);
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  os::Spawn missing;
  missing.argv = {"kyv-no-such-program"};
  EXPECT_EQ(os::spawn(missing).error(), ENOENT);
  EXPECT_EQ(os::spawn(os::Spawn{}).error(), EINVAL);
}

TEST(Os, ShellWordsReachAShellUnchanged) {
  for (const std::string word : {"", "plain", "it's", "''", "a b\tc\nd", "$(echo no) `echo no` $HOME", "\\'\\",
                                 "*", "-n", "\xc3\xa9\xff"}) {
    os::Spawn s;
    s.argv = {"/bin/sh", "-c", "printf %s " + os::shell_word(word)};
    EXPECT_EQ(run(s).first, word) << os::shell_word(word);
  }
}

TEST(Os, OpenSslErrorTakesTheOldestAndEmptiesTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(os::openssl_error(), "unknown error");
  EXPECT_EQ(os::openssl_reason("none"), "none");

  auto fail_to_read_pem = [] {
    BIO* bio = BIO_new_mem_buf("not a certificate", -1);
    EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
    BIO_free(bio);
    ERR_raise(ERR_LIB_SYS, ERANGE);  // a second, later error
  };
  fail_to_read_pem();
  const std::string full = os::openssl_error();
  EXPECT_NE(full.find("no start line"), std::string::npos) << full;
  EXPECT_EQ(full.rfind("error:", 0), 0u) << full;
  EXPECT_EQ(ERR_peek_error(), 0u);

  fail_to_read_pem();
  EXPECT_EQ(os::openssl_reason("none"), "no start line");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
