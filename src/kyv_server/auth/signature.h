// Signature checks of passkeys and ID tokens, all through OpenSSL: RSA
// PKCS#1 v1.5 with SHA-256, ECDSA P-256 with SHA-256 and Ed25519. Each
// answers whether the signature verifies; malformed keys and signatures
// simply do not.
#pragma once

#include <string>
#include <string_view>

namespace kyv_server::auth::signature {

std::string sha256(std::string_view bytes);

// `n` and `e` big-endian; moduli of 2048 to 8192 bits only.
bool rs256(std::string_view n, std::string_view e, std::string_view message, std::string_view sig);
// `point` the 65-byte uncompressed P-256 point; `der` an ASN.1 DER signature.
bool es256_der(std::string_view point, std::string_view message, std::string_view der);
// The same with the 64-byte r ‖ s form of JWS.
bool es256_raw(std::string_view point, std::string_view message, std::string_view rs);
// `key` the 32-byte public key.
bool ed25519(std::string_view key, std::string_view message, std::string_view sig);

// Equal lengths and bytes, every byte looked at.
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace kyv_server::auth::signature
