#include "kyv_server/servers/pki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"

namespace kyv_server::servers::pki {

namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;

constexpr std::string_view kCaName = "kyv control plane CA";

Error err(std::string_view step, std::string_view why) {
  return Error::invalid(fmt::format("servers TLS: {}: {}", step, why));
}
Error err(std::string_view step) { return err(step, kyv_core::os::openssl_error()); }

Error io_at(const fs::path& p, int e) {
  IoError io = IoError::from_errno(e);
  io.text = fmt::format("{}: {}", p.string(), io.text);
  return Error(std::move(io));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Key = std::shared_ptr<EVP_PKEY>;

Bio mem_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Every certificate of a PEM text, other blocks skipped. Empty when a
// certificate block is malformed (the reason in `why`).
std::vector<Cert> read_certs(std::string_view pem, std::string& why) {
  std::vector<Cert> out;
  Bio b = mem_bio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      break;
    }
    const std::string label = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (label == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* c = d2i_X509(nullptr, &p, len);
      if (!c) {
        why = kyv_core::os::openssl_error();
        OPENSSL_free(data);
        return {};
      }
      out.emplace_back(c);
    }
    OPENSSL_free(data);
  }
  return out;
}

std::vector<Cert> certs(std::string_view pem) {
  std::string why;
  auto out = read_certs(pem, why);
  if (!why.empty()) throw err("read certificates", why);
  if (out.empty()) throw err("read certificates", "no certificate in the PEM");
  return out;
}

Key key(std::string_view pem) {
  Bio b = mem_bio(pem);
  ERR_clear_error();
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) {
    const unsigned long code = ERR_peek_last_error();
    const bool none = ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
    std::string why = none ? std::string("no items found") : kyv_core::os::openssl_error();
    ERR_clear_error();
    throw err("read a private key", why);
  }
  return Key(k, EVP_PKEY_free);
}

Key new_key(std::string_view kind) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw err(fmt::format("generate the {} key", kind));
  return Key(k, EVP_PKEY_free);
}

std::string key_pem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw err("write a private key");
  }
  return bio_text(b.get());
}

std::string cert_pem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) throw err("write a certificate");
  return bio_text(b.get());
}

bool set_name(X509_NAME* n, std::string_view cn) {
  return X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0) == 1;
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The first 20 bytes of the SHA-256 of the public point, made positive.
bool set_serial(X509* c, EVP_PKEY* k) {
  unsigned char* point = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(k, &point);
  if (n == 0) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, n, digest);
  OPENSSL_free(point);
  digest[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(digest, 20, nullptr), BN_free);
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c)) != nullptr;
}

// Signs `params` for `subject` with `signer` under the CA's name.
std::string sign(const CertParams& params, EVP_PKEY* subject, EVP_PKEY* signer, std::time_t now,
                 std::string_view step) {
  Cert c(X509_new());
  if (!c) throw err(step);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> sub(X509_NAME_new(), X509_NAME_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> iss(X509_NAME_new(), X509_NAME_free);
  if (!sub || !iss || !set_name(sub.get(), params.common_name) || !set_name(iss.get(), kCaName) ||
      X509_set_version(c.get(), 2) != 1 || !set_serial(c.get(), subject) ||
      !X509_time_adj_ex(X509_getm_notBefore(c.get()), 0, static_cast<long>(params.not_before), &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(c.get()), 0, static_cast<long>(params.not_after), &now) ||
      X509_set_subject_name(c.get(), sub.get()) != 1 || X509_set_issuer_name(c.get(), iss.get()) != 1 ||
      X509_set_pubkey(c.get(), subject) != 1) {
    throw err(step);
  }
  bool ok = true;
  if (params.ca) {
    ok = add_ext(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_ext(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
         add_ext(c.get(), c.get(), NID_subject_key_identifier, "hash");
  } else {
    ok = add_ext(c.get(), c.get(), NID_key_usage, "critical,digitalSignature");
    if (ok && params.eku) ok = add_ext(c.get(), c.get(), NID_ext_key_usage, *params.eku);
    if (ok && params.san) ok = add_ext(c.get(), c.get(), NID_subject_alt_name, *params.san);
  }
  if (!ok || X509_sign(c.get(), signer, EVP_sha256()) == 0) throw err(step);
  return cert_pem(c.get());
}

std::optional<std::string> read_text(const fs::path& p, int& e) {
  kyv_core::fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    e = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_or_throw(const fs::path& p) {
  int e = 0;
  auto t = read_text(p, e);
  if (!t) throw io_at(p, e);
  return *t;
}

// Whether a certificate and key load and belong together.
bool loads_as_pair(const std::string& cert, const std::string& key_text) {
  try {
    auto c = certs(cert);
    auto k = key(key_text);
    ERR_clear_error();
    const bool ok = X509_check_private_key(c.front().get(), k.get()) == 1;
    ERR_clear_error();
    return ok;
  } catch (const Error&) {
    return false;
  }
}

// Refuses a verified end certificate without the usage the peer must have:
// only a clientAuth identity may call an agent, only a serverAuth one may
// answer as an agent. It never turns the library's refusal into a pass.
template <std::uint32_t Usage>
int require_usage(int ok, X509_STORE_CTX* store) {
  if (!ok) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert) return 0;
  const bool has = (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
                   (X509_get_extended_key_usage(cert) & Usage) != 0;
  if (!has) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  return 1;
}

void set_versions(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
    throw err("TLS versions");
  }
}

void trust(SSL_CTX* ctx, const std::string& ca_pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (auto& c : certs(ca_pem)) {
    if (X509_STORE_add_cert(store, c.get()) != 1) throw err("add the CA");
  }
}

void present(SSL_CTX* ctx, const Pair& identity, std::string_view step) {
  auto chain = certs(identity.first);
  auto k = key(identity.second);
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) throw err(step);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) throw err(step);
  }
  if (SSL_CTX_use_PrivateKey(ctx, k.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) throw err(step);
}

}  // namespace

CertParams ca_params() {
  CertParams p;
  p.common_name = std::string(kCaName);
  p.ca = true;
  return p;
}

CertParams Ca::leaf_params(std::string common_name) {
  CertParams p;
  p.common_name = std::move(common_name);
  return p;
}

Ca Ca::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw io_at(dir, ec.value());
  if (::chmod(dir.c_str(), 0700) != 0) throw io_at(dir, errno);
  const std::time_t now = std::time(nullptr);
  Ca ca;
  ca.dir_ = dir;
  int e = 0;
  auto key_text = read_text(dir / "ca.key", e);
  if (!key_text) {
    if (e != ENOENT) throw io_at(dir / "ca.key", e);
    Key k = new_key("CA");
    CertParams p = ca_params();
    p.not_before = -86400;
    p.not_after = 315360000;
    const std::string cert = sign(p, k.get(), k.get(), now, "sign the CA certificate");
    // The certificate first: a crash before the key is written leaves a
    // state the next open repairs by making the CA again.
    write_atomic(dir / "ca.crt", cert, 0644);
    write_private(dir / "ca.key", key_pem(k.get()));
    fs::remove(dir / "client.crt", ec);
    ca.key_ = std::move(k);
  } else {
    try {
      ca.key_ = key(*key_text);
    } catch (const Error& x) {
      const std::string m = x.message();
      const std::string prefix = "servers TLS: read a private key: ";
      throw err("read the CA key", m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m);
    }
  }
  ca.cert_pem_ = read_or_throw(dir / "ca.crt");
  int ce = 0, ke = 0;
  auto client_cert = read_text(dir / "client.crt", ce);
  auto client_key = read_text(dir / "client.key", ke);
  if (!client_cert || !client_key || !loads_as_pair(*client_cert, *client_key)) {
    auto [cert, k] = ca.issue_client();
    write_private(dir / "client.key", k);
    write_atomic(dir / "client.crt", cert, 0644);
  }
  return ca;
}

Pair Ca::client() const { return {read_or_throw(dir_ / "client.crt"), read_or_throw(dir_ / "client.key")}; }

Pair Ca::issue_client() const {
  CertParams p = leaf_params("kyv-control-plane");
  p.eku = "clientAuth";
  return leaf(p, "client");
}

Pair Ca::issue_server(const std::string& name, const std::string& address) const {
  CertParams p = leaf_params(fmt::format("kyv agent {}", name));
  p.eku = "serverAuth";
  if (kyv_core::net::parse_ip(address)) {
    p.san = "IP:" + address;
  } else {
    for (unsigned char ch : address) {
      if (ch >= 0x80 || ch < 0x21 || ch == ',') {
        throw err("the address as a DNS name", fmt::format("{:?} is not an ASCII name", address));
      }
    }
    if (address.empty()) throw err("the address as a DNS name", "empty");
    p.san = "DNS:" + address;
  }
  return leaf(p, "agent");
}

Pair Ca::leaf(const CertParams& params, std::string_view kind) const {
  Key k = new_key(kind);
  const std::time_t now = std::time(nullptr);
  std::string cert = sign(params, k.get(), key_.get(), now, fmt::format("sign the {} certificate", kind));
  return {std::move(cert), key_pem(k.get())};
}

kyv_core::net::TlsConfigPtr client_config(const std::string& ca_pem, const Pair& identity) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) throw err("TLS versions");
  auto cfg = std::make_shared<kyv_core::net::TlsConfig>(raw);
  set_versions(raw);
  trust(raw, ca_pem);
  SSL_CTX_set_purpose(raw, X509_PURPOSE_SSL_SERVER);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, require_usage<XKU_SSL_SERVER>);
  present(raw, identity, "the client certificate");
  return cfg;
}

server::conn::TlsConfig server_config(const std::string& ca_pem, const Pair& identity) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw err("the client verifier");
  trust(ctx.get(), ca_pem);
  SSL_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, require_usage<XKU_SSL_CLIENT>);
  set_versions(ctx.get());
  present(ctx.get(), identity, "the server certificate");
  return ctx;
}

void check_agent_pair(const std::string& ca_pem, const Pair& identity) {
  const char* foreign = "the new certificate is not issued by this fleet's authority";
  std::string why;
  auto leaf = read_certs(identity.first, why);
  auto ca = read_certs(ca_pem, why);
  if (leaf.empty() || ca.empty()) throw Error::invalid(foreign);
  X509* c = leaf.front().get();
  ERR_clear_error();
  const bool issued = X509_check_issued(ca.front().get(), c) == X509_V_OK &&
                      X509_verify(c, X509_get0_pubkey(ca.front().get())) == 1;
  ERR_clear_error();
  if (!issued) throw Error::invalid(foreign);
  if ((X509_get_extension_flags(c) & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(c) & XKU_SSL_SERVER) == 0) {
    throw Error::invalid("the new certificate does not carry serverAuth");
  }
  if (!loads_as_pair(identity.first, identity.second)) throw Error::invalid("the new key does not match the certificate");
}

bool pair_matches(const std::string& cert, const std::string& key) { return loads_as_pair(cert, key); }

server::conn::TlsConfig agent_server_config(const fs::path& dir) {
  auto read = [&](const char* name) {
    int e = 0;
    auto t = read_text(dir / name, e);
    if (!t) throw Error::invalid(fmt::format("{}: {}", (dir / name).string(), IoError::from_errno(e).text));
    return *t;
  };
  std::string ca = read("ca.crt");
  std::string cert = read("tls.crt");
  std::string k = read("tls.key");
  return server_config(ca, {cert, k});
}

void write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  kyv_core::fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!f) throw io_at(tmp, errno);
  if (::fchmod(f.get(), mode) != 0) throw io_at(tmp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_at(tmp, errno);
    if (n == 0) throw Error(IoError::custom(kyv_core::error::IoKind::WriteZero, fmt::format("{}: wrote nothing", tmp.string())));
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(f.get()) != 0) {
    if (errno != EINTR) throw io_at(tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw io_at(path, errno);
}

void write_private(const fs::path& path, std::string_view bytes) { write_atomic(path, bytes, 0600); }

std::string fingerprint_der(std::string_view der) { return kyv_core::net::sha256_hex(der); }

std::string fingerprint_pem(std::string_view pem) {
  std::string why;
  auto all = read_certs(pem, why);
  if (!why.empty()) throw err("read a cert", why);
  if (all.empty()) throw err("read a cert", "no items found");
  unsigned char* der = nullptr;
  const int n = i2d_X509(all.front().get(), &der);
  if (n <= 0) throw err("read a cert");
  std::string out = fingerprint_der(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

}  // namespace kyv_server::servers::pki
