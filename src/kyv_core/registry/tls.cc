#include "kyv_core/registry/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"

namespace kyv_core::registry::tls {

using error::Error;

namespace {

constexpr long kBackdate = 86400;
constexpr long kCaLifetime = 315360000;
constexpr long kServerLifetime = 71280000;
// A server certificate this close to its end is made again.
constexpr long kRenewBefore = 30L * 86400;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Error tls_fault(std::string_view step) {
  return Error::invalid(fmt::format("registry TLS: {}: {}", step, os::openssl_error()));
}

// The file's text; nothing when it does not exist; other failures are Io.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::last_os_error();
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::last_os_error();
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_required(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) throw Error::io(error::IoError::from_errno(ENOENT));
  return *text;
}

void write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::last_os_error();
    if (n == 0) throw Error::io(error::IoError::custom(error::IoKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_public(const std::filesystem::path& path, std::string_view bytes) {
  fd::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!f) throw Error::last_os_error();
  write_all_fd(f.get(), bytes);
}

Key generate(std::string_view step) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw tls_fault(step);
  return Key(k);
}

std::string key_pem(EVP_PKEY* key, std::string_view step) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    if (bio) BIO_free(bio);
    throw tls_fault(step);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string cert_pem(X509* cert, std::string_view step) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_X509(bio, cert) != 1) {
    if (bio) BIO_free(bio);
    throw tls_fault(step);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

Key read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw tls_fault("read the CA key");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) throw tls_fault("read the CA key");
  return Key(k);
}

Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return Cert(c);
}

X509_NAME* name_of(const CertParams& p) {
  X509_NAME* name = X509_NAME_new();
  if (!name) return nullptr;
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(p.common_name.c_str()), -1, -1,
                                 0) != 1) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// A certificate for `subject`'s key, issued under `issuer` params and
// signed with `signer`; `issuer_cert` (null: self) gives the key identifier.
Cert make_cert(const CertParams& subject, EVP_PKEY* subject_key, const CertParams& issuer,
               EVP_PKEY* signer, X509* issuer_cert, long lifetime, const std::string& san_ip,
               std::string_view step) {
  Cert cert(X509_new());
  if (!cert) throw tls_fault(step);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw tls_fault(step);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  X509_NAME* sname = name_of(subject);
  X509_NAME* iname = name_of(issuer);
  ok = ok && sname && iname && X509_set_subject_name(cert.get(), sname) == 1 &&
       X509_set_issuer_name(cert.get(), iname) == 1;
  X509_NAME_free(sname);
  X509_NAME_free(iname);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdate) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime) != nullptr &&
       X509_set_pubkey(cert.get(), subject_key) == 1;
  if (!ok) throw tls_fault(step);
  X509* iss = issuer_cert ? issuer_cert : cert.get();
  if (subject.is_ca) {
    ok = add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
         add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    std::string san = "IP:" + san_ip;
    ok = add_ext(cert.get(), iss, NID_subject_alt_name, san.c_str()) &&
         add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), iss, NID_subject_key_identifier, "hash") &&
         add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) throw tls_fault(step);
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) throw tls_fault(step);
  return cert;
}

// Whether the certificate ends within the renewal margin (or cannot be read).
bool expiring(const std::string& pem) {
  Cert cert = read_cert(pem);
  if (!cert) return true;
  time_t limit = std::time(nullptr) + kRenewBefore;
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &limit) <= 0;
}

}  // namespace

CertParams ca_params() { return CertParams{"kyv local registry CA", true}; }

void write_private(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  // A leftover from an earlier crash may carry any mode or owner: it is
  // removed and the file made anew, owner-only from its first byte.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw Error::last_os_error();
  fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f) throw Error::last_os_error();
  write_all_fd(f.get(), bytes);
  if (::fsync(f.get()) != 0) throw Error::last_os_error();
  f = fd::UniqueFd();
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error::last_os_error();
}

TlsFiles ensure(const std::filesystem::path& dir, const net::IpAddr& addr, bool renew) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error::io(error::IoError::from_errno(ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) throw Error::last_os_error();

  const auto ca_key_path = dir / "ca.key";
  const auto ca_crt_path = dir / "ca.crt";
  const auto key_path = dir / "tls.key";
  const auto crt_path = dir / "tls.crt";
  const auto for_path = dir / "tls.for";

  Key ca_key;
  auto ca_key_text = read_text(ca_key_path);
  if (!ca_key_text) {
    ca_key = generate("generate the CA key");
    Cert ca = make_cert(ca_params(), ca_key.get(), ca_params(), ca_key.get(), nullptr, kCaLifetime, "",
                        "sign the CA certificate");
    // The certificate goes first: a crash between the two writes leaves
    // ca.key missing, and the next call makes the pair again.
    write_public(ca_crt_path, cert_pem(ca.get(), "sign the CA certificate"));
    write_private(ca_key_path, key_pem(ca_key.get(), "generate the CA key"));
    (void)::unlink(crt_path.c_str());
  } else {
    ca_key = read_key(*ca_key_text);
  }
  std::string ca_crt = read_required(ca_crt_path);

  std::string addr_text = net::to_string(addr);
  std::optional<std::string> made_for;
  try {
    made_for = read_text(for_path);
  } catch (const Error&) {
    made_for.reset();
  }
  auto current_crt = read_text(crt_path);
  bool make = !current_crt || !std::filesystem::exists(key_path) || !made_for || renew ||
              text::trim(*made_for) != addr_text || expiring(*current_crt);
  if (make) {
    Key key = generate("generate the registry key");
    Cert issuer = read_cert(ca_crt);
    Cert cert = make_cert(CertParams{"kyv local registry", false}, key.get(), ca_params(), ca_key.get(),
                          issuer.get(), kServerLifetime, addr_text, "sign the registry certificate");
    write_private(key_path, key_pem(key.get(), "generate the registry key"));
    write_public(crt_path, cert_pem(cert.get(), "sign the registry certificate"));
    write_public(for_path, addr_text);
  }
  return TlsFiles{ca_crt, read_required(crt_path), read_required(key_path)};
}

}  // namespace kyv_core::registry::tls
