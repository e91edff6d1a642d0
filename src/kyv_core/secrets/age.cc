/*
 * Implements the age v1 file format on OpenSSL primitives. encrypt draws a random file key, wraps
 * it once per recipient in a header stanza, authenticates the header with an HMAC and seals the
 * payload in 64 KiB chunks. decrypt runs the same path backwards, but opens X25519 stanzas only,
 * and checks the header MAC before it touches the payload. Keys are read and written as bech32
 * text or SSH public key lines, and armor and dearmor convert whole files to and from text.
 * Failures are thrown as Invalid errors.
 */
#include "kyv_core/secrets/age.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "kyv_core/text.h"

namespace kyv_core::secrets::age {

namespace {

using error::Error;
using Key = std::array<std::uint8_t, 32>;

// These strings enter the file or its key derivation byte for byte; changing one makes existing
// files unreadable.
constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kSshEd25519Info = "age-encryption.org/v1/ssh-ed25519";
constexpr std::string_view kSshRsaLabel = "age-encryption.org/v1/ssh-rsa";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
// Counts plaintext: a full sealed chunk is 65536 + 16 = 65552 bytes, the step open_payload moves
// by.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = 16;
constexpr std::size_t kFileKey = 16;
// The line width of both stanza bodies and armor.
constexpr std::size_t kColumns = 64;

// Wipes a buffer that held key material when it goes.
template <class T>
struct Wiped {
  T v{};
  // Runs when an exception unwinds too, and OPENSSL_cleanse is not dropped by the optimizer as a
  // memset of a dying buffer may be.
  ~Wiped() { OPENSSL_cleanse(v.data(), v.size()); }
};

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Borrows the bytes without a copy, so the view must not outlive the buffer.
std::string_view as_text(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

void random_bytes(std::uint8_t* out, std::size_t n) {
  // Any result but 1 throws, so no key or nonce is ever taken from an unfilled buffer.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw Error::invalid("age: the random generator failed");
}

// ------------------------------------------------------------- base64

// Unpadded standard base64, as the header writes it.
std::string b64_raw(std::string_view bytes) { return text::base64_encode(bytes, false, false); }

// Padding '=' is not in the set; dearmor counts it apart.
bool b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Canonical unpadded base64 only: a second spelling of the same bytes
// would let a header change without its MAC noticing.
std::optional<std::string> b64_raw_decode(std::string_view in) { return text::base64_decode(in, false, false); }

// ------------------------------------------------------------- bech32

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The bech32 checksum over five-bit values. The state is 30 bits wide: top takes the five bits
// about to be shifted out, and each set bit among them folds in one generator.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  }
  return chk;
}

// Spreads the prefix into five-bit values so the checksum covers it: the high bits of each
// character, a zero, then the low bits. "age" gives 3 3 3 0 1 7 5.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// Lower-case bech32 of the bytes under the (lower-case) prefix.
std::string bech32_encode(std::string_view hrp, const Key& data) {
  std::vector<std::uint8_t> five;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // Old bits run off the top of acc without harm, since only its lowest bits are read.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      five.push_back((acc >> bits) & 31);
    }
  }
  // 256 bits make 51 groups with one bit left over; that bit is padded with four zeros into a 52nd
  // group.
  if (bits > 0) five.push_back((acc << (5 - bits)) & 31);
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  // Six zero slots hold the checksum's place while it is computed.
  values.insert(values.end(), 6, 0);
  // The xor makes the finished text come out as 1, the value bech32_decode demands.
  std::uint32_t mod = polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (std::uint8_t v : five) out += kCharset[v];
  // Highest group first: i = 0 shifts by 25, i = 5 by 0.
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

// The 32 bytes of a bech32 text with that prefix (compared without case),
// or nothing.
std::optional<Key> bech32_decode(std::string_view text, std::string_view hrp) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  // Bech32 allows either case but not a mix. The checksum is defined over lower case, hence the
  // lowering that follows.
  if (lower && upper) return std::nullopt;
  std::string s = text::to_lower_ascii(text);
  // '1' is not in the charset, so the last one must be the separator.
  std::size_t sep = s.rfind('1');
  // The prefix must match whole, and at least the six checksum characters must follow, which keeps
  // the later resize from underflowing.
  if (sep == std::string::npos || sep != hrp.size() || s.compare(0, sep, hrp) != 0 || s.size() - sep - 1 < 6) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> five;
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    std::size_t v = kCharset.find(s[i]);
    if (v == std::string_view::npos) return std::nullopt;
    five.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  // The checksum values are part of the input here, so they come off only after this test.
  if (polymod(values) != 1) return std::nullopt;
  five.resize(five.size() - 6);
  std::string bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  // A 32-byte key arrives as 52 groups, 260 bits: 32 bytes and four spare bits. The spare ones
  // must be zero, or several texts could spell the same key.
  for (std::uint8_t v : five) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover padding must be shorter than a byte and all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0 || bytes.size() != 32) return std::nullopt;
  Key out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// ------------------------------------------------------------- primitives

struct PkeyFree {
  // With these deleters in a unique_ptr, an OpenSSL object is freed even when crypto_failed throws
  // between two steps.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

// Being noreturn, it lets callers use a checked pointer right after the test without a return of
// their own.
[[noreturn]] void crypto_failed(std::string_view what) { throw Error::invalid(fmt::format("age: {} failed", what)); }

Key x25519_public(const Key& secret) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!k) crypto_failed("X25519");
  Key pub;
  std::size_t n = pub.size();
  // n goes in as the buffer size and comes back as the length written; anything but 32 bytes is a
  // failure.
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n) != 1 || n != pub.size()) crypto_failed("X25519");
  return pub;
}

// The shared secret, or nothing when the peer's point gives the all-zero
// secret (a low-order point), which age refuses.
std::optional<Key> x25519(const Key& secret, const Key& peer) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  // A broken setup throws, while a bad peer share gives nothing further down, so the caller can
  // name the recipient or stanza at fault.
  if (!k || !p) crypto_failed("X25519");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1) {
    crypto_failed("X25519");
  }
  Key out;
  std::size_t n = out.size();
  // OpenSSL itself refuses the all-zero result; either way it is no key.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) return std::nullopt;
  // Folds all 32 bytes together without an early exit; the result is zero only when every byte is.
  std::uint8_t any = 0;
  for (auto b : out) any |= b;
  if (!any) return std::nullopt;
  return out;
}

// HKDF-SHA256 with a 32-byte result; ikm and info go in as they are, and an empty salt is left
// out. With no mode set, OpenSSL runs both extract and expand.
Key hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) crypto_failed("HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) crypto_failed("HKDF");
  // A writable array, because the parameter constructor takes a non-const char pointer; length 0
  // makes it use strlen.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Another parameter needs a larger array.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The const_cast serves the constructor's signature only; the derive reads these buffers and
  // does not write them.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // An absent salt is HashLen zero bytes, which HMAC treats as the empty one.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Key out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) crypto_failed("HKDF");
  return out;
}

Key hmac_sha256(const Key& key, std::string_view data) {
  Key out;
  std::size_t n = 0;
  // EVP_Q_mac returns null on failure, and the length is checked apart from that.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(), &n) ||
      n != out.size()) {
    crypto_failed("HMAC");
  }
  return out;
}

using Nonce = std::array<std::uint8_t, 12>;

// Appends the sealed text to `out`.
void seal_into(const Key& key, const Nonce& nonce, std::string_view plain, std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    crypto_failed("ChaCha20-Poly1305");
  }
  // Whatever is already in out stays in front. The output pointer is taken after the resize, which
  // may move the buffer; for the same reason plain must not be a view into out.
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + at);
  int len = 0, fin = 0;
  // Empty plaintext skips the update and yields the tag alone. The cipher adds no padding, so the
  // tag sits right after as many bytes as went in.
  if ((!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, o + plain.size()) != 1) {
    crypto_failed("ChaCha20-Poly1305");
  }
}

std::string seal(const Key& key, const Nonce& nonce, std::string_view plain) {
  std::string out;
  seal_into(key, nonce, plain, out);
  return out;
}

// The plaintext, or nothing when the tag does not authenticate.
std::optional<std::string> open(const Key& key, const Nonce& nonce, std::string_view sealed) {
  // Anything shorter than a tag cannot be authentic, and the subtraction below would wrap.
  if (sealed.size() < kTag) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    crypto_failed("ChaCha20-Poly1305");
  }
  const std::size_t n = sealed.size() - kTag;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // This writes plaintext before the tag has been checked; nothing may use out until the final
  // step succeeds.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                                 static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  // The tag is copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    // The tag did not match, so the unauthenticated plaintext is wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// ------------------------------------------------------------- header

struct Stanza {
  std::vector<std::string> args;  // the type first
  std::string body;
};

[[noreturn]] void bad_header(std::string_view why) { throw Error::invalid(fmt::format("age header: {}", why)); }

// One or more printable ASCII characters without spaces. Since an empty argument fails, two spaces
// in a row make a stanza line malformed.
bool arg_ok(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

std::string body_lines(std::string_view body) {
  std::string b64 = b64_raw(body);
  std::string out;
  std::size_t at = 0;
  // A wrapped file key of 32 bytes is 43 characters, one short line. A body of 48 bytes is exactly
  // 64, so a full line is followed by an empty one.
  for (; b64.size() - at >= kColumns; at += kColumns) out += b64.substr(at, kColumns) + "\n";
  // A body always ends with a line shorter than a full one, maybe empty.
  out += b64.substr(at) + "\n";
  return out;
}

// mac_input is a view into the parsed file, which must outlive the header; the stanzas and the MAC
// are copies.
struct Header {
  std::vector<Stanza> stanzas;
  std::string_view mac_input;  // from the version line through "---"
  std::string mac;
  std::size_t payload_at = 0;
};

Header parse_header(std::string_view file) {
  Header h;
  std::size_t at = 0;
  // Returns the line without its newline and moves at past it. A line with no newline counts as
  // cut short, so the header cannot end at the end of the file without one.
  auto next_line = [&]() -> std::string_view {
    std::size_t nl = file.find('\n', at);
    if (nl == std::string_view::npos) bad_header("cut short");
    std::string_view line = file.substr(at, nl - at);
    at = nl + 1;
    return line;
  };
  if (next_line() != kVersionLine) throw Error::invalid("not an age v1 file");
  for (;;) {
    // Remembered before the line is read, so the MAC input can be cut right behind its dashes.
    const std::size_t line_at = at;
    std::string_view line = next_line();
    if (line.starts_with("---")) {
      if (line.size() < 4 || line[3] != ' ') bad_header("malformed MAC line");
      auto mac = b64_raw_decode(line.substr(4));
      if (!mac || mac->size() != 32) bad_header("malformed MAC line");
      // Ends after "---", leaving out the space and the MAC itself. encrypt computes its MAC over
      // the same span.
      h.mac_input = file.substr(0, line_at + 3);
      h.mac = std::move(*mac);
      h.payload_at = at;
      return h;
    }
    if (!line.starts_with("-> ")) bad_header("expected a stanza or the MAC line");
    Stanza s;
    std::string_view rest = line.substr(3);
    // Splits on single spaces. At least one argument is pushed or bad_header throws, so
    // args.front() is valid for every stanza returned.
    for (;;) {
      std::size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (!arg_ok(arg)) bad_header("malformed stanza line");
      s.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    std::string b64;
    // A line shorter than 64 characters ends the body, so a body that fills its last line needs an
    // empty one after it.
    for (;;) {
      std::string_view body = next_line();
      if (body.size() > kColumns) bad_header("stanza body line too long");
      b64 += body;
      if (body.size() < kColumns) break;
    }
    // Decoded as a whole, since base64 groups may cross line ends.
    auto body = b64_raw_decode(b64);
    if (!body) bad_header("stanza body is not canonical base64");
    s.body = std::move(*body);
    h.stanzas.push_back(std::move(s));
  }
}

// ------------------------------------------------------------- payload

Nonce chunk_nonce(std::uint64_t counter, bool last) {
  // Eleven bytes of big-endian counter, then the last-chunk flag. Counter 1 on the last chunk sets
  // bytes 10 and 11 to 1; counter 256 sets byte 9. The 64-bit counter reaches down to byte 3, so
  // bytes 0 to 2 stay zero.
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

void seal_payload(const Key& key, std::string_view plain, std::string& out) {
  // Reserves for the chunks and their tags up front; an exact multiple of the chunk size reserves
  // one tag too many, which costs nothing.
  out.reserve(out.size() + plain.size() + (plain.size() / kChunk + 1) * kTag);
  std::uint64_t counter = 0;
  std::size_t at = 0;
  // The do loop runs once even for empty plaintext, giving a single chunk of just a tag. 100000
  // bytes make chunks of 65536 and 34464; 131072 make two full ones, the second marked last.
  do {
    std::size_t n = std::min(kChunk, plain.size() - at);
    bool last = at + n == plain.size();
    seal_into(key, chunk_nonce(counter++, last), plain.substr(at, n), out);
    at += n;
  } while (at < plain.size());
}

std::string open_payload(const Key& key, std::string_view sealed) {
  std::string out;
  std::uint64_t counter = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = sealed.size() - at;
    // Reached only on the first pass, when there is no payload at all: a chunk that is not last
    // leaves at least one byte behind it.
    if (left == 0) throw Error::invalid("age payload: cut short");
    // The length alone decides which chunk is last. If a file is cut at a chunk border, a middle
    // chunk is opened with the last flag set, its nonce differs from the one it was sealed with,
    // and the tag fails.
    const bool last = left <= kChunk + kTag;
    const std::size_t n = last ? left : kChunk + kTag;
    auto plain = open(key, chunk_nonce(counter, last), sealed.substr(at, n));
    if (!plain) {
      // The chunks before this one did authenticate, but a partial plaintext is not handed out.
      OPENSSL_cleanse(out.data(), out.size());
      throw Error::invalid(
          fmt::format("age payload: chunk {} does not authenticate (altered or cut short)", counter));
    }
    // Only a file with nothing in it may end on an empty chunk.
    if (last && plain->empty() && counter > 0) throw Error::invalid("age payload: empty last chunk");
    out += *plain;
    OPENSSL_cleanse(plain->data(), plain->size());
    if (last) return out;
    at += n;
    ++counter;
  }
}

}  // namespace

// ------------------------------------------------------------- keys

namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// One length-prefixed string of the SSH wire form.
std::optional<std::string_view> wire_string(std::string_view& rest) {
  // Reads a four-byte big-endian length and that many bytes, then moves rest past both: "ssh-rsa"
  // takes 4 + 7 = 11. On failure rest is left where it was. The result borrows from the input.
  if (rest.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(rest[i]);
  // Subtracting from the size, known to be at least 4, avoids the overflow that 4 + n could have.
  if (rest.size() - 4 < n) return std::nullopt;
  std::string_view out = rest.substr(4, n);
  rest.remove_prefix(4 + n);
  return out;
}

// The Montgomery u of an Edwards y: (1 + y) / (1 - y) mod 2^255 - 19.
std::optional<Key> edwards_to_montgomery(std::string_view ed) {
  // ed must hold at least 32 bytes; the caller checks that. They are little-endian and BIGNUM
  // reads big-endian, hence the reversal.
  std::array<std::uint8_t, 32> be;
  for (std::size_t i = 0; i < 32; ++i) be[31 - i] = static_cast<std::uint8_t>(ed[i]);
  be[0] &= 0x7f;  // the sign of x
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_bin2bn(be.data(), 32, nullptr)), one(BN_new()), num(BN_new()), den(BN_new()), u(BN_new());
  if (!ctx || !p || !y || !one || !num || !den || !u) crypto_failed("ed25519 key conversion");
  BN_one(one.get());
  // BN_new starts at zero, so setting bit 255 and taking 19 away gives the field prime.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // A y at or above the prime is a second spelling of a smaller one and is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return std::nullopt;
  if (!BN_mod_add(num.get(), one.get(), y.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(den.get(), one.get(), y.get(), p.get(), ctx.get())) {
    crypto_failed("ed25519 key conversion");
  }
  // y = 1 makes the divisor zero, which has no inverse.
  if (BN_is_zero(den.get())) return std::nullopt;
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(u.get(), num.get(), den.get(), p.get(), ctx.get())) {
    crypto_failed("ed25519 key conversion");
  }
  Key out{};
  // Padded to 32 bytes and little-endian again, the order X25519 keys use.
  if (BN_bn2lebinpad(u.get(), out.data(), static_cast<int>(out.size())) != 32) crypto_failed("ed25519 key conversion");
  return out;
}

// The RSA modulus and exponent of an ssh-rsa wire key.
std::optional<std::pair<std::string_view, std::string_view>> rsa_parts(std::string_view wire) {
  // The wire order is type, exponent, modulus, but the pair returned is modulus first. Both views
  // borrow from wire, and trailing bytes are refused.
  auto type = wire_string(wire);
  auto e = wire_string(wire);
  auto n = wire_string(wire);
  if (!type || *type != "ssh-rsa" || !e || !n || !wire.empty()) return std::nullopt;
  return std::make_pair(*n, *e);
}

std::string key_line(std::string_view type, std::string_view wire) {
  return fmt::format("{} {}", type, rpc::b64_encode(wire));
}

}  // namespace

std::string brief(std::string_view text) {
  // At most 24 characters are repeated, which keeps long SSH keys out of error messages.
  std::string head(text.substr(0, std::min<std::size_t>(text.size(), 24)));
  return text::quote(head) + (text.size() > 24 ? "..." : "");
}

Recipient Recipient::parse(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  // A secret key pasted in a recipient's place is never repeated.
  if (text::to_lower_ascii(text).starts_with("age-secret-key-")) {
    throw Error::invalid("recipient: a secret key (AGE-SECRET-KEY-1...) where a recipient (age1...) belongs");
  }
  if (text.starts_with("age1")) {
    auto key = bech32_decode(text, "age");
    if (!key) {
      throw Error::invalid(
          fmt::format("recipient {}: not a valid bech32 age key (checksum, characters or length)", text::quote(text)));
    }
    return Recipient(*key);
  }
  if (text.starts_with("ssh-")) {
    auto fail = [&](std::string_view why) {
      return Error::invalid(fmt::format("recipient {}: {}", brief(text), text::quote(why)));
    };
    // Splits the line into type, base64 and an optional comment at spaces or tabs. The comment is
    // dropped and does not come back from str().
    std::size_t sp = text.find_first_of(" \t");
    std::string_view type = text.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : text::trim(text.substr(sp));
    std::string_view b64 = rest.substr(0, rest.find_first_of(" \t"));
    if (type != "ssh-ed25519" && type != "ssh-rsa") throw fail(fmt::format("unsupported SSH key type {}", type));
    std::string wire;
    try {
      wire = rpc::b64_decode(b64);
    } catch (const Error&) {
      throw fail("the key is not base64");
    }
    // Encoding the bytes again must give the same text, so a lenient spelling is refused. The
    // empty case needs its own test because it survives the round trip.
    if (b64.empty() || rpc::b64_encode(wire) != b64) throw fail("the key is not base64");
    Recipient r;
    r.ssh_ = wire;
    std::string_view w = wire;
    auto inner = wire_string(w);
    // The type is written twice, on the line and inside the key bytes; both must agree.
    if (!inner || *inner != type) throw fail("the key's type does not match its line");
    if (type == "ssh-ed25519") {
      auto pk = wire_string(w);
      if (!pk || pk->size() != 32 || !w.empty()) throw fail("malformed ssh-ed25519 key");
      auto mont = edwards_to_montgomery(*pk);
      if (!mont) throw fail("not a point of ed25519");
      r.kind_ = Kind::SshEd25519;
      // key_ holds the converted X25519 point used for the exchange, while ssh_ keeps the wire
      // bytes for the tag and the tweak.
      r.key_ = *mont;
      return r;
    }
    auto parts = rsa_parts(wire);
    if (!parts) throw fail("malformed ssh-rsa key");
    Bn n(BN_bin2bn(reinterpret_cast<const unsigned char*>(parts->first.data()), static_cast<int>(parts->first.size()),
                   nullptr));
    // BN_num_bits ignores leading zero bytes, so padding the modulus does not help a short key
    // through.
    if (!n || BN_num_bits(n.get()) < 2048) throw fail("an RSA key needs at least 2048 bits");
    r.kind_ = Kind::SshRsa;
    return r;
  }
  throw Error::invalid(
      fmt::format("recipient {}: expected an age key (age1...) or an ssh-ed25519/ssh-rsa public key", brief(text)));
}

// The result parses back to an equal key: SSH kinds come from the stored wire bytes, the age kind
// is encoded from key_.
std::string Recipient::str() const {
  switch (kind_) {
    case Kind::SshEd25519: return key_line("ssh-ed25519", ssh_);
    case Kind::SshRsa: return key_line("ssh-rsa", ssh_);
    case Kind::X25519: break;
  }
  return bech32_encode("age", key_);
}

Identity Identity::generate() {
  Key k;
  random_bytes(k.data(), k.size());
  Identity id(k);
  OPENSSL_cleanse(k.data(), k.size());
  return id;
}

Identity Identity::parse(std::string_view text) {
  // Written in upper case only, so a key is never mistaken for a recipient.
  bool upper = text.starts_with("AGE-SECRET-KEY-1");
  // The prefix test fixes upper case, and the decoder refuses mixed case, so the rest must be
  // upper case as well. The text is not trimmed here; parse_identities does that.
  auto key = upper ? bech32_decode(text, "age-secret-key-") : std::nullopt;
  if (!key) throw Error::invalid("not an age identity (AGE-SECRET-KEY-1...)");
  Identity id(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return id;
}

Identity::~Identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

// Raising the whole text to upper case keeps the checksum valid, since decoding lowers it first.
std::string Identity::str() const { return upper_ascii(bech32_encode("age-secret-key-", secret_)); }

// Derives the public key anew on each call, which costs a curve operation; decrypt therefore does
// it once per identity.
Recipient Identity::recipient() const { return Recipient(x25519_public(secret_)); }

std::vector<Identity> parse_identities(std::string_view text) {
  std::vector<Identity> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number in an error matches the text as
    // given.
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    try {
      out.push_back(Identity::parse(line));
    } catch (const Error&) {
      // Names the line number and not its content, which may be a mistyped secret key.
      throw Error::invalid(fmt::format("line {}: not an age identity (AGE-SECRET-KEY-1...)", line_no));
    }
  }
  if (out.empty()) throw Error::invalid("no age identity (AGE-SECRET-KEY-1...) in it");
  return out;
}

// ------------------------------------------------------------- files

namespace {

// The first four bytes of the SHA-256 of the SSH key, as age names it.
std::string ssh_tag(std::string_view wire) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), d);
  // Four bytes become six base64 characters. The tag is a short hint for finding the right key and
  // proves nothing by itself.
  return b64_raw(as_text(d, 4));
}

// The file key under RSA-OAEP (SHA-256, age's label) to an ssh-rsa key.
std::string rsa_stanza(const Recipient& r, std::string_view file_key) {
  auto parts = rsa_parts(r.ssh_key());
  if (!parts) crypto_failed("ssh-rsa");
  Bn n(BN_bin2bn(reinterpret_cast<const unsigned char*>(parts->first.data()), static_cast<int>(parts->first.size()),
                 nullptr));
  Bn e(BN_bin2bn(reinterpret_cast<const unsigned char*>(parts->second.data()), static_cast<int>(parts->second.size()),
                 nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    crypto_failed("ssh-rsa");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    crypto_failed("ssh-rsa");
  }
  // Takes ownership of the key that fromdata allocated.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The padding mode must be set before the OAEP settings, which OpenSSL accepts only under OAEP
  // padding.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    crypto_failed("ssh-rsa");
  }
  // On success the context takes ownership of the label, so it has to come from OpenSSL's
  // allocator. On failure it is still ours to free, and freeing null does nothing.
  void* label = OPENSSL_memdup(kSshRsaLabel.data(), kSshRsaLabel.size());
  if (!label || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(kSshRsaLabel.size())) != 1) {
    OPENSSL_free(label);
    crypto_failed("ssh-rsa");
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(file_key.data());
  // The first call, with no output buffer, only asks for the size: 256 bytes for a 2048-bit key.
  // The second call encrypts and sets the true length.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, file_key.size()) != 1) crypto_failed("ssh-rsa");
  std::string body(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &len, in, file_key.size()) != 1) {
    crypto_failed("ssh-rsa");
  }
  body.resize(len);
  return fmt::format("-> ssh-rsa {}\n", ssh_tag(r.ssh_key())) + body_lines(body);
}

}  // namespace


std::string encrypt(std::string_view plaintext, const std::vector<Recipient>& recipients) {
  if (recipients.empty()) throw Error::invalid("age encrypt: no recipients");
  // One file key serves all recipients; each stanza wraps the same 16 bytes.
  Wiped<std::array<std::uint8_t, kFileKey>> file_key;
  random_bytes(file_key.v.data(), file_key.v.size());
  const std::string_view fk = as_text(file_key.v.data(), file_key.v.size());

  std::string header = std::string(kVersionLine) + "\n";
  for (const Recipient& r : recipients) {
    if (r.kind() == Recipient::Kind::SshRsa) {
      header += rsa_stanza(r, fk);
      continue;
    }
    // A fresh ephemeral key per recipient, so no wrapping key is used twice.
    Wiped<Key> eph;
    random_bytes(eph.v.data(), eph.v.size());
    const Key share = x25519_public(eph.v);
    std::optional<Key> shared = x25519(eph.v, r.key());
    std::string_view info = kX25519Info;
    if (shared && r.kind() == Recipient::Kind::SshEd25519) {
      // The SSH form tweaks the shared secret with the key itself, so the
      // stanza binds to that SSH key and not only its X25519 point.
      Wiped<Key> tweak;
      tweak.v = hkdf("", r.ssh_key(), kSshEd25519Info);
      Key first = *shared;
      shared = x25519(tweak.v, first);
      OPENSSL_cleanse(first.data(), first.size());
      info = kSshEd25519Info;
    }
    if (!shared) throw Error::invalid(fmt::format("recipient {}: not a usable X25519 key", brief(r.str())));
    // The salt joins the ephemeral share and the recipient's X25519 key, binding the wrapping key
    // to both. decrypt must build it in the same order.
    std::string salt = std::string(as_text(share.data(), share.size())) + std::string(as_text(r.key().data(), 32));
    Wiped<Key> wrap;
    wrap.v = hkdf(as_text(shared->data(), shared->size()), salt, info);
    OPENSSL_cleanse(shared->data(), shared->size());
    // The all-zero nonce is acceptable because this wrapping key seals exactly one message.
    std::string body = seal(wrap.v, Nonce{}, fk);
    if (r.kind() == Recipient::Kind::SshEd25519) {
      header.append("-> ssh-ed25519 ").append(ssh_tag(r.ssh_key())).append(" ");
    } else {
      header.append("-> X25519 ");
    }
    header.append(b64_raw(as_text(share.data(), share.size()))).append("\n");
    header.append(body_lines(body));
  }
  // The MAC covers the header up to and including these dashes; the space and the MAC text are
  // added after it is computed.
  header += "---";
  Wiped<Key> mac_key;
  mac_key.v = hkdf(fk, "", "header");
  Key mac = hmac_sha256(mac_key.v, header);
  header.append(" ").append(b64_raw(as_text(mac.data(), mac.size()))).append("\n");

  std::array<std::uint8_t, 16> nonce;
  random_bytes(nonce.data(), nonce.size());
  Wiped<Key> payload_key;
  payload_key.v = hkdf(fk, as_text(nonce.data(), nonce.size()), "payload");
  // The 16 raw bytes open the payload. They salt the payload key, and decrypt reads them back from
  // the same place.
  header.append(as_text(nonce.data(), nonce.size()));
  seal_payload(payload_key.v, plaintext, header);
  return header;
}

std::string decrypt(std::string_view file, const std::vector<Identity>& identities) {
  // Declared at function level because file, and with it the MAC input in the parsed header, may
  // point into it until the end.
  std::string unarmored;
  if (is_armored(file)) {
    unarmored = dearmor(file);
    file = unarmored;
  }
  Header h = parse_header(file);
  std::vector<std::pair<Key, Recipient>> ours;
  for (const Identity& id : identities) ours.emplace_back(id.secret(), id.recipient());

  std::optional<Wiped<std::array<std::uint8_t, kFileKey>>> file_key;
  for (const Stanza& s : h.stanzas) {
    if (s.args.front() != "X25519") continue;  // other kinds are not ours to open
    if (s.args.size() != 2) bad_header("malformed X25519 stanza");
    auto share_bytes = b64_raw_decode(s.args[1]);
    // Also keeps the later copies in bounds: a 32-byte body opens to exactly the 16 bytes of a
    // file key.
    if (!share_bytes || share_bytes->size() != 32 || s.body.size() != kFileKey + kTag) {
      bad_header("malformed X25519 stanza");
    }
    // Placed after the checks, so a malformed X25519 stanza is refused even when an earlier one
    // already gave the file key.
    if (file_key) continue;
    Key share;
    std::copy(share_bytes->begin(), share_bytes->end(), share.begin());
    for (const auto& [secret, recipient] : ours) {
      auto shared = x25519(secret, share);
      if (!shared) bad_header("X25519 stanza with a low-order share");
      std::string salt = *share_bytes + std::string(as_text(recipient.key().data(), 32));
      Wiped<Key> wrap;
      wrap.v = hkdf(as_text(shared->data(), shared->size()), salt, kX25519Info);
      OPENSSL_cleanse(shared->data(), shared->size());
      // A failed open only means the stanza is for someone else, so the next identity is tried.
      if (auto fk = open(wrap.v, Nonce{}, s.body)) {
        file_key.emplace();
        std::copy(fk->begin(), fk->end(), file_key->v.begin());
        OPENSSL_cleanse(fk->data(), fk->size());
        break;
      }
    }
  }
  if (!file_key) throw Error::invalid("age: no identity here opens this file");
  const std::string_view fk = as_text(file_key->v.data(), file_key->v.size());
  Wiped<Key> mac_key;
  mac_key.v = hkdf(fk, "", "header");
  Key mac = hmac_sha256(mac_key.v, h.mac_input);
  // The MAC key comes from the file key, so this check can only follow the unwrapping. It ties
  // every stanza, including those skipped above, to this file.
  if (h.mac.size() != mac.size() || CRYPTO_memcmp(h.mac.data(), mac.data(), mac.size()) != 0) {
    throw Error::invalid("age header: MAC does not match (the header was altered)");
  }
  std::string_view rest = file.substr(h.payload_at);
  if (rest.size() < 16) throw Error::invalid("age payload: cut short");
  Wiped<Key> payload_key;
  payload_key.v = hkdf(fk, rest.substr(0, 16), "payload");
  return open_payload(payload_key.v, rest.substr(16));
}

// ------------------------------------------------------------- armor

std::string armor(std::string_view binary) {
  std::string b64 = rpc::b64_encode(binary);
  std::string out = std::string(kArmorBegin) + "\n";
  // A text that fills its last line gets no empty line after it, unlike a stanza body; dearmor
  // refuses empty lines.
  for (std::size_t at = 0; at < b64.size(); at += kColumns) out += b64.substr(at, kColumns) + "\n";
  return out + std::string(kArmorEnd) + "\n";
}

// Looks only for the begin line after leading whitespace; whether the rest is well formed is left
// to dearmor.
bool is_armored(std::string_view text) { std::size_t at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text.substr(at).starts_with(kArmorBegin); }

std::string dearmor(std::string_view text) {
  auto bad = [](std::string_view why) -> Error { return Error::invalid(fmt::format("age armor: {}", why)); };
  text = text::trim(text);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Accepts CRLF line ends as well as plain newlines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  if (lines.size() < 2 || lines.front() != kArmorBegin) throw bad("no begin line");
  if (lines.back() != kArmorEnd) throw bad("no end line");
  std::string b64;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The final entry is the end line, so the last data line is the one before it.
    bool last = i + 2 == lines.size();
    // Data lines must be exactly 64 characters, except the last, which may be shorter but not
    // empty.
    if (line.size() > kColumns || (!last && line.size() != kColumns) || line.empty()) throw bad("malformed line");
    b64 += line;
  }
  if (b64.size() % 4 != 0) throw bad("malformed base64");
  // "QQ==" gives 4 - 1 - 1 = 2. With no data at all the search returns npos and the unsigned
  // arithmetic wraps to 0, while "====" gives 4 and is refused below.
  std::size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
  if (pad > 2) throw bad("malformed base64");
  for (std::size_t i = 0; i < b64.size() - pad; ++i) {
    // Catches stray characters and any '=' before the padding.
    if (!b64_char(b64[i])) throw bad("malformed base64");
  }
  std::string out = rpc::b64_decode(b64);
  // Refuses non-canonical endings: "QR==" carries the same byte as "QQ==" with spare bits set, so
  // it does not survive the round trip.
  if (rpc::b64_encode(out) != b64) throw bad("malformed base64");
  return out;
}

}  // namespace kyv_core::secrets::age
