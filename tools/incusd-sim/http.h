// The simulator's own small HTTP/1.1 server side: the requests of a
// connection read one after another (Content-Length or chunked bodies), an
// answer written back for each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace incusd_sim {

using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path with query, as sent
  std::string raw_path;  // path without the query, still percent-encoded
  std::string path;      // percent-decoded path without the query
  std::map<std::string, std::string> query;  // decoded; the last value of a key wins
  HeaderList headers;
  std::string body;
  // A file push's body past what is held in memory: an unlinked file of
  // its bytes (read from offset 0) and their count, with `body` empty.
  // incusd streams a push to the guest whatever its size, so these have
  // no cap.
  std::shared_ptr<const int> body_file;
  std::uint64_t body_file_size = 0;
  // The client asked for the connection to end with this answer
  // ("Connection: close", or HTTP/1.0 without "Connection: keep-alive").
  bool close = false;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::string query_or(const std::string& key, std::string fallback = {}) const;
  bool has_query(const std::string& key) const { return query.count(key) != 0; }
  // The "project" query value, "default" when absent or empty.
  std::string project() const;
  // ?recursion=N, 0 when absent.
  int recursion() const;
  // The body as JSON; an invalid body throws a BadRequest HttpError.
  Json json_body() const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A file push's body past what is held in memory: an unlinked file of
  // its bytes (read from offset 0) and their count, with `body` empty.
  // incusd streams a push to the guest whatever its size, so these have
  // no cap.
  std::shared_ptr<const int> body_file;
  std::uint64_t body_file_size = 0;
  // When set, the server writes nothing itself and hands the connection
  // over (websockets and other protocol upgrades).
  std::function<void(int fd)> takeover;
};

// Thrown by handlers: becomes an error envelope with this status.
struct HttpError {
  int status;
  std::string message;
};

std::string reason_phrase(int status);
std::string percent_decode(std::string_view s);

inline constexpr std::size_t kMemoryBody = 16 * 1024 * 1024;

// The requests of one connection, read in turn: bytes that arrived past a
// request are kept for the next one.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // The next request. Returns nothing when the peer closed before a
  // request began; throws HttpError(400) on a malformed one. A file push's
  // body longer than `kMemoryBody` is spooled to an unlinked file in
  // `spool` (when given); other bodies are held in memory up to 256 MiB.
  std::optional<Request> read_request(const std::filesystem::path& spool = {});
  // Bytes of the next request have already been read.
  bool buffered() const { return !buf_.empty(); }

 private:
  // More bytes into the buffer; false at the end of the stream.
  bool fill();
  // A line ending in LF (CR stripped), or nothing at the end of the stream.
  std::optional<std::string> line();
  std::string exact(std::size_t n);
  // The next n bytes appended to the file `out`, through the buffer, never
  // held whole.
  void exact_to(int out, std::uint64_t n);

  int fd_;
  std::string buf_;
  std::size_t scan_ = 0;
};

// Writes all bytes, retrying partial and interrupted writes. False when the
// peer went away.
bool write_all(int fd, std::string_view bytes);

// The head of an answer with Content-Length (when given) and, unless the
// connection carries on, "Connection: close".
std::string response_head(const Response& r, std::optional<std::size_t> content_length, bool close = true);

}  // namespace incusd_sim
