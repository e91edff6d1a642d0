#include "kyv_server/server/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>

namespace {

using namespace kyv_server::server::http;

// Collects what an answer writes.
class Collect : public Sink {
 public:
  std::string bytes;
  std::size_t write(const char* d, std::size_t n, std::error_code&) override {
    bytes.append(d, n);
    return n;
  }
  std::error_code flush() override { return {}; }
};

std::string wire(Response r) {
  Collect c;
  EXPECT_FALSE(write_response(c, r));
  return c.bytes;
}

TEST(HttpWire, TextAnswerIsWrittenByteForByte) {
  EXPECT_EQ(wire(Response::text(404, "not found")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\nnot found\n");
}

TEST(HttpWire, StatusLinesCarryTheStandardPhrases) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {201, "201 Created"},       {302, "302 Found"},           {409, "409 Conflict"},
      {429, "429 Too Many Requests"}, {502, "502 Bad Gateway"}, {504, "504 Gateway Timeout"},
      {599, "599 "},  // no registered phrase: an empty one
  };
  for (const auto& [code, line] : cases) {
    EXPECT_TRUE(wire(Response::text(code, "x")).starts_with(fmt::format("HTTP/1.1 {}\r\n", line))) << code;
  }
  EXPECT_EQ(reason(413), "Content Too Large");
  EXPECT_EQ(reason(431), "Request Header Fields Too Large");
}

TEST(HttpWire, HeadersAreFilteredAndKeptInOrder) {
  Response r = Response::text(200, "ok")
                   .header("content-LENGTH", "99")
                   .header("Connection", "keep-alive")
                   .header("Transfer-Encoding", "chunked")
                   .header("X-Bad", "a\r\nInjected: 1")
                   .header("X:Bad", "v")
                   .header("Set-Cookie", "a=1")
                   .header("Set-Cookie", "b=2");
  EXPECT_EQ(wire(std::move(r)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\nok\n");
}

TEST(HttpWire, StreamedAnswerHasNoLengthAndSkipsTheBody) {
  int runs = 0;
  Response r = Response::streamed(200, "text/event-stream", [&](Sink& s) {
    ++runs;
    return s.write_all("data: 1\n\n");
  });
  r.body = "never sent";
  Response shared = r;
  EXPECT_EQ(wire(std::move(r)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "\r\ndata: 1\n\n");
  // The copy shares the slot: the writer ran once.
  wire(std::move(shared));
  EXPECT_EQ(runs, 1);
}

TEST(HttpWire, UpgradeHead) {
  Response r = Response::upgraded("websocket", [](Duplex&) {}).header("Sec-WebSocket-Accept", "abc");
  EXPECT_EQ(upgrade_head(r),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Accept: abc\r\n\r\n");
}

TEST(HttpWire, JsonWithInvalidUtf8StillWrites) {
  Response r = Response::json(200, nlohmann::json{{"out", std::string("ok\xff\xfe")}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"out\":\"ok\xef\xbf\xbd\xef\xbf\xbd\"}\n");
  auto back = nlohmann::json::parse(r.body);
  EXPECT_EQ(back["out"], "ok\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(r.get_header("content-type"), "application/json");
}

TEST(HttpRequest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  Request req;
  req.headers = {{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(req.header("CONTENT-TYPE"), "a");
  EXPECT_FALSE(req.header("accept"));
}

TEST(HttpTarget, Split) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"/a?b?c", "/a", "b?c"},
      {"/a?", "/a", ""},
      {"/a#frag", "/a#frag", std::nullopt},
      {"/", "/", std::nullopt},
      {"http://host:80", "/", std::nullopt},
      {"http://host/x?y", "/x", "y"},
      {"https://host/p", "/p", std::nullopt},
      {"https://", "/", std::nullopt},
      {"http://", "/", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"*", std::nullopt, std::nullopt},
      {"HTTP://host/x", std::nullopt, std::nullopt},
      {"host:80", std::nullopt, std::nullopt},
      {"ftp://h/x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_target(c.target);
    if (!c.path) {
      EXPECT_FALSE(got) << c.target;
      continue;
    }
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->path, *c.path) << c.target;
    EXPECT_EQ(got->query, c.query) << c.target;
  }
}

TEST(HttpPeer, TextForm) {
  EXPECT_EQ(peer_text(UnixPeer{1000}), "Unix { uid: Some(1000) }");
  EXPECT_EQ(peer_text(UnixPeer{}), "Unix { uid: None }");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(51514);
  inet_pton(AF_INET, "192.0.2.10", &a.sin_addr);
  EXPECT_EQ(peer_text(TcpPeer{SocketAddr::of(reinterpret_cast<sockaddr*>(&a), sizeof a)}), "Tcp(192.0.2.10:51514)");
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(8080);
  inet_pton(AF_INET6, "::1", &b.sin6_addr);
  EXPECT_EQ(peer_text(TcpPeer{SocketAddr::of(reinterpret_cast<sockaddr*>(&b), sizeof b)}), "Tcp([::1]:8080)");
}

}  // namespace
