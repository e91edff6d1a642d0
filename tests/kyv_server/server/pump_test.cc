/*
 * Drives the websocket pump between ordinary pipes and a Python peer process that listens on a
 * Unix socket. The fixture starts the peer and waits for it, then builds the client that dials the
 * same path. A test opens a websocket whose path selects the peer's behaviour, gives the pump the
 * read end of one pipe and the write end of another, and compares the error text and the relayed
 * bytes. The last test sends the same traffic through the built binary from a shell.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "kyv_server/server/ssh/pump.h"
#include "kyv_server/server/ssh/remote.h"
#include "support/errors.h"
#include "support/paths.h"

extern char** environ;

namespace {

using kyv_core::error::Error;
using kyv_server::server::ssh::pump;
using kyv_server::server::ssh::Remote;

// The daemon side, an independent websocket implementation.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& socket) {
    std::string python = kyv_test::python().string();
    std::string script = (kyv_test::source_dir() / "tests/kyv_server/server/pump_peer.py").string();
    std::string sock = socket.string();
    int out[2];
    // Close-on-exec keeps both raw ends out of the child. The copy made on descriptor 1 below
    // survives, because dup2 clears that flag on the new descriptor.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {python.data(), script.data(), sock.data(), nullptr};
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn python");
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    // The 20 seconds bound each wait, not the whole start. The marker may arrive split over
    // several reads, so the search covers all text so far. The parent has closed its write end, so
    // a child that dies early gives end of file and not a full wait.
    while (got.find("ready\n") == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (got.find("ready\n") == std::string::npos) throw std::runtime_error("peer did not start");
  }
  ~Peer() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
};

struct Pipe {
  // -1 marks an end already closed, so a test can close one early and the destructor will not
  // close that number again.
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Reads to end of file, so each write end must be closed first or the last read blocks.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class PumpTest : public testing::Test {
 protected:
  // The order of these members matters: the path needs the directory, and the peer needs the path.
  // Destruction runs backwards, so the peer is stopped before its directory goes.
  kyv_test::TempDir dir;
  std::filesystem::path sock = dir.path() / "serve.sock";
  Peer peer{sock};
  Remote remote = Remote::socket(sock);
};

TEST_F(PumpTest, DaemonNoticesEndThePump) {
  struct Case {
    const char* path;
    std::string output;
    std::string error;  // "" succeeds
  };
  const std::vector<Case> cases = {
      {"/exit", "hi", ""},
      {"/error", "", Error(kyv_core::error::Remote{"ssh", "closed after being idle", nullptr}).message()},
      {"/refused", "", Error(kyv_core::error::Remote{"ssh", "refused", nullptr}).message()},
      {"/noise", "ok", ""},
  };
  for (const auto& c : cases) {
    // The write end of in stays open, so a pump that returns was ended by the peer and not by its
    // input.
    Pipe in, out;
    auto ws = remote.websocket(c.path);
    std::string msg = kyv_test::message_of([&] { pump(ws, in.r, out.w); });
    out.close_write();
    EXPECT_EQ(msg, c.error.empty() ? "(no error)" : c.error) << c.path;
    EXPECT_EQ(drain(out.r), c.output) << c.path;
  }
  Pipe in, out;
  auto ws = remote.websocket("/drop");
  EXPECT_NE(kyv_test::message_of([&] { pump(ws, in.r, out.w); }), "(no error)");
}

TEST_F(PumpTest, InputIsRelayedAndItsEndCloses) {
  Pipe in, out;
  auto ws = remote.websocket("/echo");
  // 100 KiB is more than a default Linux pipe holds, so the pump must read while the feeder still
  // writes.
  std::string sent(100 * 1024, 'x');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string echoed;
  std::thread feeder([&] {
    std::string_view rest = sent;
    while (!rest.empty()) {
      ssize_t n = ::write(in.w, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Wait for the whole echo before ending the input.
    char buf[65536];
    while (echoed.size() < sent.size()) {
      ssize_t n = ::read(out.r, buf, sizeof buf);
      if (n <= 0) break;
      echoed.append(buf, static_cast<std::size_t>(n));
    }
    in.close_write();
  });
  std::string msg = kyv_test::message_of([&] { pump(ws, in.r, out.w); });
  // The join comes before echoed is compared, since the feeder thread fills it without a lock.
  feeder.join();
  EXPECT_EQ(msg, "(no error)");
  EXPECT_EQ(echoed, sent);

  // An input that ends at once closes without waiting for the daemon.
  Pipe empty, sink;
  empty.close_write();
  auto quiet = remote.websocket("/echo");
  EXPECT_EQ(kyv_test::message_of([&] { pump(quiet, empty.r, sink.w); }), "(no error)");
}

}  // namespace

namespace {

TEST_F(PumpTest, SshProxyCommandRelaysOverTheSocket) {
  // The peer echoes what reaches it; input that ends closes the session.
  auto r = kyv_test::run_command(fmt::format("printf hi | KYV_SERVE_SOCKET={} {} ssh-proxy acme/web 2>&1",
                                             sock.string(), KYV_BINARY));
  EXPECT_EQ(r.status, 0) << r.out;
  auto refused = kyv_test::run_command(fmt::format("KYV_SERVE_SOCKET={} {} ssh-proxy acme/web </dev/null 2>&1",
                                                   (dir.path() / "none.sock").string(), KYV_BINARY));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("cannot connect to kyv serve at "), std::string::npos) << refused.out;
}

}  // namespace
