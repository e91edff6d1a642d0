// OpenSSH end to end through the SSH gateway: ssh and scp run `kyv
// ssh-proxy` from a rendered configuration, the proxy opens the daemon's
// websocket by its URL and token, and the ssh hook runs `sshd -i` in a
// guest of the simulated incusd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/ssh/request.h"
#include "kyv_server/server/ssh_config.h"
#include "kyv_server/server/terminal.h"
#include "kyv_server/server_support.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;
namespace fs = std::filesystem;
namespace terminal = kyv_server::server::terminal;
namespace exec = kyv_core::exec;
namespace ssh_config = kyv_server::server::ssh_config;

// A command in a guest as a session: its standard input and output carry
// the session's bytes; a reader thread keeps what it prints.
class GuestPty : public terminal::Pty {
 public:
  // Starts the command with piped input and no time limit. The reader thread starts in the body,
  // when all the members it uses exist.
  GuestPty(const kyv_core::client::Client& client, exec::Request request)
      : stream_(exec::start_with_timeout(client, "web", request, exec::ExecStdin::piped(), std::nullopt)),
        control_(stream_.controller()) {
    reader_ = std::thread([this] {
      while (auto ev = stream_.next_event()) {
        // Standard output is the session's own stream. The rest is kept apart, as text mixed into
        // it would corrupt the SSH protocol.
        std::lock_guard lock(mu_);
        (ev->kind == exec::ExecEvent::Kind::Stdout ? out_ : err_) += ev->bytes;
      }
      // The code stays empty if finishing fails, and the end is still reported.
      std::optional<std::int32_t> code;
      try {
        code = stream_.finish();
      } catch (const kyv_core::error::Error&) {
      }
      // Set after the last output was stored and under the same lock, so whoever sees ended_ can
      // also see all the output.
      std::lock_guard lock(mu_);
      code_ = code;
      ended_ = true;
    });
  }
  ~GuestPty() override {
    // Cancelling ends the stream, which lets the reader leave its loop. The join must follow,
    // because destroying a thread that is still joinable terminates the program.
    control_.cancel();
    reader_.join();
  }
  void input(std::string_view bytes) override { control_.write_stdin(bytes); }
  // The command runs on pipes, not on a terminal, so there is no window to resize.
  void resize(std::uint16_t, std::uint16_t) override {}
  // Ignores the timeout and returns at once. Buffered output goes first, so the exit is not
  // reported while bytes are left, and reported_ makes sure that it is told a single time. The
  // exchange hands the bytes over and leaves an empty buffer.
  terminal::PtyOutput output(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (!out_.empty()) return terminal::PtyData{std::exchange(out_, {})};
    if (ended_ && !reported_) {
      reported_ = true;
      return terminal::PtyExited{code_};
    }
    return terminal::PtyIdle{};
  }
  // Just asks the command to stop; the thread is joined in the destructor.
  void close() override { control_.cancel(); }
  std::optional<std::string> target() const override { return "web"; }
  std::optional<json> details() const override {
    std::lock_guard lock(mu_);
    return json{{"sshd_stderr", err_}};
  }

 private:
  // Declared before control_, which is obtained from it in the constructor's initializer list.
  exec::ExecStream stream_;
  exec::ExecController control_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::optional<std::int32_t> code_;
  bool ended_ = false, reported_ = false;
  std::thread reader_;
};

// The default mode suits private keys and the token: ssh refuses a private key that others can
// read.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0600)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// A file that cannot be opened gives an empty string, which the passwd step below relies on when
// the guest has none.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SshGateway, OpenSshReachesSshdInAGuest) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed (scripts/install-deps)";
  kyv_test::Sim sim;
  sim.add_instance("web", "default", "Running");
  kyv_test::TempDir dir;
  auto keygen = [&](const std::string& name) {
    auto r = kyv_test::run_command(
        fmt::format("ssh-keygen -q -t ed25519 -N '' -C '' -f {} 2>&1", (dir.path() / name).string()));
    ASSERT_EQ(r.status, 0) << r.out;
  };
  keygen("host_key");
  keygen("id_user");

  // The guest's sshd: its own host key, the user's key, no privilege
  // separation directory of the host.
  fs::path root = sim.rootfs("web");
  write_file(root / "etc/kyv-test/host_key", read(dir.path() / "host_key"));
  write_file(root / "etc/kyv-test/authorized_keys", read(dir.path() / "id_user.pub"));
  // The remote command further down counts the lines of this file and expects 10, so adding or
  // removing a setting changes that text too. StrictModes is off because sshd would otherwise
  // check the owner and mode of the user's key file.
  write_file(root / "etc/kyv-test/sshd_config",
             "HostKey /etc/kyv-test/host_key\n"
             "AuthorizedKeysFile /etc/kyv-test/authorized_keys\n"
             "PermitRootLogin prohibit-password\n"
             "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
             "Subsystem sftp internal-sftp\nPidFile none\nLogLevel ERROR\n",
             fs::perms(0644));
  // sshd's unprivileged user, which guests made from the host's image lack.
  std::string passwd = read(root / "etc/passwd");
  // Two searches are needed, since an entry on the first line has no newline before it.
  if (passwd.find("\nsshd:") == std::string::npos && !passwd.starts_with("sshd:")) {
    if (passwd.find("root:") == std::string::npos) passwd += "root:x:0:0:root:/root:/bin/sh\n";
    write_file(root / "etc/passwd", passwd + "sshd:x:101:65534::/run/sshd:/usr/sbin/nologin\n", fs::perms(0644));
  }
  fs::create_directories(root / "run/sshd");
  // sshd refuses to start if this directory can be written by group or others.
  fs::permissions(root / "run/sshd", fs::perms(0755));

  kyv_core::client::Client client;
  client.socket = sim.socket();
  auto reg = std::make_shared<mcp::Registry>();
  // Nothing in this test calls the tool; sshd is started by the hook below.
  reg->register_tool(mcp::Tool::make("sandbox_exec", "", json::object(), [](json a, const mcp::Caller&) { return a; }));
  AuditLog audit;
  auto e = std::make_shared<mcp::Endpoint>();
  e->registry = reg;
  e->hooks.audit = audit.hook();
  // The hook keeps a reference to client, which is declared before the server and so outlives it.
  e->hooks.ssh = mcp::hook<std::unique_ptr<terminal::Pty>(const mcp::Caller&, const OrgId&,
                                                          const kyv_server::server::ssh::SshRequest&)>(
      [&client](const mcp::Caller&, const OrgId&, const kyv_server::server::ssh::SshRequest& r) {
        if (r.instance != "web") throw kyv_core::error::Error::not_found(fmt::format("{} not found", r.instance));
        exec::Request cmd;
        // With -i sshd serves one session on its standard input and output. With -e its log goes
        // to standard error, which ends up in the session's details and not in the protocol
        // stream.
        cmd.argv = {"/usr/sbin/sshd", "-i", "-e", "-f", "/etc/kyv-test/sshd_config"};
        return std::make_unique<GuestPty>(client, cmd);
      });
  kyv_server_test::Served served(kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"),
                                 kyv_server_test::handler_of([e](const http::Request& r) { return e->handle(r); }));

  write_file(dir.path() / "token", "secret-token\n");
  // The key file ends in a newline, and render drops a key that holds a line break, so the end is
  // trimmed first.
  std::string host_key = read(dir.path() / "host_key.pub");
  while (!host_key.empty() && (host_key.back() == '\n' || host_key.back() == ' ')) host_key.pop_back();
  ssh_config::HostEntry entry{"acme", "web", "root", {host_key}};
  ssh_config::ProxyOptions opts;
  opts.exe = kyv_test::kyv_binary().string();
  opts.known_hosts = (dir.path() / "known_hosts").string();
  opts.url = fmt::format("http://127.0.0.1:{}", served.port());
  opts.token_file = (dir.path() / "token").string();
  opts.identity_file = (dir.path() / "id_user").string();
  auto rendered = ssh_config::render(entry, opts);
  ASSERT_FALSE(rendered.text.empty());
  write_file(dir.path() / "config", rendered.text);
  // Must be written before ssh runs: the block has a host key, so checking is strict and an
  // unrecorded host would be refused.
  ssh_config::write_known_hosts(dir.path() / "known_hosts", {entry});

  // Batch mode turns off prompts, so a login problem fails instead of waiting for a password.
  std::string ssh = fmt::format("ssh -F {} -o BatchMode=yes", (dir.path() / "config").string());
  // The single quotes keep the local shell from expanding the substitution, so the file is read in
  // the guest.
  auto hello = kyv_test::run_command(fmt::format("{} web.acme.kyv 'echo hello from $(cat /etc/kyv-test/sshd_config | wc -l) lines' 2>&1", ssh));
  EXPECT_EQ(hello.status, 0) << hello.out;
  EXPECT_EQ(hello.out, "hello from 10 lines\n");
  // If the first login fails, the rest would fail for the same reason. The audit rows are printed
  // as failures to show how far the session came.
  if (hello.status != 0) {
    served.stop().set();
    std::lock_guard lock(audit.mu);
    for (const auto& row : audit.rows) ADD_FAILURE() << row.action << " " << row.arguments.dump();
    return;
  }
  // The remote command's exit status comes back through the relay.
  EXPECT_EQ(kyv_test::run_command(fmt::format("{} web.acme.kyv 'exit 7' 2>&1", ssh)).status, 7);

  // 300000 bytes do not fit in one default pipe buffer, so the relay has to carry them in several
  // pieces.
  std::string payload(300000, 'p');
  write_file(dir.path() / "payload", payload, fs::perms(0644));
  auto scp = kyv_test::run_command(fmt::format("scp -F {} -o BatchMode=yes {} web.acme.kyv:/tmp/payload 2>&1",
                                               (dir.path() / "config").string(), (dir.path() / "payload").string()));
  EXPECT_EQ(scp.status, 0) << scp.out;
  // Compared inside EXPECT_TRUE so that a mismatch does not print both payloads.
  EXPECT_TRUE(read(root / "tmp/payload") == payload);

  // An instance the hook does not know: the refusal reaches ssh's user.
  auto other = ssh_config::render(ssh_config::HostEntry{"acme", "db", "root", {host_key}}, opts);
  write_file(dir.path() / "config-db", other.text);
  auto refused = kyv_test::run_command(
      fmt::format("ssh -F {} -o BatchMode=yes db.acme.kyv true 2>&1", (dir.path() / "config-db").string()));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("db not found"), std::string::npos) << refused.out;

  std::lock_guard lock(audit.mu);
  int opened = 0, closed = 0;
  for (const auto& row : audit.rows) {
    opened += row.action == "ssh.open";
    closed += row.action == "ssh.close";
  }
  // The four are the two ssh commands, the scp and the refused db attempt, so an open is recorded
  // even when the hook throws. Three closes are required, one for each session that reached sshd.
  EXPECT_EQ(opened, 4);
  EXPECT_GE(closed, 3);
}

}  // namespace
