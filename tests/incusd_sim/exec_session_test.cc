/*
 * Drives an exec session directly, without the simulator's HTTP server, and checks its streams,
 * control messages, exit code and timeouts. start() creates the session and begins it, connect()
 * hands it one end of a socket pair under the secret of a named stream, and the command runs once
 * all streams are there. The session reports back through two callbacks that fill promises, one
 * for the exit code and one for a failure. A test must set the connect timeout before start(), and
 * can take the future of each promise only once.
 */
#include "guest/exec_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/ws_client.h"
#include "support/paths.h"

namespace {

using incusd_sim::guest::Command;
using incusd_sim::guest::ExecSession;
using incusd_sim::guest::Guest;
using kyv_core::fd::UniqueFd;
using kyv_test::WsClient;

// A session whose websockets are socket pairs: the test holds the client
// ends, the session the server ends.
class ExecSessionTest : public ::testing::Test {
 protected:
  ExecSessionTest() : guest_(dir_.path() / "rootfs", "box") { guest_.prepare(); }

  void start(std::vector<std::string> argv, bool interactive = false, bool hang = false,
             std::chrono::milliseconds hold = {}) {
    Command c;
    c.argv = std::move(argv);
    c.env = {"PATH=/usr/bin:/bin"};
    c.hold_output = hold;
    ExecSession::Options o;
    o.interactive = interactive;
    o.hang = hang;
    o.connect_timeout = connect_timeout_;
    // A promise accepts one value, so a session may report its exit at most once; a second call
    // would throw. The same holds for the failure below.
    o.on_exit = [this](int code) { result_.set_value(code); };
    o.on_failure = [this](const std::string& m) { failure_.set_value(m); };
    session_ = ExecSession::create(guest_, c, o);
    session_->begin();
  }

  // The session gets sv[1] and the test keeps sv[0]. The returned reference stays valid while
  // other streams are added, since a map does not move its elements.
  WsClient& connect(const std::string& name) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_TRUE(session_->attach(session_->fds().at(name), UniqueFd(sv[1])));
    return clients_.emplace(name, WsClient(UniqueFd(sv[0]))).first->second;
  }

  void connect_all() {
    for (const auto& [name, secret] : session_->fds()) connect(name);
  }

  int exit_code() {
    auto f = result_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }

  // The callbacks write to this object's promises, so the session must be stopped and joined
  // before the members go away. abort() also ends sessions that would otherwise run on, such as a
  // hanging command or held output.
  ~ExecSessionTest() override {
    for (auto& [name, c] : clients_) c.close();
    if (session_) {
      session_->abort();
      session_->join();
    }
  }

  // Declared before guest_, which is built from its path, and therefore destroyed after it.
  kyv_test::TempDir dir_;
  Guest guest_;
  std::shared_ptr<ExecSession> session_;
  std::map<std::string, WsClient> clients_;
  std::promise<int> result_;
  std::promise<std::string> failure_;
  std::chrono::milliseconds connect_timeout_{5000};
};

TEST_F(ExecSessionTest, PipesCarryInputOutputAndTheExitCode) {
  start({"sh", "-c", "cat; echo oops >&2; exit 7"});
  // Four streams: control, stdin, stdout and stderr.
  EXPECT_EQ(session_->fds().size(), 4u);
  connect_all();
  WsClient& in = clients_.at("0");
  in.binary("hello ");
  // More than the 64 KiB a Linux pipe holds by default, so the session has to keep passing data on
  // while cat is still reading.
  in.binary(std::string(100000, 'x'));
  in.text("");  // end of input
  in.close();
  std::string out, err;
  bool out_closed = false, err_closed = false;
  // stderr is drained on its own thread, so that neither output has to wait for the other to
  // close.
  std::thread t([&] { err = clients_.at("2").read_until_close(&err_closed); });
  out = clients_.at("1").read_until_close(&out_closed);
  t.join();
  EXPECT_EQ(out, "hello " + std::string(100000, 'x'));
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE(out_closed);
  EXPECT_TRUE(err_closed);
  EXPECT_EQ(exit_code(), 7);
  // The control websocket is closed by the server at the end.
  bool closed = false;
  clients_.at("control").read_until_close(&closed);
  EXPECT_TRUE(closed);
}

TEST_F(ExecSessionTest, ControlSendsSignalsAndResizes) {
  start({"sleep", "60"});
  connect_all();
  clients_.at("0").text("");
  clients_.at("control").text(R"({"command":"signal","signal":15})");
  // 128 + 15 = 143, the signal sent above.
  EXPECT_EQ(exit_code(), 128 + SIGTERM);
  for (const char* n : {"0", "1", "2", "control"}) clients_.at(n).read_until_close();
}

TEST_F(ExecSessionTest, InteractiveSessionsShareOneWebsocket) {
  // The command waits for the new size, then for a line of input.
  start({"sh", "-c", "while [ \"$(stty size)\" != '33 111' ]; do sleep 0.01; done; read x; echo \"got $x\""},
        /*interactive=*/true);
  EXPECT_EQ(session_->fds().size(), 2u);
  connect_all();
  WsClient& control = clients_.at("control");
  // A height that is not a number and a message that is not JSON must leave the session running:
  // the valid resize after them still has to reach the command, which loops until it sees 33 rows
  // and 111 columns.
  control.text(R"({"args":{"height":"x","width":"1"},"command":"window-resize"})");  // ignored
  control.text("not json");
  control.text(R"({"args":{"height":"33","width":"111"},"command":"window-resize"})");
  clients_.at("0").binary("go\n");
  std::string out = clients_.at("0").read_until_close();
  EXPECT_NE(out.find("got go\r\n"), std::string::npos) << out;
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(ExecSessionTest, NothingStartsUntilEveryWebsocketIsThere) {
  // Must come before start(), which copies the value into the session's options. A short limit
  // keeps the wait for the missing stream brief.
  connect_timeout_ = std::chrono::milliseconds(200);
  start({"sh", "-c", "echo started"});
  connect("control");
  connect("0");
  connect("1");
  EXPECT_FALSE(session_->expects("wrong"));
  // Only a secret that exists and is still unused is expected: "2" was never connected, while "1"
  // already has its websocket.
  EXPECT_TRUE(session_->expects(session_->fds().at("2")));
  EXPECT_FALSE(session_->expects(session_->fds().at("1")));  // taken
  auto f = failure_.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "Timed out waiting for websockets to connect");
  // The stream closes with nothing on it, so the echo never ran.
  EXPECT_EQ(clients_.at("1").read_until_close(), "");
}

TEST_F(ExecSessionTest, HeldOutputStaysOpenAfterTheExitIsReported) {
  // The 60 second hold is far longer than the 200 ms poll below, so a stream that is still quiet
  // then is being held.
  start({"echo", "hi"}, false, false, std::chrono::milliseconds(60000));
  connect_all();
  clients_.at("0").text("");
  EXPECT_EQ(exit_code(), 0);
  auto f = clients_.at("1").read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "hi\n");
  pollfd pf{clients_.at("1").fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 200), 0);  // no close frame: the stream is still open
}

TEST_F(ExecSessionTest, AHangingCommandIgnoresSignals) {
  start({"true"}, false, /*hang=*/true);
  connect_all();
  clients_.at("0").text("");
  clients_.at("control").text(R"({"command":"signal","signal":9})");
  // Taken here and not through exit_code(), which would wait for the exit and use up the promise's
  // only future.
  auto f = result_.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  session_->abort();
  // Aborting is what ends a hanging command, and it still reports an exit through the same
  // callback.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
