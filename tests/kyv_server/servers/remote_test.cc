// Relayed terminals: the control plane's RemotePty against a mutual-TLS
// listener serving the terminal websocket through the endpoint's own
// upgrade and bridge, over a session that echoes.
#include <gtest/gtest.h>

#include <deque>

#include "kyv_core/error.h"
#include "kyv_server/server/listen.h"
#include "kyv_server/server/websocket.h"
#include "kyv_server/servers/pki.h"
#include "support/paths.h"
#include "kyv_server/servers/remote.h"
#include "../server_support.h"
#include "support/local_server.h"

namespace {

namespace pki = kyv_server::servers::pki;
namespace client = kyv_server::servers::client;
namespace wire = kyv_server::servers::wire;
namespace term = kyv_server::server::terminal;
namespace http = kyv_server::server::http;
using kyv_core::error::Error;
using kyv_core::org::OrgId;

// Echoes input; "exit" ends with code 3; a resize is reported as data.
class EchoPty : public term::Pty {
 public:
  void input(std::string_view bytes) override {
    // Only an input that is exactly exit ends the session; anything longer is echoed. Results are
    // queued and handed out one at a time by output, in order.
    if (bytes == "exit") {
      out_.push_back(term::PtyExited{3});
    } else {
      out_.push_back(term::PtyData{std::string(bytes)});
    }
  }
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    out_.push_back(term::PtyData{fmt::format("resize {}x{}", cols, rows)});
  }
  term::PtyOutput output(std::chrono::milliseconds wait) override {
    if (out_.empty()) {
      // Waits at most 20 ms even if the caller allows more, so the bridge gets control back soon
      // to look at the other direction.
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(20)));
      return term::PtyIdle{};
    }
    auto o = std::move(out_.front());
    out_.pop_front();
    return o;
  }
  void close() override {}
  std::optional<std::string> target() const override { return "web"; }
  std::optional<nlohmann::json> details() const override { return std::nullopt; }

 private:
  std::deque<term::PtyOutput> out_;
};

// A stand-alone agent with its own CA and a port on the loopback address. Later members are built
// from earlier ones, so their order matters: the CA needs the directory, and the listener needs
// both the CA and the port.
struct Agent {
  kyv_test::TempDir dir;
  pki::Ca ca = pki::Ca::open(dir.path());
  int port = kyv_test::free_port();
  std::vector<std::string> seen_auth;
  std::mutex mu;
  // Declared last so that it is destroyed first: its handler uses the mutex and the recorded
  // headers.
  std::optional<kyv_server_test::Served> served;

  Agent() {
    auto holder = std::make_shared<kyv_server::server::listen::TlsConfigHolder>(
        pki::server_config(ca.cert_pem(), ca.issue_server("box2", "127.0.0.1")));
    served.emplace(kyv_server::server::listen::HttpListener::bind_tls(fmt::format("127.0.0.1:{}", port), holder),
                   kyv_server_test::handler_of([this](const http::Request& req) { return answer(req); }));
  }

  // The org in the path picks the outcome: beta is refused with a plain 403 before any upgrade,
  // gamma is upgraded and then refused over the websocket, and any other org gets an echo session.
  http::Response answer(const http::Request& req) {
    {
      // Requests are handled off the test's thread, so the list is guarded. The header is recorded
      // before any refusal, and the lock is released before the answer is built.
      std::lock_guard lock(mu);
      seen_auth.emplace_back(req.header("Authorization").value_or(""));
    }
    if (req.path.find("/orgs/beta/") == 0) {
      return http::Response::json(403, {{"error", "forbidden"}, {"message", "forbidden: org beta is not placed on this server"}});
    }
    auto key = term::websocket_key(req);
    if (!key) return http::Response::text(400, "not a websocket");
    const bool refuse = req.path.find("/orgs/gamma/") == 0;
    // The flag is captured by value, so the callback does not depend on the request or on this
    // function's locals.
    return term::upgrade_with(*key, term::TERMINALS, [refuse](kyv_server::server::websocket::ServerSocket& ws, http::Duplex& io) {
      if (refuse) {
        term::refuse(ws, "instance web does not exist");
        return;
      }
      EchoPty pty;
      term::bridge(ws, io, pty, std::chrono::seconds(60), std::chrono::seconds(60));
    });
  }

  client::AgentClient client() const {
    // The port and the client identity come from this agent, so the mutual TLS check passes and
    // the tests reach the terminal code behind it.
    return client::AgentClient("box2", "127.0.0.1", static_cast<std::uint16_t>(port),
                               pki::client_config(ca.cert_pem(), ca.client()));
  }
};

// The next output that is not idle, within a bound.
term::PtyOutput next(term::Pty& pty) {
  // At most 500 waits of 20 ms, about ten seconds. After that the idle value is returned, so the
  // caller's assertion fails instead of the test hanging.
  for (int i = 0; i < 500; ++i) {
    auto o = pty.output(std::chrono::milliseconds(20));
    if (!std::holds_alternative<term::PtyIdle>(o)) return o;
  }
  return term::PtyIdle{};
}

TEST(RemotePty, InputResizeAndExitTravelOverTheAgentWebsocket) {
  Agent agent;
  term::TermRequest req;
  req.instance = "web";
  auto pty = client::terminal(agent.client(), wire::Assertion::control_plane(), OrgId::parse("acme"), req);
  // The server's name is put in front of the instance, so terminals on different servers can be
  // told apart.
  EXPECT_EQ(pty->target(), "box2:web");
  // The agent records the header before it answers the upgrade, so the entry is there once
  // terminal has returned.
  EXPECT_EQ(agent.seen_auth.back(), wire::Assertion::control_plane().header());
  pty->input("hello");
  auto o = next(*pty);
  ASSERT_TRUE(std::holds_alternative<term::PtyData>(o));
  EXPECT_EQ(std::get<term::PtyData>(o).bytes, "hello");
  pty->resize(120, 40);
  o = next(*pty);
  ASSERT_TRUE(std::holds_alternative<term::PtyData>(o));
  EXPECT_EQ(std::get<term::PtyData>(o).bytes, "resize 120x40");
  pty->input("exit");
  // The exit code has to cross the websocket as its own kind of message and not as data, or it
  // would come back as echoed text.
  o = next(*pty);
  ASSERT_TRUE(std::holds_alternative<term::PtyExited>(o));
  EXPECT_EQ(std::get<term::PtyExited>(o).code, 3);
  // Closed from then on.
  EXPECT_TRUE(std::holds_alternative<term::PtyExited>(pty->output(std::chrono::milliseconds(0))));
  // The code is handed out once. Later reads still report an exit but carry no code, so a caller
  // must keep the first one.
  EXPECT_FALSE(std::get<term::PtyExited>(pty->output(std::chrono::milliseconds(0))).code);
}

TEST(RemotePty, RefusalsBeforeAndAfterTheUpgrade) {
  Agent agent;
  term::TermRequest req;
  req.instance = "web";
  try {
    // The refusal comes as an HTTP answer, so the call itself throws, with the kind and message
    // taken from that answer.
    client::terminal(agent.client(), wire::Assertion::control_plane(), OrgId::parse("beta"), req);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Forbidden);
    EXPECT_EQ(e.message(), "forbidden: org beta is not placed on this server");
  }
  // Here the upgrade succeeds, so the call returns a terminal and the refusal arrives as its first
  // output. Callers have to handle both paths.
  auto pty = client::terminal(agent.client(), wire::Assertion::control_plane(), OrgId::parse("gamma"), req);
  auto o = next(*pty);
  ASSERT_TRUE(std::holds_alternative<term::PtyFailed>(o));
  EXPECT_EQ(std::get<term::PtyFailed>(o).message, "instance web does not exist");
  // A header that cannot be sent is refused before anything is.
  kyv_server::server::ssh::SshRequest sreq;
  sreq.instance = "web";
  try {
    // The raw newline would be illegal in an HTTP header, so the call succeeds only if the key
    // line is encoded before it is sent.
    client::ssh(agent.client(), wire::Assertion::control_plane(), OrgId::parse("acme"), sreq, {"ssh-ed25519 AAAA\nx"});
  } catch (const Error&) {
    // The keys travel base64url-encoded, so any key line is sendable.
    ADD_FAILURE() << "a key line with a newline was not encoded";
  }
}

}  // namespace
