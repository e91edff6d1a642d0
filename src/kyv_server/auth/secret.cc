/*
 * Mints bearer secrets with their digests, and makes and checks Argon2id hash strings. A new
 * secret is random bytes encoded behind its kind's prefix and hashed as finished text; a presented
 * one goes through the same hash_token, so the two digests can be compared. Both password hashing
 * functions end in one string format, which verify_password splits, bounds and recomputes.
 * Creation reports failure by throwing AuthError, while the checks answer false. The only state
 * kept between calls is the fetched SHA-256 algorithm and one digest context per thread.
 */
#include "kyv_server/auth/secret.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth::secret {

namespace {


// Ceilings for verify_password alone, where the costs come out of the stored string and decide how
// much memory and time one check takes. Hashing does not apply them, so a hash made with larger
// costs would not verify afterwards.
constexpr std::uint32_t kMaxVerifyM = 4194304;
constexpr std::uint32_t kMaxVerifyT = 64;
constexpr std::uint32_t kMaxVerifyP = 255;

bool url_safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Empty when the parameters are acceptable, else the hasher's reason.
std::string check_params(const Argon2Params& p) {
  if (p.m < 8) return "memory cost is too small";
  if (p.p < 1) return "too few lanes";
  if (p.p >= (1u << 24)) return "too many lanes";
  // Each lane needs at least 8 KiB: with p = 4, m = 31 is refused and m = 32 passes.
  if (p.m < 8ull * p.p) return "memory cost is too small for the lanes";
  if (p.t < 1) return "time cost is too small";
  return "";
}

// Shared by hashing and verifying so both compute the same function. The output length is an input
// to Argon2 as well as a buffer size, so a different outlen gives an unrelated hash, not a shorter
// cut of the same one.
bool run_argon2(std::string_view password, std::string_view salt, const Argon2Params& p,
                unsigned char* out, std::size_t outlen, std::string* reason) {
  // Zeroed so that the optional inputs (secret, associated data, allocator callbacks) stay null.
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<std::uint32_t>(outlen);
  // The library's context takes non-const pointers. The default flags do not ask it to wipe the
  // password or the salt, so the callers' bytes stay as they are.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.t;
  ctx.m_cost = p.m;
  ctx.lanes = p.p;
  ctx.threads = p.p;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    if (reason) *reason = argon2_error_message(rc);
    return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. A ten-digit value
  // such as 4294967296 gets through here and is refused by the range test after the loop.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Empty pieces are kept, so n separators give n + 1 pieces and an empty input gives one empty
// piece. The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::string_view prefix_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::Session: return "kyv_sess_";
    case TokenKind::ApiToken: return "kyv_tok_";
    case TokenKind::Superadmin: return "kyv_sa_";
    case TokenKind::Workspace: return "kyv_ws_";
    case TokenKind::Invitation: return "kyv_inv_";
    case TokenKind::Reset: return "kyv_rst_";
    case TokenKind::Setup: return "kyv_setup_";
  }
  return "";
}

bool random_bytes(unsigned char* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// 32 bytes are 256 bits, which at 6 bits a character makes 43 characters; has_shape relies on that
// number. The digest covers the prefix too, so the same random part under another kind has another
// digest.
Token new_token(TokenKind kind) {
  unsigned char raw[32];
  if (!random_bytes(raw, sizeof raw)) throw AuthError::internal("the OS random source failed");
  Token t;
  t.text = std::string(prefix_of(kind)) +
           base64_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), true, false);
  t.digest = hash_token(t.text);
  return t;
}

Digest hash_token(std::string_view text) {
  // Every presented token is hashed: the digest is fetched once (the
  // one-shot SHA256() fetches it, under a global lock, on every call) and
  // each thread keeps one context for it.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  Digest d{};
  unsigned int len = 0;
  // Init resets the context, so what an earlier call on this thread left behind does not matter.
  // If any step fails, the one-shot function computes the same digest over the whole text.
  if (!kSha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), kSha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 ||
      len != d.size()) {
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  }
  return d;
}

// The view points into `d`, which must outlive it.
std::string_view digest_view(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// Judges the form only, which lets callers turn away malformed text before hashing it or asking
// the database. A session secret is 9 prefix characters and 43 more, 52 in all.
bool has_shape(TokenKind kind, std::string_view text) {
  const auto prefix = prefix_of(kind);
  if (text.size() != prefix.size() + 43 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size())) {
    if (!url_safe_char(c)) return false;
  }
  return true;
}

// Differences are gathered in `acc` and judged after the loop, so the time does not depend on
// where the first mismatch is. Unequal lengths do return at once.
bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

std::string hash_password(std::string_view password, const Argon2Params& params) {
  unsigned char salt[16];
  if (!random_bytes(salt, sizeof salt)) throw AuthError::internal("the OS random source failed");
  return hash_password_with_salt(password, params,
                                 std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
}

std::string hash_password_with_salt(std::string_view password, const Argon2Params& params,
                                    std::string_view salt) {
  if (auto why = check_params(params); !why.empty()) {
    throw AuthError::internal(fmt::format("argon2 parameters: {}", why));
  }
  unsigned char out[32];
  std::string reason;
  if (!run_argon2(password, salt, params, out, sizeof out, &reason)) {
    throw AuthError::internal(fmt::format("argon2: {}", reason));
  }
  // 19 is the decimal form of the version constant 0x13 used in run_argon2. verify_password
  // expects this layout and decodes with the same unpadded standard alphabet, so the two must
  // change together.
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", params.m, params.t, params.p,
                     base64_encode(salt, false, false),
                     base64_encode(std::string_view(reinterpret_cast<const char*>(out), sizeof out),
                                   false, false));
}

bool verify_password(std::string_view password, std::string_view stored) {
  // The leading '$' makes the first piece empty, hence six: empty, argon2id, v=19, the parameters,
  // the salt and the hash.
  const auto fields = split(stored, '$');
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id" || fields[2] != "v=19") {
    return false;
  }
  // Starting from zero makes a missing parameter fail check_params: "m=19456,t=2" leaves p at 0.
  // The order of the items does not matter, and a repeated key takes its last value.
  Argon2Params p{0, 0, 0};
  for (auto item : split(fields[3], ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const auto key = item.substr(0, eq);
    const auto value = parse_u32(item.substr(eq + 1));
    if (!value) return false;
    if (key == "m") {
      p.m = *value;
    } else if (key == "t") {
      p.t = *value;
    } else if (key == "p") {
      p.p = *value;
    } else {
      return false;
    }
  }
  const auto salt = base64_decode(fields[4], false, false);
  const auto hash = base64_decode(fields[5], false, false);
  // The stored hash's own length becomes the output length below, so hashes of other sizes than 32
  // bytes can verify, but not below 16.
  if (!salt || !hash || hash->size() < 16) return false;
  if (!check_params(p).empty()) return false;
  if (p.m > kMaxVerifyM || p.t > kMaxVerifyT || p.p > kMaxVerifyP) return false;
  std::vector<unsigned char> out(hash->size());
  if (!run_argon2(password, *salt, p, out.data(), out.size(), nullptr)) return false;
  return equal_ct(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()), *hash);
}

void password_policy(std::string_view password) {
  // The lower limit counts characters and the upper one bytes, so text with multi-byte characters
  // reaches the upper limit with fewer characters.
  if (unicode::count_chars(password) < 12) {
    throw AuthError::invalid(fmt::format("password too short: at least {} characters", 12));
  }
  if (password.size() > 1024) {
    throw AuthError::invalid(fmt::format("password too long: at most {} bytes", 1024));
  }
}

// The costs are the caller's, so checking a password against the result takes the work of a real
// hash made with the same parameters. Failure gives an empty string instead of an exception, and
// verify_password answers false to that because it has one field, not six.
std::string dummy_hash(const Argon2Params& params) {
  unsigned char raw[18] = {'k', 'y', 'v', '-', 'n', 'o', '-', 'p', 'a',
                           's', 's', 'w', 'o', 'r', 'd', '-', '0', '1'};
  unsigned char fresh[18];
  if (random_bytes(fresh, sizeof fresh)) std::copy(std::begin(fresh), std::end(fresh), raw);
  const auto text = base64_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), true, false);
  try {
    return hash_password(text, params);
  } catch (const AuthError&) {
    return "";
  }
}

}  // namespace kyv_server::auth::secret

namespace kyv_server::auth::dev {

bool weak_passwords() {
  constexpr const char* kName = "KYV_DEV_WEAK_PASSWORDS";
  const char* raw = std::getenv(kName);
  if (!raw || !kyv_core::text::is_utf8(raw)) return false;
  // Trimmed and lower-cased before comparing, so " OFF " counts as off. No path returns true.
  const auto v = kyv_core::text::to_lower_ascii(unicode::trim(raw));
  if (v.empty() || v == "0" || v == "no" || v == "off" || v == "false") return false;
  throw AuthError::invalid(fmt::format("{} works only in debug builds: unset it", kName));
}

}  // namespace kyv_server::auth::dev
