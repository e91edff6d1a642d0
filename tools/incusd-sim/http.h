// The simulator's own small HTTP/1.1 server side: one request read from a
// connection (Content-Length or chunked body), one answer written back.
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

// Reads one request from the connection. Returns nothing when the peer
// closed before a request began; throws HttpError(400) on a malformed one.
// A file push's body longer than `kMemoryBody` is spooled to an unlinked
// file in `spool` (when given); other bodies are held in memory up to
// 256 MiB.
inline constexpr std::size_t kMemoryBody = 16 * 1024 * 1024;
std::optional<Request> read_request(int fd, const std::filesystem::path& spool = {});

// Writes all bytes, retrying partial and interrupted writes. False when the
// peer went away.
bool write_all(int fd, std::string_view bytes);

// The head of an answer with Content-Length and "Connection: close".
std::string response_head(const Response& r, std::optional<std::size_t> content_length);

}  // namespace incusd_sim
