/*
 * Checks the HTTP/1 parsers, the framing choice and the chunk helpers on plain strings, and the
 * buffered Conn reader on in-memory streams, so no socket is involved. The parser tests are tables
 * that pair an input with the exact error text or result, which makes the wording part of what is
 * tested. The Conn tests decide where one read stops and the next begins: Scripted cuts the input
 * at chosen places and then reports a normal end, while CutShort ends with an error.
 */
#include "kyv_egress/http1.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace kyv_egress::http1;
using kyv_core::error::IoKind;

// A stream that hands out the given reads one by one, then the end.
class Scripted : public kyv_core::net::Stream {
 public:
  explicit Scripted(std::vector<std::string> reads) : reads_(reads.begin(), reads.end()) {}
  // One read never joins two entries: a buffer larger than the front entry gets a short read, and
  // a smaller one leaves the remainder at the front for the next call. An empty entry would return
  // 0, which looks the same as the end of the stream.
  std::expected<std::size_t, IoError> read(char* buf, std::size_t len) override {
    ++calls;
    if (reads_.empty()) return 0;
    std::string& next = reads_.front();
    std::size_t n = std::min(len, next.size());
    std::copy_n(next.data(), n, buf);
    next.erase(0, n);
    if (next.empty()) reads_.pop_front();
    return n;
  }
  // Takes everything at once, so no test here sees a short write.
  std::expected<std::size_t, IoError> write(const char* buf, std::size_t len) override {
    written.append(buf, len);
    return len;
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::string written;
  int calls = 0;

 private:
  std::deque<std::string> reads_;
};

// Malformed heads give "bad request head: " and the reason, while a head that stops before its
// blank line, as in the last row, gives "incomplete request head". Bare LF line ends parse, but a
// CR inside a value does not.
TEST(Http1Parse, RequestErrors) {
  struct Row {
    std::string head;
    std::string want;  // error text; empty: parses
  };
  std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"GET / HTTP/1.1\nHost: a\n\n", ""},
      {"GET  / HTTP/1.1\r\n\r\n", "bad request head: invalid token"},
      {"G(T / HTTP/1.1\r\n\r\n", "bad request head: invalid token"},
      {"GET / HTTP/2.0\r\n\r\n", "bad request head: invalid HTTP version"},
      {"GET / HTTP/1.2\r\n\r\n", "bad request head: invalid HTTP version"},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "bad request head: invalid header name"},
      {"GET / HTTP/1.1\r\nName : x\r\n\r\n", "bad request head: invalid header name"},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", "bad request head: invalid header name"},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", "bad request head: invalid header value"},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "bad request head: invalid new line"},
      {"GET / HTTP/1.1\r\nA: b\r\n", "incomplete request head"},
  };
  for (const auto& r : rows) {
    auto got = parse_request(r.head);
    if (r.want.empty()) {
      // The streamed message is evaluated only when the check fails, so got.error() is not touched
      // on a parsed request.
      EXPECT_TRUE(got) << r.head << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << r.head;
      EXPECT_EQ(got.error(), r.want) << r.head;
    }
  }
}

TEST(Http1Parse, HundredFieldsAndOneMore) {
  // The blank line is left off so that both cases can build on the same 100 fields, X-0 to X-99.
  // X-last is then field 101 and is refused.
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(parse_request(head + "\r\n"));
  auto over = parse_request(head + "X-last: v\r\n\r\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "bad request head: too many headers");
}

TEST(Http1Parse, FirstLineRebuiltAndFieldsKept) {
  auto r = parse_request("POST /a?b=c HTTP/1.0\r\nX-Thing:  v a l  \r\nx-thing: two\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  // Only the minor digit is kept: 0 stands for HTTP/1.0.
  EXPECT_EQ(r->version, 0);
  EXPECT_EQ(r->head.first, "POST /a?b=c HTTP/1.0");
  ASSERT_EQ(r->head.headers.size(), 2u);
  // Blanks around a value are trimmed and those inside it stay. Fields whose names differ only in
  // case are not merged, and each keeps its own spelling and place.
  EXPECT_EQ(r->head.headers[0], (std::pair<std::string, std::string>{"X-Thing", "v a l"}));
  EXPECT_EQ(r->head.headers[1].first, "x-thing");
  r->target = "/z";
  // The first line is a string of its own, so a new target reaches the output only through this
  // call. Fields are written with one space after the colon, whatever the input had.
  r->rebuild_first();
  EXPECT_EQ(r->head.to_bytes(), "POST /z HTTP/1.0\r\nX-Thing: v a l\r\nx-thing: two\r\n\r\n");
}

TEST(Http1Parse, Responses) {
  auto ok = parse_response("HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->head.first, "HTTP/1.1 200 OK");
  auto bare = parse_response("HTTP/1.1 204\r\n\r\n");
  ASSERT_TRUE(bare);
  // A status line without a reason phrase is accepted and comes back with the space that would
  // precede the phrase.
  EXPECT_EQ(bare->head.first, "HTTP/1.1 204 ");
  // The status keeps its three digits, so the line reads back the same.
  auto zeros = parse_response("HTTP/1.1 007 Odd\r\n\r\n");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->head.first, "HTTP/1.1 007 Odd");
  auto bad = parse_response("HTTP/1.1 2x0 OK\r\n\r\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad response head: invalid response status");
  EXPECT_EQ(parse_response("HTTP/1.1 200 OK\r\n").error(), "incomplete response head");
}

TEST(Http1Head, SetRemoveTokens) {
  Head h;
  h.first = "GET / HTTP/1.1";
  h.headers = {{"accept-encoding", "gzip"}, {"Host", "a"}, {"ACCEPT-ENCODING", "br"}, {"Connection", "keep-alive, Upgrade"}};
  // Both spellings of the name are removed and one field is added at the end: 4 - 2 + 1 = 3.
  h.set("Accept-Encoding", "identity");
  ASSERT_EQ(h.headers.size(), 3u);
  EXPECT_EQ(h.headers.back(), (std::pair<std::string, std::string>{"Accept-Encoding", "identity"}));
  // The field name and its comma-separated tokens are both compared without regard to case.
  EXPECT_TRUE(h.has_token("connection", "upgrade"));
  EXPECT_FALSE(h.has_token("connection", "close"));
  h.headers.emplace_back("X", "\xff, close");
  EXPECT_FALSE(h.has_token("x", "close"));  // not UTF-8: absent
}

TEST(Http1Framing, Rows) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    bool response;
    std::string want;  // "none", "close", "chunked", "len N" or an error text
  };
  // With neither header, a response runs until the close and a request has no body. Equal lengths
  // collapse, so "5, 5" gives 5, while 5 and 6 conflict. "7," splits into "7" and an empty piece,
  // and that piece is the "" in the error.
  std::vector<Row> rows = {
      {{}, true, "close"},
      {{}, false, "none"},
      {{{"Content-Length", "5, 5"}}, false, "len 5"},
      {{{"Content-Length", "5"}, {"content-length", "6"}}, false, "conflicting Content-Length headers"},
      {{{"Content-Length", "+7"}}, true, "len 7"},
      {{{"Content-Length", "7,"}}, true, "bad Content-Length \"\""},
      {{{"Content-Length", "x"}}, true, "bad Content-Length \"x\""},
      {{{"Transfer-Encoding", "gzip, Chunked"}}, true, "chunked"},
      {{{"Transfer-Encoding", "gzip, Chunked"}}, false, "chunked"},
      {{{"Transfer-Encoding", "gzip"}}, true, "close"},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false, "both Transfer-Encoding and Content-Length"},
      // A request's codings must end in chunked, or its length is a guess.
      {{{"Transfer-Encoding", "gzip"}}, false, "Transfer-Encoding does not end in chunked"},
      {{{"Transfer-Encoding", "chunked, gzip"}}, false, "Transfer-Encoding does not end in chunked"},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}}, false,
       "Transfer-Encoding does not end in chunked"},
  };
  for (const auto& r : rows) {
    Head h;
    h.headers = r.headers;
    auto f = framing(h, r.response);
    std::string got;
    if (!f) {
      got = f.error();
    } else if (std::holds_alternative<None>(*f)) {
      got = "none";
    } else if (std::holds_alternative<Close>(*f)) {
      got = "close";
    } else if (std::holds_alternative<Chunked>(*f)) {
      got = "chunked";
    } else {
      // std::get throws if the framing is none of the four kinds, so a new kind needs its own
      // branch above.
      got = "len " + std::to_string(std::get<Length>(*f).n);
    }
    // The first two rows have no headers, so the label must not index into an empty list.
    EXPECT_EQ(got, r.want) << (r.headers.empty() ? "" : r.headers[0].second) << " response=" << r.response;
  }
}

TEST(Http1Chunks, SizeLines) {
  struct Row {
    std::string line;
    std::optional<std::uint64_t> want;
  };
  // Sizes are hexadecimal: "1a" is 26, and the extension after the semicolon is ignored. Leading
  // zeros do no harm, but a 1 followed by sixteen zeros is 2^64, one more than 64 bits can hold,
  // and is refused instead of wrapping to 0.
  std::vector<Row> rows = {
      {"1a;ext=1\r\n", 26},
      {"+F\r\n", 15},
      {"00000000000000001\r\n", 1},
      {"  10  \r\n", 16},
      {"-1\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"+\r\n", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},
      {"\xff\r\n", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = chunk_size(r.line);
    if (r.want) {
      ASSERT_TRUE(got) << r.line;
      EXPECT_EQ(*got, *r.want) << r.line;
    } else {
      ASSERT_FALSE(got) << r.line;
      EXPECT_EQ(got.error().text, "bad chunk size");
      EXPECT_EQ(got.error().kind, IoKind::InvalidData);
    }
  }
  // The text is 26 bytes long, written as lower-case 1a.
  EXPECT_EQ(chunk("hello world, 26 bytes long"), "1a\r\nhello world, 26 bytes long\r\n");
}

TEST(Http1Conn, HeadSplitOverReadsLeavesTheRest) {
  // The terminator falls across every pair of reads in turn.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The cut starts at 1 and stays below the head's size because an empty first entry would read as
  // the end of the stream.
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    Scripted s({head.substr(0, cut), head.substr(cut) + "BODY"});
    Conn c(s);
    auto got = c.read_head();
    ASSERT_TRUE(got) << cut;
    EXPECT_EQ(*got, head);
    // BODY arrived in the same read as the end of the head, so it has to come out of what Conn
    // buffered.
    auto rest = c.read_some(100);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "BODY");
  }
}

TEST(Http1Conn, HeadLimitsAndEnds) {
  {
    Scripted s({std::string(kMaxHead, 'a'), "\r\n\r\n"});
    Conn c(s);
    EXPECT_TRUE(c.read_head());  // exactly the limit buffered: one more read
  }
  {
    // One byte over the limit with no terminator is refused, although the terminator would be in
    // the next read.
    Scripted s({std::string(kMaxHead + 1, 'a'), "\r\n\r\n"});
    Conn c(s);
    auto got = c.read_head();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "head too large");
  }
  {
    // An end before the first byte is no error: the empty string tells the caller that no further
    // message comes. Once part of a head has arrived, as in the next block, the same end is
    // UnexpectedEof.
    Scripted s({});
    Conn c(s);
    auto got = c.read_head();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  {
    Scripted s({"GET / HT"});
    Conn c(s);
    auto got = c.read_head();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoKind::UnexpectedEof);
  }
}

// A TLS peer that closes without its close notice between messages.
class CutShort : public kyv_core::net::Stream {
 public:
  explicit CutShort(std::string first) : first_(std::move(first)) {}
  std::expected<std::size_t, IoError> read(char* buf, std::size_t len) override {
    // Where Scripted would return 0, this fails, and does so again on each later call.
    if (first_.empty()) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "no close notice"));
    std::size_t n = std::min(len, first_.size());
    std::copy_n(first_.data(), n, buf);
    first_.erase(0, n);
    return n;
  }
  std::expected<std::size_t, IoError> write(const char*, std::size_t len) override { return len; }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::string first_;
};

TEST(Http1Conn, AnAbruptCloseBetweenMessagesIsAnEnd) {
  CutShort between("GET / HTTP/1.1\r\n\r\n");
  Conn c(between);
  EXPECT_TRUE(c.read_head());
  // Nothing is buffered after the first head, so the stream's UnexpectedEof is turned into an
  // empty head. With "GET / HT" already buffered the failure is passed on.
  auto end = c.read_head();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  CutShort inside("GET / HT");
  Conn d(inside);
  EXPECT_FALSE(d.read_head());
}

TEST(Http1Conn, LinesAndExactReads) {
  {
    // As with heads, kMaxLine bytes may be waiting without a line end, and the newline may still
    // follow in the next read.
    Scripted s({std::string(kMaxLine, 'a'), "\n"});
    Conn c(s);
    EXPECT_TRUE(c.read_line());
  }
  {
    Scripted s({std::string(kMaxLine + 1, 'a'), "\n"});
    Conn c(s);
    auto got = c.read_line();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "line too long");
  }
  {
    Scripted s({"abc\r\ndef", "ghi"});
    Conn c(s);
    // The line keeps its CRLF, and "def" stays buffered for the exact read, which joins it to
    // "ghi" from the next one. An exact read that meets the end fails, even with no byte read.
    EXPECT_EQ(*c.read_line(), "abc\r\n");
    EXPECT_EQ(*c.read_exact_vec(6), "defghi");
    auto end = c.read_exact_vec(1);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoKind::UnexpectedEof);
  }
  {
    Scripted s({std::string(100'000, 'x')});
    Conn c(s);
    Scripted out({});
    ASSERT_TRUE(c.copy_exact(100'000, out));
    EXPECT_EQ(out.written.size(), 100'000u);
  }
}

}  // namespace
