// The values that cross between the daemon's HTTP server and its route
// handlers: the request a handler reads, the answer it gives, who the peer
// is, the two-way stream an upgrade takes over, and the exact bytes an
// answer goes out as. One request per connection; every answer closes it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_server::server::http {

// A peer's socket address, IPv4 or IPv6.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static SocketAddr of(const sockaddr* sa, socklen_t len);
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  // The address alone ("192.0.2.10", "::1").
  std::string ip() const;
  // address:port, IPv6 in brackets.
  std::string str() const;
};

struct UnixPeer {
  std::optional<std::uint32_t> uid;
};
struct TcpPeer {
  SocketAddr addr;
};
using Peer = std::variant<UnixPeer, TcpPeer>;

// "Unix { uid: Some(1000) }", "Tcp(192.0.2.10:51514)".
std::string peer_text(const Peer& p);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, ASCII case ignored.
std::optional<std::string_view> find_header(const Headers& h, std::string_view name);

struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  Headers headers;
  std::string body;
  Peer peer = UnixPeer{};
  // What Content-Length announced: the body's size once it is read, and
  // all a check of the head alone knows of it.
  std::uint64_t length = 0;
  // The connection's socket, to watch for the client going while the
  // request runs; -1 when there is none. Never read or written here.
  int socket = -1;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// The first query parameter of that name, raw (not decoded).
std::optional<std::string> query_param(const Request& req, std::string_view name);
// A query value's bytes: "+" is a space, %XX a byte; nullopt for a bad escape.
std::optional<std::string> form_decode(std::string_view s);

// Where a streamed body goes.
class Sink {
 public:
  virtual ~Sink() = default;
  // Bytes written (at least one), or the error.
  virtual std::size_t write(const char* data, std::size_t n, std::error_code& ec) = 0;
  virtual std::error_code flush() = 0;
  std::error_code write_all(std::string_view bytes);
  // Both, in order; a socket takes them in one call (a head and a small
  // body in one segment, not two).
  virtual std::error_code write_all(std::string_view first, std::string_view second);
};

// The connection as an upgrade callback gets it: blocking, two-way.
class Duplex : public Sink {
 public:
  // Bytes read, 0 at the end of the stream.
  virtual std::size_t read(char* data, std::size_t n, std::error_code& ec) = 0;
  // Absent waits for ever; zero is refused as invalid input.
  virtual std::error_code set_read_timeout(std::optional<std::chrono::milliseconds> d) = 0;
  // The same for writes; a write that times out may have taken part of its
  // bytes. Streams without one refuse it.
  virtual std::error_code set_write_timeout(std::optional<std::chrono::milliseconds>) {
    return std::make_error_code(std::errc::operation_not_supported);
  }
  // The socket to poll for reading beside other descriptors, or -1; and
  // whether bytes already wait above it (a TLS record read in full), which
  // a poll of the socket would not show.
  virtual int poll_fd() const { return -1; }
  virtual bool pending() const { return false; }
  // Reads exactly n bytes; an end before them is an unexpected-end error.
  std::error_code read_exact(char* data, std::size_t n);
  // Reads until the end of the stream.
  std::error_code read_to_end(std::string& out);
};

using StreamFn = std::move_only_function<std::error_code(Sink&)>;
using UpgradeFn = std::move_only_function<void(Duplex&)>;

// A take-once callback in a shared slot: a shared answer still runs it at
// most once.
template <class F>
class Slot {
 public:
  explicit Slot(F f) : f_(std::move(f)) {}
  std::optional<F> take() {
    std::lock_guard lock(mu_);
    std::optional<F> out = std::move(f_);
    f_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<F> f_;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<Slot<StreamFn>> stream;
  std::shared_ptr<Slot<UpgradeFn>> upgrade;

  // Compact JSON and a newline. Invalid UTF-8 in strings becomes U+FFFD,
  // so the value always writes; should it still fail, a 500 with an error
  // body, never a success without one.
  static Response json(std::uint16_t status, const nlohmann::json& value);
  static Response text(std::uint16_t status, std::string_view message);
  static Response streamed(std::uint16_t status, std::string content_type, StreamFn writer);
  static Response upgraded(std::string protocol, UpgradeFn callback);

  // Appends; never replaces an earlier header of the same name.
  Response header(std::string name, std::string value) &&;
  Response& add_header(std::string name, std::string value) &;
  std::optional<std::string_view> get_header(std::string_view name) const { return find_header(headers, name); }
};

using Handler = std::shared_ptr<const std::function<Response(const Request&)>>;
// Asked with a request's head before its body is read (the body empty,
// `length` what is to come): an answer sends it instead, unread; none
// reads the body and goes on to the handler.
using HeadCheck = std::shared_ptr<const std::function<std::optional<Response>(const Request&)>>;

struct Target {
  std::string path;
  std::optional<std::string> query;
};
// The path and query of a request target; absent for a form not served.
std::optional<Target> split_target(std::string_view target);

std::string_view reason(std::uint16_t status);

// The answer's headers as written: framing headers and any with a line
// break or a bad name left out.
std::string filtered_headers(const Headers& h);

// The head of a 101 answer.
std::string upgrade_head(const Response& r);

// Writes an answer without upgrade: the head in one write, then the body or
// the stream. The first failing write is returned. `streaming` runs once a
// streamed answer's head is out, before the stream.
std::error_code write_response(Sink& conn, Response& r, const std::function<void()>& streaming = {});

// The head alone, as `write_response` would write it (the answer to HEAD).
std::error_code write_head(Sink& conn, const Response& r);

}  // namespace kyv_server::server::http
