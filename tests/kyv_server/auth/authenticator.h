// A software authenticator for tests: real keys made by OpenSSL (P-256,
// Ed25519, RSA), COSE keys and attestation objects written with a small
// CBOR writer, and assertions signed the way an authenticator signs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/signature.h"
#include "kyv_server/auth/webauthn.h"

namespace kyv_server::auth::test {

// CBOR writing, just enough for COSE keys and attestation objects.
namespace cbw {
// Writes a CBOR item head: the major type in the top three bits, then the number n in the low five
// bits if it is below 24, or else in the shortest of 1, 2, 4 or 8 following big-endian bytes. For
// example head(2, 32) gives 58 20 and head(2, 300) gives 59 01 2C.
inline std::string head(int major, std::uint64_t n) {
  std::string out;
  const auto m = static_cast<char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 0xFF) {
    out += static_cast<char>(m | 24);
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(m | 25);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else if (n <= 0xFFFFFFFFull) {
    out += static_cast<char>(m | 26);
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  } else {
    out += static_cast<char>(m | 27);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  }
  return out;
}
// CBOR stores a negative v as -1 - v, so -7 becomes 6 and encodes as 26, and -257 becomes 256 and
// encodes as 39 01 00. The subtraction cannot overflow, even for the smallest 64-bit value.
inline std::string integer(std::int64_t v) {
  return v >= 0 ? head(0, static_cast<std::uint64_t>(v)) : head(1, static_cast<std::uint64_t>(-1 - v));
}
inline std::string bytes(std::string_view b) { return head(2, b.size()) + std::string(b); }
inline std::string text(std::string_view t) { return head(3, t.size()) + std::string(t); }
// Keys and values must already be encoded. Pairs are written in the order given, without sorting
// or a check for duplicates.
inline std::string map(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = head(5, pairs.size());
  for (const auto& [k, v] : pairs) out += k + v;
  return out;
}
}  // namespace cbw

// Gives the shortest big-endian form, without leading zero bytes: 65537 becomes 01 00 01, and zero
// becomes an empty string.
inline std::string bn_bytes(const BIGNUM* bn) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

enum class KeyKind { Es256, Ed25519, Rs256 };

// A freshly generated key pair. Copies share the same EVP_PKEY, which is freed with the last of
// them.
struct TestKey {
  KeyKind kind;
  std::shared_ptr<EVP_PKEY> pkey;

  // The rsa_bits argument matters only for Rs256; the other kinds ignore it.
  explicit TestKey(KeyKind k, int rsa_bits = 2048) : kind(k) {
    EVP_PKEY* raw = nullptr;
    if (k == KeyKind::Es256) raw = EVP_EC_gen("P-256");
    if (k == KeyKind::Ed25519) raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (k == KeyKind::Rs256) raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits));
    pkey.reset(raw, EVP_PKEY_free);
  }

  // The P-256 public key as an uncompressed point: a 04 byte, then 32 bytes each of x and y, 65 in
  // all.
  std::string point() const {
    unsigned char buf[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  std::string rsa_n() const {
    // Starting from null makes OpenSSL allocate the number, which is why it is freed here after
    // copying.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    std::string out = bn_bytes(n);
    BN_free(n);
    return out;
  }
  std::string rsa_e() const {
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    std::string out = bn_bytes(e);
    BN_free(e);
    return out;
  }

  // Encodes the public key as a COSE map. The meaning of the negative labels depends on the key
  // type: -1 holds the curve for the elliptic kinds but the modulus for RSA.
  std::string cose() const {
    using namespace cbw;
    switch (kind) {
      case KeyKind::Es256: {
        const std::string p = point();
        // Offsets 1 and 33 skip the leading 04 byte and split x from y. Cutting fixed slices keeps
        // leading zeros, so both coordinates stay 32 bytes long.
        return map({{integer(1), integer(2)},
                    {integer(3), integer(-7)},
                    {integer(-1), integer(1)},
                    {integer(-2), bytes(p.substr(1, 32))},
                    {integer(-3), bytes(p.substr(33, 32))}});
      }
      case KeyKind::Ed25519: {
        unsigned char buf[32];
        size_t len = sizeof buf;
        EVP_PKEY_get_raw_public_key(pkey.get(), buf, &len);
        return map({{integer(1), integer(1)},
                    {integer(3), integer(-8)},
                    {integer(-1), integer(6)},
                    {integer(-2), bytes(std::string(reinterpret_cast<char*>(buf), len))}});
      }
      case KeyKind::Rs256:
        return map({{integer(1), integer(3)},
                    {integer(3), integer(-257)},
                    {integer(-1), bytes(rsa_n())},
                    {integer(-2), bytes(rsa_e())}});
    }
    return {};
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally and must be given no digest; the other two sign over SHA-256.
    const EVP_MD* md = kind == KeyKind::Ed25519 ? nullptr : EVP_sha256();
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey.get());
    size_t len = 0;
    // The first call only asks for the largest possible size. An ECDSA signature is DER encoded
    // and can come out shorter, so the buffer is cut to the real length after the second call.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string out(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    out.resize(len);
    return out;
  }
};

// Takes the challenge as raw bytes and encodes it here. Assertions sign a hash of this exact text,
// so it must be passed on unchanged.
inline std::string client_data(std::string_view type, std::string_view challenge, std::string_view origin) {
  return nlohmann::json{{"type", type}, {"challenge", webauthn::b64(challenge)}, {"origin", origin}}.dump();
}

inline std::string be32(std::uint32_t v) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  return out;
}

// Authenticator data: rpIdHash, flags, counter and, with a credential,
// the attested credential data.
inline std::string auth_data(std::string_view rp_id, std::uint8_t flags, std::uint32_t count,
                             std::string_view cred_id = {}, std::string_view cose = {},
                             std::string_view aaguid = std::string(16, '\x01')) {
  // The fixed part is 37 bytes: 32 of hash, one of flags and four of counter.
  std::string out = signature::sha256(rp_id);
  out += static_cast<char>(flags);
  out += be32(count);
  // The flag alone decides whether credential data follows; an id or key passed without it is left
  // out.
  if (flags & webauthn::kFlagAt) {
    out += std::string(aaguid);
    // The id length takes two big-endian bytes, so the 15-byte default id is preceded by 00 0F.
    out += static_cast<char>(cred_id.size() >> 8);
    out += static_cast<char>(cred_id.size());
    out += std::string(cred_id);
    out += std::string(cose);
  }
  return out;
}

// The statement is an empty map whatever format is named.
inline std::string attestation(std::string_view auth_data, std::string_view format = "none") {
  using namespace cbw;
  return map({{text("fmt"), text(format)}, {text("attStmt"), map({})}, {text("authData"), bytes(auth_data)}});
}

// One credential on one relying party, as an authenticator holds it.
struct Authenticator {
  TestKey key;
  std::string rp_id;
  std::string origin;
  std::string cred_id;
  std::uint32_t count = 0;
  // Used by both make and get, so a test can change it to produce responses with other flags.
  std::uint8_t flags = webauthn::kFlagUp | webauthn::kFlagUv;

  Authenticator(KeyKind k, std::string rp, std::string o, std::string id = "credential-0001")
      : key(k), rp_id(std::move(rp)), origin(std::move(o)), cred_id(std::move(id)) {}

  struct Made {
    std::string client_data;
    std::string attestation;
  };
  // Builds a registration response. The credential-data flag is added only here, so that
  // assertions do not carry it, and the counter is left as it is.
  Made make(std::string_view challenge) const {
    Made m;
    m.client_data = client_data("webauthn.create", challenge, origin);
    m.attestation = attestation(auth_data(rp_id, flags | webauthn::kFlagAt, count, cred_id, key.cose()));
    return m;
  }
  struct Assertion {
    std::string client_data;
    std::string auth_data;
    std::string signature;
  };
  Assertion get(std::string_view challenge) {
    // Raised before the data is built, so each assertion carries a higher count than the one
    // before: a new authenticator registers with 0 and first asserts with 1.
    ++count;
    Assertion a;
    a.client_data = client_data("webauthn.get", challenge, origin);
    a.auth_data = test::auth_data(rp_id, flags, count);
    // The signature covers the authenticator data followed by the SHA-256 of the client data, in
    // that order, so changing either one afterwards breaks it.
    a.signature = key.sign(a.auth_data + signature::sha256(a.client_data));
    return a;
  }
};

}  // namespace kyv_server::auth::test
