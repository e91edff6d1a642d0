// Streamed downloads and chunked uploads.
#include "kyv_core/client/stream.h"

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "support/fixture_server.h"
#include "support/errors.h"

namespace kyv_core::client {
namespace {

using namespace std::chrono_literals;
using kyv_test::FixtureConnection;
using kyv_test::FixtureServer;
using kyv_test::http_response;
using kyv_test::json_response;
using stream::BodyReader;

Client client_for(const FixtureServer& s) {
  Client c;
  c.socket = s.socket();
  return c;
}

// Sends the bytes in pieces of `step`, then closes.
FixtureServer::Script download(std::string bytes, std::size_t step = 1 << 20) {
  return [bytes, step](FixtureConnection& c) {
    c.read_request();
    c.trickle(bytes, step, 0ms);
  };
}

// Reads the whole body in small reads; the error text when one fails.
std::pair<std::string, std::string> drain(BodyReader& r, std::size_t read_size = 7) {
  std::string out;
  std::vector<char> buf(read_size);
  try {
    for (;;) {
      std::size_t n = r.read(buf.data(), buf.size());
      if (n == 0) break;
      out.append(buf.data(), n);
    }
  } catch (const error::Error& e) {
    return {out, e.message()};
  }
  EXPECT_EQ(r.read(buf.data(), buf.size()), 0u);  // the end stays the end
  return {out, ""};
}

TEST(GetStream, DecodesEachFramingWhileReading) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>('a' + i % 26);
  struct Case {
    std::string answer;
    std::size_t step;
    std::string body;
    std::string error;
  };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {chunked_head + "1f;x=y\r\n" + data.substr(0, 31) + "\r\n+10d\r\n" + data.substr(31) +
           "\r\n0\r\nX-Checksum: 1\r\n\r\n",
       3, data, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + data, 5, data, ""},
      {"HTTP/1.1 200 OK\r\n\r\n" + data, 64, data, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", 1, "abcd", "unexpected end of file"},
      {chunked_head + "8\r\nabcd", 2, "abcd", "unexpected end of file"},
      {chunked_head + "4\r\nabcd\r\n", 100, "abcd", "unexpected end of file"},
      {chunked_head + "zz\r\n", 100, "", "bad chunked body: invalid digit found in string"},
      {chunked_head + "+\r\n", 100, "", "bad chunked body: invalid digit found in string"},
      {chunked_head + " ;x\r\n", 100, "",
       "bad chunked body: cannot parse integer from empty string"},
      {chunked_head + "10000000000000000\r\n", 100, "",
       "bad chunked body: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    FixtureServer server(download(c.answer, c.step));
    BodyReader r =
        client_for(server).get_stream("/1.0/storage-pools/p/volumes/custom/v/export", 5s);
    auto [body, err] = drain(r);
    EXPECT_EQ(body, c.body) << c.answer;
    EXPECT_EQ(err, c.error) << c.answer;
  }
}

TEST(GetStream, ReadsLargerThanTheBufferGoStraightToTheSocket) {
  std::string data(600 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  FixtureServer server(download(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data,
      100 * 1024));
  BodyReader r = client_for(server).get_stream("/1.0/x", 5s);
  auto [body, err] = drain(r, 300 * 1024);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(body == data);
}

TEST(GetStream, TheRequestAndItsFailures) {
  FixtureServer server(kyv_test::respond([](const std::string& req) {
    std::string line = kyv_test::request_line(req);
    if (line.find("/gone") != std::string::npos) {
      return json_response(404, {{"error", "not found"}, {"type", "error"}});
    }
    if (line.find("/empty") != std::string::npos) return http_response(404, "");
    if (line.find("/bad") != std::string::npos)
      return std::string("HTTP/1.1 200 OK\r\nA b: c\r\n\r\n");
    if (line.find("/closed") != std::string::npos) return std::string("HTTP/1.1 200 OK\r\n");
    if (line.find("/endless") != std::string::npos)
      return "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x') + "\r\n\r\n";
    return http_response(200, "x");
  }));
  Client c = client_for(server).in_project("p");
  BodyReader ok = c.get_stream("/1.0/x", 5s);
  EXPECT_EQ(drain(ok).first, "x");
  EXPECT_EQ(server.requests().at(0),
            "GET /1.0/x?project=p HTTP/1.1\r\nHost: incus\r\nUser-Agent: kyv/1.8.0\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(kyv_test::error_of([&] { c.get_stream("/1.0/gone", 5s); }).message(),
            "incusd: GET /1.0/gone?project=p: not found (HTTP 404)");
  EXPECT_EQ(kyv_test::error_of([&] { c.get_stream("/1.0/empty", 5s); }).message(),
            "incusd: GET /1.0/empty?project=p: HTTP 404 (HTTP 404)");
  EXPECT_EQ(kyv_test::error_of([&] { c.get_stream("/1.0/bad", 5s); }).message(),
            "protocol: bad HTTP response: invalid header name");
  EXPECT_EQ(kyv_test::error_of([&] { c.get_stream("/1.0/closed", 5s); }).message(),
            "protocol: incusd closed before a response");
  EXPECT_EQ(kyv_test::error_of([&] { c.get_stream("/1.0/endless", 5s); }).message(),
            "protocol: bad HTTP response: head longer than 16384 bytes");
}

// An in-memory upload source handing out at most `piece` bytes a read,
// failing after `fail_after` bytes when set.
class PieceSource : public stream::ByteSource {
 public:
  PieceSource(std::string data, std::size_t piece, std::optional<std::size_t> fail_after = {})
      : data_(std::move(data)), piece_(piece), fail_after_(fail_after) {}
  std::size_t read(char* buf, std::size_t size) override {
    if (fail_after_ && pos_ >= *fail_after_) {
      throw error::Error(error::IoError::custom(error::IoKind::Other, "disk on fire"));
    }
    std::size_t n = std::min({size, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<std::size_t> fail_after_;
  std::size_t pos_ = 0;
};

TEST(PostStream, SendsEachReadAsOneChunk) {
  FixtureServer server(kyv_test::respond([](const std::string&) {
    return json_response(202, {{"type", "async"}, {"operation", "/1.0/operations/up"}});
  }));
  std::string data(600 * 1024, 'q');
  PieceSource source(data, 256 * 1024);
  Reply r = client_for(server).in_project("p").post_stream(
      "/1.0/storage-pools/default/volumes/custom", {{"Content-Type", "application/octet-stream"}},
      source, 5s);
  EXPECT_TRUE(r.async);
  EXPECT_EQ(r.operation, "/1.0/operations/up");
  std::string req = server.requests().at(0);
  std::string head =
      "POST /1.0/storage-pools/default/volumes/custom?project=p HTTP/1.1\r\nHost: incus\r\n"
      "User-Agent: kyv/1.8.0\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  std::string want = head + "40000\r\n" + std::string(0x40000, 'q') + "\r\n40000\r\n" +
                     std::string(0x40000, 'q') + "\r\n16000\r\n" + std::string(0x16000, 'q') +
                     "\r\n0\r\n\r\n";
  EXPECT_TRUE(req == want) << req.substr(0, 400);
}

TEST(PostStream, RefusalsAndFailures) {
  // Answers after the head, without reading the body, and closes.
  auto early = [](std::string answer) {
    return [answer](FixtureConnection& c) {
      c.read_head();
      c.send(answer);
    };
  };
  struct Case {
    std::string answer;
    std::optional<std::size_t> fail_after;
    std::string message;
    std::size_t size = 8 << 20;  // more than the socket holds: the send breaks
  };
  const Case cases[] = {
      // refused while the body is still being sent: the refusal, not the write failure
      {json_response(400, {{"type", "error"}, {"error", "bad backup"}}), std::nullopt,
       "incusd: POST /1.0/backups: bad backup (HTTP 400)"},
      // a body that cannot be finished ends the upload at once, whatever incusd says meanwhile
      {json_response(400, {{"type", "error"}, {"error", "bad backup"}}), 0, "reading the body: disk on fire"},
      {json_response(200, {{"type", "sync"}}), 0, "reading the body: disk on fire"},
      {http_response(200, "<html>"), std::nullopt,
       "protocol: POST /1.0/backups: HTTP 200, undecodable body (syntax error while parsing "
       "value - invalid literal; last read: '<' at line 1 column 1)",
       16},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", std::nullopt,
       "protocol: truncated response from incusd", 16},
      // a send that breaks under an answer that is no refusal is the send's failure
      {json_response(200, {{"type", "sync"}}), std::nullopt, "Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    // small bodies are read whole before the answer, so their send succeeds
    FixtureServer server(c.size < 1024
                             ? kyv_test::respond([&c](const std::string&) { return c.answer; })
                             : FixtureServer::Script(early(c.answer)));
    PieceSource source(std::string(c.size, 'z'), 256 * 1024, c.fail_after);
    error::Error e = kyv_test::error_of([&] { client_for(server).post_stream("/1.0/backups", {}, source, 5s); });
    EXPECT_EQ(e.message(), c.message) << c.answer;
  }
}

}  // namespace
}  // namespace kyv_core::client
