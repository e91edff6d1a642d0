// Reading HTTP/1.x answers: a strict response-head parser limited to 64
// headers, and the framing rules that decide when a buffered answer is
// complete. Every exchange the system writes itself (incusd, the daemon's
// tools, outbound POSTs) reads its answer with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::client::http {

inline constexpr std::size_t kMaxHeaders = 64;

struct Header {
  std::string name;
  std::string value;  // raw bytes, surrounding blanks removed
};

struct Head {
  int minor_version = 1;
  std::uint16_t status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::size_t size = 0;  // bytes of the head, the empty line included

  // The first header of that name (ASCII case ignored), or null.
  const Header* find(std::string_view name) const;
};

// The head at the start of the bytes, nothing while it is partial. A
// malformed head throws the Protocol error "bad HTTP response: {}" with the
// parser's text for the fault ("invalid header name", "invalid header
// value", "invalid new line", "invalid response status", "invalid token",
// "too many headers", "invalid HTTP version").
std::optional<Head> parse_head(std::string_view bytes, std::size_t max_headers = kMaxHeaders);

// The longest answer head read from a peer that upgrades or streams (the
// websocket handshake, incusd's streamed answers).
inline constexpr std::size_t kMaxHead = 16 * 1024;

// An answer's head gathered as its bytes arrive: each read's bytes are
// looked through once for the empty line that ends the head, and the head
// is parsed when that line is in (and once at the first read, so that a
// peer that does not speak HTTP is refused at once). A head that grows past
// the limit is refused, so a peer cannot make the reader hold or parse
// without end.
class HeadReader {
 public:
  explicit HeadReader(std::size_t limit = kMaxHead) : limit_(limit) {}
  // Adds a read's bytes; the head once it is whole. A malformed head throws
  // as parse_head does; one past the limit throws the Protocol error "bad
  // HTTP response: head longer than {} bytes".
  std::optional<Head> add(std::string_view bytes);
  // The stream ended before the head: throws the parser's fault when what
  // came is malformed, returns when it is only cut short.
  void end() const;
  // Everything received: the head and what followed it.
  const std::string& received() const { return received_; }
  std::string& received() { return received_; }

 private:
  std::string received_;
  std::size_t limit_;
  std::size_t scanned_ = 0;   // bytes already looked through
  bool started_ = false;      // a byte other than a line end has come
  std::size_t line_end_ = 0;  // after the last line feed, or 0
};

// How the body after a head is delimited.
struct Framing {
  enum class Kind { ToClose, Length, Chunked };
  Kind kind = Kind::ToClose;
  std::uint64_t length = 0;  // Length only
};

// The framing of a buffered answer: chunked when any Transfer-Encoding
// contains "chunked" (any case); else the last Content-Length, when that
// one is a valid count; else to the close.
Framing framing_of(const Head& head);

// A decimal count with an optional leading "+", fitting 64 bits; the text
// is trimmed first. Nothing for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text);

// Whether a Content-Disposition value names a file: something other than
// blanks and double quotes follows the first "filename=".
bool names_file(std::string_view content_disposition);

// Decoding a chunked body held whole in memory.
enum class ChunkedResult { Complete, Partial };
// Decodes the chunked body at the start of the bytes into *out (when out is
// not null). Partial while the last chunk has not arrived, and also when a
// size line cannot be read: such a body can only end with the connection.
ChunkedResult decode_chunked(std::string_view bytes, std::string* out);

struct Response {
  Head head;
  std::string body;  // framing removed
  // Bytes the answer took, head and framed body (a chunked body up to the
  // empty line that ends its trailer), when its end is known; 0 for an
  // answer that ends with the close, or a chunked one whose trailer has not
  // all come.
  std::size_t size = 0;
};

// Whether a comma-separated header value (Connection, Upgrade) holds the
// token, compared without case.
bool has_token(std::string_view value, std::string_view token);

// Whether the server leaves the connection open after this answer:
// HTTP/1.1 unless Connection says "close", HTTP/1.0 only when it says
// "keep-alive" (tokens in any case).
bool keeps_alive(const Head& head);

// The answer when the bytes hold it whole, nothing while more must come.
// An answer to a HEAD request (`head_request`) and a 1xx, 204 or 304
// answer end with their head, whatever length they announce. Throws
// Protocol for a malformed head.
std::optional<Response> complete_response(std::string_view bytes, bool head_request = false);

// The answer at the close of the connection, once complete_response gave
// nothing: an answer without framing ends with the close and its body is
// every byte after the head. Nothing when the head is incomplete, or when a
// length or chunked framing announced more than arrived: a body cut short
// is never taken as whole.
std::optional<Response> eof_body(std::string_view bytes);

}  // namespace kyv_core::client::http
