/*
 * Posts HTTP requests to small servers on this machine and checks the bytes sent, the reply read
 * back and the exact error with its retryable flag. Each server hands a connected socket to a
 * handler, which answers, stalls, trickles or hangs up to steer the client down one path. Refusals
 * decided by the client itself are marked not retryable, while silent, broken or untrusted servers
 * give retryable errors. The handlers run beside the test, so what they record is locked, atomic,
 * or read only after the answer has arrived.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/clock.h"
#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "support/local_server.h"
#include "support/test_tls.h"

namespace net = kyv_core::net;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP server whose handler also records each request.
class PostServer {
 public:
  using Reply = std::function<void(int fd)>;
  explicit PostServer(Reply reply)
      : reply_(std::move(reply)), server_([this](int fd) {
          // The request is read and stored before the reply goes out, so a client that has its
          // answer can rely on requests() holding the entry.
          std::string req = kyv_test::read_http_request(fd);
          {
            // Held only for the push, so a reply that stalls does not block requests().
            std::lock_guard lock(mu_);
            requests_.push_back(req);
          }
          reply_(fd);
        }) {}

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy, because the handler may append while the caller is still looking.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Reply reply_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last so that it is built after, and destroyed before, the members its handler uses.
  kyv_test::LocalServer server_;
};

PostServer::Reply answer(std::string bytes) {
  // Captures a copy, since the handler runs after `answer` has returned.
  return [bytes](int fd) {
    kyv_test::write_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    // The shutdown above already gave the client its end of stream. Waiting for its close keeps
    // the socket open until the client is done, as an early close could reset the connection and
    // lose the answer.
    kyv_test::wait_for_close(fd);
  };
}

net::PostOptions quick() {
  net::PostOptions o;
  // Long enough for a local server, and short enough that a client stuck in a read fails the test
  // soon.
  o.dialer.io_timeout = 3s;
  return o;
}

// Puts the URL into its own copy of the request, so callers leave `.url` blank. The `true` allows
// private targets, without which the loopback servers would be refused.
net::Result<net::PostReply> post_to(const std::string& url, net::Request r = {},
                                    const net::PostOptions& o = quick()) {
  r.url = url;
  return net::post(net::default_tls(), true, r, o);
}

TEST(Post, WritesOneRequestAndReadsTheAnswer) {
  PostServer server(answer("HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok"));
  net::Request r{.url = "", .headers = {{"Content-Type", "application/json"}, {"X-Sig", "abc"}},
                 .body = "{\"a\":1}"};
  auto got = post_to(server.url("/hook?x=1#frag"), r);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 202);
  EXPECT_EQ(got->body, "ok");
  EXPECT_EQ(got->retry_after, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  // The whole request is compared, so header order counts: the fixed headers come first, then the
  // caller's in the order given. The query is sent and the fragment is not; 7 is the byte length
  // of {"a":1}.
  EXPECT_EQ(server.requests()[0],
            "POST /hook?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: kyv/1.8.0\r\nContent-Length: 7\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nX-Sig: abc\r\n\r\n{\"a\":1}");
}

TEST(Post, HostHeader) {
  struct Case {
    const char* url;
    const char* want;
  };
  // A port is left out only when it is the default of the URL's own scheme: 443 vanishes after
  // https but stays after http. IPv6 hosts keep their brackets, with or without a port.
  const Case cases[] = {
      {"https://hooks.example/x", "hooks.example"},
      {"https://hooks.example:443/x", "hooks.example"},
      {"https://hooks.example:8443/x", "hooks.example:8443"},
      {"http://hooks.example:80/", "hooks.example"},
      {"http://hooks.example:443/", "hooks.example:443"},
      {"https://[2001:db8::1]/", "[2001:db8::1]"},
      {"http://[::1]:8080/", "[::1]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::host_header(*net::parse_url(c.url)), c.want) << c.url;
}

TEST(Post, Ipv6TargetSendsItsHostInBrackets) {
  // Declared before the server, so it is still alive while a handler can write to it.
  std::string request;
  std::unique_ptr<kyv_test::LocalServer> server;
  // The server's constructor throws if it cannot listen on the IPv6 loopback; such a machine skips
  // the test.
  try {
    server = std::make_unique<kyv_test::LocalServer>(
        [&](int fd) {
          request = kyv_test::read_http_request(fd);
          kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        },
        AF_INET6);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  std::string port = std::to_string(server->port());
  auto got = post_to("http://[::1]:" + port + "/v6");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Read without a lock: the handler filled the string before it wrote the answer that has now
  // arrived.
  EXPECT_TRUE(request.starts_with("POST /v6 HTTP/1.1\r\nHost: [::1]:" + port + "\r\n")) << request;
}

TEST(Post, RefusalsBeforeAnythingIsSent) {
  PostServer server(answer("HTTP/1.1 200 OK\r\n\r\n"));
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allow_private;
    std::string message;
  };
  // A line break in a value would start a header of its own, as "b\r\nX-Injected: 1" shows, and a
  // colon would end the name early. The message prints a carriage return in escaped form, so it
  // stays on one line.
  const Case cases[] = {
      {"ftp://x/", {}, true, "the URL must start with http:// or https://"},
      {server.url(), {{"X-A", "b\r\nX-Injected: 1"}}, true, "a bad header \"X-A\""},
      {server.url(), {{"X-A", "b\nc"}}, true, "a bad header \"X-A\""},
      {server.url(), {{"X-A:b", "c"}}, true, "a bad header \"X-A:b\""},
      {server.url(), {{"X\rA", "c"}}, true, "a bad header \"X\\rA\""},
      {server.url(), {}, false,
       "refusing 127.0.0.1: 127.0.0.1 is loopback; private targets are off (a platform admin can "
       "allow them)"},
  };
  for (const auto& c : cases) {
    // The body would show up in the recorded requests if any case got as far as writing.
    net::Request r{.url = c.url, .headers = c.headers, .body = "secret"};
    auto got = net::post(net::default_tls(), c.allow_private, r, quick());
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error(), (net::SendError{c.message, false}));
  }
  // The header cases connected but wrote nothing.
  for (const auto& req : server.requests()) EXPECT_EQ(req, "");
}

// An IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> own_non_loopback_v4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto ip = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(ip.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, buf, sizeof buf);
    // Ends the loop through its condition rather than by returning, so the list is still freed.
    found = buf;
  }
  freeifaddrs(list);
  return found;
}

TEST(Post, BearerTokensGoOverPlainHttpOnlyToLoopback) {
  // The scheme is in lower case to show that the token is recognised whatever its case.
  net::Request r{.url = "", .headers = {{"Authorization", "bearer t0ken"}}, .body = ""};
  PostServer local(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(post_to(local.url(), r).has_value());
  EXPECT_NE(local.requests().at(0).find("bearer t0ken"), std::string::npos);

  auto own = own_non_loopback_v4();
  // The loopback half has already been checked when a machine without another address skips here.
  if (!own) GTEST_SKIP() << "no non-loopback address to test with";
  std::atomic<int> received{0};
  kyv_test::LocalServer remote(
      [&](int fd) {
        // A connection that closes without sending anything reads as empty and is not counted, so
        // the counter tells whether a request left the client.
        if (!kyv_test::read_http_request(fd).empty()) ++received;
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      },
      AF_INET, own->c_str());
  std::string url = "http://" + *own + ":" + std::to_string(remote.port()) + "/";
  r.url = url;
  // Private targets are allowed here, so the refusal can only come from the bearer token rule.
  auto refused = net::post(net::default_tls(), true, r, quick());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (net::SendError{"refusing to send a bearer token to " + *own +
                                " over plain http (use https)",
                            false}));
  EXPECT_EQ(received.load(), 0);
  // Other headers still go there.
  r.headers = {{"X-Token", "t"}};
  // The same server accepts this one, which shows that it was reachable and that the token caused
  // the refusal.
  EXPECT_TRUE(net::post(net::default_tls(), true, r, quick()).has_value());
  EXPECT_EQ(received.load(), 1);
}

TEST(Post, CompletesOnContentLengthWithoutWaitingForTheClose) {
  PostServer server([](int fd) {
    // Only two of the five promised body bytes, so the client must read again.
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
    std::this_thread::sleep_for(20ms);  // a second read is needed
    kyv_test::write_all(fd, "cde");
    kyv_test::wait_for_close(fd);  // never closes first
  });
  auto got = post_to(server.url());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->body, "abcde");
}

TEST(Post, AnswersThatEndAtTheClose) {
  struct Case {
    std::string bytes;
    std::uint16_t status;
    std::string body;
  };
  // None of these has a Content-Length, so the body runs up to the close. Chunked framing comes
  // back undecoded, the redirect is returned rather than followed, and each of the two invalid
  // bytes becomes U+FFFD, which is ef bf bd in UTF-8.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "3\r\nabc\r\n0\r\n\r\n"},
      {"HTTP/1.1 302 Found\r\nLocation: http://169.254.169.254/\r\n\r\n", 302, ""},
      {"HTTP/1.1 500 Oops\r\n\r\nbad \xff\xfe bytes", 500, "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
  };
  for (const auto& c : cases) {
    PostServer server(answer(c.bytes));
    auto got = post_to(server.url());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(Post, StopsReadingAt64KiB) {
  std::atomic<std::size_t> sent{0};
  PostServer server([&](int fd) {
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    kyv_test::write_all(fd, head);
    std::string block(4096, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    // Keeps sending until the client goes away.
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) sent += block.size();
  });
  // The server never ends the body itself, so this returns only because the client stops reading,
  // and stopping early counts as success.
  auto got = post_to(server.url());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Far less is kept than is read: the reply holds only the first 512 bytes of the body.
  EXPECT_EQ(got->body.size(), 512u);
  EXPECT_EQ(got->body.substr(0, 3), "abc");
}

TEST(Post, RetryAfter) {
  struct Case {
    std::string headers;
    std::optional<std::uint64_t> want;
  };
  // Spaces and a leading plus are accepted. A date, a lone plus, a negative number or one too big
  // for 64 bits counts as no value, not as an error, and of two headers the first wins.
  const Case cases[] = {
      {"Retry-After: 120\r\n", 120},
      {"retry-after:   +7  \r\n", 7},
      {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", std::nullopt},
      {"Retry-After: +\r\n", std::nullopt},
      {"Retry-After: -5\r\n", std::nullopt},
      {"Retry-After: 99999999999999999999999\r\n", std::nullopt},
      {"Retry-After: 3\r\nRetry-After: 9\r\n", 3},
  };
  for (const auto& c : cases) {
    PostServer server(answer("HTTP/1.1 429 Too Many Requests\r\n" + c.headers + "\r\n"));
    auto got = post_to(server.url());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 429);
    EXPECT_EQ(got->retry_after, c.want) << c.headers;
  }
}

TEST(Post, BrokenAnswers) {
  struct Case {
    std::string bytes;
    std::string message_tail;
  };
  // The first case closes before the blank line that ends the head, and the second sends nothing;
  // both are incomplete. The other two have a full head whose status line cannot be parsed.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Half: y", ": an incomplete HTTP answer"},
      {"", ": an incomplete HTTP answer"},
      {"HTTP/1.1 abc\r\n\r\n", ": a bad HTTP answer: invalid response status"},
      {"NOTHTTP 200 OK\r\n\r\n", ": a bad HTTP answer: invalid HTTP version"},
  };
  for (const auto& c : cases) {
    PostServer server(answer(c.bytes));
    auto got = post_to(server.url());
    ASSERT_FALSE(got.has_value()) << c.bytes;
    EXPECT_EQ(got.error(), (net::SendError{"127.0.0.1" + c.message_tail, true})) << c.bytes;
  }
}

TEST(Post, SilentServerFailsAtTheReadTimeout) {
  PostServer server([](int fd) { kyv_test::wait_for_close(fd); });
  net::PostOptions o;
  // Real time, unlike the 30 s deadline tested below, so it is kept short.
  o.dialer.io_timeout = 100ms;
  auto got = post_to(server.url(), {}, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            (net::SendError{"127.0.0.1: no answer within 100ms", true}));
}

TEST(Post, TricklingServerFailsAtTheDeadline) {
  kyv_core::clock::FakeClock clock;
  PostServer server([&](int fd) {
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    for (char c : bytes) {
      // Each byte costs 11 s of fake time, so three bytes make 33 s and pass the 30 s deadline. In
      // real time the bytes come about 2 ms apart, so the 3 s read timeout does not fire first.
      clock.advance(11s);
      // Once the client has given up, sending fails and the handler ends.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(2ms);
    }
    kyv_test::wait_for_close(fd);
  });
  net::PostOptions o = quick();
  // Only the overall deadline follows this clock; a socket read still waits in real time.
  o.clock = &clock;
  auto got = post_to(server.url(), {}, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (net::SendError{"127.0.0.1: no complete answer within 30s", true}));
}

class PostTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kyv_core::process::init();
    // Made once and shared by the suite's tests; TearDownTestSuite deletes it.
    cert_ = new kyv_test::TestCert(kyv_test::make_self_signed({"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() { delete cert_; }
  static net::TlsConfigPtr trusted() {
    // A self-signed certificate is its own issuer, so it serves as the only root needed to accept
    // the test server.
    return net::tls_with_roots(*net::RootStore::from_pem(cert_->cert_pem));
  }
  static kyv_test::TestCert* cert_;
};

kyv_test::TestCert* PostTls::cert_ = nullptr;

TEST_F(PostTls, HttpsAnswers) {
  struct Case {
    const char* name;
    bool close_notify;
    std::string bytes;
    std::string body;
  };
  const Case cases[] = {
      {"content length", true, "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone", "done"},
      {"clean close", true, "HTTP/1.1 201 Created\r\n\r\nto the end", "to the end"},
      {"close without a close notice after the head", false, "HTTP/1.1 201 Created\r\n\r\npart",
       "part"},
  };
  for (const auto& c : cases) {
    std::string request;
    kyv_test::LocalServer server([&](int fd) {
      kyv_test::serve_tls(fd, *cert_, [&](SSL* ssl) {
        request = kyv_test::tls_read_request(ssl);
        kyv_test::tls_write_all(ssl, c.bytes);
        // Without this call the client sees the connection end with no TLS close notice. Once the
        // head is complete that is accepted, and the body is what came before: "part".
        if (c.close_notify) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_RDWR);
      });
    });
    net::Request r{.url = "https://localhost:" + std::to_string(server.port()) + "/h",
                   .headers = {{"Authorization", "Bearer t"}},
                   .body = "x"};
    auto got = net::post(trusted(), true, r, quick());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->status, 201) << c.name;
    EXPECT_EQ(got->body, c.body) << c.name;
    EXPECT_TRUE(request.starts_with("POST /h HTTP/1.1\r\nHost: localhost:" +
                                    std::to_string(server.port()) + "\r\n"))
        << request;
  }
}

TEST_F(PostTls, UntrustedServerIsAWriteFailure) {
  // The handler is empty because the client should give up during the handshake, before any HTTP
  // is exchanged.
  kyv_test::LocalServer server([&](int fd) { kyv_test::serve_tls(fd, *cert_, [](SSL*) {}); });
  // The default roots do not include the test certificate; `trusted()` would accept it.
  auto got = net::post(net::default_tls(), true,
                       {.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/",
                        .headers = {},
                        .body = ""},
                       quick());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().retryable);
  EXPECT_EQ(got.error().message, "127.0.0.1: invalid peer certificate: self-signed certificate");
}

TEST(ResponseComplete, Table) {
  struct Case {
    std::string bytes;
    bool want;
  };
  // Complete means a whole head with a valid status, a readable Content-Length and at least that
  // many body bytes; extra bytes do no harm. Of two lengths the first counts, so 1 then 5 is
  // satisfied by "a". 18446744073709551615 is the largest 64-bit value: adding the head's size to
  // it would wrap to a small number, yet the answer must stay false.
  const Case cases[] = {
      {"", false},
      {"HTT", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", true},
      {"HTTP/1.1 200 OK\r\ncontent-length:  +2 \r\n\r\nabc", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\nab", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: two\r\n\r\nab", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\na", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\na", false},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false},
  };
  // False does not mean broken: an answer without Content-Length stays false here, since only the
  // close can end it.
  for (const auto& c : cases) EXPECT_EQ(net::response_complete(c.bytes), c.want) << c.bytes;
}

}  // namespace
