/*
 * Checks RSA, P-256 and Ed25519 signatures by turning raw key bytes into OpenSSL keys and passing
 * them to one shared verify step. RSA and P-256 keys come from a process-wide cache guarded by a
 * mutex, and are built only when missing; Ed25519 keys are built for each call. The raw ECDSA form
 * is re-encoded as DER and then takes the DER path. A key that cannot be built becomes a null
 * pointer, which verify answers with false, so bad input needs no exceptions.
 */
#include "kyv_server/auth/signature.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

namespace kyv_server::auth::signature {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using Shared = std::shared_ptr<EVP_PKEY>;

// Building a key from its numbers costs OpenSSL 3 more than checking a
// signature with it, and the same few keys sign everything (a provider's
// published keys, each user's passkeys): built keys are kept, a bounded
// number of them.
class KeyCache {
 public:
  template <class Make>
  Shared get(const std::string& id, Make make) {
    {
      std::lock_guard lock(mu_);
      if (auto it = keys_.find(id); it != keys_.end()) return it->second;
    }
    // Built outside the lock so that a slow build does not hold up other keys. Two threads may
    // then build the same key: emplace keeps the first, and the second caller uses its own equal
    // copy.
    Pkey made = make();
    // Failures are not stored, so malformed keys take no room in the cache.
    if (!made) return nullptr;
    Shared key(made.release(), EVP_PKEY_free);
    std::lock_guard lock(mu_);
    // A full cache is emptied as a whole. Callers still verifying hold their own shared_ptr, so
    // their keys live on until they finish.
    if (keys_.size() >= kMax) keys_.clear();
    keys_.emplace(id, key);
    return key;
  }

 private:
  static constexpr std::size_t kMax = 512;
  std::mutex mu_;
  std::unordered_map<std::string, Shared> keys_;
};

KeyCache& cache() {
  static KeyCache c;
  return c;
}

Pkey from_params(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return Pkey(nullptr, EVP_PKEY_free);
  }
  return Pkey(raw, EVP_PKEY_free);
}

// `md` is null for Ed25519, which does its own hashing and works only through the one-shot
// EVP_DigestVerify. That call returns 0 for a mismatch and may return a negative value for an
// error, so only 1 counts as success.
bool verify(EVP_PKEY* key, const EVP_MD* md, std::string_view message, std::string_view sig) {
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), u8(sig), sig.size(), u8(message), message.size()) == 1;
}

Pkey p256(std::string_view point) {
  // 0x04 marks an uncompressed point: one byte and two 32-byte coordinates make 65.
  if (point.size() != 65 || point[0] != 0x04) return Pkey(nullptr, EVP_PKEY_free);
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // given with it means up to the terminating zero.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  return from_params("EC", params);
}

}  // namespace

// Returns the 32 raw bytes, not hex.
std::string sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(bytes), bytes.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

static Pkey rsa_key(std::string_view n, std::string_view e) {
  Bn bn_n(BN_bin2bn(u8(n), static_cast<int>(n.size()), nullptr), BN_free);
  Bn bn_e(BN_bin2bn(u8(e), static_cast<int>(e.size()), nullptr), BN_free);
  Pkey none(nullptr, EVP_PKEY_free);
  if (!bn_n || !bn_e) return none;
  // Counts significant bits, so leading zero bytes do not help a short modulus: 257 bytes with a
  // zero in front can still be 2048 bits.
  const int bits = BN_num_bits(bn_n.get());
  if (bits < 2048 || bits > 8192) return none;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param, so bn_n and bn_e must
  // stay alive until then.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return none;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  if (!params) return none;
  return from_params("RSA", params.get());
}

bool rs256(std::string_view n, std::string_view e, std::string_view message, std::string_view sig) {
  // Bounds the input before it is copied into a cache id or made into a number; the exact modulus
  // range is tested in rsa_key.
  if (e.empty() || e.size() > 4 || n.size() > 4096) return false;
  std::string id = "rsa:";
  // The length of `n` fixes where it ends. Without it, "ab" with "c" and "a" with "bc" would share
  // an id, and one key would be used for the other. The "rsa:" and "ec:" prefixes keep the two
  // families apart.
  id += std::to_string(n.size());
  id += ':';
  id += n;
  id += e;
  auto key = cache().get(id, [&] { return rsa_key(n, e); });
  return verify(key.get(), EVP_sha256(), message, sig);
}

bool es256_der(std::string_view point, std::string_view message, std::string_view der) {
  auto key = cache().get("ec:" + std::string(point), [&] { return p256(point); });
  return verify(key.get(), EVP_sha256(), message, der);
}

bool es256_raw(std::string_view point, std::string_view message, std::string_view rs) {
  if (rs.size() != 64) return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(u8(rs), 32, nullptr);
  BIGNUM* s = BN_bin2bn(u8(rs) + 32, 32, nullptr);
  // On success the signature object owns r and s, so they are freed here only when it did not take
  // them. BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer, so it is copied and then released with
  // OPENSSL_free.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  std::string der_text(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return es256_der(point, message, der_text);
}

bool ed25519(std::string_view key, std::string_view message, std::string_view sig) {
  if (key.size() != 32) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(key), key.size()), EVP_PKEY_free);
  return verify(pkey.get(), nullptr, message, sig);
}

bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace kyv_server::auth::signature
