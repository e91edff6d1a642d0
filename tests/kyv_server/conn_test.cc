/*
 * These tests drive the connection code from outside, mostly by sending raw bytes to a server on a
 * loopback port and comparing the bytes that come back. The shared echo handler returns the parsed
 * request as JSON, so a test can see what reached the handler as well as what was refused before
 * it. The Loopback tests share that handler and short time-outs, while the ConnServe tests build
 * their own server because each needs a special handler or the default limits. Timing tests
 * measure against those limits, so changing a limit means changing the numbers here. The last test
 * calls the head parser directly, without a socket.
 */
#include "kyv_server/server/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_server/server/listen.h"
#include "server_support.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

using namespace kyv_server_test;

// Answers with what it was given.
http::Handler echo() {
  // Headers go out as an array of pairs, not as an object, so that order and repeated names
  // survive. A request without a query gives null, which keeps it apart from an empty one.
  return handler_of([](const http::Request& r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    return http::Response::json(200, {{"method", r.method},
                                      {"path", r.path},
                                      {"query", r.query ? nlohmann::json(*r.query) : nlohmann::json()},
                                      {"headers", headers},
                                      {"body", r.body},
                                      {"peer", http::peer_text(r.peer)}});
  });
}

// The time-out tests wait for these limits to expire in real time, so 1.5 s keeps them quick while
// staying well above the 50 ms steps of the trickling client in SlowClients.
conn::Limits short_limits() {
  conn::Limits l;
  l.read_timeout = std::chrono::milliseconds(1500);
  l.write_timeout = std::chrono::milliseconds(1500);
  l.handshake_timeout = std::chrono::milliseconds(1500);
  return l;
}

struct Loopback : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so no connection or slot carries over from one
  // test to the next. Port 0 lets the system pick a free port, which is why requests go to
  // served.port().
  Served served{listen::HttpListener::bind_tcp("127.0.0.1:0"), echo(), short_limits()};
  std::string ask(std::string_view bytes) { return exchange(served.port(), bytes); }
};

TEST_F(Loopback, RefusalsBeforeTheHandler) {
  // 101 short headers come to under 1,000 bytes, far below the 65,536-byte head limit, so it is
  // the header count that is refused here and not the size.
  const std::string many_headers = [] {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) s += fmt::format("X-{}: v\r\n", i);
    return s + "\r\n";
  }();
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // Each row breaks one rule, and the exact body shows which check caught it. 70,000 bytes of
  // header value pass the head limit, and 4194305 is one more than the largest accepted body.
  // Header names compare without regard to case, so content-length: 6 conflicts with
  // Content-Length: 5. The literal after \xa0 is split because a hex escape takes in every hex
  // digit that follows, and the 2 would become part of it.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
       "request headers too large\n"},
      {many_headers, "HTTP/1.1 431 Request Header Fields Too Large", "too many headers\n"},
      {"G(T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid token\n"},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid header name\n"},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid header value\n"},
      {"GET / HTTP/1.1\rX\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid new line\n"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid HTTP version\n"},
      {"GET * HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request target\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 411 Length Required",
       "chunked request bodies are not supported; send Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\nhello!", "HTTP/1.1 400 Bad Request",
       "conflicting Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", "HTTP/1.1 413 Content Too Large",
       "request body too large\n"},
      // Framing that two readers could read two ways is refused outright.
      {"POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nhi", "HTTP/1.1 400 Bad Request", "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length:\t2\r\n\r\nhi", "HTTP/1.1 400 Bad Request", "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 2\t\r\n\r\nhi", "HTTP/1.1 400 Bad Request", "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 02\r\n\r\nhi", "HTTP/1.1 400 Bad Request", "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: \xc2\xa0" "2\r\n\r\nhi", "HTTP/1.1 400 Bad Request",
       "bad Content-Length\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad request: more than one Host header\n"},
      {"GET / HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad request: more than one Host header\n"},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid new line\n"},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid new line\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", "HTTP/1.1 400 Bad Request", "bad request: invalid new line\n"},
      {"\nGET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request: invalid new line\n"},
  };
  for (const auto& c : cases) {
    // Every case uses its own connection, so a refusal that closes one cannot affect the next.
    std::string got = ask(c.request);
    // Only the first 60 bytes of the request are printed on failure, since one of them is over
    // 70,000 bytes long.
    EXPECT_EQ(status_line(got), c.status) << c.request.substr(0, 60);
    EXPECT_EQ(body_of(got), c.body) << c.request.substr(0, 60);
  }
}

TEST_F(Loopback, RequestsTheHandlerSees) {
  struct Case {
    std::string request;
    std::string body;
  };
  // The accepted side of the framing rules. Spaces around the length are allowed though tabs are
  // not, and a repeated header is fine when both values agree, although the list form "5, 5" is
  // refused. The body is cut at the declared length: 2 with "hello" gives "he", and no length at
  // all gives an empty body even when bytes follow.
  const Case cases[] = {
      {"POST /x HTTP/1.1\r\nContent-Length:  5 \r\n\r\nhello", "hello"},
      {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\nhello", ""},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhello", "he"},
      {"POST /x HTTP/1.1\r\n\r\nhello", ""},
  };
  for (const auto& c : cases) {
    std::string got = ask(c.request);
    // This has to be an ASSERT: a refusal has a plain-text body, and parsing that as JSON on the
    // next line would throw.
    ASSERT_EQ(status_line(got), "HTTP/1.1 200 OK") << c.request;
    EXPECT_EQ(nlohmann::json::parse(body_of(got))["body"], c.body) << c.request;
  }
}

TEST_F(Loopback, ValuesAreTrimmedAndLossyAndTheVersionIsAlways11) {
  // One request covers three things: a 1.0 client is answered with a 1.1 status line, spaces and
  // tabs around a value are dropped, and the byte 0xff is not valid UTF-8.
  std::string got = ask("GET /p?q=1 HTTP/1.0\r\nX-A: \t padded \t\r\nX-B: \xff" "ok\r\n\r\n");
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  auto j = nlohmann::json::parse(body_of(got));
  EXPECT_EQ(j["path"], "/p");
  EXPECT_EQ(j["query"], "q=1");
  EXPECT_EQ(j["headers"][0], nlohmann::json::array({"X-A", "padded"}));
  // The bad byte arrives as U+FFFD, which is EF BF BD in UTF-8, and the rest of the value is kept.
  // The request is not refused for it.
  EXPECT_EQ(j["headers"][1], nlohmann::json::array({"X-B", "\xef\xbf\xbdok"}));
  // The client's port is picked by the system, so only the part before it can be compared.
  EXPECT_TRUE(j["peer"].get<std::string>().starts_with("Tcp(127.0.0.1:"));
}

TEST_F(Loopback, HeadLimitIsInclusive) {
  // The head is exactly 65,536 bytes with its empty line.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 19 and 4 bytes, so the filler is 65,513 bytes for the accepted head and
  // 65,514 for the refused one.
  std::string exact = start + std::string(65536 - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(status_line(ask(exact)), "HTTP/1.1 200 OK");
  std::string over = start + std::string(65537 - start.size() - end.size(), 'a') + end;
  EXPECT_EQ(status_line(ask(over)), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(Loopback, BodyLimitIsInclusive) {
  // Exactly 4 MiB is accepted; the table in RefusalsBeforeTheHandler has the other side of the
  // edge, 4194305, which gets 413.
  std::string body(4194304, 'b');
  std::string got = ask("POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + body);
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
}

TEST_F(Loopback, A413IsReadBackWholeWhileTheClientKeepsSending) {
  auto s = connect_tcp(served.port());
  // The declared length alone is over the limit, so the refusal does not depend on any body byte
  // arriving.
  send_all(s.get(), "POST / HTTP/1.1\r\nContent-Length: 9999999\r\n\r\n");
  // The client goes on sending its body; the server drops it and the
  // answer is not lost to a reset.
  std::thread sender([fd = s.get()] { send_all(fd, std::string(1 << 20, 'x')); });
  std::string got = read_to_close(s.get());
  // The sender holds only the descriptor number, so it must finish before s closes it. Destroying
  // a thread that was not joined would also end the process.
  sender.join();
  EXPECT_EQ(got,
            "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 23\r\n"
            "Connection: close\r\n\r\nrequest body too large\n");
}

TEST_F(Loopback, SlowClients) {
  // A head trickled past the deadline gets 408 ...
  {
    auto s = connect_tcp(served.port());
    std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
    std::string got;
    // The head and filler are 224 bytes at 50 ms each, about 11 s in all. No single gap comes near
    // the 1.5 s limit, so the 408 shows that the deadline covers the whole head and does not
    // restart with each byte.
    std::thread trickle([&] {
      for (char c : head + std::string(200, 'a')) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would kill the test process. The shutdown after the read makes this send fail,
        // so the thread stops early and the join does not wait for all 224 bytes.
        if (::send(s.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    got = read_to_close(s.get());
    ::shutdown(s.get(), SHUT_RDWR);
    trickle.join();
    EXPECT_EQ(status_line(got), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(body_of(got), "request timeout\n");
  }
  // ... a body that stalls gets 408 ...
  EXPECT_EQ(status_line(exchange(served.port(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false)),
            "HTTP/1.1 408 Request Timeout");
  // ... and a client that sends nothing is closed without a word.
  EXPECT_EQ(exchange(served.port(), "", false), "");
  // A peer that hangs up half-way gets nothing either.
  auto s = connect_tcp(served.port());
  // Only the sending side is shut afterwards, so the test can still read, and an empty result
  // means that the server closed without answering.
  send_all(s.get(), "GET / HT");
  ::shutdown(s.get(), SHUT_WR);
  EXPECT_EQ(read_to_close(s.get()), "");
}

TEST_F(Loopback, ExpectContinue) {
  // With the body still to come the interim answer comes first.
  auto s = connect_tcp(served.port());
  // The mixed case of 100-Continue is deliberate: the value has to match whatever its case.
  send_all(s.get(), "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n");
  char buf[64];
  // The body is held back until this read is done, so the final answer cannot be mixed in. The
  // buffer has room for more than the 25 bytes expected, which lets extra bytes show up in the
  // comparison.
  ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(s.get(), "abc");
  std::string rest = read_to_close(s.get());
  EXPECT_EQ(status_line(rest), "HTTP/1.1 200 OK");
  // With the body already there, none.
  std::string got = ask("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  // curl waits for the interim answer before it sends the body.
  kyv_test::TempDir dir;
  auto r = kyv_test::run_command(fmt::format(
      "curl -s -H 'Expect: 100-continue' --data-binary @/etc/os-release http://127.0.0.1:{}/up", served.port()));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["path"], "/up");
}

TEST(ConnServe, AThrowingHandlerGives500) {
  Served served(listen::HttpListener::bind_tcp("127.0.0.1:0"),
                handler_of([](const http::Request&) -> http::Response { throw std::runtime_error("boom"); }),
                short_limits());
  ::testing::internal::CaptureStderr();
  // The capture covers the whole process, so it also catches what the server's thread writes while
  // this request is handled.
  std::string got = exchange(served.port(), "GET /x HTTP/1.1\r\n\r\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_line(got), "HTTP/1.1 500 Internal Server Error");
  // The exception's own text, "boom", does not reach the client.
  EXPECT_EQ(body_of(got), "internal error\n");
  EXPECT_NE(err.find("kyv serve: handler panicked on GET /x\n"), std::string::npos);
}

TEST(ConnServe, InvalidUtf8InAReplyIsValidJson) {
  Served served(listen::HttpListener::bind_tcp("127.0.0.1:0"), handler_of([](const http::Request&) {
                  // A lone 0xe9 is not valid UTF-8, and nlohmann's dump throws on such a string by
                  // default. The reply therefore has to be written with bad bytes replaced, or
                  // this request would not end in a 200.
                  return http::Response::json(200, {{"stdout", std::string("caf\xe9\n")}});
                }),
                short_limits());
  std::string got = exchange(served.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_EQ(nlohmann::json::parse(body_of(got))["stdout"], "caf\xef\xbf\xbd\n");
}

TEST(ConnServe, UpgradeHandsOverTheConnection) {
  Served served(listen::HttpListener::bind_tcp("127.0.0.1:0"), handler_of([](const http::Request&) {
                  return http::Response::upgraded("echo", [](http::Duplex& d) {
                    char buf[5];
                    // read_exact gives back something that tests true on failure, so the echo is
                    // written only when all five bytes have arrived.
                    if (!d.read_exact(buf, 5)) (void)d.write_all(std::string(buf, 5) + "!");
                  });
                }),
                short_limits());
  auto s = connect_tcp(served.port());
  send_all(s.get(), "GET / HTTP/1.1\r\nUpgrade: echo\r\n\r\n");
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  std::string got(head.size(), '\0');
  // MSG_WAITALL with the exact size of the head takes that many bytes and no more, which leaves
  // everything after the 101 for the read at the end.
  ASSERT_EQ(::recv(s.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(got, head);
  send_all(s.get(), "hello");
  // This read returns because the connection is closed once the upgrade callback is done.
  EXPECT_EQ(read_to_close(s.get()), "hello!");
}

TEST(ConnServe, HeadIsAnsweredAsGetWithoutTheBody) {
  // Set on a server thread and read here, hence atomic. It is declared before the server so that
  // it outlives the handler, which holds a reference to it.
  std::atomic<bool> streamed{false};
  Served served(listen::HttpListener::bind_tcp("127.0.0.1:0"), handler_of([&](const http::Request& r) {
                  if (r.path == "/stream") {
                    return http::Response::streamed(200, "text/event-stream", [&](http::Sink& sink) {
                      streamed = true;
                      return sink.write_all("data: x\n\n");
                    });
                  }
                  // If the handler were shown HEAD it would answer 405, and the comparison of the
                  // two heads below would fail. The text reply gains a newline on its way out, as
                  // the expected body shows.
                  return http::Response::text(r.method == "GET" ? 200 : 405, "seen as " + r.method);
                }),
                short_limits());
  std::string get = exchange(served.port(), "GET /a HTTP/1.1\r\n\r\n");
  std::string head = exchange(served.port(), "HEAD /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(get), "seen as GET\n");
  EXPECT_EQ(head, get.substr(0, get.size() - body_of(get).size()));  // the same head, Content-Length included
  std::string stream_head = exchange(served.port(), "HEAD /stream HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(stream_head), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(stream_head), "");
  // For HEAD the stream callback must not run at all; dropping its output would not be enough, as
  // a stream may have no end.
  EXPECT_FALSE(streamed);
}

// How long the server keeps a connection after an early answer, from the
// client's first byte to the slot given back.
TEST(ConnServe, AnEarlyAnswerHoldsItsSlotAtMostTwoSeconds) {
  Served served(listen::HttpListener::bind_tcp("127.0.0.1:0"), echo());  // the daemon's 30 s time-outs
  auto s = connect_tcp(served.port());
  const auto start = std::chrono::steady_clock::now();
  send_all(s.get(), "G(T / HTTP/1.1\r\n\r\n");
  // The client neither sends more nor closes; the answer still reaches it
  // whole, ended by the server's half-close.
  EXPECT_EQ(body_of(read_to_close(s.get())), "bad request: invalid token\n");
  while (served.server().live.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Three seconds is the two-second bound with some slack, and far below the 30 s time-outs, so
  // waiting for one of those would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // Three hundred such clients at once: their slots come back within the
  // same bound, and the next client is served.
  std::vector<kyv_core::fd::UniqueFd> garbage;
  // The vector keeps all 300 sockets open, so no slot is freed by a client leaving; they come back
  // only through the server's own bound.
  for (int i = 0; i < 300; ++i) {
    garbage.push_back(connect_tcp(served.port()));
    send_all(garbage.back().get(), "\x16\x03\x01garbage\r\n\r\n");
  }
  const auto sent = std::chrono::steady_clock::now();
  std::string answer;
  while (std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
    // Anything but a 200 counts as no free slot yet and is tried again after 50 ms. The loop gives
    // up after 10 s so that the check below fails instead of hanging.
    answer = exchange(served.port(), "GET /next HTTP/1.1\r\n\r\n");
    if (status_line(answer) == "HTTP/1.1 200 OK") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
}

TEST(ConnParse, HeadParser) {
  // An empty line before the request line is skipped. std::get throws if the parser returned
  // anything but a Head, which fails the test.
  auto head = std::get<conn::Head>(conn::parse_head("\r\nGET /a HTTP/1.1\r\nHost: \tx\r\n\r\nrest"));
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/a");
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers[0].second, " \tx");  // raw: the reader of each header trims
  // The length counts the skipped empty line and the closing one but not what follows: 2 + 17 + 10
  // + 2 = 31, so "rest", the start of the body, begins at offset 31.
  EXPECT_EQ(head.length, std::string("\r\nGET /a HTTP/1.1\r\nHost: \tx\r\n\r\n").size());
  // Input that is merely cut short is Partial and not an error, whether it stops inside the
  // version or lacks only the closing empty line. That tells the caller to read more.
  EXPECT_TRUE(std::holds_alternative<conn::Partial>(conn::parse_head("GET /a HTTP/1.")));
  EXPECT_TRUE(std::holds_alternative<conn::Partial>(conn::parse_head("GET /a HTTP/1.1\r\nHost: x\r\n")));
}

}  // namespace
