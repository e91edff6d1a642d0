// Bearer secrets and passwords: minting, shapes, digests, Argon2id hash
// strings and the password policy. Only digests and hash strings are ever
// stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/text.h"

namespace kyv_server::auth::secret {

enum class TokenKind { Session, ApiToken, Superadmin, Workspace, Invitation, Reset, Setup };

std::string_view prefix_of(TokenKind kind);

using Digest = std::array<unsigned char, 32>;

struct Token {
  std::string text;
  Digest digest;
};

// A fresh secret of the kind: its prefix and 43 characters of unpadded
// URL-safe base64 over 32 random bytes. Internal "the OS random source
// failed" when the source fails.
Token new_token(TokenKind kind);
// SHA-256 of the whole text, prefix included.
Digest hash_token(std::string_view text);
std::string_view digest_view(const Digest& d);
// Exactly the kind's prefix and 43 characters of A-Z a-z 0-9 - _.
bool has_shape(TokenKind kind, std::string_view text);
// Equal lengths and bytes, every byte looked at.
bool equal_ct(std::string_view a, std::string_view b);

// Fills `n` bytes from the OS random source; false when it fails.
bool random_bytes(unsigned char* out, std::size_t n);

// Base64: standard or URL-safe alphabet, with or without padding. Decoding
// is strict: the exact alphabet, canonical trailing bits, padding present
// exactly when asked for.
using kyv_core::text::base64_decode;
using kyv_core::text::base64_encode;

struct Argon2Params {
  std::uint32_t m = 19456;  // KiB
  std::uint32_t t = 2;
  std::uint32_t p = 1;
};

// "$argon2id$v=19$m=..,t=..,p=..$SALT$HASH" over a fresh 16-byte salt.
std::string hash_password(std::string_view password, const Argon2Params& params);
// The same with a given salt (the CLI-oracle tests pin it).
std::string hash_password_with_salt(std::string_view password, const Argon2Params& params,
                                    std::string_view salt);
// True when the password matches the stored hash string; never throws. A
// string whose parameters exceed m=4194304 KiB, t=64 or p=255 answers false
// without running Argon2: no hash this program writes comes near.
bool verify_password(std::string_view password, std::string_view stored);
// At least 12 characters and at most 1024 bytes.
void password_policy(std::string_view password);
// A hash string of a random text, for sign-ins with nothing to check.
std::string dummy_hash(const Argon2Params& params);

}  // namespace kyv_server::auth::secret

namespace kyv_server::auth::dev {

// KYV_DEV_WEAK_PASSWORDS: false when unset or off; any other value fails,
// in every build.
bool weak_passwords();

}  // namespace kyv_server::auth::dev
