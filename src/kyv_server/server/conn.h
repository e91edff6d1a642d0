// The life of one accepted connection: set-up, the TLS handshake on TLS
// listeners, exactly one request read within the limits, the handler, the
// answer (or the upgrade), and the close. Every malformed, oversized or
// slow request is answered here, before any handler sees it.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyv_core/fd.h"
#include "kyv_server/server/handoff.h"
#include "kyv_server/server/http.h"

namespace kyv_server::server::conn {

struct Limits {
  std::size_t max_head = 65536;
  std::size_t max_body = 4194304;
  // Request slots of network listeners, shared by them all.
  std::size_t max_connections = 256;
  // The unix socket's own: network callers never crowd out the operator.
  std::size_t max_local_connections = 256;
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  // The whole TLS handshake, from the accept: a peer trickling its hello
  // must not hold a slot for ever.
  std::chrono::milliseconds handshake_timeout{30000};
  // A connection that has sent nothing at all is closed after this.
  std::chrono::milliseconds idle_timeout{5000};
};

using TlsConfig = std::shared_ptr<SSL_CTX>;

struct TcpConn {
  kyv_core::fd::UniqueFd fd;
  http::SocketAddr peer;
  // Accepted blocking from a listener that carries the limits' time-outs
  // and no delay, which the socket inherited: nothing to set again.
  bool inherited = false;
};
struct UnixConn {
  kyv_core::fd::UniqueFd fd;
};
struct TlsAccepted {
  kyv_core::fd::UniqueFd fd;
  http::SocketAddr peer;
  TlsConfig config;
  bool inherited = false;  // as TcpConn's
};
using Conn = std::variant<TcpConn, UnixConn, TlsAccepted>;

// A plain socket as a Duplex: every send carries MSG_NOSIGNAL.
class FdStream : public http::Duplex, public handoff::HandsOff {
 public:
  // `owner`, when given, holds the socket and lets `hand_off` take it.
  explicit FdStream(int fd, kyv_core::fd::UniqueFd* owner = nullptr) : fd_(fd), owner_(owner) {}
  std::size_t read(char* data, std::size_t n, std::error_code& ec) override;
  std::size_t write(const char* data, std::size_t n, std::error_code& ec) override;
  using http::Duplex::write_all;
  std::error_code write_all(std::string_view first, std::string_view second) override;
  std::error_code flush() override { return {}; }
  std::error_code set_read_timeout(std::optional<std::chrono::milliseconds> d) override;
  std::error_code set_write_timeout(std::optional<std::chrono::milliseconds> d) override;
  // For a relay that polls it together with another socket.
  int fd() const { return fd_; }
  int poll_fd() const override { return fd_; }
  std::optional<handoff::Handoff> hand_off() override;

 private:
  int fd_;
  kyv_core::fd::UniqueFd* owner_;
};

// A server-side TLS session over its TCP socket.
class TlsConn : public http::Duplex {
 public:
  TlsConn(SSL* session, int fd) : session_(session), fd_(fd) {}
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn() override;
  std::size_t read(char* data, std::size_t n, std::error_code& ec) override;
  std::size_t write(const char* data, std::size_t n, std::error_code& ec) override;
  std::error_code flush() override { return {}; }
  std::error_code set_read_timeout(std::optional<std::chrono::milliseconds> d) override;
  // A timed-out write is retried from a buffer that may have moved.
  std::error_code set_write_timeout(std::optional<std::chrono::milliseconds> d) override;
  SSL* session() const { return session_; }
  int poll_fd() const override { return fd_; }
  bool pending() const override;

 private:
  SSL* session_;
  int fd_;
};

// A request head as the parser reads it.
struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // raw values
  std::size_t length = 0;  // bytes of the head, the empty line included
};

struct Partial {};
struct TooManyHeaders {};
struct ParseError {
  std::string what;  // "invalid token", "invalid header name", ...
};
using ParseResult = std::variant<Head, Partial, TooManyHeaders, ParseError>;

// A strict HTTP/1.x request-head parser with room for 100 headers: lines
// end in CR LF; header values are raw (white space after the colon kept).
ParseResult parse_head(std::string_view buf);

// Serves the connection to its end; every failure is handled inside.
// `streaming` runs once a streamed answer's head is out, before its body:
// from there on the connection is a long-lived stream, not a request.
// `early`, when given, sees the head before the body is read.
void serve(Conn c, const Limits& limits, const http::Handler& handler,
           const std::function<void()>& streaming = {}, const http::HeadCheck& early = nullptr);

// Hands the memory a large request took back to the system (the
// allocator's arenas trimmed), at most one thread at a time.
void release_memory();
// Sets the allocator up for a long-lived server of many threads: glibc's
// defaults give each new thread an arena of its own (up to eight per core)
// and raise the size from which a block is mapped alone to the largest one
// freed, so large answers come to be carved from dozens of arenas whose free
// pages stay with the process. A fixed threshold maps large blocks alone and
// unmaps them when freed; one arena per core holds less memory between
// bursts. Call it once, before the threads start.
void tune_allocator();
// Bodies from this size on are followed by `release_memory`.
inline constexpr std::size_t kReleaseAfter = 256 * 1024;

}  // namespace kyv_server::server::conn
