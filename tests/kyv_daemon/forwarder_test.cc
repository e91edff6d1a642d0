// The forwarder against a scripted upstream on loopback: what reaches the
// app of a request, and how each kind of answer reaches the client.
#include "kyv_daemon/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_server/server/conn.h"
#include "support/local_server.h"

namespace kyv_daemon::daemon::forwarder {
namespace {

// Leaves the peer, query and body at their defaults; tests that need them set them afterwards.
http::Request get(std::string path, http::Headers headers = {}) {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// Takes IPv4 only. The port is arbitrary, since just the address ends up in the forwarded headers.
http::Peer tcp_peer(const char* ip) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(40000);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return http::TcpPeer{http::SocketAddr::of(reinterpret_cast<const sockaddr*>(&in), sizeof in)};
}

// Adding the line break makes the value match to its end, so "Content-Length: 3" is not satisfied
// by "Content-Length: 30".
bool sends(const std::string& head, const std::string& line) { return head.find(line + "\r\n") != std::string::npos; }

TEST(ForwarderRequest, HeadersTheAppNeverSees) {
  // Names are written in mixed capitals because the filter must ignore case. `X-Evil` has a line
  // break in its value, which would let a client add a header of its own, so the whole header is
  // dropped. The bearer value has leading spaces and a capitalised scheme and must still be
  // recognised as a platform token.
  auto r = get("/x", {{"Host", "app.example"},
                      {"Connection", "keep-alive"},
                      {"TE", "trailers"},
                      {"Upgrade", "h2c"},
                      {"X-Kyv-Token", "secret"},
                      {"x-KYV-anything", "1"},
                      {"Cf-Access-Jwt-Assertion", "jwt"},
                      {"CF-ACCESS-CLIENT-ID", "id"},
                      {"X-Forwarded-For", "6.6.6.6"},
                      {"Proxy-Authorization", "Basic x"},
                      {"X-Evil", "a\nInjected: 1"},
                      {"Authorization", "  BEARER kyv_abc"},
                      {"Accept", "text/html"}});
  // The query is kept apart from the path and joined to it with a question mark in the request
  // line.
  r.query = "a=1";
  std::string head = request_head(r, false);
  EXPECT_TRUE(head.starts_with("GET /x?a=1 HTTP/1.1\r\n")) << head;
  for (const char* gone : {"keep-alive", "trailers", "h2c", "secret", "X-Kyv", "x-KYV", "jwt", "CF-ACCESS",
                           "6.6.6.6", "Basic", "Injected", "kyv_abc"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in " << head;
  }
  EXPECT_TRUE(sends(head, "Host: app.example"));
  EXPECT_TRUE(sends(head, "Accept: text/html"));
  EXPECT_TRUE(sends(head, "X-Forwarded-Host: app.example"));
  EXPECT_TRUE(sends(head, "X-Forwarded-For: 127.0.0.1"));
  EXPECT_TRUE(sends(head, "X-Forwarded-Proto: http"));
  EXPECT_TRUE(sends(head, "Connection: close"));
  // A GET without a body gets no length at all, unlike the POST, PUT and PATCH requests in the
  // next test.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));

  // Basic credentials belong to the app and pass through, unlike the platform's bearer token. The
  // client's protocol value is accepted here, but in lower case.
  auto basic = get("/", {{"Authorization", "Basic dTpw"}, {"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_TRUE(sends(request_head(basic, false), "Authorization: Basic dTpw"));
  EXPECT_TRUE(sends(request_head(basic, false), "X-Forwarded-Proto: https"));
}

TEST(ForwarderRequest, CookiesAddressesAndLength) {
  // When nothing is left the result is `nullopt` and not an empty string, so the caller can leave
  // out the Cookie header altogether.
  EXPECT_EQ(clean_cookie("kyv_session=a; KYV_PREVIEW=b;  cf_authorization=c"), std::nullopt);
  // The platform's cookie and the empty part between the semicolons go, and the rest is trimmed
  // and joined again with "; ". Spaces inside "theme = dark" stay as they were.
  EXPECT_EQ(clean_cookie("kyv_session=a; theme = dark ;;x=1"), "theme = dark; x=1");
  auto both = get("/", {{"Cookie", "kyv_session=a; app=1"}});
  EXPECT_TRUE(sends(request_head(both, false), "Cookie: app=1"));
  auto platform = get("/", {{"Cookie", "kyv_preview=z"}});
  EXPECT_EQ(request_head(platform, false).find("Cookie"), std::string::npos);

  struct Case {
    const char* peer;
    std::optional<const char*> cf;
    const char* want;
  };
  std::vector<Case> cases = {
      {"10.0.0.5", "203.0.113.9", "10.0.0.5"},
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
      {"127.0.0.1", "203.0.113.9, 1.1.1.1", "127.0.0.1"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto r = get("/");
    r.peer = tcp_peer(c.peer);
    if (c.cf) r.headers.emplace_back("cf-connecting-ip", *c.cf);
    EXPECT_TRUE(sends(request_head(r, false), std::string("X-Forwarded-For: ") + c.want)) << c.peer;
  }

  // These methods normally carry a body, so an empty one is announced with an explicit zero.
  for (const char* m : {"POST", "PUT", "PATCH"}) {
    auto r = get("/");
    r.method = m;
    EXPECT_TRUE(sends(request_head(r, false), "Content-Length: 0")) << m;
  }
  auto body = get("/");
  body.method = "DELETE";
  body.body = "abc";
  EXPECT_TRUE(sends(request_head(body, false), "Content-Length: 3"));
  // The upgrade value is matched without regard to case, and Connection is read as a list in which
  // Upgrade may come second. The method must be GET: the same headers on a POST do not count.
  auto ws = get("/ws", {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}});
  EXPECT_TRUE(wants_websocket(ws));
  std::string wh = request_head(ws, true);
  EXPECT_TRUE(sends(wh, "Connection: Upgrade") && sends(wh, "Upgrade: websocket")) << wh;
  ws.method = "POST";
  EXPECT_FALSE(wants_websocket(ws));
}

// One connection on a loopback port: reads the request head, then sends
// the scripted answer and closes.
class Upstream {
 public:
  explicit Upstream(std::string answer) {
    // The thread uses `listener_` and `request_`, which are ready by now because all members are
    // initialised before the constructor's body runs, whatever their order in the class.
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      // Shutting down the write side afterwards marks the end of the answer, which responses
      // without a length rely on. The loop then reads until the client closes: closing a socket
      // with unread input can reset the connection and lose the answer on its way.
      kyv_test::write_all(c, answer);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  // If nobody ever connected, the thread is still blocked in `accept4`; shutting down the listener
  // wakes it, and without that the join would hang.
  ~Upstream() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }
  // Waits for the connection to finish, so `request_` is complete and no longer shared with the
  // thread when it is read.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  kyv_test::LoopbackListener listener_ = kyv_test::listen_loopback(4);
  std::thread thread_;
  std::string request_;
};

// Takes every write in full and never fails, so an error returned by the copier comes from the
// upstream's answer and not from the client's side.
struct StringSink : http::Sink {
  std::string out;
  std::size_t write(const char* d, std::size_t n, std::error_code&) override {
    out.append(d, n);
    return n;
  }
  std::error_code flush() override { return {}; }
};

struct Got {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string error;  // the copier's, or forward's failure
  bool upgrade = false;
};

Got run(const std::string& answer, http::Request req = get("/")) {
  // Declared before the forwarder's result and so destroyed after it. Its destructor joins a
  // thread that reads until the other end closes, which has to have happened by then.
  Upstream up(answer);
  Got g;
  auto r = forward(req, "127.0.0.1", up.port());
  // No usable answer came back: `status` stays 0 and only `error` is set.
  if (!r) {
    g.error = r.error();
    return g;
  }
  g.status = r->status;
  g.headers = r->headers;
  g.upgrade = r->upgrade != nullptr;
  // The body is copied only now, after the status and headers are known. A fault halfway through
  // therefore leaves the status as it was, with `error` set and `body` holding whatever had been
  // written.
  if (r->stream) {
    StringSink sink;
    auto f = r->stream->take();
    if (auto ec = (*f)(sink)) g.error = ec.message();
    g.body = sink.out;
  }
  return g;
}

TEST(ForwarderAnswer, Table) {
  struct Case {
    std::string what;
    std::string answer;
    int status;
    std::string body;
    std::string error;
    std::string method = "GET";
  };
  // Chunk sizes are hexadecimal: 1A is 26, the whole alphabet, and 3 more bytes make a body of 29;
  // the extension after the semicolon is ignored. The bad size comes after a good head, so the
  // status is still 200 and the error is the copier's. Interim answers such as 103 are skipped.
  // The last three cases fail before any head is accepted and so have status 0.
  std::vector<Case> cases = {
      {"103 then 200", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", ""},
      {"chunked with an extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\n\r\n",
       200, "abcdefghijklmnopqrstuvwxyz123", ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n", 200, "", "bad chunk size"},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "", "", "HEAD"},
      {"until close", "HTTP/1.1 404 Not Found\r\n\r\nall of it", 404, "all of it", ""},
      {"exact length stops there", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc", ""},
      {"head too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n", 0, "",
       "the app's response headers are too large"},
      {"closes before its head", "HTTP/1.1 200 OK\r\n", 0, "", "the app closed the connection without answering"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", "bad response from the app: invalid HTTP version"},
  };
  for (const auto& c : cases) {
    auto req = get("/");
    req.method = c.method;
    Got g = run(c.answer, req);
    EXPECT_EQ(g.status, c.status) << c.what;
    EXPECT_EQ(g.body, c.body) << c.what;
    EXPECT_EQ(g.error, c.error) << c.what;
  }
}

TEST(ForwarderAnswer, CookiesAndHopHeaders) {
  Got g = run(
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nSet-Cookie: sid=1; Domain=.example; "
      "Path=/; HttpOnly\r\nSet-Cookie: kyv_session=stolen; Path=/\r\nSet-Cookie:  CF_Authorization=x\r\nX-App: "
      "yes\r\nContent-Length: 0\r\n\r\n");
  // The whole list is compared, so a header that slipped through would fail the test. The app's
  // cookie loses its Domain attribute and keeps the others. Cookies with the platform's names are
  // dropped, whatever their case or leading spaces. The connection headers and the length are gone
  // as well.
  http::Headers want = {{"Set-Cookie", "sid=1; Path=/; HttpOnly"}, {"X-App", "yes"}};
  EXPECT_EQ(g.headers, want);
}

TEST(ForwarderAnswer, UpgradeOnlyWhenTheAppSwitches) {
  auto ws = get("/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "k"}});
  Got up = run("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: abc=\r\n\r\n",
               ws);
  EXPECT_TRUE(up.upgrade);
  EXPECT_EQ(up.status, 101);
  // The client uses this header to verify the handshake, so it must pass through unchanged.
  EXPECT_NE(std::find(up.headers.begin(), up.headers.end(), std::pair<std::string, std::string>("Sec-WebSocket-Accept", "abc=")),
            up.headers.end());
  // An app may decline the switch. Its answer is then an ordinary one, with status and body,
  // although the request asked for a websocket.
  Got refused = run("HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno", ws);
  EXPECT_FALSE(refused.upgrade);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "no");
}

// An app that switches to a websocket and then echoes every byte.
TEST(ForwarderRelay, EchoesAtOnceBothWays) {
  int port = kyv_test::free_port();
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::thread app([lfd] {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // "hello" leaves in the same send as the head, so the forwarder may read it along with the
    // headers. Those extra bytes belong to the websocket and must still reach the client.
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhello";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::close(c);
  });
  auto req = get("/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  auto r = forward(req, "127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->upgrade);
  int sv[2];
  // The pair plays the client's connection: the relay works on `sv[0]` while the test reads and
  // writes on `sv[1]`.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  kyv_server::server::conn::FdStream client(sv[0]);
  auto cb = r->upgrade->take();
  // The relay blocks until the connection ends, so it runs on a thread of its own while the test
  // talks through it.
  std::thread relay([&] { (*cb)(client); });

  // Never asks for more than is still missing, so bytes of a later message stay in the socket.
  // Returns fewer than `n` bytes if the other side closes early.
  auto read_n = [&](std::size_t n) {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      ssize_t k = ::recv(sv[1], buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  };
  EXPECT_EQ(read_n(5), "hello");
  // A relay that waited out a timed read on one side before looking at
  // the other would need at least 20 ms a round.
  auto start = std::chrono::steady_clock::now();
  // Each message is two bytes, from "m0" to "m9", and the changing digit shows up a late or
  // repeated echo.
  for (int i = 0; i < 100; ++i) {
    std::string msg = "m" + std::to_string(i % 10);
    ASSERT_EQ(::send(sv[1], msg.data(), msg.size(), MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_n(2), msg);
  }
  // At 20 ms a round, 100 rounds would take 2000 ms, so the limit of 1500 ms tells the two kinds
  // of relay apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  ::shutdown(sv[1], SHUT_RDWR);
  // Closing the client's side ends the relay, which in turn ends the app's read loop; the joins
  // follow that order.
  relay.join();
  app.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ::close(lfd);
}

TEST(ForwarderAnswer, NothingListening) {
  auto r = forward(get("/"), "127.0.0.1", static_cast<std::uint16_t>(kyv_test::free_port()));
  ASSERT_FALSE(r.has_value());
  // The port differs from run to run, so the comparison stops before it.
  EXPECT_TRUE(r.error().starts_with("nothing answers on 127.0.0.1:")) << r.error();
}

}  // namespace
}  // namespace kyv_daemon::daemon::forwarder
