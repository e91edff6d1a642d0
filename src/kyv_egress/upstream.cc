#include "kyv_egress/upstream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_egress::upstream {

using kyv_core::error::IoError;

namespace {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(IoError::from_errno(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(IoError::from_errno(EIO));
  return ss.str();
}

std::vector<std::string> pem_certs(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") out.emplace_back(reinterpret_cast<char*>(data), len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

X509* parse_der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

std::expected<std::vector<std::string>, IoError> read_pem_certs(const std::filesystem::path& path) {
  errno = 0;
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return pem_certs(*text);
}

std::expected<std::size_t, IoError> Settings::trust_file(const std::filesystem::path& path) {
  auto certs = read_pem_certs(path);
  if (!certs) return std::unexpected(certs.error());
  for (auto& c : *certs) extra_roots.push_back(std::move(c));
  return certs->size();
}

void Settings::pin(std::string_view name, net::SocketAddr addr) {
  pins[kyv_core::text::to_lower_ascii(name)].push_back(addr);
}

std::vector<std::string> system_roots() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("SSL_CERT_FILE")) candidates.emplace_back(env);
  for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    candidates.emplace_back(f);
  }
  for (const auto& file : candidates) {
    auto certs = read_pem_certs(file);
    if (!certs) continue;
    std::vector<std::string> anchors;
    for (auto& c : *certs) {
      if (X509* x = parse_der(c)) {
        X509_free(x);
        anchors.push_back(std::move(c));
      }
    }
    if (!anchors.empty()) return anchors;
  }
  // The built-in set: the anchors the program was built with.
  std::vector<std::string> out;
  X509_STORE* store = SSL_CTX_get_cert_store(net::default_tls()->ctx());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (!x) continue;
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
  }
  return out;
}

net::TlsConfigPtr client_config(const Settings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw kyv_core::error::Error::protocol("TLS setup: cannot make a client context");
  auto cfg = std::make_shared<net::TlsConfig>(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto add = [&](const std::string& der) {
    if (X509* x = parse_der(der)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  };
  for (const auto& der : system_roots()) add(der);
  for (const auto& der : settings.extra_roots) add(der);
  ERR_clear_error();
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return cfg;
}

std::expected<std::vector<net::SocketAddr>, std::string> Upstream::resolve(const std::string& host,
                                                                           std::uint16_t port) {
  if (auto it = settings_->pins.find(host); it != settings_->pins.end()) {
    auto out = it->second;
    for (auto& a : out) {
      if (a.port == 0) a.port = port;
    }
    return out;
  }
  auto now = clock_.now();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find({host, port}); it != cache_.end()) {
      // A clock that reads earlier than the entry counts it as young.
      if (now < it->second.first || now - it->second.first < kCacheLife) return it->second.second;
    }
  }
  auto r = net::resolve(host, port, false, settings_->dialer);
  if (!r) return std::unexpected(r.error().message);
  std::lock_guard lock(mu_);
  if (cache_.size() > kCacheMax) cache_.clear();
  cache_[{host, port}] = {clock_.now(), *r};
  return *r;
}

std::expected<kyv_core::fd::UniqueFd, std::string> Upstream::connect(const std::string& host, std::uint16_t port) {
  auto addrs = resolve(host, port);
  if (!addrs) return std::unexpected(addrs.error());
  auto connector = settings_->dialer.connector ? settings_->dialer.connector : net::system_connector();
  std::string last = "no addresses";
  for (const auto& a : *addrs) {
    std::string addr_text = a.ip.index() == 1 ? fmt::format("[{}]:{}", net::to_string(a.ip), a.port)
                                              : fmt::format("{}:{}", net::to_string(a.ip), a.port);
    auto s = connector(a, settings_->dialer.connect_timeout);
    if (!s) {
      last = fmt::format("{}: {}", addr_text, s.error());
      continue;
    }
    int one = 1;
    (void)setsockopt(s->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::move(*s);
  }
  return std::unexpected(fmt::format("cannot connect to {}:{}: {}", host, port, last));
}

}  // namespace kyv_egress::upstream
