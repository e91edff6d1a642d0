// The agent client against a raw TLS server that answers crafted bytes:
// framing, limits, time limits and how answers become results or errors.
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_server/servers/client.h"
#include "support/fleet.h"
#include "support/local_server.h"

namespace {

namespace pki = kyv_server::servers::pki;
namespace client = kyv_server::servers::client;
namespace wire = kyv_server::servers::wire;
using kyv_core::error::Error;
using kyv_core::error::Kind;
using nlohmann::json;

struct Fleet {
  kyv_test::TempDir dir;
  pki::Ca ca = pki::Ca::open(dir.path() / "pki");
  kyv_core::net::TlsConfigPtr tls = pki::client_config(ca.cert_pem(), ca.client());

  std::unique_ptr<kyv_test::RawTlsServer> agent(kyv_test::RawTlsServer::Responder r,
                                                const std::string& host = "127.0.0.1") {
    return std::make_unique<kyv_test::RawTlsServer>(ca.cert_pem(), ca.issue_server("s1", host), std::move(r), host);
  }
  client::AgentClient client_of(const kyv_test::RawTlsServer& s, const std::string& host = "127.0.0.1") {
    return client::AgentClient("s1", host, s.port(), tls);
  }
};

std::string raw(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

TEST(AgentClientParse, ContentLengthAndHeaderTable) {
  std::string headers64;
  for (int i = 0; i < 63; ++i) headers64 += fmt::format("\r\nX-{}: v", i);
  struct Case {
    std::string bytes;
    std::optional<std::string> body;  // none: unreadable
  } cases[] = {
      {raw("HTTP/1.1 200 OK\r\nContent-Length: 2", "abcd"), "ab"},
      {raw("HTTP/1.1 200 OK\r\nContent-Length: 9", "abcd"), std::nullopt},
      {raw("HTTP/1.1 200 OK\r\nContent-Length: abc", "abcd"), "abcd"},
      {raw("HTTP/1.1 200 OK\r\nContent-Length: +3", "abcd"), "abc"},
      {raw("HTTP/1.1 200 OK\r\ncontent-length: 1\r\nContent-Length: 3", "abcd"), "a"},
      {raw("HTTP/1.1 200 OK\r\nContent-Length: 3" + headers64, "abcd"), "abc"},
      {raw("HTTP/1.1 200 OK\r\nContent-Length: 3" + headers64 + "\r\nX-last: v", "abcd"), std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", std::nullopt},
      {raw("HTTP/1.1 2x0 OK", ""), std::nullopt},
      {raw("HTTP/1.1 200 OK\r\nBad Header: v", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = client::parse_answer(c.bytes);
    ASSERT_EQ(a.has_value(), c.body.has_value()) << c.bytes;
    if (a) {
      EXPECT_EQ(a->body, *c.body) << c.bytes;
    }
  }
  auto a = client::parse_answer(raw("HTTP/1.1 404 Not Found\r\nX-A:   spaced  ", ""));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->headers.at(0), (std::pair<std::string, std::string>{"X-A", "spaced"}));
}

TEST(AgentClientAnswers, ToolAndInternalTables) {
  auto answer = [](int status, std::string body) { return client::Answer{{}, std::move(body), static_cast<std::uint16_t>(status)}; };
  EXPECT_EQ(client::tool_answer("s1", answer(200, R"({"result":5})")), 5);
  EXPECT_EQ(client::tool_answer("s1", answer(200, "{}")), nullptr);
  struct Failure {
    int status;
    std::string body;
    Kind kind;
    std::string message;
    std::string code;
  } failures[] = {
      {200, "", Kind::Protocol, "server s1: HTTP 200, undecodable body (", ""},
      {403, R"({"error":"forbidden","message":"forbidden: no"})", Kind::Forbidden, "forbidden: no", "forbidden"},
      {500, "plain text", Kind::Protocol, "server s1: HTTP 500, undecodable body (", ""},
      {502, "[1]", Kind::Remote, "HTTP 502", "server_error"},
      {409, R"({"error":"conflict","message":"taken","data":{"x":1}})", Kind::Remote, "taken", "conflict"},
  };
  for (const auto& f : failures) {
    try {
      client::tool_answer("s1", answer(f.status, f.body));
      ADD_FAILURE() << f.body;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), f.kind) << f.body;
      EXPECT_NE(e.message().find(f.message), std::string::npos) << e.message();
      if (!f.code.empty()) {
        EXPECT_EQ(e.code(), f.code);
      }
      if (f.kind == Kind::Protocol) {
        EXPECT_NE(e.message().find(f.body), std::string::npos) << "the excerpt";
      }
    }
  }
  EXPECT_EQ(client::internal_answer("s1", "/internal/v1/x", answer(200, "not json")), nullptr);
  try {
    client::internal_answer("s1", "/internal/v1/heartbeat", answer(500, "B"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "server_error");
    EXPECT_NE(e.message().find("server s1: /internal/v1/heartbeat: HTTP 500: B"), std::string::npos) << e.message();
  }
  try {
    client::internal_answer("s1", "/internal/v1/orgs", answer(400, R"({"error":"invalid","message":"no"})"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "invalid");
  }
}

TEST(AgentClientWire, RequestsAsSent) {
  Fleet f;
  auto agent = f.agent([](const std::string&) { return kyv_test::http_answer(200, R"({"result":{"ok":1}})"); });
  auto c = f.client_of(*agent);
  auto out = c.call("stack_list", json{{"a", 1}}, wire::Assertion::control_plane(), kyv_core::org::OrgId::parse("acme"),
                    "req-1", std::chrono::seconds(10));
  EXPECT_EQ(out, json({{"ok", 1}}));
  c.call("whoami", json::object(), wire::Assertion::control_plane(), std::nullopt, std::nullopt, std::chrono::seconds(10));
  auto reqs = agent->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("POST /orgs/acme/api/v1/tools/stack_list HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nUser-Agent: kyv/1.8.0\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nAuthorization: " + wire::Assertion::control_plane().header() + "\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nX-Request-Id: req-1\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\n\r\n{\"a\":1}"), std::string::npos);
  EXPECT_EQ(reqs[1].rfind("POST /api/v1/tools/whoami ", 0), 0u);

  // A header with a line feed is left out, the others are sent.
  c.request("GET", "/x", {{"X-Bad", "a\nb"}, {"X-Good", "yes"}, {"X:Colon", "v"}}, "", std::chrono::seconds(10));
  const auto last = agent->requests().back();
  EXPECT_EQ(last.find("X-Bad"), std::string::npos);
  EXPECT_EQ(last.find("X:Colon"), std::string::npos);
  EXPECT_NE(last.find("X-Good: yes"), std::string::npos);

  // The IPv6 form of the Host header.
  auto v6 = f.agent([](const std::string&) { return kyv_test::http_answer(200, "{}"); }, "::1");
  f.client_of(*v6, "::1").internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(10));
  EXPECT_NE(v6->requests().at(0).find(fmt::format("\r\nHost: [::1]:{}\r\n", v6->port())), std::string::npos);
  EXPECT_EQ(f.client_of(*v6, "::1").peer_fingerprint().size(), 64u);
}

TEST(AgentClientWire, SizeLimitAndTimeLimit) {
  Fleet f;
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  std::size_t extra = 0;
  auto agent = f.agent([&](const std::string&) {
    return head + std::string(client::kMaxAnswer - head.size() + extra, 'x');
  });
  auto c = f.client_of(*agent);
  EXPECT_EQ(c.request("GET", "/big", {}, "", std::chrono::seconds(60)).body.size(), client::kMaxAnswer - head.size());
  extra = 1;
  try {
    c.request("GET", "/big", {}, "", std::chrono::seconds(60));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "protocol: server s1: response over 67108864 bytes");
  }

  agent->set_responder([](const std::string&) { return std::nullopt; });
  const auto began = std::chrono::steady_clock::now();
  try {
    c.call("x", json::object(), wire::Assertion::control_plane(), std::nullopt, std::nullopt, std::chrono::seconds(2));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "server s1 did not answer POST /api/v1/tools/x within 2s");
    EXPECT_EQ(e.kind(), Kind::Io);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1900));
}

TEST(AgentClientWire, HandshakeRefusals) {
  Fleet f;
  kyv_test::TempDir other_dir;
  auto other = pki::Ca::open(other_dir.path());
  auto ok = [](const std::string&) { return kyv_test::http_answer(200, "{}"); };
  struct Case {
    const char* what;
    pki::Pair identity;
    std::string dial;
  } cases[] = {
      {"another CA's agent", other.issue_server("s1", "127.0.0.1"), "127.0.0.1"},
      {"the control plane's client identity served as an agent's", f.ca.client(), "127.0.0.1"},
      {"a name other than the certificate's", f.ca.issue_server("s1", "127.0.0.2"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    kyv_test::RawTlsServer s(f.ca.cert_pem(), c.identity, ok);
    try {
      client::AgentClient("s1", c.dial, s.port(), f.tls).peer_fingerprint();
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind("reach server s1 (TLS handshake) failed: ", 0), 0u) << c.what << ": " << e.message();
    }
  }
  // Nobody listening.
  const auto port = static_cast<std::uint16_t>(kyv_test::free_port());
  try {
    client::AgentClient("s1", "127.0.0.1", port, f.tls).internal("GET", "/internal/v1/heartbeat", std::nullopt,
                                                                   std::chrono::seconds(5));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("reach server s1 (connect) failed: ", 0), 0u) << e.message();
  }
}

}  // namespace
