// The exec and SFTP endpoints of the simulator, driven over its socket as
// the system's client drives incusd: raw websockets and raw SFTP packets,
// and the real sftp client.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "incusd_sim/sftp_wire.h"
#include "incusd_sim/ws_client.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
using kyv_test::WsClient;

// Sends the upgrade request by hand and puts the response head in *head whatever the status, so
// the caller must check for 101 before speaking SFTP. The returned descriptor owns the connection:
// a caller that drops it closes the socket at the end of that statement, which is enough when only
// the status matters.
kyv_core::fd::UniqueFd sftp_upgrade(const kyv_test::Sim& sim, const std::string& instance, std::string* head) {
  auto fd = WsClient::connect_unix(sim.socket());
  *head = WsClient::exchange_head(fd.get(), "GET /1.0/instances/" + instance +
                                                 "/sftp HTTP/1.1\r\nHost: incus\r\nUser-Agent: kyv/1.8.0\r\n"
                                                 "Upgrade: sftp\r\nConnection: Upgrade\r\n\r\n");
  return fd;
}

using kyv_test::Exec;

class ExecApiTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so instances and faults added by one test do
  // not reach the next. "web" is the instance the helpers below use by default.
  ExecApiTest() { sim_.add_instance("web", "default", "Running"); }

  // Sends the body untouched and checks nothing, which suits refusals and runs without websockets.
  // start() instead sets wait-for-websocket, expects a 202 and connects the streams.
  kyv_test::HttpResponse post_exec(const json& body, const std::string& instance = "web") {
    return sim_.request("POST", "/1.0/instances/" + instance + "/exec", body.dump());
  }

  Exec start(json body, const std::string& instance = "web") { return kyv_test::start_exec(sim_, body, instance); }

  // Gives {stdout, stderr, return}.
  std::tuple<std::string, std::string, int> finish(Exec& e, const std::string& input = "") {
    // Reads the streams "1" and "2", which only a non-interactive command has. An interactive one
    // has just "control" and "0", so its test must end it by hand.
    return kyv_test::finish_exec(sim_, e, input);
  }

  kyv_test::Sim sim_;
};

TEST_F(ExecApiTest, RunsTheCommandInTheGuest) {
  // cat copies stdin until finish() ends it with an empty text frame, and only then do the later
  // commands run. That fixes the stdout order: the input first, then the host name, which is the
  // instance's name.
  Exec e = start({{"command", {"sh", "-c", "cat; echo oops >&2; hostname; exit 3"}},
                  {"interactive", false},
                  {"user", 0},
                  {"group", 0}});
  auto [out, err, code] = finish(e, "from stdin\n");
  EXPECT_EQ(out, "from stdin\nweb\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(code, 3);
  // The operation can still be read after finish() has waited for it.
  json op = sim_.get(e.operation);
  EXPECT_EQ(op.value("class", ""), "websocket");
  EXPECT_EQ(op.at("resources").at("instances").at(0), "/1.0/instances/web");
}

// Commands start from a server busy on other threads: the clone must not
// inherit a lock another thread held.
TEST_F(ExecApiTest, ManyCommandsAtOnce) {
  // Each command prints its own index and exits with it, so an output or exit code delivered to
  // the wrong caller shows up as a mismatch.
  constexpr int kN = 16;
  std::vector<std::string> outs(kN);
  // -1 matches no expected code, since those run from 0 to 15.
  std::vector<int> codes(kN, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    // i is captured by value because the loop goes on changing it. The vectors have their full
    // size beforehand and each thread writes only its own slot, so no lock is needed; the join
    // below must come before the slots are read.
    threads.emplace_back([&, i] {
      Exec e = start({{"command", {"sh", "-c", "echo " + std::to_string(i) + "; exit " + std::to_string(i)}}});
      auto [out, err, code] = finish(e);
      outs[i] = out;
      codes[i] = code;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(outs[i], std::to_string(i) + "\n");
    EXPECT_EQ(codes[i], i);
  }
}

TEST_F(ExecApiTest, EnvironmentUserAndDirectoryDefaults) {
  // The instance's configuration supplies FROM_CONFIG and a LANG. The cases show the order of
  // precedence: the configured LANG holds until a request gives its own, as the third case does
  // with "C".
  sim_.add_instance("cfg", "default", "Running", "container",
                    {{"config", {{"environment.FROM_CONFIG", "c"}, {"environment.LANG", "fr_FR.UTF-8"}}}});
  // The first line prints six variables between bars, so an unset one shows as an empty field. The
  // directory, uid and gid follow on lines of their own.
  const std::string script = "echo \"$HOME|$USER|$LANG|$PATH|$FROM_CONFIG|$X\"; pwd; id -u; id -g";
  struct Case {
    json body;
    std::string out;
  };
  // The user decides the defaults. Uid 0 gets HOME=/root, USER=root and starts in /root; uid 1000
  // gets neither variable and starts in /, so its line begins with "||". In the third case HOME,
  // PATH, LANG and cwd come from the request, while USER stays empty.
  const std::vector<Case> cases = {
      {{{"command", {"sh", "-c", script}}, {"user", 0}, {"group", 0}},
       "/root|root|fr_FR.UTF-8|/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|c|\n/root\n0\n0\n"},
      {{{"command", {"sh", "-c", script}}, {"user", 1000}, {"group", 33}, {"environment", {{"X", "y"}}}},
       "||fr_FR.UTF-8|/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|c|y\n/\n1000\n33\n"},
      {{{"command", {"sh", "-c", script}},
        {"user", 1000},
        {"group", 1000},
        {"cwd", "/home/debian"},
        {"environment", {{"HOME", "/home/debian"}, {"PATH", "/bin"}, {"LANG", "C"}}}},
       "/home/debian||C|/bin|c|\n/home/debian\n1000\n1000\n"},
  };
  for (const Case& c : cases) {
    Exec e = start(c.body, "cfg");
    auto [out, err, code] = finish(e);
    EXPECT_EQ(out, c.out) << c.body.dump() << err;
    EXPECT_EQ(code, 0);
  }
}

TEST_F(ExecApiTest, CommandsSeeTheOwnersTheFilesApiWrote) {
  auto w = sim_.request("POST", "/1.0/instances/web/files?path=%2Fsrv%2Fdata", "x",
                        {{"X-Incus-uid", "1000"}, {"X-Incus-gid", "33"}, {"X-Incus-mode", "0640"},
                         {"X-Incus-type", "file"}, {"X-Incus-write", "overwrite"}});
  ASSERT_LT(w.status, 400) << w.body;
  // A setuid file keeps its mode: the owner is set before the mode, as incusd does.
  auto s = sim_.request("POST", "/1.0/instances/web/files?path=%2Fsrv%2Ftool", "x",
                        {{"X-Incus-uid", "1000"}, {"X-Incus-gid", "33"}, {"X-Incus-mode", "4755"},
                         {"X-Incus-type", "file"}, {"X-Incus-write", "overwrite"}});
  ASSERT_LT(s.status, 400) << s.body;
  // stat runs inside the guest, so the names come from the guest's own accounts: uid 1000 is
  // debian and gid 33 is www-data. Numeric owners written through the files API must therefore be
  // the ones a guest process sees.
  Exec e = start({{"command", {"stat", "-c", "%U:%G %a", "/srv/data", "/srv/tool"}}});
  auto [out, err, code] = finish(e);
  EXPECT_EQ(out, "debian:www-data 640\ndebian:www-data 4755\n") << err;
}

TEST_F(ExecApiTest, InteractiveWithResizeAndSignals) {
  // The command prints its first size, waits for the new one, then reads a line.
  Exec e = start({{"command",
                   {"sh", "-c", "stty size; while [ \"$(stty size)\" != '50 132' ]; do sleep 0.01; done; "
                                "read x; echo \"got $x\""}},
                  {"interactive", true},
                  {"width", 100},
                  {"height", 40}});
  // stty prints rows before columns, so height 40 and width 100 read "40 100". The resize must
  // wait until this has arrived, or the command's first stty could already see the new size.
  // Output may come in several frames, hence the accumulation.
  std::string out;
  while (out.find("40 100") == std::string::npos) {
    auto f = e.ws.at("0").read();
    ASSERT_TRUE(f);
    out += f->data;
  }
  // A resize carries its sizes as strings, whereas the start request above carries them as
  // numbers.
  e.ws.at("control").text(R"({"args":{"height":"50","width":"132"},"command":"window-resize"})");
  e.ws.at("0").binary("hi\n");
  // This session has one data stream, which carries both input and output, so the rest is read
  // here rather than through finish().
  out += e.ws.at("0").read_until_close();
  json op = sim_.wait(e.operation);
  EXPECT_EQ(op.at("metadata").value("return", -1), 0);
  // The terminal turns the newline into "\r\n". The text is searched for, not compared whole,
  // because the output also holds the sizes and may hold the echoed input.
  EXPECT_NE(out.find("got hi\r\n"), std::string::npos) << out;
  e.ws.at("control").read_until_close();

  Exec k = start({{"command", {"sleep", "60"}}, {"interactive", false}});
  k.ws.at("control").text(R"({"command":"signal","signal":9})");
  auto [o, er, code] = finish(k);
  // A command ended by a signal reports 128 plus its number, here 128 + 9 = 137. The operation
  // itself still counts as a success, which finish() checks.
  EXPECT_EQ(code, 128 + SIGKILL);
}

TEST_F(ExecApiTest, WithoutWebsocketsTheOperationCarriesTheExitCode) {
  auto r = post_exec({{"command", {"sh", "-c", "echo ignored; exit 4"}}, {"wait-for-websocket", false}});
  ASSERT_EQ(r.status, 202) << r.body;
  // With no websockets to connect, the command starts on its own and its exit code is reachable
  // only through the operation. The -1 default below makes a missing "return" fail the test.
  json op = sim_.wait(r.json().at("operation").get<std::string>());
  EXPECT_EQ(op.at("metadata").value("return", -1), 4);
}

TEST_F(ExecApiTest, RefusedRequests) {
  sim_.add_instance("off", "default", "Stopped");
  struct Case {
    std::string instance;
    json body;
    int status;
    std::string error;
  };
  // Each row breaks one condition: a stopped instance, an unknown one, an empty command and a
  // negative uid. Both the status and the exact message are compared.
  const std::vector<Case> cases = {
      {"off", {{"command", {"true"}}}, 400, "Instance is not running"},
      {"nope", {{"command", {"true"}}}, 404, "Instance not found"},
      {"web", {{"command", json::array()}}, 400, "Command is required"},
      {"web", {{"command", {"true"}}, {"user", -1}}, 400, "Invalid user"},
  };
  for (const Case& c : cases) {
    auto r = post_exec(c.body, c.instance);
    EXPECT_EQ(r.status, c.status) << c.instance << " " << r.body;
    EXPECT_EQ(r.json().value("error", ""), c.error);
  }
  // A wrong secret is refused before the upgrade.
  auto r = post_exec({{"command", {"true"}}, {"wait-for-websocket", true}});
  // The operation is real and waiting for its websockets, and the request below has the full set
  // of upgrade headers, so the secret is the only thing wrong with it.
  std::string op = r.json().at("operation").get<std::string>();
  auto ws = sim_.request("GET", op + "/websocket?secret=wrong", "",
                         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(ws.status, 403);
}

TEST_F(ExecApiTest, ALateVmAgentRefusesExecUntilItIsUp) {
  sim_.add_instance("vm", "default", "Running", "virtual-machine");
  // The fault covers this path alone and is used up after two requests: the loop below meets both
  // refusals, and the third, identical request is accepted.
  sim_.add_fault({{"kind", "agent_delay"}, {"path", "/1.0/instances/vm/exec"}, {"times", 2}});
  const json body = {{"command", {"true"}}, {"wait-for-websocket", false}};
  for (int i = 0; i < 2; ++i) {
    auto r = post_exec(body, "vm");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().value("error", ""), "VM agent isn't currently running");
  }
  auto r = post_exec(body, "vm");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(sim_.wait(r.json().at("operation").get<std::string>()).at("metadata").value("return", -1), 0);

  // Counted from the start: a delay of an hour refuses now.
  sim_.add_fault({{"kind", "agent_delay"}, {"path", "/1.0/instances/vm/exec"}, {"delay_ms", 3600000}});
  EXPECT_EQ(post_exec(body, "vm").status, 400);

  // SFTP to a VM goes through the agent too.
  sim_.add_fault({{"kind", "agent_delay"}, {"path", "/1.0/instances/vm/sftp"}, {"times", 1}});
  std::string head;
  // Only the head is needed, so the descriptor is dropped. The single fault is spent on this
  // attempt and the next one gets its 101.
  sftp_upgrade(sim_, "vm", &head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 ")) << head;
  sftp_upgrade(sim_, "vm", &head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
}

TEST_F(ExecApiTest, FaultsHangingCommandsAndHeldOutput) {
  // "true" would normally exit at once, so a command still running after its stdin has ended and
  // signal 9 was sent can only be held by the fault.
  sim_.add_fault({{"kind", "exec_hang"}, {"path", "/1.0/instances/web/exec"}, {"times", 1}});
  Exec h = start({{"command", {"true"}}});
  h.ws.at("0").text("");
  h.ws.at("control").text(R"({"command":"signal","signal":9})");
  pollfd pf{h.ws.at("1").fd(), POLLIN, 0};
  // poll giving 0 means 300 ms passed with nothing to read, neither output nor a close frame nor
  // an end of the connection.
  EXPECT_EQ(::poll(&pf, 1, 300), 0);
  EXPECT_EQ(sim_.get(h.operation).value("status", ""), "Running");

  sim_.add_fault({{"kind", "exec_hold_output"}, {"path", "/1.0/instances/web/exec"}, {"times", 1}});
  Exec held = start({{"command", {"echo", "hi"}}});
  held.ws.at("0").text("");
  // Waiting for the operation before reading stdout shows that the exit is reported while the
  // stream is still held open.
  json op = sim_.wait(held.operation);
  EXPECT_EQ(op.at("metadata").value("return", -1), 0);
  // Takes the one output frame off the socket, so that the poll below would react only to
  // something new, such as a close.
  auto f = held.ws.at("1").read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "hi\n");
  pollfd pf2{held.ws.at("1").fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pf2, 1, 300), 0);  // no close frame: still open
}

TEST_F(ExecApiTest, StoppingTheInstanceEndsItsCommands) {
  // Stopped once the command runs: a stop that comes while it is still
  // starting fails the exec instead.
  Exec e = start({{"command", {"sh", "-c", "echo up; exec sleep 600"}}});
  e.ws.at("0").text("");
  auto first = e.ws.at("1").read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->data, "up\n");
  auto r = sim_.request("PUT", "/1.0/instances/web/state", json{{"action", "stop"}, {"force", true}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  sim_.wait(r.json().at("operation").get<std::string>());
  json op = sim_.wait(e.operation);
  // A forced stop shows up as death by SIGKILL: 128 + 9 = 137.
  EXPECT_EQ(op.at("metadata").value("return", -1), 128 + SIGKILL);
}

// A process the command left running holds its output open: the end is
// reported all the same (the output first), and the streams close when
// that process ends.
TEST_F(ExecApiTest, ALeftoverHoldingTheOutputDoesNotHoldTheEnd) {
  // The background subshell inherits stdout and keeps it open for three seconds after the shell
  // has exited with 5.
  Exec e = start({{"command", {"sh", "-c", "echo first; (sleep 3; echo late) & exit 5"}}});
  e.ws.at("0").text("");
  auto t0 = std::chrono::steady_clock::now();
  json op = sim_.wait(e.operation);
  // The limit has to stay below the subshell's three seconds; otherwise an end that waited for the
  // leftover would pass as well.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(op.at("metadata").value("return", -1), 5);
  // Returns only once the leftover has ended and the stream closes, so "late" must be in it
  // although the operation finished long before.
  std::string out = e.ws.at("1").read_until_close();
  EXPECT_EQ(out, "first\nlate\n");
}

// --- SFTP ---

TEST_F(ExecApiTest, SftpServesTheGuestFilesWithCoherentOwners) {
  // Written through the files API as uid 1000.
  auto w = sim_.request("POST", "/1.0/instances/web/files?path=%2Fsrv%2Fapp.env", "A=1",
                        {{"Content-Type", "application/octet-stream"}, {"X-Incus-uid", "1000"},
                         {"X-Incus-gid", "1000"}, {"X-Incus-mode", "0600"}, {"X-Incus-type", "file"},
                         {"X-Incus-write", "overwrite"}});
  ASSERT_LT(w.status, 400) << w.body;
  std::string head;
  auto fd = sftp_upgrade(sim_, "web", &head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  {
    // The client works on a descriptor it is lent, so this scope ends it before fd is reset below.
    kyv_test::sftp::Client c(fd.get());
    auto st = c.stat("/srv/app.env");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->uid, 1000u);
    EXPECT_EQ(st->mode, 0600u);
    // Zero is the SFTP status for success. The new owner 33 and mode 0640 are what the files API
    // must report afterwards.
    EXPECT_EQ(c.chown("/srv/app.env", 33, 33), 0u);
    EXPECT_EQ(c.chmod("/srv/app.env", 0640), 0u);
    EXPECT_FALSE(c.stat("/srv/none"));
  }
  fd.reset();
  // The files API sees what SFTP did.
  auto r = sim_.request("GET", "/1.0/instances/web/files?path=%2Fsrv%2Fapp.env");
  EXPECT_EQ(r.header("X-Incus-uid"), "33");
  EXPECT_EQ(r.header("X-Incus-mode"), "0640");

  // What the upgrade refuses.
  auto bad = sim_.request("GET", "/1.0/instances/web/sftp");
  // A plain GET without the Upgrade header is answered with 400, not switched to SFTP.
  EXPECT_EQ(bad.status, 400);
  std::string h2;
  sftp_upgrade(sim_, "nope", &h2);
  EXPECT_TRUE(h2.starts_with("HTTP/1.1 404")) << h2;
}

TEST_F(ExecApiTest, TheRealSftpClientWorksThroughTheUpgrade) {
  if (::access("/usr/bin/sftp", X_OK) != 0) GTEST_SKIP() << "no sftp client (openssh-client)";
  kyv_test::TempDir tmp;
  { std::ofstream(tmp.path() / "local.txt") << "payload\n"; }
  { std::ofstream(tmp.path() / "batch") << "put " << (tmp.path() / "local.txt").string() << " /root/remote.txt\n"
                                        << "chmod 600 /root/remote.txt\nls -l /root\n"; }
  const std::string relay = (kyv_test::source_dir() / "tests/incusd_sim/sftp_upgrade.py").string();
  // -D makes sftp talk to a local command instead of ssh; here that is the relay, which is given
  // the simulator's socket and the instance's sftp path. -b reads the commands from a file and
  // stops with an error status when one fails, so exit status 0 covers the put, the chmod and the
  // ls.
  const std::string cmd = "/usr/bin/sftp -q -b " + (tmp.path() / "batch").string() + " -D '" +
                          kyv_test::python().string() + " " + relay + " " + sim_.socket().string() +
                          " /1.0/instances/web/sftp' > " + (tmp.path() / "out").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(tmp.path() / "out");
  std::stringstream log;
  log << in.rdbuf();
  ASSERT_EQ(WEXITSTATUS(rc), 0) << log.str();
  EXPECT_NE(log.str().find("remote.txt"), std::string::npos) << log.str();
  // Looks at the file from the host side, in the instance's root directory, so the check does not
  // depend on the SFTP code that wrote it.
  std::ifstream got(sim_.rootfs("web") / "root/remote.txt");
  std::string line;
  std::getline(got, line);
  EXPECT_EQ(line, "payload");
  struct stat st {};
  ASSERT_EQ(::stat((sim_.rootfs("web") / "root/remote.txt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which the batch's chmod set to
  // 600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
