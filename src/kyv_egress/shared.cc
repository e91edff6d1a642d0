#include "kyv_egress/shared.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kyv_core/os.h"
#include "kyv_core/text.h"

namespace kyv_egress {

using kyv_core::error::IoKind;

Shared::Shared(std::shared_ptr<const Env> e, std::string p, std::string i, Policy pol, std::uint32_t addr, int pre)
    : project(std::move(p)),
      instance(std::move(i)),
      env(std::move(e)),
      upstream(env->settings, *env->clock),
      client_tls(upstream::client_config(*env->settings)),
      state{std::make_shared<const Policy>(std::move(pol)), nullptr},
      address(addr),
      prefix(pre) {}

std::shared_ptr<const Policy> Shared::policy() const {
  std::shared_lock lock(state_mu);
  return state.policy;
}

std::shared_ptr<const Ca> Shared::ca() const {
  std::shared_lock lock(state_mu);
  return state.ca;
}

void Shared::log(std::string_view message) const {
  if (env->log) env->log(fmt::format("egress {}/{}: {}", project, instance, message));
}

std::string log_host(std::string_view host) {
  for (unsigned char c : host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == ':' || c == '[' || c == ']' || c == '*';
    if (!plain) return kyv_core::text::quote(host);
  }
  if (host.empty()) return kyv_core::text::quote(host);
  return std::string(host);
}

void Shared::deny(std::string_view host, std::uint16_t port, std::string_view reason) {
  std::string key = fmt::format("{}:{}:{}", host, port, reason);
  auto now = clock().now();
  {
    std::lock_guard lock(denied_mu);
    if (denied.size() >= kDeniedMax) denied.clear();
    if (auto it = denied.find(key); it != denied.end()) {
      if (now < it->second || now - it->second < kDenyQuiet) return;
    }
    denied[key] = now;
  }
  log(fmt::format("denied {}:{}: {}", log_host(host), port, reason));
}

void set_timeout(int fd, std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ---------------------------------------------------------------------------
// The replaying socket under the guest's TLS server.

namespace {

struct Prefixed {
  std::string bytes;
  std::size_t pos = 0;
  int fd = -1;
};

int prefixed_read(BIO* bio, char* buf, int len) {
  auto* p = static_cast<Prefixed*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  if (p->pos < p->bytes.size()) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), p->bytes.size() - p->pos);
    std::memcpy(buf, p->bytes.data() + p->pos, n);
    p->pos += n;
    if (p->pos == p->bytes.size()) {
      p->bytes.clear();
      p->bytes.shrink_to_fit();
      p->pos = 0;
    }
    return static_cast<int>(n);
  }
  while (true) {
    ssize_t n = ::recv(p->fd, buf, static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int prefixed_write(BIO* bio, const char* buf, int len) {
  auto* p = static_cast<Prefixed*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  while (true) {
    ssize_t n = ::send(p->fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

long prefixed_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int prefixed_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int prefixed_destroy(BIO* bio) {
  delete static_cast<Prefixed*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* prefixed_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kyv prefixed socket");
    BIO_meth_set_read(meth, prefixed_read);
    BIO_meth_set_write(meth, prefixed_write);
    BIO_meth_set_ctrl(meth, prefixed_ctrl);
    BIO_meth_set_create(meth, prefixed_create);
    BIO_meth_set_destroy(meth, prefixed_destroy);
    return meth;
  }();
  return m;
}

std::string ssl_error_text() { return kyv_core::os::openssl_reason("TLS failure"); }

IoError guest_failure(SSL* ssl, int ret, int saved) {
  int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return IoError::from_errno(EAGAIN);
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (saved != 0) return IoError::from_errno(saved);
    return IoError::custom(IoKind::UnexpectedEof, "peer closed connection without sending TLS close_notify");
  }
  return IoError::custom(IoKind::InvalidData, ssl_error_text());
}

}  // namespace

std::unique_ptr<GuestTls> GuestTls::make(const net::TlsConfigPtr& config, kyv_core::fd::UniqueFd fd,
                                         std::string sniffed) {
  SSL* ssl = SSL_new(config->ctx());
  if (!ssl) {
    ERR_clear_error();
    return nullptr;
  }
  BIO* bio = BIO_new(prefixed_method());
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, new Prefixed{std::move(sniffed), 0, fd.get()});
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<GuestTls>(new GuestTls(ssl, std::move(fd)));
}

GuestTls::~GuestTls() { SSL_free(ssl_); }

std::expected<void, IoError> GuestTls::handshake() { return kyv_core::net::tls_handshake(ssl_, guest_failure); }

std::expected<std::size_t, IoError> GuestTls::read(char* buf, std::size_t len) {
  return kyv_core::net::tls_read(ssl_, buf, len, guest_failure);
}

std::expected<std::size_t, IoError> GuestTls::write(const char* buf, std::size_t len) {
  return kyv_core::net::tls_write(ssl_, buf, len, guest_failure);
}

void GuestTls::end() {
  if (!ended_) {
    ended_ = true;
    for (int i = 0; i < 3; ++i) {
      ERR_clear_error();
      int r = SSL_shutdown(ssl_);
      if (r >= 0) break;
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_WRITE) break;
    }
    ERR_clear_error();
  }
  (void)::shutdown(fd_.get(), SHUT_WR);
}

std::expected<void, IoError> reply(net::Stream& stream, std::string_view status, std::string_view message) {
  std::string body = fmt::format("kyv egress: {}\n", message);
  std::string all = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      body.size(), body);
  std::string_view rest = all;
  while (!rest.empty()) {
    auto n = stream.write(rest.data(), rest.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    rest.remove_prefix(*n);
  }
  return stream.flush();
}

std::expected<void, IoError> fail(net::Stream& stream, std::string_view message) {
  return reply(stream, "502 Bad Gateway", message);
}

std::expected<net::TlsConfigPtr, std::string> server_config(const Ca& ca, const std::string& host) {
  kyv_core::egress::ca::LeafCert leaf;
  try {
    leaf = ca.issue(host);
  } catch (const kyv_core::error::Error& e) {
    return std::unexpected(std::string(e.message()));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf.cert_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(leaf.cert_der.size()));
  if (!cert) return std::unexpected(ssl_error_text());
  p = reinterpret_cast<const unsigned char*>(leaf.key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(leaf.key_der.size()));
  if (!key) {
    X509_free(cert);
    return std::unexpected(ssl_error_text());
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return std::unexpected(ssl_error_text());
  }
  auto cfg = std::make_shared<net::TlsConfig>(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected(ssl_error_text());
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        static const unsigned char kMine[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kMine, sizeof kMine, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return net::TlsConfigPtr(cfg);
}

}  // namespace kyv_egress
