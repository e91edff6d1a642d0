// The only road to incusd: a plain copyable value (where the socket is,
// which incus project it acts in, five time limits) sharing with its copies
// a small pool of idle connections (client/connections.h). A request
// (raw_bytes and everything built on it) sends one HTTP/1.1 request on a
// connection left open by an earlier exchange, else on a new one, and reads
// the whole answer; the connection goes back to the pool when the answer's
// length or chunked framing ended it exactly and incusd did not close it.
// Streams, websockets, events and upgrades open a connection of their own.
//
// The methods are implemented by topic: client.cc (requests, the raw
// exchange, with the head parser in client/http.cc), client/operations.cc (background operations),
// client/websocket.cc (websockets, events, upgrades), client/files.cc
// (instance files), client/stream.cc (streamed transfers) and
// client/console.cc (the console log read through its cache).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::json_parse {
class Events;
}

namespace kyv_core::client {

using Duration = std::chrono::nanoseconds;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// incusd's answer envelope. Every key optional; other keys ignored; an
// array is read positionally.
struct Envelope {
  std::string type;
  std::string error;
  Json metadata;  // null by default
  std::string operation;

  // Throws a JsonError-carrying kyv_core::error::Error when the body is
  // not JSON or not an object or array.
  static Envelope parse(std::string_view body);
};

// One successful answer: sync metadata, or an async operation path with the
// operation's own record.
struct Reply {
  bool async = false;
  std::string operation;  // async only
  Json metadata;
};

// One buffered answer of the raw exchange.
// What incusd's files API says an entry is, without its content.
struct FileInfo {
  std::string type;                   // "file", "directory" or "symlink"
  std::optional<std::uint64_t> size;  // a file's length, when given
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
};

// The start of a file: at most the cap's bytes, and its whole length
// (from Content-Length, else counted to the end).
struct CappedFile {
  std::string bytes;
  std::uint64_t size = 0;
};

struct RawResponse {
  std::string body;
  std::optional<std::string> etag;
  std::uint16_t status = 0;
  bool names_file = false;
};

namespace stream {
class BodyReader;
class ByteSource;
}  // namespace stream

namespace websocket {
class WebSocket;
}  // namespace websocket

namespace socket {
class Interrupt;
}  // namespace socket

namespace connections {
class Pool;
// A pool of its own, for a client made from nothing.
std::shared_ptr<Pool> new_pool();
}  // namespace connections

// The percent-encoding of a URL query value or path segment:
// A-Z a-z 0-9 - . _ ~ kept, every other byte %XX (upper-case hex).
std::string encode_query(std::string_view text);

inline constexpr const char* kUserAgent = "kyv/1.8.0";

struct Client {
  std::filesystem::path socket;
  std::optional<std::string> project;
  Duration request_timeout = std::chrono::seconds(30);
  Duration create_timeout = std::chrono::seconds(600);
  Duration start_timeout = std::chrono::seconds(120);
  Duration op_timeout = std::chrono::seconds(120);
  Duration create_grace = std::chrono::seconds(30);
  // When set, raising it cuts this client's buffered exchanges (raw_bytes
  // and every request built on it): kyv_core/client/socket.h.
  std::shared_ptr<socket::Interrupt> interrupt;
  // Idle connections, shared by the copies (in_project's too); null keeps
  // none, each exchange on a connection of its own.
  std::shared_ptr<connections::Pool> pool = connections::new_pool();

  // INCUS_SOCKET, else INCUS_DIR/unix.socket, else /var/lib/incus/unix.socket.
  static std::filesystem::path default_socket();

  // A copy bound to the project; "default" and "" clear it. (The field
  // `project` holds the binding, so the operation has its own name.)
  Client in_project(std::string_view name) const;
  // The path with "project=" added when the client has a project.
  std::string with_project(std::string_view path) const;

  // --- requests and responses ---
  // One JSON request: the body (compact JSON) and If-Match when given, the
  // answer read as an envelope. Error answers (status 400 or more, or
  // "type" "error") throw Api, or the quota message for project-limit
  // refusals; an answer that is no envelope throws Protocol.
  std::pair<Reply, std::optional<std::string>> request_etag(std::string_view method,
                                                            std::string_view path, const Json* body,
                                                            const std::string* if_match,
                                                            Duration deadline) const;
  // The metadata of a GET within request_timeout, whatever the reply's form.
  Json get(std::string_view path) const;
  // get, with the metadata handed to `metadata` as it is read, so that no
  // tree is built of a large answer read often; failures as get's.
  void get_events(std::string_view path, json_parse::Events& metadata) const;
  // get, with "not found" (is_not_found) as nothing.
  std::optional<Json> get_opt(std::string_view path) const;
  // The raw body of a 200 answer (not JSON, such as metrics).
  std::string get_raw(std::string_view path) const;
  std::optional<std::string> server_version() const;
  std::optional<std::string> oci_unsupported() const;

  // --- the raw exchange ---
  // A connected stream whose receive and send limits are the deadline.
  fd::UniqueFd open(Duration deadline) const;
  // One buffered exchange; the project parameter is added here. The
  // deadline covers the whole exchange (RequestTimeout); an answer whose
  // length or chunked framing was cut short by the close is Protocol.
  // On a pooled connection that fails before any byte of the answer, the
  // request is sent once more on a new connection when it cannot have been
  // read (the send failed, or incusd closed with it unread: a reset), or
  // is a GET or HEAD; any other failure is the error.
  RawResponse raw_bytes(std::string_view method, std::string_view path, std::string_view body,
                        const Headers& headers, Duration deadline) const;

  // --- background operations ---
  // A change: a sync answer's metadata, or the metadata of the operation an
  // async answer starts, waited for up to `wait`. A DELETE of an instance
  // first drops its cached console output.
  Json mutate(std::string_view method, std::string_view path, const Json* body,
              std::string_view step, Duration wait) const;
  Json mutate_if_match(std::string_view method, std::string_view path, const Json* body,
                       std::string_view etag, std::string_view step, Duration wait) const;
  // Sleeps between the last short polls go through the clock.
  Json wait_operation(std::string_view operation, std::string_view step, Duration wait,
                      clock::Clock& clk = clock::system()) const;
  // One long poll of up to `seconds`: the metadata on success, nothing
  // while it runs; failure and cancellation throw OperationFailed (or the
  // quota message).
  std::optional<Json> poll_operation(std::string_view operation, std::string_view step,
                                     std::uint64_t seconds) const;
  void cancel_operation(std::string_view operation) const;

  // --- websockets, events, upgrades (kyv_core/client/websocket.h) ---
  // The event stream; reads fail with a would-block I/O error after 5s
  // without a message, and the next read carries on.
  websocket::WebSocket events_websocket(std::string_view query) const;
  // An operation's websocket; reads wait as long as the command runs.
  websocket::WebSocket websocket(std::string_view operation, std::string_view secret) const;
  // An operation's websockets, one for each secret in order, their
  // handshakes under way together.
  std::vector<websocket::WebSocket> websockets(std::string_view operation,
                                               std::span<const std::string> secrets) const;
  // A plain protocol upgrade: the stream after a 101 answer, with nothing
  // past the answer's head read from it.
  fd::UniqueFd upgrade(std::string_view path, std::string_view protocol, Duration deadline) const;

  // --- instance files ---
  void file_request(std::string_view instance, std::string_view path, std::string_view content,
                    std::uint32_t uid, std::uint32_t gid, std::uint32_t mode,
                    std::string_view type) const;
  void make_dir(std::string_view instance, std::string_view path, std::uint32_t uid,
                std::uint32_t gid, std::uint32_t mode) const;
  std::optional<std::string> read_file(std::string_view instance, std::string_view path) const;
  // A HEAD of the path: nothing when it does not exist.
  std::optional<FileInfo> file_info(std::string_view instance, std::string_view path) const;
  // A streamed GET keeping at most `cap` bytes; nothing when the path does
  // not exist. More than `cap` bytes are never held.
  std::optional<CappedFile> read_file_capped(std::string_view instance, std::string_view path,
                                             std::size_t cap) const;

  // --- streamed transfers (kyv_core/client/stream.h) ---
  // The deadline applies to each send and receive, not the whole transfer.
  stream::BodyReader get_stream(std::string_view path, Duration deadline) const;
  Reply post_stream(std::string_view path, const Headers& headers, stream::ByteSource& source,
                    Duration deadline) const;

  // --- console log, read through the cache ---
  std::pair<std::string, std::uint64_t> console_since(std::string_view instance,
                                                      std::uint64_t position) const;

  // The project name for per-project state (locks, the console cache).
  std::string project_or_default() const { return project.value_or("default"); }
};

}  // namespace kyv_core::client
