/*
 * Drives the HTTP client against a loopback server whose handlers read raw requests and write
 * canned answers. Most answers echo the request line as the body, so a test can tell which request
 * an answer belongs to, while the dial and accept counts show whether a connection was kept or
 * opened again. A connection ends when its handler returns, and the tests use that to force
 * redials.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "kyv_core/net.h"
#include "support/local_server.h"

namespace {

using kyv_core::net::HttpClient;
using kyv_core::net::HttpOptions;
using kyv_core::net::HttpRequest;

HttpOptions plain() {
  HttpOptions o;
  o.allow_private = true;
  o.timeout = std::chrono::seconds(10);
  return o;
}

HttpRequest req(std::string method, std::string url, std::size_t cap = 65536) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body_cap = cap;
  return r;
}

// Serves `per_connection` requests on each connection, then closes it.
kyv_test::LocalServer::Handler serve(int per_connection, std::atomic<int>& served) {
  // `served` is held by reference, so it must outlive the server; the tests declare it first for
  // that reason.
  return [per_connection, &served](int fd) {
    for (int i = 0; i < per_connection; ++i) {
      std::string r = kyv_test::read_http_request(fd);
      // An empty read means no further request is coming, so it ends the connection without being
      // counted.
      if (r.empty()) return;
      ++served;
      std::string line = r.substr(0, r.find("\r\n"));
      if (line.starts_with("GET /chunked")) {
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
      } else if (line.starts_with("HEAD ")) {
        // Content-Length announces 1234 bytes that never follow, as HEAD allows. A client that
        // waited for them would stall or swallow the next answer.
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nDocker-Content-Digest: d\r\n\r\n");
      } else if (line.starts_with("GET /big")) {
        kyv_test::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}", std::string(100, 'x')));
      } else {
        std::string body = line;
        kyv_test::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
      }
    }
  };
}

TEST(HttpClient, KeepsConnectionsAndFramesAnswers) {
  std::atomic<int> served{0};
  kyv_test::LocalServer server(serve(100, served));
  HttpClient http(plain());
  std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  for (int i = 0; i < 5; ++i) {
    auto r = http.send(req("GET", base + fmt::format("/n{}", i)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, fmt::format("GET /n{} HTTP/1.1", i));
  }
  auto head = http.send(req("HEAD", base + "/h"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(*head->header("docker-content-digest"), "d");
  auto chunked = http.send(req("GET", base + "/chunked"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abcde");
  auto after = http.send(req("GET", base + "/last"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /last HTTP/1.1");
  // Eight requests have gone over one connection by now. Bytes left unread from any answer would
  // have spoiled the one after it.
  EXPECT_EQ(http.dials(), 1u);
  EXPECT_EQ(server.accepted(), 1);

  // The cap is one byte below the 100-byte body. The send still succeeds with its status, but the
  // body is dropped and body_error is set.
  auto big = http.send(req("GET", base + "/big", 99));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->body_error);
  EXPECT_EQ(big->body, "");
}

TEST(HttpClient, AKeptConnectionTheServerClosedIsDialledAgain) {
  std::atomic<int> served{0};
  // One request per connection makes each later send find its kept connection closed. Three served
  // and three dials together show that no request was delivered twice.
  kyv_test::LocalServer server(serve(1, served));
  HttpClient http(plain());
  std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  for (int i = 0; i < 3; ++i) {
    auto r = http.send(req("PUT", base + "/p"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "PUT /p HTTP/1.1");
  }
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(http.dials(), 3u);
}

TEST(HttpClient, StreamedBodiesAreSentWhole) {
  std::atomic<int> served{0};
  std::string got;
  kyv_test::LocalServer server([&](int fd) {
    got = kyv_test::read_http_request(fd);
    kyv_test::write_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  });
  struct Src : kyv_core::client::stream::ByteSource {
    std::size_t left = 3 << 20;
    std::size_t read(char* buf, std::size_t n) override {
      // Odd-sized short reads make the client loop: 3145728 bytes at 7777 or fewer a time take at
      // least 405 reads. Once `left` is 0 the source returns 0, which marks its end.
      n = std::min({n, left, std::size_t{7777}});
      std::memset(buf, 'z', n);
      left -= n;
      return n;
    }
  } src;
  HttpClient http(plain());
  HttpRequest r = req("PUT", fmt::format("http://127.0.0.1:{}/u", server.port()));
  r.source = &src;
  r.source_size = 3 << 20;
  auto a = http.send(r);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->status, 201);
  EXPECT_NE(got.find("Content-Length: 3145728\r\n"), std::string::npos);
  // The 4 skips the blank line's own bytes, leaving the body length alone.
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 3u << 20);

  // A source shorter than announced fails the request. A fresh client: the
  // server closes after each answer, and a streamed body is never replayed on
  // a redial, so a kept connection would fail with the reset instead.
  Src shorter;
  shorter.left = 10;
  r.source = &shorter;
  HttpClient fresh(plain());
  auto b = fresh.send(r);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("the body ended after 10 of 3145728 bytes"), std::string::npos) << b.error().message;
}

}  // namespace
