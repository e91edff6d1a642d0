// The HTTP/1 codec of the intercepting proxy: heads kept as received (names
// with their case, repeated fields apart), strict head parsing, framing of
// bodies, chunk encoding, and a buffered reader that never holds a body
// whole.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/net.h"

namespace kyv_egress::http1 {

using kyv_core::error::IoError;
using kyv_core::error::IoKind;

template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr std::size_t kReadSize = 16'384;
inline constexpr std::size_t kMaxHead = 65'536;
inline constexpr std::size_t kMaxLine = 8'192;
inline constexpr std::size_t kMaxPiece = 65'536;
inline constexpr std::size_t kMaxHeaders = 100;

struct Head {
  std::string first;  // the start line without its CR LF
  std::vector<std::pair<std::string, std::string>> headers;

  std::string to_bytes() const;
  // Every header of that name (ASCII case ignored) goes; the pair is added
  // at the end, spelled as given.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  bool has_token(std::string_view name, std::string_view token) const;
  // The first header of that name (ASCII case ignored), or null.
  const std::string* find(std::string_view name) const;
};

struct Request {
  Head head;
  std::string method;
  std::string target;
  std::uint8_t version = 1;  // the minor version

  void rebuild_first();
};

struct Response {
  Head head;
  std::uint16_t status = 0;
};

// One complete head, terminator included; an error text otherwise.
std::expected<Request, std::string> parse_request(std::string_view bytes);
std::expected<Response, std::string> parse_response(std::string_view bytes);

// The parser itself, for the sniffer's looser use: a request head with room
// for `max_headers` fields. Incomplete gives an empty error text.
std::expected<Request, std::string> parse_request_with(std::string_view bytes, std::size_t max_headers);

struct None {};
struct Length {
  std::uint64_t n = 0;
};
struct Chunked {};
struct Close {};
using Framing = std::variant<None, Length, Chunked, Close>;

std::expected<Framing, std::string> framing(const Head& head, bool response);

// A chunk's size line (line end included); "bad chunk size" otherwise.
IoResult<std::uint64_t> chunk_size(std::string_view line);
// Never called with empty data.
std::string chunk(std::string_view data);

using kyv_core::net::write_all;

// A buffered reader and writer over one stream.
class Conn {
 public:
  explicit Conn(kyv_core::net::Stream& stream) : stream_(stream) {}

  // One head, or an empty string when the peer closed cleanly between
  // messages.
  IoResult<std::string> read_head();
  IoResult<std::string> read_line();
  // Up to max bytes; empty at the end of the stream.
  IoResult<std::string> read_some(std::size_t max);
  IoResult<std::string> read_exact_vec(std::uint64_t n);
  IoResult<void> copy_exact(std::uint64_t n, kyv_core::net::Stream& to);

  IoResult<void> write(std::string_view data) { return write_all(stream_, data); }
  IoResult<void> flush() { return stream_.flush(); }
  kyv_core::net::Stream& stream() { return stream_; }
  std::string& buf() { return buf_; }

 private:
  IoResult<std::size_t> fill();
  kyv_core::net::Stream& stream_;
  std::string buf_;
  std::size_t searched_ = 0;  // bytes of buf_ already searched for a terminator
};

}  // namespace kyv_egress::http1
