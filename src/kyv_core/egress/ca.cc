#include "kyv_core/egress/ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kyv_core/exec.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/secrets/local.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/text.h"

namespace kyv_core::egress::ca {

namespace {

namespace fs = std::filesystem;
using error::Error;
using error::IoError;

struct StateRoot {
  std::mutex mu;
  std::optional<fs::path> dir;
};
StateRoot& state_root() {
  static StateRoot s;
  return s;
}

std::atomic<std::uint64_t> g_sequence{0};

std::mutex rename_mu;
std::function<int(const fs::path&, const fs::path&)>& rename_hook() {
  static std::function<int(const fs::path&, const fs::path&)> hook;
  return hook;
}

int do_rename(const fs::path& from, const fs::path& to) {
  std::function<int(const fs::path&, const fs::path&)> hook;
  {
    std::lock_guard lk(rename_mu);
    hook = rename_hook();
  }
  if (hook) return hook(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Error io_error(const fs::path& path, int err) {
  IoError e = IoError::from_errno(err);
  e.text = fmt::format("{}: {}", path.string(), e.text);
  return Error(std::move(e));
}

// A CA name is one path component of our own making; anything else never
// reaches the file system.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error build_error(std::string_view step, std::string_view why) {
  return Error::invalid(fmt::format("egress CA: {}: {}", step, why));
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Key new_key(std::string_view step) {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw build_error(step, os::openssl_error());
  return k;
}

std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> common_name(std::string_view cn) {
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> n(X509_NAME_new(), X509_NAME_free);
  if (!n || !X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(cn.data()),
                                        static_cast<int>(cn.size()), -1, 0)) {
    return {nullptr, X509_NAME_free};
  }
  return n;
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

// A certificate with a random serial, the subject and issuer names, the
// validity around now and the key; extensions and signature are the caller's.
Cert new_cert(EVP_PKEY* key, std::string_view subject_cn, std::string_view issuer_cn, std::int64_t from,
              std::int64_t to) {
  Cert c(X509_new());
  if (!c) return c;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Cert();
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  auto sub = common_name(subject_cn);
  auto iss = common_name(issuer_cn);
  if (!bn || !sub || !iss || X509_set_version(c.get(), 2) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(from)) ||
      !X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(to)) ||
      X509_set_subject_name(c.get(), sub.get()) != 1 || X509_set_issuer_name(c.get(), iss.get()) != 1 ||
      X509_set_pubkey(c.get(), key) != 1) {
    return Cert();
  }
  return c;
}

std::string key_pem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw build_error("write the key", os::openssl_error());
  }
  return bio_text(b.get());
}

std::string cert_pem(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) throw build_error("write the certificate", os::openssl_error());
  return bio_text(b.get());
}

std::optional<std::string> read_whole(const fs::path& p) {
  fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

struct Attempt {
  std::optional<Ca> stored;
  int err = 0;  // of the rename that lost
  fs::path tmp;
};

// One attempt at making and storing a CA.
Attempt try_store(std::string_view name) {
  const Params p = params(name);
  Key key = new_key("generate the key");
  Cert cert = new_cert(key.get(), p.common_name, p.common_name, p.not_before_offset, p.not_after_offset);
  if (!cert || !add_ext(cert.get(), cert.get(), NID_basic_constraints, fmt::format("critical,CA:TRUE,pathlen:{}", p.path_len)) ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw build_error("sign the certificate", os::openssl_error());
  }
  Ca ca{std::string(name), cert_pem(cert.get()), key_pem(key.get())};

  const fs::path base = root();
  make_private_dir(base);
  const fs::path tmp = base / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), g_sequence.fetch_add(1));
  remove_quietly(tmp);
  make_private_dir(tmp);
  secrets::local::write_atomic(tmp / "ca.key", ca.key_pem);
  secrets::local::write_atomic(tmp / "ca.crt", ca.cert_pem);
  if (const int err = do_rename(tmp, base / std::string(name)); err != 0) return {std::nullopt, err, tmp};
  return {std::move(ca), 0, tmp};
}

constexpr int kEnsureAttempts = 5;

}  // namespace

Params params(std::string_view name) { return Params{fmt::format("kyv egress CA {}", name)}; }

void set_state_dir(const fs::path& dir) {
  auto& s = state_root();
  std::lock_guard lk(s.mu);
  if (!s.dir) s.dir = dir;
}

fs::path root() {
  auto& s = state_root();
  std::lock_guard lk(s.mu);
  return (s.dir ? *s.dir : stack::Store::default_dir()) / "egress";
}

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw io_error(dir, ec.value());
  if (::chmod(dir.c_str(), 0700) != 0) throw io_error(dir, errno);
}

std::optional<Ca> Ca::load(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  const fs::path dir = root() / std::string(name);
  auto cert = read_whole(dir / "ca.crt");
  auto key = read_whole(dir / "ca.key");
  if (!cert || !key) return std::nullopt;
  return Ca{std::string(name), std::move(*cert), std::move(*key)};
}

Ca Ca::ensure(std::string_view name) {
  if (!plain_name(name)) throw Error::invalid(fmt::format("egress CA: {} is not a CA name", text::quote(name)));
  int last = 0;
  for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
    if (auto have = load(name)) return *have;
    Attempt a = try_store(name);
    if (a.stored) return *a.stored;
    last = a.err;
    // Another process may have won the race; an incomplete directory in
    // the way goes, and the next attempt starts afresh.
    remove_quietly(a.tmp);
    if (auto have = load(name)) return *have;
    remove_quietly(root() / std::string(name));
  }
  throw io_error(root() / std::string(name), last);
}

LeafCert Ca::issue(std::string_view host) const {
  Bio kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Key ca_key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_key) throw build_error("read the key", os::openssl_error());
  const Params p = params(name);
  Key leaf_key = new_key("generate a leaf key");
  for (unsigned char c : host) {
    if (c >= 0x80 || c < 0x20 || c == ',') {
      throw build_error("name the host", fmt::format("{} is not a plain ASCII host name", text::quote(host)));
    }
  }
  if (host.empty()) throw build_error("name the host", "the host name is empty");
  Cert cert = new_cert(leaf_key.get(), host, p.common_name, -3'600, 604'800);
  if (!cert || !add_ext(cert.get(), nullptr, NID_subject_alt_name, fmt::format("DNS:{}", host)) ||
      !add_ext(cert.get(), nullptr, NID_ext_key_usage, "serverAuth") ||
      !add_ext(cert.get(), nullptr, NID_key_usage, "critical,digitalSignature") ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    throw build_error("sign a leaf", os::openssl_error());
  }
  LeafCert out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) throw build_error("sign a leaf", os::openssl_error());
  out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || i2d_PKCS8PrivateKey_bio(b.get(), leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw build_error("sign a leaf", os::openssl_error());
  }
  out.key_der = bio_text(b.get());
  return out;
}

std::string Ca::fingerprint() const {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(cert_pem.data(), cert_pem.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

void kick() {
  const fs::path base = root();
  std::error_code ec;
  fs::create_directories(base, ec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  fd::UniqueFd f(::open((base / "kick").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!f || ns < 0) return;
  const std::string text = std::to_string(ns);
  (void)!::write(f.get(), text.data(), text.size());
}

std::optional<fs::file_time_type> kicked_at() {
  std::error_code ec;
  auto t = fs::last_write_time(root() / "kick", ec);
  if (ec) return std::nullopt;
  return t;
}

void forget(std::string_view name) {
  if (!plain_name(name)) return;
  remove_quietly(root() / std::string(name));
}

const char* const kInstallScript =
    "set -e\n"
    "if [ -d /usr/local/share/ca-certificates ] || command -v update-ca-certificates >/dev/null 2>&1; then\n"
    "  mkdir -p /usr/local/share/ca-certificates\n"
    "  cp /etc/kyv/egress-ca.crt /usr/local/share/ca-certificates/kyv-egress-ca.crt\n"
    "  update-ca-certificates >/dev/null 2>&1 || true\n"
    "elif [ -d /etc/pki/ca-trust/source/anchors ]; then\n"
    "  cp /etc/kyv/egress-ca.crt /etc/pki/ca-trust/source/anchors/kyv-egress-ca.crt\n"
    "  update-ca-trust extract >/dev/null 2>&1 || true\n"
    "fi\n"
    "bundle=\n"
    "for f in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt /etc/ssl/ca-bundle.pem "
    "/etc/ssl/cert.pem; do\n"
    "  if [ -s \"$f\" ] && ! grep -q 'kyv egress CA' \"$f\" 2>/dev/null; then bundle=$f; break; fi\n"
    "done\n"
    "if [ -n \"$bundle\" ]; then\n"
    "  cat \"$bundle\" /etc/kyv/egress-ca.crt > /etc/kyv/egress-ca-bundle.pem\n"
    "else\n"
    "  cp /etc/kyv/egress-ca.crt /etc/kyv/egress-ca-bundle.pem\n"
    "fi\n"
    "chmod 0644 /etc/kyv/egress-ca-bundle.pem\n";

void install(const client::Client& client, std::string_view instance, const Ca& ca) {
  const client::Json inst = client.get(fmt::format("/1.0/instances/{}", client::encode_query(instance)));
  const std::string fp = ca.fingerprint();
  if (inst.is_object()) {
    const auto cfg = inst.value("config", client::Json::object());
    if (auto it = cfg.find("user.kyv.egress-ca"); it != cfg.end() && it->is_string() && *it == fp) return;
  }
  client.make_dir(instance, "/etc/kyv", 0, 0, 0755);
  client.file_request(instance, "/etc/kyv/egress-ca.crt", ca.cert_pem, 0, 0, 0644, "file");
  exec::ExecOptions opts;
  opts.timeout = std::chrono::seconds(60);
  const exec::ExecOutput out = sandbox::Sandbox::get(client, instance)
                                   .exec_with(std::vector<std::string>{"sh", "-c", kInstallScript}, opts);
  if (out.exit_code != 0) {
    throw Error::invalid(fmt::format("{}: installing the egress CA failed: {}", instance,
                                     std::string(text::trim(out.stderr_text()))));
  }
  sandbox::update_instance(client, instance, fmt::format("record the egress CA on {}", instance),
                           [&](nlohmann::json& config, nlohmann::json&) { config["user.kyv.egress-ca"] = fp; });
}

std::vector<std::pair<std::string, std::string>> guest_env() {
  const std::string bundle = "/etc/kyv/egress-ca-bundle.pem";
  return {{"SSL_CERT_FILE", bundle},
          {"REQUESTS_CA_BUNDLE", bundle},
          {"CURL_CA_BUNDLE", bundle},
          {"GIT_SSL_CAINFO", bundle},
          {"NODE_EXTRA_CA_CERTS", "/etc/kyv/egress-ca.crt"}};
}

namespace testing {
void set_rename(std::function<int(const fs::path&, const fs::path&)> rename) {
  std::lock_guard lk(rename_mu);
  rename_hook() = std::move(rename);
}
}  // namespace testing

}  // namespace kyv_core::egress::ca
