// Forge webhooks of a placed org: passed on by the control plane (a
// `kyv serve` process) to the org's server, here a TLS peer of the fleet's
// own certificate authority that records what reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "kyv_core/error.h"
#include "kyv_core/net.h"
#include "kyv_daemon/servers/webhooks.h"
#include "kyv_server/servers.h"
#include "serve_support.h"
#include "support/fleet.h"
#include "support/forge_standin.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace fleet = kyv_server::servers;
namespace http = kyv_server::server::http;
using kyv_core::org::OrgId;
using nlohmann::json;

// The lambda takes an unsigned char because `tolower` is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Each header line of a raw request head, lower-cased.
std::vector<std::string> head_lines(const std::string& request) {
  std::vector<std::string> out;
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::size_t at = 0;
  // The bound includes `head.size()`, so an empty head still yields one empty line and callers can
  // read the first element. For "A: 1\r\nB: 2", 10 bytes long, the first line ends at 4 and the
  // next starts at 6; no break follows, so `end` becomes 10, `at` becomes 12 and the loop stops.
  while (at <= head.size()) {
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    out.push_back(lower(head.substr(at, end - at)));
    at = end + 2;
  }
  return out;
}

// A fleet of one server "a" holding acme, written before the control
// plane opens it.
void record_a(const fs::path& root, std::uint16_t port, const std::string& fingerprint) {
  fleet::ServerRecord r;
  r.name = "a";
  r.address = "127.0.0.1";
  r.port = port;
  r.fingerprint = fingerprint;
  auto st = fleet::store::Store::open(root / "servers");
  st.servers["a"] = r;
  // This entry is what makes acme a placed org; orgs without one are handled by the host itself.
  st.placement[OrgId::parse("acme")] = "a";
  st.save();
}

TEST(ForwardWebhooks, WhichPathsAreForwardedHandedOnOrLeftAlone) {
  kyv_test::TempDir root;
  fleet::Servers::open(root.path());
  record_a(root.path(), static_cast<std::uint16_t>(kyv_test::free_port()), "");
  // Opened again after `record_a` has saved, so that this instance loads the server and the
  // placement.
  std::shared_ptr<const fleet::Servers> servers = fleet::Servers::open(root.path());
  std::vector<std::string> inner_saw;
  // Stands in for the host's own webhook route and notes each path it is handed, so the cases can
  // tell "handed on" from "answered by the forwarder".
  auto inner = std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [&](const http::Request& r) -> std::optional<http::Response> {
        inner_saw.push_back(r.path);
        return http::Response::json(200, json{{"here", true}});
      });
  const auto route = kyv_daemon::daemon::servers::forward_webhooks(inner, servers);
  enum class Went { Nowhere, Here, Forwarded };
  // A path counts as a webhook only with something after the org's slash: `/webhooks/acme` is left
  // alone, while `/webhooks/acme/` is forwarded even though nothing follows. The org must match
  // the placement exactly, so `Acme` and an empty org go to the inner route.
  struct Case {
    const char* path;
    Went went;
  } cases[] = {
      {"/api/v1/webhooks/acme", Went::Nowhere},
      {"/api/v1/webhooks", Went::Nowhere},
      {"/api/v1/tools/stack_list", Went::Nowhere},
      {"/api/v1/webhooks/beta/shop", Went::Here},
      {"/api/v1/webhooks/Acme/shop", Went::Here},
      {"/api/v1/webhooks//shop", Went::Here},
      {"/api/v1/webhooks/acme/shop", Went::Forwarded},
      {"/api/v1/webhooks/acme/", Went::Forwarded},
  };
  for (const auto& c : cases) {
    inner_saw.clear();
    http::Request req;
    req.method = "POST";
    req.path = c.path;
    const auto answer = (*route)(req);
    switch (c.went) {
      case Went::Nowhere:
        // An empty answer means the path is not a webhook at all, and the inner route must not
        // even be asked.
        EXPECT_FALSE(answer) << c.path;
        EXPECT_TRUE(inner_saw.empty()) << c.path;
        break;
      case Went::Here:
        ASSERT_TRUE(answer) << c.path;
        // Comparing the whole list checks two things: the inner route ran exactly once, and it got
        // the path unchanged.
        EXPECT_EQ(inner_saw, std::vector<std::string>{c.path});
        break;
      case Went::Forwarded:
        // Nothing listens on a's port: the gateway answer.
        ASSERT_TRUE(answer) << c.path;
        EXPECT_TRUE(inner_saw.empty()) << c.path;
        EXPECT_EQ(answer->status, 502) << c.path;
        EXPECT_EQ(json::parse(answer->body),
                  (json{{"error", "bad_gateway"}, {"message", "server a did not take the webhook"}}));
        break;
    }
  }
}

// The order in `SetUp` is fixed by what each step needs: the authority issues a's certificate, the
// TLS server takes it and gets a port, the record stores that port and the fingerprint, and only
// then does the daemon start and load the record.
class FleetWebhooks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto servers = fleet::Servers::open(control_.state());
    const auto identity = servers->ca().issue_server("a", "127.0.0.1");
    agent_ = std::make_unique<kyv_test::RawTlsServer>(servers->ca().cert_pem(), identity,
                                                      [](const std::string& req) -> std::optional<std::string> {
                                                        if (req.starts_with("POST /api/v1/webhooks/")) {
                                                          // The two extra headers are there to be dropped on
                                                          // the way back; the test checks that neither reaches
                                                          // the sender.
                                                          return kyv_test::http_answer(
                                                              202, R"({"queued":"there"})",
                                                              "Content-type: application/json\r\n"
                                                              "X-Agent-Only: 1\r\nSet-Cookie: a=b\r\n");
                                                        }
                                                        // Heartbeats and mirrors get nothing useful.
                                                        return kyv_test::http_answer(503, "{}");
                                                      });
    record_a(control_.state(), agent_->port(), fleet::pki::fingerprint_pem(identity.first));
    ASSERT_TRUE(control_.start()) << control_.err();
  }

  // The daemon also sends its own requests to the agent at times the test does not control, so
  // only webhook requests are counted.
  std::vector<std::string> webhooks_seen() const {
    std::vector<std::string> out;
    for (const auto& r : agent_->requests()) {
      if (r.find("/api/v1/webhooks/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", control_.port(), path); }

  kyv_test::Sim sim_;
  daemon_test::Serve control_{sim_};
  // Held by pointer so that a test can take the server down halfway through.
  std::unique_ptr<kyv_test::RawTlsServer> agent_;
  // Declared before `forge_`, whose constructor uses its path.
  kyv_test::TempDir repos_;
  kyv_test::ForgeStandin forge_{repos_.path()};
};

TEST_F(FleetWebhooks, APlacedOrgsDeliveryReachesItsServerAndItsAnswerComesBack) {
  const std::string payload = R"({"ref":"refs/heads/main","after":"0123abcd"})";
  // The `%20` in the query must arrive still encoded, and the two extra headers carry a sender's
  // credentials that must not travel on to a.
  const json sent = forge_.send({{"url", url("/api/v1/webhooks/acme/shop?token=t0k&x=a%20b")},
                                 {"secret", "s3cret"},
                                 {"payload", payload},
                                 {"delivery", "d-1"},
                                 {"headers", json::array({{"Authorization", "Bearer leak"},
                                                          {"Cookie", "kyv_session=abc"}})}});
  EXPECT_EQ(sent["status"], 202) << sent;
  EXPECT_EQ(sent["body"], R"({"queued":"there"})");

  const auto seen = webhooks_seen();
  ASSERT_EQ(seen.size(), 1U);
  const auto lines = head_lines(seen[0]);
  // `head_lines` lower-cases everything, so the expected text is lower case too, method included.
  EXPECT_EQ(lines[0], "post /api/v1/webhooks/acme/shop?token=t0k&x=a%20b http/1.1");
  const std::string& body = payload;
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\n" + body)) << seen[0];
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  // The signature is computed here from the secret and the original payload. A server can only
  // verify it if the body arrives byte for byte, which the check above makes sure of.
  EXPECT_TRUE(has("x-hub-signature-256: sha256=" + kyv_core::net::hmac_sha256_hex("s3cret", body))) << seen[0];
  EXPECT_TRUE(has("x-github-event: push")) << seen[0];
  EXPECT_TRUE(has("x-github-delivery: d-1")) << seen[0];
  EXPECT_TRUE(has("content-type: application/json")) << seen[0];
  for (const auto& l : lines) {
    // An authorization line as such is allowed; only one that carries the sender's value fails.
    // Cookies must not appear at all.
    EXPECT_FALSE(l.starts_with("authorization:") && l.find("leak") != std::string::npos) << seen[0];
    EXPECT_FALSE(l.starts_with("cookie:")) << seen[0];
  }

  // The answer's headers: the agent's content type and no-store, none of
  // its others.
  const auto r = kyv_test::run_command(fmt::format(
      "curl -s -i -X POST -H 'X-GitHub-Event: ping' --data-binary '{{}}' {} 2>&1",
      daemon_test::shell_quote(url("/api/v1/webhooks/acme/shop"))));
  // `curl -i` prints the response head before the body, so the same splitter works on its output.
  // The ping carries no signature and still brings back a's 202: the control plane passes it on
  // without judging it.
  const auto answer = head_lines(r.out);
  EXPECT_NE(answer[0].find(" 202"), std::string::npos) << r.out;
  auto answered = [&](const std::string& line) { return std::find(answer.begin(), answer.end(), line) != answer.end(); };
  EXPECT_TRUE(answered("content-type: application/json")) << r.out;
  EXPECT_TRUE(answered("cache-control: no-store")) << r.out;
  for (const auto& l : answer) {
    EXPECT_FALSE(l.starts_with("x-agent-only") || l.starts_with("set-cookie")) << r.out;
  }

  // An org that is not placed is this host's: nothing more reaches a.
  const json local = forge_.send({{"url", url("/api/v1/webhooks/beta/shop")}, {"secret", "s"}, {"payload", payload}});
  // How this host answers for beta is left open. It must only be neither a's 202 nor the 502 of a
  // failed forward.
  EXPECT_NE(local["status"], 202) << local;
  EXPECT_NE(local["status"], 502) << local;
  // The two are the forge's first delivery and the curl ping.
  EXPECT_EQ(webhooks_seen().size(), 2U);

  // a gone: the gateway answer, and the reason on the daemon's log.
  agent_.reset();
  const json down = forge_.send({{"url", url("/api/v1/webhooks/acme/shop")}, {"secret", "s"}, {"payload", payload}});
  EXPECT_EQ(down["status"], 502) << down;
  EXPECT_EQ(json::parse(down["body"].get<std::string>()),
            (json{{"error", "bad_gateway"}, {"message", "server a did not take the webhook"}}));
  // The log line can arrive after the answer does, so it is polled for. Only the part before the
  // reason is compared.
  EXPECT_TRUE(kyv_test::eventually([&] {
    return control_.err().find("kyv serve: webhook for acme on server a: ") != std::string::npos;
  })) << control_.err();
}

}  // namespace
