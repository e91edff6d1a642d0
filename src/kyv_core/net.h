// Outbound HTTP(S) to addresses that users typed in (webhooks, chat URLs,
// mail servers, monitored endpoints). Every connection goes through a guard
// that refuses loopback, private, link-local, reserved and similar targets
// unless the calling feature allows private targets; the guard is applied to
// every address a name resolves to and again to the connected peer, and only
// checked addresses are dialled. No proxy from the environment is used, so
// nothing can route around the guard.
//
// Failures are SendError values (a message and whether trying again later
// may help), not the shared error type.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_core/client/stream.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

namespace kyv_core::net {

// A parsed URL.
struct Target {
  std::string host;  // lower-cased; an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string path;  // path and query, always starting with "/"
  bool tls = false;
  bool operator==(const Target&) const = default;
};

struct SendError {
  std::string message;
  bool retryable = false;
  bool operator==(const SendError&) const = default;
};

template <class T>
using Result = std::expected<T, SendError>;

// IPv4 address in host byte order.
struct Ipv4Addr {
  std::uint32_t value = 0;
  std::string to_string() const;
  bool operator==(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
  std::array<std::uint8_t, 16> bytes{};
  std::string to_string() const;
  bool operator==(const Ipv6Addr&) const = default;
};

using IpAddr = std::variant<Ipv4Addr, Ipv6Addr>;
std::string to_string(const IpAddr& ip);
// A standard text form (dotted quad or IPv6), nothing else.
std::optional<IpAddr> parse_ip(std::string_view text);

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};
// "1.2.3.4:80", "[::1]:80".
std::string to_string(const SocketAddr& addr);

enum class Severity { Always, Private };

struct AddrClass {
  Severity severity;
  std::string_view label;
  bool operator==(const AddrClass&) const = default;
};

std::expected<Target, std::string> parse_url(std::string_view url);

// The numeric IPv4 forms the C library's inet_aton accepts (127.1, 0177.0.0.1,
// 0x7f.1, 2130706433), so that no spelling of an address escapes the guard.
std::optional<Ipv4Addr> parse_inet_aton(std::string_view text);

std::optional<AddrClass> classify_v4(Ipv4Addr ip);
std::optional<AddrClass> classify(const IpAddr& ip);

// Nothing when the address may be connected to, else the refusal.
std::optional<std::string> check_ip(const IpAddr& ip, bool allow_private);

// Name resolution: the addresses of a host (in the resolver's order), or the
// resolver's own error text.
using Resolver =
    std::function<std::expected<std::vector<IpAddr>, std::string>(const std::string& host,
                                                                   std::uint16_t port)>;
// One TCP connection attempt to an address within a time limit: the socket,
// or the system's error text.
using Connector = std::function<std::expected<fd::UniqueFd, std::string>(
    const SocketAddr& addr, std::chrono::nanoseconds timeout)>;

// How connections are made. The defaults are the system resolver and a
// plain TCP connect; tests replace them.
struct Dialer {
  Resolver resolver = {};    // empty: getaddrinfo
  Connector connector = {};  // empty: a non-blocking connect waited on with poll
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds io_timeout = std::chrono::seconds(10);
};

Resolver system_resolver();
Connector system_connector();

// A byte stream that reports failures with their kind (timed out, would
// block, unexpected end of stream, ...). A read of 0 is the end.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<std::size_t, error::IoError> read(char* buf, std::size_t len) = 0;
  virtual std::expected<std::size_t, error::IoError> write(const char* buf, std::size_t len) = 0;
  // Everything written has left (over TLS: the handshake is done too).
  virtual std::expected<void, error::IoError> flush() = 0;
};

// Writes everything or fails; a write of 0 is WriteZero.
std::expected<void, error::IoError> write_all(Stream& s, std::string_view data);

class TcpStream : public Stream {
 public:
  explicit TcpStream(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, error::IoError> read(char* buf, std::size_t len) override;
  std::expected<std::size_t, error::IoError> write(const char* buf, std::size_t len) override;
  std::expected<void, error::IoError> flush() override { return {}; }
  int fd() const { return fd_.get(); }

 private:
  fd::UniqueFd fd_;
};

// Resolves and checks: every address is checked, the first refusal fails
// the whole call.
Result<std::vector<SocketAddr>> resolve(const std::string& host, std::uint16_t port,
                                        bool allow_private, const Dialer& dialer = {});

// Resolves, dials the checked addresses in order and checks the connected
// peer again. The socket has read and write timeouts set.
Result<TcpStream> connect(const std::string& host, std::uint16_t port, bool allow_private,
                          const Dialer& dialer = {});

// The first entry of OpenSSL's error queue as text ("unknown TLS error"
// when it is empty); the queue is cleared.
std::string openssl_error_text();

// Roots a TLS configuration trusts.
class RootStore {
 public:
  RootStore();
  ~RootStore();
  RootStore(RootStore&&) noexcept;
  RootStore& operator=(RootStore&&) noexcept;
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // Every certificate of a PEM text; a message when there is none or one is
  // malformed.
  static std::expected<RootStore, std::string> from_pem(std::string_view pem);
  // Every certificate of the PEM files, in order; the message names the file
  // that cannot be read or holds none.
  static std::expected<RootStore, std::string> from_pem_files(const std::vector<std::string>& files);
  std::size_t size() const { return certs_.size(); }
  const std::vector<x509_st*>& certs() const { return certs_; }

 private:
  std::vector<x509_st*> certs_;
};

// A TLS client configuration: verifies the server's chain and name and
// presents no client certificate.
class TlsConfig {
 public:
  explicit TlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// The process's shared configuration trusting the public web roots; built
// once on first use. A failure to build it is thrown as the shared error
// (it means the TLS library itself is unusable).
TlsConfigPtr default_tls();
TlsConfigPtr tls_with_roots(const RootStore& roots);

// The clients the daemon runs on the operator's behalf (SMTP relays, S3
// destinations, monitors' targets, template catalogs and their logos) trust
// `operator_tls()`: the built-in roots, and the operator's own anchors
// (`kyv serve --ca-file`) beside them once set. They are set once at
// start-up, before any of those clients connects; an empty store sets none.
// Sandbox egress and the forges keep CA settings of their own.
void set_operator_roots(const RootStore& anchors);
TlsConfigPtr operator_tls();

// One OpenSSL call on a blocking socket, retried when a signal cut it
// short; `failure` turns a failed call (its return value and errno) into
// the caller's error. The read gives 0 at the peer's close_notify.
using TlsFailure = error::IoError (*)(ssl_st* ssl, int ret, int saved_errno);
std::expected<void, error::IoError> tls_handshake(ssl_st* ssl, TlsFailure failure);
std::expected<std::size_t, error::IoError> tls_read(ssl_st* ssl, char* buf, std::size_t len, TlsFailure failure);
std::expected<std::size_t, error::IoError> tls_write(ssl_st* ssl, const char* buf, std::size_t len,
                                                     TlsFailure failure);

class TlsStream : public Stream {
 public:
  TlsStream(ssl_st* ssl, TcpStream tcp);
  ~TlsStream() override;
  TlsStream(TlsStream&& o) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  TlsStream(const TlsStream&) = delete;
  std::expected<std::size_t, error::IoError> read(char* buf, std::size_t len) override;
  std::expected<std::size_t, error::IoError> write(const char* buf, std::size_t len) override;
  std::expected<void, error::IoError> flush() override;
  int fd() const { return tcp_.fd(); }
  // Decrypted bytes a read gives without touching the socket.
  bool pending() const;
  // The DER of the peer's end-entity certificate, once the handshake is
  // done; empty when it presented none.
  std::string peer_certificate_der() const;

 private:
  ssl_st* ssl_;
  TcpStream tcp_;
};

// A TLS client over a connected stream for the host (its SNI name and the
// name or address its certificate must carry). The handshake runs on the
// first read, write or flush.
Result<TlsStream> tls(const TlsConfigPtr& config, const std::string& host, TcpStream tcp);

// One POST to make.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct PostReply {
  std::uint16_t status = 0;
  std::string body;  // at most the first 512 bytes after the head, lossy UTF-8
  std::optional<std::uint64_t> retry_after;
};

struct PostOptions {
  Dialer dialer;
  clock::Clock* clock = nullptr;  // null: the system clock
  // From the connect to the whole answer.
  std::chrono::nanoseconds deadline = std::chrono::seconds(30);
};

// One HTTP/1.1 POST through the guard; redirects are answers, never followed.
Result<PostReply> post(const TlsConfigPtr& config, bool allow_private, const Request& request,
                       const PostOptions& options = {});

// Whether the bytes received so far hold a whole answer (a head with a
// Content-Length and that many body bytes).
bool response_complete(std::string_view received);

// The Host header value of a target: brackets around IPv6, the port unless
// it is the scheme's default.
std::string host_header(const Target& target);

// ---------------------------------------------------------------------------
// Requests of any method, for clients that talk to one service many times
// (the host's image registry): connections are kept and reused between
// requests to the same host, bodies may be streamed, and every answer,
// whatever its status, is handed back.

// Time limits per phase of one request, for clients whose bodies run long
// (object stores): each phase has its own budget instead of one for all.
struct PhaseLimits {
  std::chrono::nanoseconds connect = std::chrono::seconds(30);
  std::chrono::nanoseconds send = std::chrono::seconds(1800);  // head and body out
  std::chrono::nanoseconds head = std::chrono::seconds(300);   // until the answer's head is in
  std::chrono::nanoseconds body = std::chrono::seconds(43200); // the answer's body
};

// A probe a caller waits for (a destination's test, a channel's test
// message, a catalog fetch): a peer that does not connect within 5 s, or
// does not answer within 15 s, is reported so, by name of the limit.
inline constexpr std::chrono::seconds kProbeConnect{5};
inline constexpr std::chrono::seconds kProbeAnswer{15};
inline constexpr PhaseLimits kProbeLimits{kProbeConnect, kProbeAnswer, kProbeAnswer, kProbeAnswer};

struct HttpOptions {
  TlsConfigPtr tls;            // null: default_tls()
  bool allow_private = false;  // the guard's switch for every target of this client
  Dialer dialer;
  // The whole of one request: connecting, sending and reading the answer.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // When set, these limits apply instead of `timeout`.
  std::optional<PhaseLimits> phases;
  std::string user_agent = "kyv/1.8.0";
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is read from it instead (exactly `source_size`
  // bytes, sent with that Content-Length) and never held whole.
  client::stream::ByteSource* source = nullptr;
  std::uint64_t source_size = 0;
  // Answers with a longer body fail to read (see HttpReply::body_error).
  std::size_t body_cap = 65536;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // framing removed, raw bytes
  // Set (and `body` empty) when the body could not be read whole: over the
  // cap, or cut short.
  std::optional<std::string> body_error;
  // The first header of that name (ASCII case ignored).
  const std::string* header(std::string_view name) const;
};

// The body of an answer read as it arrives. Reading it to its end gives the
// connection back to the client's pool; dropping it earlier closes the
// connection, so no half-read answer is ever reused.
class BodyStream {
 public:
  ~BodyStream();
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Up to `len` bytes; 0 at the end of the body. A body that ends before its
  // framing says (a Content-Length not reached, a chunk cut off) fails, and
  // so does every later read.
  Result<std::size_t> read(char* buf, std::size_t len);
  // The Content-Length, when the body is framed by one.
  std::optional<std::uint64_t> length() const;
  std::uint64_t received() const;
  // The last failure was the body ending early.
  bool cut_short() const;

  struct State;
  explicit BodyStream(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

struct StreamedReply {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  BodyStream body;
  const std::string* header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange; redirects are answers, never followed. Safe to call from
  // several threads at once (each request has a connection of its own).
  Result<HttpReply> send(const HttpRequest& request);
  // The same exchange with the body handed back unread, with no cap
  // (`body_cap` is not used).
  Result<StreamedReply> open(const HttpRequest& request);
  // Connections dialled so far (reuse shows as fewer dials than requests).
  std::uint64_t dials() const;

  struct Conn;
  struct Pool;
  struct Opened;

 private:
  Result<Opened> exchange(const HttpRequest& request);
  Result<Opened> attempt(const HttpRequest& request, const Target& target,
                         std::unique_ptr<Conn> conn, bool reused, bool& stale);
  HttpOptions options_;
  std::shared_ptr<Pool> pool_;
};

// HMAC-SHA256 as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kyv_core::net
