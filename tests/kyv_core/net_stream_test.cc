// Answers whose bodies are read as they arrive (HttpClient::open): every
// framing, bodies cut short, the connection kept only after a whole body,
// and the per-phase time limits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "kyv_core/net.h"
#include "support/local_server.h"

namespace {

using kyv_core::net::BodyStream;
using kyv_core::net::HttpClient;
using kyv_core::net::HttpOptions;
using kyv_core::net::HttpRequest;

HttpRequest get(std::uint16_t port, const std::string& path) {
  HttpRequest r;
  r.method = "GET";
  r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  return r;
}

// The whole body in small reads: the text, or the failure.
std::string drain(BodyStream& b, std::size_t piece = 3) {
  // With the default of three bytes per read, an 11-byte body takes several calls, so the stream
  // must resume in the middle of a chunk or a length count. A failure is appended to the bytes
  // already received, so one string comparison checks both.
  std::string out;
  std::string buf(piece, '\0');
  while (true) {
    auto n = b.read(buf.data(), buf.size());
    if (!n) return out + " <" + n.error().message + ">";
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Answers each request with the canned reply its path names, keeping the
// connection open unless the reply closes it.
kyv_test::LocalServer::Handler canned(std::atomic<int>& requests) {
  // The counter is held by reference and must outlive the server. The tests declare it first, so
  // it is destroyed last.
  return [&requests](int fd) {
    while (true) {
      const std::string r = kyv_test::read_http_request(fd);
      if (r.empty()) return;
      ++requests;
      // Skips the four characters of "GET " and stops at the next space: in "GET /length HTTP/1.1"
      // that space is at 11, and 11 - 4 = 7 characters give "/length".
      const std::string path = r.substr(4, r.find(' ', 4) - 4);
      if (path == "/length") {
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
      } else if (path == "/chunked") {
        // Chunk sizes are hexadecimal: 5, 1 and A (ten) bytes make a 16-byte body. The extension
        // after the semicolon and the trailer after the zero chunk must not show up in it.
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n");
      } else if (path == "/close") {
        // With neither a length nor chunks, the end of the connection is what marks the end of
        // this body, so the handler has to return here.
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
        return;
      } else if (path == "/short") {
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
        return;
      } else if (path == "/short-chunk") {
        // The chunk announces ten bytes and four are sent, so the close falls inside a chunk.
        kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123");
        return;
      } else if (path == "/empty") {
        kyv_test::write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
      } else if (path == "/silent") {
        kyv_test::wait_for_close(fd);
        return;
      } else {
        kyv_test::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
    }
  };
}

TEST(HttpStream, BodiesInEveryFraming) {
  std::atomic<int> requests{0};
  kyv_test::LocalServer server(canned(requests));
  HttpOptions o;
  o.allow_private = true;
  HttpClient http(o);
  struct Case {
    const char* path;
    const char* body;
    bool cut_short;
  };
  const Case cases[] = {
      {"/length", "hello world", false},
      {"/chunked", "hello 0123456789", false},
      {"/close", "until the end", false},
      {"/short", "only this <127.0.0.1: the body ended after 9 of 100 bytes>", true},
      {"/short-chunk", "0123 <127.0.0.1: the body was cut short>", true},
      {"/empty", "", false},
  };
  for (const auto& c : cases) {
    auto reply = http.open(get(server.port(), c.path));
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().message;
    // Drained before cut_short() is asked, so the answer is about a body already read to its end
    // or its failure.
    EXPECT_EQ(drain(reply->body), c.body) << c.path;
    EXPECT_EQ(reply->body.cut_short(), c.cut_short) << c.path;
  }
  auto r = http.open(get(server.port(), "/length"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.length(), 11u);
  EXPECT_EQ(drain(r->body, 64), "hello world");
  EXPECT_EQ(r->body.received(), 11u);
  // A failed body keeps failing.
  auto s = http.open(get(server.port(), "/short"));
  ASSERT_TRUE(s);
  (void)drain(s->body);
  char b[4];
  EXPECT_FALSE(s->body.read(b, sizeof b));
}

TEST(HttpStream, OnlyAWholeBodyGivesItsConnectionBack) {
  std::atomic<int> requests{0};
  kyv_test::LocalServer server(canned(requests));
  HttpOptions o;
  o.allow_private = true;
  HttpClient http(o);
  for (int i = 0; i < 3; ++i) {
    auto r = http.open(get(server.port(), i % 2 ? "/chunked" : "/length"));
    ASSERT_TRUE(r);
    (void)drain(r->body);
  }
  // An empty body is whole without being read.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(http.open(get(server.port(), "/empty")));
  // Three bodies read to the end and two empty ones, five requests in all, went over a single
  // connection.
  EXPECT_EQ(http.dials(), 1u);
  {
    auto r = http.open(get(server.port(), "/length"));
    ASSERT_TRUE(r);
    // Two of the 11 bytes are read. The other nine would be taken for the start of the next answer
    // if this connection were used again, hence the second dial below.
    char b[2];
    ASSERT_TRUE(r->body.read(b, sizeof b));
  }  // dropped half-read
  auto next = http.open(get(server.port(), "/length"));
  ASSERT_TRUE(next);
  EXPECT_EQ(drain(next->body), "hello world");
  EXPECT_EQ(http.dials(), 2u);
}

TEST(HttpStream, PhaseLimits) {
  std::atomic<int> requests{0};
  kyv_test::LocalServer server(canned(requests));
  HttpOptions o;
  o.allow_private = true;
  o.phases = kyv_core::net::PhaseLimits{};
  o.phases->head = std::chrono::milliseconds(300);
  HttpClient http(o);
  const auto start = std::chrono::steady_clock::now();
  auto r = http.open(get(server.port(), "/silent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "127.0.0.1: no complete answer within 300ms");
  // A loose bound: it shows the 300ms limit ended the wait without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
