/*
 * Tests the client that reaches a daemon by Unix socket or by URL, from splitting the URL to
 * reading the answer. Most cases run against a small local server that sends fixed bytes and
 * records the request, so both the result and what was sent can be checked. One test puts a real
 * endpoint behind both kinds of listener and compares the two routes. Others check what must be
 * refused before a connection opens, how refusals become errors of a given kind, and how long a
 * call may wait.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/ssh/remote.h"
#include "kyv_server/server_support.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

using namespace endpoint_test;
using kyv_core::error::Error;
using kyv_server::server::ssh::answer_error;
using kyv_server::server::ssh::Base;
using kyv_server::server::ssh::Remote;
using kyv_server::server::ssh::split_base;
using nlohmann::json;

TEST(RemoteClient, SplitBase) {
  struct Case {
    const char* url;
    Base base;
    const char* error;  // "" succeeds
  };
  // A port is split off when it is a valid number. In "h:abc", "h:" and "h:99999" (above 65535)
  // the whole text stays the host and the scheme's default port applies. Colons inside an IPv6
  // address's brackets are not taken for a port. Trailing slashes go, so "/a/b/" becomes "/a/b"
  // and a request path can be appended directly. The scheme is matched in lower case.
  const std::vector<Case> cases = {
      {"https://h", {"h", 443, true, ""}, ""},
      {"https://h/", {"h", 443, true, ""}, ""},
      {"https://h//", {"h", 443, true, ""}, ""},
      {"https://h/a/b/", {"h", 443, true, "/a/b"}, ""},
      {"http://h:8080", {"h", 8080, false, ""}, ""},
      {"https://[::1]:8443/x", {"[::1]", 8443, true, "/x"}, ""},
      {"https://[::1]", {"[::1]", 443, true, ""}, ""},
      {"http://h:abc", {"h:abc", 80, false, ""}, ""},
      {"http://h:", {"h:", 80, false, ""}, ""},
      {"http://h:99999", {"h:99999", 80, false, ""}, ""},
      {"HTTPS://h", {}, "\"HTTPS://h\": want an http:// or https:// URL"},
      {"ftp://h", {}, "\"ftp://h\": want an http:// or https:// URL"},
      {"https://", {}, "\"https://\": no host"},
      {"http://", {}, "\"http://\": no host"},
      {"http://:80", {}, "\"http://:80\": no host"},
  };
  for (const auto& c : cases) {
    if (*c.error) {
      EXPECT_EQ(kyv_test::message_of([&] { split_base(c.url); }), Error::invalid(c.error).message()) << c.url;
    } else {
      EXPECT_EQ(split_base(c.url), c.base) << c.url;
    }
  }
}

TEST(RemoteClient, AnswerError) {
  // The body's code and message carry over into the error, and a body without data leaves that
  // member null.
  Error remote = answer_error(500, json{{"error", "not_ready"}, {"message", "web is starting"}});
  ASSERT_NE(remote.get<kyv_core::error::Remote>(), nullptr);
  EXPECT_EQ(remote.code(), "not_ready");
  EXPECT_TRUE(remote.get<kyv_core::error::Remote>()->data.is_null());
  Error with_data = answer_error(504, json{{"error", "x"}, {"message", "m"}, {"data", {{"k", 1}}}});
  EXPECT_EQ(with_data.get<kyv_core::error::Remote>()->data, (json{{"k", 1}}));
  // A null body means the answer was not JSON. The code then falls back to server_error and the
  // message to the status number.
  Error not_json = answer_error(500, nullptr);
  EXPECT_EQ(not_json.code(), "server_error");
  EXPECT_EQ(not_json.get<kyv_core::error::Remote>()->message, "HTTP 500");
  // Both 401 and 403 give the forbidden kind, whether or not there is a body to quote.
  EXPECT_EQ(answer_error(401, json{{"message", "no"}}).kind(), kyv_core::error::Kind::Forbidden);
  EXPECT_EQ(answer_error(403, nullptr).kind(), kyv_core::error::Kind::Forbidden);
  // For a 404 the daemon's text is the whole message, with or without an error code beside it.
  EXPECT_EQ(answer_error(404, json{{"error", "not_found"}, {"message", "unknown tool: x"}}).message(), "unknown tool: x");
  EXPECT_EQ(answer_error(404, json{{"message", "no server s1 being added"}}).message(), "no server s1 being added");
  // A daemon's own refusal comes back as the same error, its kind said once.
  for (const Error& said : {Error::forbidden("org acme is not yours"), Error::not_found("app web")}) {
    Error again = answer_error(said.kind() == kyv_core::error::Kind::Forbidden ? 403 : 404,
                               json{{"error", said.code()}, {"message", said.message()}});
    EXPECT_EQ(again.message(), said.message());
    EXPECT_EQ(again.kind(), said.kind());
  }
}

// A server that answers every request with the same bytes and keeps what it
// was sent.
struct Canned {
  // The handler in server uses the three members above it. They are declared first, so they are
  // built before the server can accept and are destroyed after it.
  std::string answer;
  std::mutex mu;
  std::vector<std::string> requests;
  kyv_test::LocalServer server{[this](int fd) {
    std::string req = kyv_test::read_http_request(fd);
    {
      // The request is recorded before the answer is written, so a client that has read its answer
      // finds the request in the list.
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    kyv_test::write_all(fd, answer);
  }};
  explicit Canned(std::string a) : answer(std::move(a)) {}
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server.port()); }
};

// The extra headers go straight before the blank line that ends the head, so each must bring its
// own line break, as in "Location: x\r\n". With no extra, the two breaks that remain form that
// blank line.
std::string http_answer(int status, std::string body, std::string extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

TEST(RemoteClient, LostAnswersAreErrors) {
  struct Case {
    std::string answer;
    std::string error;  // part of the message; "" means the result below
    json result;
  };
  // An answer without a result member is a null result, not an error. The cut-off bodies must
  // fail: one promises 100 bytes and holds 10, the other has a whole chunk of 5 bytes but no
  // closing chunk. The complete chunked one has size c, which is 12, the length of {"result":7}.
  // The body of 16777217 spaces is one byte past 16 MiB and must fail for its size.
  const std::vector<Case> cases = {
      {http_answer(200, "{\"result\":[1,2]}"), "", json{1, 2}},
      {http_answer(200, "{\"other\":1}"), "", nullptr},
      {http_answer(200, "<html>sign in to the wifi</html>"), "the answer is not JSON", nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":", "cannot read the answer", nullptr},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"res", "cannot read the answer", nullptr},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"result\":7}\r\n0\r\n\r\n", "", 7},
      {http_answer(200, std::string(16 * 1024 * 1024 + 1, ' ')), "answer too large", nullptr},
      {http_answer(500, "{\"error\":\"io\",\"message\":\"disk full\"}"), "disk full", nullptr},
      {http_answer(502, "bad gateway"), "HTTP 502", nullptr},
  };
  for (const auto& c : cases) {
    Canned server(c.answer);
    // The token ends in a newline, as one read from a file would. The header check below expects
    // it trimmed, since a line break there would end the header early.
    Remote r = Remote::url(server.url(), "tok\n");
    if (c.error.empty()) {
      EXPECT_EQ(r.call_tool("acme", "app_get", json{{"name", "web"}}), c.result);
    } else {
      std::string msg = kyv_test::message_of([&] { r.call_tool("acme", "app_get", json::object()); });
      EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    }
    std::lock_guard lock(server.mu);
    // One request even when the answer was cut off or an error: a tool call may already have taken
    // effect, so it must not be sent again.
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string& req = server.requests[0];
    EXPECT_TRUE(req.starts_with("POST /orgs/acme/api/v1/tools/app_get HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nX-Kyv-Csrf: 1\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nUser-Agent: kyv/1.8.0\r\n"), std::string::npos);
  }
}

TEST(RemoteClient, RedirectsAreNeverFollowed) {
  // This server would answer with success, so a client that followed the redirect would return a
  // result and raise the accepted count. Zero connections show that the token never reached the
  // second server.
  Canned elsewhere(http_answer(200, "{\"result\":\"stolen\"}"));
  Canned redirecting(http_answer(302, "", fmt::format("Location: {}/orgs/acme/api/v1/tools/t\r\n", elsewhere.url())));
  Remote r = Remote::url(redirecting.url() + "/", "secret");
  std::string msg = kyv_test::message_of([&] { r.call_tool("acme", "t", json::object()); });
  EXPECT_NE(msg.find("HTTP 302"), std::string::npos) << msg;
  EXPECT_EQ(elsewhere.server.accepted(), 0);

  Remote plain = Remote::url("http://192.0.2.1:9", "secret");
  EXPECT_NE(kyv_test::message_of([&] { plain.call_tool("acme", "t", json::object()); }).find("only over https://"),
            std::string::npos);
  // A carriage return inside the token is not trimmed like one at its end would be. It could split
  // the header, so the call fails instead.
  Remote bad_token = Remote::url(redirecting.url(), "a\rb");
  EXPECT_EQ(kyv_test::message_of([&] { bad_token.call_tool("acme", "t", json::object()); }),
            Error::invalid("the token is not a valid header value").message());
  // Plain http requests need the URL form. The path names no socket, yet the error is about the
  // missing URL and not about a failed connection.
  EXPECT_EQ(kyv_test::message_of([&] { Remote::socket("/nowhere").http("GET", "/healthz", std::nullopt); }),
            Error::invalid("this needs kyv serve's URL: pass --url or set KYV_URL").message());
  EXPECT_EQ(kyv_test::message_of([&] { r.http("PUT", "/x", std::nullopt); }),
            Error::invalid("unsupported method PUT").message());
}

TEST(RemoteClient, BothFormsCallTheRestRoute) {
  auto reg = std::make_shared<mcp::Registry>();
  // The tool returns the caller and arguments it was given, so the test can see what the endpoint
  // made of each request.
  reg->register_tool(mcp::Tool::make("whoami", "", json::object(), [](json a, const mcp::Caller& c) {
    return json{{"caller", c.text()}, {"args", a}};
  }));
  auto e = std::make_shared<mcp::Endpoint>();
  e->registry = reg;
  auto handler = kyv_server_test::handler_of([e](const http::Request& r) { return e->handle(r); });
  // Declared before the listener bound inside it, so the directory is removed after that listener
  // is gone.
  kyv_test::TempDir dir;
  kyv_server_test::Served sock(kyv_server::server::listen::HttpListener::bind_unix(dir.path() / "serve.sock"), handler);
  kyv_server_test::Served tcp(kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"), handler);
  testing::internal::CaptureStderr();
  // The arguments name org "x" but the call is for "acme". The tool must see "acme": the org of
  // the call replaces the one in the arguments, and the URL form below gets it added where none
  // was given.
  json via_socket = Remote::socket(dir.path() / "serve.sock").call_tool("acme", "whoami", json{{"org", "x"}, {"a", 1}});
  json via_url = Remote::url(fmt::format("http://127.0.0.1:{}///", tcp.port()), "tok").call_tool("acme", "whoami",
                                                                                               json{{"a", 1}});
  // No token is given here, and the health route still answers 200.
  auto health = Remote::url(fmt::format("http://127.0.0.1:{}///", tcp.port()), std::nullopt).http("GET", "/healthz",
                                                                                                  std::nullopt);
  std::string missing = kyv_test::message_of(
      [&] { Remote::socket(dir.path() / "serve.sock").call_tool("acme", "nope", json::object()); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(via_socket["args"], (json{{"a", 1}, {"org", "acme"}}));
  // A caller that comes in over the Unix socket is described as local.
  EXPECT_TRUE(via_socket["caller"].get<std::string>().starts_with("local"));
  EXPECT_EQ(via_url["args"], (json{{"a", 1}, {"org", "acme"}}));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(missing, "unknown tool: nope");  // said once, as the daemon said it
}

}  // namespace

namespace {

TEST(RemoteClient, WebsocketRequestsAndRefusals) {
  using kyv_core::error::Kind;
  struct Case {
    std::string answer;
    Kind kind;
    std::string message;  // the user's text, for Remote the message member
  };
  // The message comes from the best source the answer has: the message member of a JSON body, else
  // the trimmed plain text, else a fixed sentence for the status. In the last case the status is
  // 101, but the accept value does not match the key the client sent, so the upgrade must still
  // fail.
  const std::vector<Case> cases = {
      {http_answer(404, ""), Kind::NotFound,
       "no SSH here: no such org, or SSH is off on this server (--deny-tools sandbox_exec)"},
      {http_answer(403, "  not from this site \n"), Kind::Forbidden, "not from this site"},
      {http_answer(401, R"({"error":"unauthorized","message":"invalid credentials"})"), Kind::Forbidden,
       "invalid credentials"},
      {http_answer(401, ""), Kind::Forbidden, "the API token was refused (unknown, expired or revoked)"},
      {http_answer(503, ""), Kind::Remote, "the server refused the connection"},
      {http_answer(500, R"({"error":"io","message":"disk full"})"), Kind::Remote, "disk full"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong\r\n\r\n",
       Kind::WebSocket, "Sec-WebSocket-Accept"},
  };
  for (const auto& c : cases) {
    Canned server(c.answer);
    // The base path ends in a slash and the request path starts with one. The request line below
    // must hold a single slash between them, "/base/orgs/...". The token has white space on both
    // sides, which must be gone from the header.
    Remote r = Remote::url(server.url() + "/base/", " tok\n");
    try {
      r.websocket("/orgs/o/api/v1/ssh?instance=x");
      // Reaching this line means that the upgrade was accepted, which none of these answers
      // allows.
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.message();
      // Each kind is compared in its own way. A Remote error exposes its message and code, and the
      // code is "io" just where the body gave one. A websocket error is searched for the header's
      // name. A forbidden error is compared with one built here, so the kind's own wording is
      // included.
      if (const auto* remote = e.get<kyv_core::error::Remote>()) {
        EXPECT_EQ(remote->message, c.message);
        EXPECT_EQ(remote->code, c.message == "disk full" ? "io" : "server_error");
      } else if (c.kind == Kind::WebSocket) {
        EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      } else {
        EXPECT_EQ(e.message(), c.kind == Kind::NotFound ? c.message : Error::forbidden(c.message).message());
      }
    }
    std::lock_guard lock(server.mu);
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string& req = server.requests[0];
    EXPECT_TRUE(req.starts_with("GET /base/orgs/o/api/v1/ssh?instance=x HTTP/1.1\r\n")) << req;
    // The port is not the default for http, so the Host header has to carry it.
    EXPECT_NE(req.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.server.port())), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << req;
  }

  // Tokens that must not leave: a broken header value, clear text off this
  // machine.
  Canned quiet(http_answer(500, ""));
  EXPECT_EQ(kyv_test::message_of([&] { Remote::url(quiet.url(), "a\rb").websocket("/x"); }),
            Error::invalid("the token is not a valid header value").message());
  EXPECT_NE(kyv_test::message_of([&] { Remote::url("http://192.0.2.1:9", "t").websocket("/x"); }).find("only over https://"),
            std::string::npos);
  // No connection was accepted, so the bad token was refused before the client dialled and not
  // after.
  EXPECT_EQ(quiet.server.accepted(), 0);
}

TEST(RemoteClient, WebsocketsToAnHttpsUrlSpeakTls) {
  // The first byte a TLS client sends is a handshake record (0x16); this
  // server's certificate is trusted by nobody, so the handshake fails.
  std::mutex mu;
  std::string first;
  kyv_test::LocalServer server([&](int fd) {
    char c = 0;
    // One byte is enough to tell TLS from a plain request, which would begin with "G". The handler
    // then returns without replying.
    if (::read(fd, &c, 1) == 1) {
      std::lock_guard lock(mu);
      first.assign(1, c);
    }
  });
  std::string url = fmt::format("https://127.0.0.1:{}", server.port());
  try {
    Remote::url(url, "tok").websocket("/orgs/o/api/v1/ssh?instance=x");
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    // A failed handshake is reported as a websocket error, the same kind as a failed upgrade.
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::WebSocket) << e.message();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(first, "\x16");
}

TEST(RemoteClient, TheGuardRefusalReachesTheDaemonClient) {
  // Private addresses are where daemons live; an unspecified address is
  // never a daemon's.
  const std::pair<const char*, const char*> cases[] = {
      {"http://0.0.0.0:9", "refusing 0.0.0.0: 0.0.0.0 is in 0.0.0.0/8 (this network)"},
      {"http://[::]:9", "refusing ::: :: is unspecified"},
  };
  for (const auto& [url, refusal] : cases) {
    std::string tool = kyv_test::message_of([&] { Remote::url(url, std::nullopt).call_tool("o", "t", json::object()); });
    std::string socket = kyv_test::message_of([&] { Remote::url(url, std::nullopt).websocket("/x"); });
    EXPECT_NE(tool.find(refusal), std::string::npos) << tool;
    EXPECT_NE(socket.find(refusal), std::string::npos) << socket;
  }
}

}  // namespace

namespace {

// The exchange is bounded by the call's own limit, not a fixed one: a slow
// answer within it arrives, a silent daemon fails at it.
TEST(RemoteClient, TheExchangeWaitsAsLongAsTheCallMay) {
  // Declared before the server whose handler uses them, so they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  kyv_test::LocalServer slow([&](int fd) {
    (void)kyv_test::read_http_request(fd);
    std::unique_lock lock(mu);
    // The handler holds its answer until the test sets go. The 30 second cap lets its thread
    // finish even if that never happens.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
    kyv_test::write_all(fd, http_answer(200, "{\"result\":1}"));
  });
  Remote r = Remote::url(fmt::format("http://127.0.0.1:{}", slow.port()), std::nullopt);
  // The first call must give up by itself after about 300 ms. The check below allows 20 seconds
  // for a slow machine, still less than the handler's 30, so a client that merely waited for the
  // answer would fail it.
  r.limit = std::chrono::milliseconds(300);
  auto began = std::chrono::steady_clock::now();
  std::string msg = kyv_test::message_of([&] { r.call_tool("default", "template_deploy", json::object()); });
  EXPECT_FALSE(msg.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << msg;
  {
    std::lock_guard lock(mu);
    // Set under the lock, so that a waiting handler cannot miss the change between its test of go
    // and its sleep. The second call's handler finds go already true and answers at once.
    go = true;
  }
  cv.notify_all();
  r.limit = std::chrono::seconds(120);
  EXPECT_EQ(r.call_tool("default", "template_deploy", json::object()), 1);
}

}  // namespace
