/*
 * Checks the response parser on plain byte strings, with no socket involved. parse_head reads the
 * status line and headers, complete_response tells whether the bytes so far already hold a whole
 * answer, and eof_body asks the same of bytes after which the connection closed. Bytes that merely
 * stop early give an empty result, while a malformed head makes complete_response throw a Protocol
 * error. names_file is separate and judges a single Content-Disposition value.
 */
#include "kyv_core/client/http.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::client::http {
namespace {

// A case that parses without complaint returns "no error", so it shows up as a failed comparison
// against the expected fault.
std::string protocol_text(std::string_view bytes) {
  try {
    complete_response(bytes);
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Protocol);
    return e.message();
  }
  return "no error";
}

TEST(HttpHead, MalformedHeadsNameTheirFault) {
  struct Case {
    std::string bytes;
    const char* fault;
  };
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 65; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  const Case cases[] = {
      {"HTTP/2.0 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTX/1.1 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTP/1.1 20x OK\r\n\r\n", "invalid response status"},
      {"HTTP/1.1x200 OK\r\n\r\n", "invalid token"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\nA: v\x01\r\n\r\n", "invalid header value"},
      {"HTTP/1.1 200 OK\r\nA: v\r\n\rx", "invalid new line"},
      {many, "too many headers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_text(c.bytes), std::string("protocol: bad HTTP response: ") + c.fault)
        << c.bytes;
  }
}

TEST(HttpHead, SixtyFourHeadersAndBareLineFeedsPass) {
  // Bare line feeds end these lines, the status line has no reason phrase, and the blanks around
  // each value are to be trimmed.
  std::string head = "HTTP/1.0 204\n";
  for (int i = 0; i < 64; ++i) head += "X-H" + std::to_string(i) + ":  v \n";
  head += "\n";
  auto h = parse_head(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 204);
  EXPECT_EQ(h->headers.size(), 64u);
  EXPECT_EQ(h->headers[3].value, "v");
  // The size counts the blank line too, so it is the offset where a body would begin.
  EXPECT_EQ(h->size, head.size());
  // Without the last line feed the head is unfinished, which is an empty result and not an error.
  EXPECT_FALSE(parse_head(head.substr(0, head.size() - 1)));
}

TEST(HttpBody, FramingDecidesCompleteness) {
  struct Case {
    std::string bytes;
    bool complete;
    std::string body;
  };
  // In the rows marked false the body text is never compared. Chunk sizes are hexadecimal: a
  // stands for 10 bytes, and with 3 more the body has 13. The bad size zz counts as incomplete and
  // does not throw.
  const Case cases[] = {
      // a length of 5 with ten bytes after the head: five of them
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789", true, "01234"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n01234", true, "01234"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123", false, ""},
      // 5x is no length: the body runs to the close
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n01234", false, ""},
      // the last Content-Length decides
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", true, "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: GZIP, Chunked\r\n\r\n"
       "a;ext=1\r\n0123456789\r\n3\r\nabc\r\n0\r\n",
       true, "0123456789abc"},
      // chunked wins over a length; trailers need not have arrived
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\ntransfer-encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\nX-Trailer: 1\r\n",
       true, "ab"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n", false, ""},
      {"HTTP/1.1 200 OK\r\n\r\nall of it", false, ""},
      // these end with their head, whatever they announce
      {"HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, ""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x00", true, ""},
  };
  for (const auto& c : cases) {
    auto r = complete_response(c.bytes);
    ASSERT_EQ(r.has_value(), c.complete) << c.bytes;
    if (r) {
      EXPECT_EQ(r->body, c.body) << c.bytes;
    }
  }
}

TEST(HttpBody, AtTheCloseOnlyUnframedBodiesAreWhole) {
  // The same 5x that left complete_response without an answer is whole here, because the close
  // ends a body that has no usable length.
  auto unframed = eof_body("HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n01234");
  ASSERT_TRUE(unframed);
  EXPECT_EQ(unframed->body, "01234");
  EXPECT_FALSE(eof_body("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"));
  EXPECT_FALSE(eof_body("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
  EXPECT_FALSE(eof_body("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  EXPECT_FALSE(eof_body("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpBody, ContentDispositionNamesAFile) {
  struct Case {
    const char* value;
    bool names;
  };
  // The parameter name is matched in lower case exactly, and an empty value, quoted or not, names
  // no file.
  const Case cases[] = {
      {"attachment; filename=backup.tar", true}, {"attachment; filename=\"b.tar\"", true},
      {"attachment; filename=", false},          {"attachment; filename=\"\"", false},
      {"attachment; FILENAME=x", false},         {"inline", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_file(c.value), c.names) << c.value;
}

}  // namespace
}  // namespace kyv_core::client::http
