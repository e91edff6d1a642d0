/*
 * Checks one pasted public key line and keeps the accepted keys per account. A line is split into
 * words, its base64 part is decoded, and the decoded bytes must name the same type as the first
 * word. The store methods below save the re-encoded key with a fingerprint of those bytes, and
 * later find the key again by user and fingerprint. Parsing reports a refusal as a message, which
 * the store turns into an invalid-input error.
 */
#include "kyv_server/auth/ssh_keys.h"

#include <array>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth::ssh_keys {

namespace {

// Matched exactly and case-sensitively against the first word; the refusal message lists them in
// this order.
constexpr std::array<std::string_view, 7> kTypes = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ssh-rsa",
};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One SSH wire string (a 32-bit length and the bytes) at `at`.
std::optional<std::string_view> wire_string(std::string_view data, std::size_t& at) {
  // `at` never passes the end of `data`, so the subtraction cannot wrap.
  if (data.size() - at < 4) return std::nullopt;
  // Big-endian: 00 00 00 0b gives 11, the length of "ssh-ed25519". Going through unsigned char
  // keeps a byte of 0x80 or more from being sign-extended over the others.
  const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
  at += 4;
  // Compares with the bytes left, not `at + n` with the size, so a huge length cannot overflow.
  if (data.size() - at < n) return std::nullopt;
  const auto s = data.substr(at, n);
  at += n;
  return s;
}

// The bit length of an mpint's magnitude.
std::size_t mpint_bits(std::string_view v) {
  // Leading zero bytes carry no magnitude; an mpint whose top bit is set has one to stay positive.
  // A value of zeros alone, or an empty one, has 0 bits.
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  if (i == v.size()) return 0;
  auto top = static_cast<unsigned char>(v[i]);
  // Whole bytes below the top one, then the top byte's own bits: 257 bytes starting 00 80 give 255
  // * 8 = 2040, plus 8, so 2048.
  std::size_t bits = (v.size() - i - 1) * 8;
  while (top) {
    ++bits;
    top >>= 1;
  }
  return bits;
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view line) {
  const auto text = unicode::trim(line);
  // Checked after trimming, so only a break left inside the text counts. The explicit length 3 is
  // needed because the set starts with a NUL, which would end a plain C string.
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return std::unexpected("one key per line");
  }
  std::vector<std::string_view> words;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t b = 0;
    while (b < rest.size() && ascii_space(rest[b])) ++b;
    std::size_t e = b;
    while (e < rest.size() && !ascii_space(rest[e])) ++e;
    // Runs of blanks give no empty words; `e` equals `b` only when nothing but blanks is left.
    if (e > b) words.push_back(rest.substr(b, e - b));
    rest.remove_prefix(e);
  }
  if (words.empty()) return std::unexpected("empty key");
  const auto type = words[0];
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
    // A line that starts with options, such as `command="x" ssh-ed25519 ...`, has them as its
    // first word, so it gets a more useful message than an unknown type.
    if (type.find('=') != std::string_view::npos || type.find('"') != std::string_view::npos) {
      return std::unexpected("authorized_keys options (command=, from=, ...) are not accepted; paste the key alone");
    }
    std::string all;
    for (auto t : kTypes) all += (all.empty() ? "" : ", ") + std::string(t);
    return std::unexpected(fmt::format("unsupported key type {}; use one of {}",
                                       kyv_core::text::quote(unicode::first_chars(type, 40)), all));
  }
  if (words.size() < 2) return std::unexpected("the key's base64 part is missing");
  const auto data = secret::base64_decode(words[1], false, true);
  if (!data) return std::unexpected("the key's base64 part does not decode");
  std::size_t at = 0;
  const auto name = wire_string(*data, at);
  if (!name) return std::unexpected("the key's data is malformed");
  // The first word is only a label; the bytes carry their own type, and the two must agree before
  // the label is used to choose the RSA check.
  if (*name != type) return std::unexpected("the key's type and its data disagree");
  if (data->size() > 16384) return std::unexpected("the key is implausibly large");
  if (type == "ssh-rsa") {
    // The modulus itself, not the data's length: a short modulus can hide
    // behind a padded exponent.
    const auto e = wire_string(*data, at);
    const auto n = e ? wire_string(*data, at) : std::nullopt;
    if (!e || !n) return std::unexpected("the key's data is malformed");
    if (mpint_bits(*n) < 2048) return std::unexpected("RSA keys under 2048 bits are not accepted");
  }
  std::string comment;
  // Words after the key form the comment, joined by single spaces whatever blanks stood between
  // them.
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (!comment.empty()) comment += ' ';
    comment += words[i];
  }
  // Controls go before the cut, so they do not use up the 100 characters.
  comment = unicode::first_chars(unicode::strip_controls(comment), 100);
  // Encodes the decoded bytes again, so what is stored does not depend on how the base64 was
  // typed.
  return PublicKey{std::string(type), secret::base64_encode(*data, false, true), comment};
}

// Takes the decoded bytes, not the base64 text, so the comment and spelling of a line do not
// affect the result.
std::string fingerprint_of(std::string_view key_data) {
  const auto d = secret::hash_token(key_data);
  return "SHA256:" + secret::base64_encode(secret::digest_view(d), false, false);
}

nlohmann::ordered_json SshKey::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["user_id"] = user_id;
  j["name"] = name;
  j["algorithm"] = algorithm;
  j["public_key"] = public_key;
  j["fingerprint"] = fingerprint;
  j["created_at"] = created_at;
  // The field is present even for a key not yet used, as null.
  j["last_used"] = last_used ? nlohmann::ordered_json(*last_used) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace kyv_server::auth::ssh_keys

namespace kyv_server::auth {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using ssh_keys::SshKey;

namespace {

// `key_row` reads these by position; change the order in both together.
constexpr std::string_view kKeyCols = "id, user_id, name, algorithm, public_key, fingerprint, created_at, last_used";

SshKey key_row(const Stmt& st) {
  return SshKey{st.column_int64(0), st.column_int64(1), st.column_text(2),     st.column_text(3),
                st.column_text(4),  st.column_text(5),  st.column_int64(6), st.column_opt_int64(7)};
}

}  // namespace

SshKey AuthStore::add_ssh_key(std::int64_t user_id, std::string_view line, const std::optional<std::string>& name) {
  auto key = ssh_keys::PublicKey::parse(line);
  if (!key) throw AuthError::invalid(key.error());
  // A given name wins over the line's comment, even when it is empty.
  const auto n = clean_name(name ? *name : key->comment);
  // The dereference relies on `parse` having produced this base64 with the same flags.
  const auto fp = ssh_keys::fingerprint_of(*secret::base64_decode(key->base64, false, true));
  try {
    return with_db([&](const Db& db) {
      Stmt count(db, "SELECT COUNT(*) FROM ssh_keys WHERE user_id = ?1");
      count.int64(1, user_id);
      // With 49 keys the insert below makes the 50th; with 50 it is refused.
      if (count.step() && count.column_int64(0) >= 50) {
        throw AuthError::invalid("an account holds at most 50 SSH keys; remove one first");
      }
      const auto now = clock_();
      Stmt ins(db,
               "INSERT INTO ssh_keys (user_id, name, algorithm, public_key, fingerprint, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      // The stored line is the type and base64 alone; the comment survives only as the default
      // name.
      ins.int64(1, user_id).text(2, n).text(3, key->algorithm).text(4, key->algorithm + " " + key->base64);
      ins.text(5, fp).int64(6, now).run();
      Stmt back(db, fmt::format("SELECT {} FROM ssh_keys WHERE id = ?1", kKeyCols));
      back.int64(1, db.last_insert_rowid());
      if (!back.step()) throw AuthError::internal("ssh key vanished");
      return key_row(back);
    });
  } catch (const AuthError& e) {
    if (e.is_constraint()) throw AuthError::conflict(fmt::format("that key ({}) is already on this account", fp));
    throw;
  }
}

// The fingerprint must be in the exact form `fingerprint_of` gives, prefix included.
bool AuthStore::has_ssh_key(std::int64_t user_id, std::string_view fingerprint) const {
  return with_db([&](const Db& db) {
    Stmt st(db, "SELECT 1 FROM ssh_keys WHERE user_id = ?1 AND fingerprint = ?2");
    st.int64(1, user_id).text(2, fingerprint);
    return st.step();
  });
}

std::vector<SshKey> AuthStore::list_ssh_keys(std::int64_t user_id) const {
  return with_db([&](const Db& db) {
    Stmt st(db, fmt::format("SELECT {} FROM ssh_keys WHERE user_id = ?1 ORDER BY id", kKeyCols));
    st.int64(1, user_id);
    std::vector<SshKey> out;
    while (st.step()) out.push_back(key_row(st));
    return out;
  });
}

// A pair that matches no row changes nothing and raises no error.
void AuthStore::touch_ssh_key(std::int64_t user_id, std::string_view fingerprint) {
  const auto now = clock_();
  with_db([&](const Db& db) {
    Stmt st(db, "UPDATE ssh_keys SET last_used = ?3 WHERE user_id = ?1 AND fingerprint = ?2");
    st.int64(1, user_id).text(2, fingerprint).int64(3, now).run();
  });
}

bool AuthStore::delete_ssh_key(std::int64_t user_id, std::int64_t key_id) {
  return with_db([&](const Db& db) {
    // Matching the owner as well as the id leaves another account's key untouched and answers
    // false.
    Stmt st(db, "DELETE FROM ssh_keys WHERE id = ?1 AND user_id = ?2");
    st.int64(1, key_id).int64(2, user_id).run();
    return db.changes() > 0;
  });
}

}  // namespace kyv_server::auth
