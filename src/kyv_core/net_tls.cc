// The TLS client of net.h: root stores, client configurations, the
// handshake and record I/O with their failure mapping, and TlsStream.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/caller_watch.h"
#include "kyv_core/net.h"
#include "kyv_core/text.h"

namespace kyv_core::net {

using error::IoError;
using error::IoKind;

// Each pointer in certs_ is one owned X509 reference, released by the destructor or by move
// assignment. Code that moves pointers into another store must drop them from the source, or the
// same certificate is freed twice.
RootStore::RootStore() = default;
RootStore::~RootStore() {
  for (X509* c : certs_) X509_free(c);
}
RootStore::RootStore(RootStore&& o) noexcept : certs_(std::move(o.certs_)) { o.certs_.clear(); }
RootStore& RootStore::operator=(RootStore&& o) noexcept {
  // Without this test, assigning a store to itself would free the certificates and then keep the
  // dangling pointers.
  if (this != &o) {
    for (X509* c : certs_) X509_free(c);
    certs_ = std::move(o.certs_);
    o.certs_.clear();
  }
  return *this;
}

// Reads certificates one after another until the PEM reader fails, then inspects OpenSSL's error
// queue to tell the normal end of the text from a malformed entry. An early return destroys the
// store, which frees what was read so far.
std::expected<RootStore, std::string> RootStore::from_pem(std::string_view pem) {
  RootStore store;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::unexpected(openssl_error_text());
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) store.certs_.push_back(c);
  BIO_free(bio);
  // The loop ends on a failed read even for good input: running out of BEGIN lines queues
  // PEM_R_NO_START_LINE. That reason is therefore not a failure, and it is cleared so that a later
  // OpenSSL call does not report it.
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && ERR_GET_REASON(e) != PEM_R_NO_START_LINE) return std::unexpected(openssl_error_text());
  ERR_clear_error();
  if (store.certs_.empty()) return std::unexpected(std::string("no certificates in the PEM text"));
  return store;
}

// Stops at the first file that cannot be opened or parsed, and the certificates gathered until
// then are freed with the local store. An empty list of files gives an empty store, not an error.
std::expected<RootStore, std::string> RootStore::from_pem_files(const std::vector<std::string>& files) {
  RootStore all;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return std::unexpected(fmt::format("{}: cannot read it", text::quote(file)));
    std::stringstream pem;
    pem << in.rdbuf();
    auto one = from_pem(pem.str());
    if (!one) return std::unexpected(fmt::format("{}: {}", text::quote(file), one.error()));
    all.certs_.insert(all.certs_.end(), one->certs_.begin(), one->certs_.end());
    // The pointers now belong to the combined store; clearing the per-file one keeps its
    // destructor from freeing them.
    one->certs_.clear();
  }
  return all;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

namespace {

SSL_CTX* new_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw error::Error::protocol(fmt::format("TLS setup: {}", openssl_error_text()));
  // Makes the handshake fail when the chain does not verify; a client context does not do so by
  // default. The expected host is not known here and is set for each connection in tls().
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// A DNS name as TLS may carry it: labels of letters, digits, "-" and "_",
// 1 to 63 bytes each, 253 in all, an optional final dot.
bool is_dns_name(std::string_view name) {
  // The final dot is removed before the length check, so it does not count towards the 253 bytes.
  // A lone "." becomes empty and is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The comparison includes the end so that an empty last label is seen. For "a.." one dot is
  // stripped, leaving "a." of size 2; after "a" the start is 2, the label there is empty and the
  // name is refused. For "a.b" the start goes 0, 2, 4 and the loop ends.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

namespace {

constexpr std::string_view kAnchors =
#include "kyv_core/trust_anchors.inc"
    ;

// A configuration trusting the built-in roots and `extra` beside them; a
// build without its own list trusts the system's roots instead.
TlsConfigPtr builtin_and(const RootStore* extra) {
  auto builtin = RootStore::from_pem(kAnchors);
  SSL_CTX* ctx = new_client_ctx();
  // The shared pointer owns the context from here on, so the throws below release it.
  auto cfg = std::make_shared<TlsConfig>(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!builtin && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    throw error::Error::protocol(fmt::format("TLS setup: {}", openssl_error_text()));
  }
  // Null when the built-in list did not parse; the system's roots are then already in place and
  // the loop skips this entry. Adding a certificate to the store takes a reference of its own, so
  // both RootStores still free theirs.
  const RootStore* own = builtin ? &*builtin : nullptr;
  for (const RootStore* roots : {own, extra}) {
    if (!roots) continue;
    for (X509* c : roots->certs()) {
      if (X509_STORE_add_cert(store, c) != 1) {
        throw error::Error::protocol(fmt::format("TLS setup: {}", openssl_error_text()));
      }
    }
  }
  // Each given root is an anchor in its own right, self-signed or not.
  if (builtin || extra) X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return cfg;
}

std::mutex operator_mu;
TlsConfigPtr operator_config;  // null: the built-in roots alone

}  // namespace

TlsConfigPtr default_tls() {
  static std::once_flag once;
  static TlsConfigPtr shared;
  // If building throws, the once flag stays unset: the exception reaches this caller and the next
  // call tries again.
  std::call_once(once, [] { shared = builtin_and(nullptr); });
  return shared;
}

TlsConfigPtr tls_with_roots(const RootStore& roots) {
  SSL_CTX* ctx = new_client_ctx();
  auto cfg = std::make_shared<TlsConfig>(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* c : roots.certs()) {
    if (X509_STORE_add_cert(store, c) != 1) {
      throw error::Error::protocol(fmt::format("TLS setup: {}", openssl_error_text()));
    }
  }
  // Each given root is an anchor in its own right, self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return cfg;
}

// The configuration is built before the lock is taken, so a throw leaves the previous one in place
// and readers do not wait for the parsing. Connections and callers already holding the old pointer
// keep it; only later operator_tls() calls see the new one.
void set_operator_roots(const RootStore& anchors) {
  TlsConfigPtr cfg = anchors.size() ? builtin_and(&anchors) : nullptr;
  std::lock_guard l(operator_mu);
  operator_config = std::move(cfg);
}

TlsConfigPtr operator_tls() {
  {
    std::lock_guard l(operator_mu);
    if (operator_config) return operator_config;
  }
  // Reached with the lock released, so a slow first build in default_tls() does not hold up other
  // users of the mutex.
  return default_tls();
}

TlsStream::TlsStream(SSL* ssl, TcpStream tcp) : ssl_(ssl), tcp_(std::move(tcp)) {}
// The source's pointer is nulled so that only one of the two streams frees the SSL object.
TlsStream::TlsStream(TlsStream&& o) noexcept
    : ssl_(std::exchange(o.ssl_, nullptr)), tcp_(std::move(o.tcp_)) {}
TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

namespace {

// The failure of an SSL call as an I/O error of the right kind.
IoError tls_failure(SSL* ssl, int ret, int saved_errno) {
  // SSL_get_error looks at the thread's error queue as well as the return value, which is why
  // callers clear the queue before each SSL call and why nothing may touch it before this line.
  int err = SSL_get_error(ssl, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket with a timeout: the timeout expired.
      ERR_clear_error();
      return IoError::from_errno(EAGAIN);
    case SSL_ERROR_SYSCALL:
      // With an empty queue the cause lies in the socket: errno when it is set, otherwise the peer
      // closed without a close_notify. The latter is an error and not an end of stream, since the
      // data may have been truncated.
      if (ERR_peek_error() == 0) {
        if (saved_errno != 0) return IoError::from_errno(saved_errno);
        return IoError::custom(IoKind::UnexpectedEof,
                               "peer closed connection without sending TLS close_notify");
      }
      break;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return IoError::custom(IoKind::UnexpectedEof,
                               "peer closed connection without sending TLS close_notify");
      }
      break;
    default:
      break;
  }
  std::string text = openssl_error_text();
  // A rejected certificate leaves only a generic handshake failure in the queue; the verify result
  // holds the actual reason, such as an expired certificate, so it replaces the text.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text = fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify));
  }
  return IoError::custom(IoKind::InvalidData, text);
}

}  // namespace

std::expected<void, IoError> tls_handshake(SSL* ssl, TlsFailure failure) {
  while (true) {
    ERR_clear_error();
    // Reset so that an EINTR left by some earlier call is not taken for an interruption of this
    // one and retried.
    errno = 0;
    int ret = SSL_do_handshake(ssl);
    if (ret == 1) return {};
    int saved = errno;
    if (saved == EINTR) continue;
    return std::unexpected(failure(ssl, ret, saved));
  }
}

std::expected<std::size_t, IoError> tls_read(SSL* ssl, char* buf, std::size_t len, TlsFailure failure) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_read_ex(ssl, buf, len, &n);
    if (ret == 1) return n;
    int saved = errno;
    // The peer's close_notify is the orderly end and is reported as 0 bytes; it is tested first so
    // that it never reaches the failure mapping.
    if (SSL_get_error(ssl, ret) == SSL_ERROR_ZERO_RETURN) return 0;
    if (saved == EINTR) continue;
    return std::unexpected(failure(ssl, ret, saved));
  }
}

std::expected<std::size_t, IoError> tls_write(SSL* ssl, const char* buf, std::size_t len, TlsFailure failure) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_write_ex(ssl, buf, len, &n);
    if (ret == 1) return n;
    int saved = errno;
    if (saved == EINTR) continue;
    return std::unexpected(failure(ssl, ret, saved));
  }
}

namespace {

// The handshake of a call that watches its client, driven without
// blocking so that each of its waits watches the client too; the socket's
// own time-outs bound each wait, as they bound its blocking reads.
std::expected<void, IoError> watched_handshake(SSL* ssl, int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // If the socket cannot be made non-blocking, the ordinary blocking handshake runs instead,
  // without watching the client.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return tls_handshake(ssl, tls_failure);
  // Every outcome of the loop leaves by break with its result here, so that the original flags are
  // put back. The later reads and writes need the blocking mode, because tls_failure reports a
  // WANT_READ or WANT_WRITE as an expired timeout.
  std::expected<void, IoError> out;
  while (true) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl);
    if (ret == 1) break;
    const int saved = errno;
    const int err = SSL_get_error(ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (saved == EINTR) continue;
      out = std::unexpected(tls_failure(ssl, ret, saved));
      break;
    }
    ERR_clear_error();
    // Waits for the direction OpenSSL asked for, which during a handshake may be either one; a
    // returned error ends the handshake with it.
    if (auto stop = caller_watch::before_io(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
      out = std::unexpected(*stop);
      break;
    }
  }
  (void)::fcntl(fd, F_SETFL, flags);
  return out;
}

}  // namespace

std::expected<std::size_t, IoError> TlsStream::read(char* buf, std::size_t len) {
  if (caller_watch::active()) {
    // SSL_read_ex would otherwise run an outstanding handshake itself, in blocking waits that do
    // not watch the client.
    if (!SSL_is_init_finished(ssl_)) {
      if (auto h = watched_handshake(ssl_, fd()); !h) return std::unexpected(h.error());
    }
    // Bytes already decrypted inside the SSL object do not make the socket readable, so waiting
    // for POLLIN here could stall although data is at hand.
    if (SSL_pending(ssl_) == 0) {
      if (auto stop = caller_watch::before_io(fd(), POLLIN)) return std::unexpected(*stop);
    }
  }
  return tls_read(ssl_, buf, len, tls_failure);
}

std::expected<std::size_t, IoError> TlsStream::write(const char* buf, std::size_t len) {
  if (caller_watch::active()) {
    if (!SSL_is_init_finished(ssl_)) {
      if (auto h = watched_handshake(ssl_, fd()); !h) return std::unexpected(h.error());
    }
    if (auto stop = caller_watch::before_io(fd(), POLLOUT)) return std::unexpected(*stop);
  }
  return tls_write(ssl_, buf, len, tls_failure);
}

std::expected<void, IoError> TlsStream::flush() {
  // Records are written to the socket as they are made; what may be left is
  // the handshake when nothing was written yet.
  if (SSL_is_init_finished(ssl_)) return {};
  if (caller_watch::active()) return watched_handshake(ssl_, fd());
  return tls_handshake(ssl_, tls_failure);
}

bool TlsStream::pending() const { return SSL_pending(ssl_) > 0; }

std::string TlsStream::peer_certificate_der() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free. A failed encoding gives an empty string.
  int n = i2d_X509(cert, &der);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Only prepares the connection; no bytes are sent here, and a bad certificate shows up at the
// first read, write or flush. Every failure here is marked as not worth retrying.
Result<TlsStream> tls(const TlsConfigPtr& config, const std::string& host, TcpStream tcp) {
  auto ip = parse_ip(host);
  if (!ip && !is_dns_name(host)) {
    return std::unexpected(SendError{fmt::format("{} is not a TLS server name", host), false});
  }
  auto fail = [&](SSL* ssl) {
    // Taken before SSL_free, and it also empties the queue.
    std::string text = openssl_error_text();
    if (ssl) SSL_free(ssl);
    return std::unexpected(SendError{fmt::format("TLS to {}: {}", host, text), false});
  };
  ERR_clear_error();
  SSL* ssl = SSL_new(config->ctx());
  if (!ssl) return fail(nullptr);
  // Hands over the descriptor number without ownership; the TcpStream moved into the result still
  // closes it.
  if (SSL_set_fd(ssl, tcp.fd()) != 1) return fail(ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) {
    // No SNI for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail(ssl);
  } else {
    // SNI and certificate names carry no final dot, so "example.com." is sent and matched as
    // "example.com". The name is not empty here, as is_dns_name has refused that.
    std::string name = host;
    if (name.back() == '.') name.pop_back();
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return fail(ssl);
  }
  SSL_set_connect_state(ssl);
  return TlsStream(ssl, std::move(tcp));
}

}  // namespace kyv_core::net
