/*
 * Checks how SSH public keys are parsed and how the store keeps them for an account. Lines made by
 * ssh-keygen go through PublicKey::parse, and the fingerprints computed here must equal the ones
 * ssh-keygen prints, so an outside program is the reference. Malformed data and security key types
 * are built by hand with wire and b64 instead. The store tests use numbered synthetic ed25519 keys
 * to check naming, duplicates, last use, deletion and the limit per account. Tests that call
 * keygen need ssh-keygen on the machine.
 */
#include "kyv_server/auth/ssh_keys.h"

#include <fstream>

#include <fmt/format.h>

#include "fixture.h"
#include "kyv_core/text.h"

namespace kyv_server::auth {
namespace {

using ssh_keys::PublicKey;
using test::auth_message_of;

std::string read_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// A fresh key from ssh-keygen: its public line.
std::string keygen(const kyv_test::TempDir& dir, const std::string& type, int bits, const std::string& comment) {
  // The serial number keeps paths apart when one test asks for the same type and size twice;
  // ssh-keygen would otherwise stop to ask about overwriting the file.
  static int serial = 0;
  const auto path = dir.path() / fmt::format("{}-{}-{}", type, bits, ++serial);
  // A size of 0 leaves out -b, and the empty -N sets no passphrase, so ssh-keygen has nothing to
  // prompt for.
  const auto r = kyv_test::run_command(fmt::format("ssh-keygen -q -t {} {} -N '' -C '{}' -f '{}' 2>&1", type,
                                                   bits ? fmt::format("-b {}", bits) : "", comment, path.string()));
  EXPECT_EQ(r.status, 0) << r.out;
  return read_line(path.string() + ".pub");
}

// ssh-keygen's fingerprint of a public line.
std::string keygen_fingerprint(const kyv_test::TempDir& dir, const std::string& line) {
  const auto path = dir.path() / "probe.pub";
  // The temporary stream closes at the end of this statement, so the line is on disk before
  // ssh-keygen opens the file. A later call in the same directory overwrites it.
  std::ofstream(path) << line << "\n";
  const auto r = kyv_test::run_command("ssh-keygen -l -E sha256 -f '" + path.string() + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  // "BITS SHA256:... COMMENT (TYPE)"
  const auto a = r.out.find(' ');
  // Takes the text between the first and second space: for "256 SHA256:abc me (ED25519)" a is 3,
  // so the cut starts at 4 and ends before " me".
  return r.out.substr(a + 1, r.out.find(' ', a + 1) - a - 1);
}

// Encodes one SSH string: a four-byte big-endian length, then the bytes. wire("ssh-rsa") is 00 00
// 00 07 and seven letters, 11 bytes in all.
std::string wire(std::string_view s) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += s;
  return out;
}

std::string b64(std::string_view data) { return secret::base64_encode(data, false, true); }

TEST(SshKeyParseTest, AcceptsWhatSshKeygenMakesWithItsFingerprint) {
  kyv_test::TempDir dir;
  const std::pair<std::string, int> kinds[] = {{"ed25519", 0},  {"ecdsa", 256}, {"ecdsa", 384}, {"ecdsa", 521},
                                               {"rsa", 2048},   {"rsa", 3072},  {"rsa", 4096}};
  for (const auto& [type, bits] : kinds) {
    SCOPED_TRACE(fmt::format("{} {}", type, bits));
    const auto line = keygen(dir, type, bits, "me@laptop");
    auto k = PublicKey::parse(line);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->comment, "me@laptop");
    // Joining the parts again must give the input line, which shows that parsing changes neither
    // the type nor the base64 text.
    EXPECT_EQ(k->algorithm + " " + k->base64 + " me@laptop", line);
    // The fingerprint is taken over the decoded data, not over the base64 text.
    EXPECT_EQ(ssh_keys::fingerprint_of(*secret::base64_decode(k->base64, false, true)), keygen_fingerprint(dir, line));
  }
}

TEST(SshKeyParseTest, SecurityKeyTypesFromHandBuiltBlobs) {
  kyv_test::TempDir dir;
  // The key material of real keys, wrapped as security keys are.
  const auto body = [](const std::string& line) {
    // Decodes the word between the first and the last space, which works because the comment
    // passed to keygen here has no space in it.
    return *secret::base64_decode(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1), false, true);
  };
  const auto ed_data = body(keygen(dir, "ed25519", 0, "x"));
  const auto ec_data = body(keygen(dir, "ecdsa", 256, "x"));
  // Skips the old type name, 4 length bytes and the 11 letters of "ssh-ed25519", and keeps the key
  // field. A security key has its own type name in front and an application string, here "ssh:",
  // behind.
  const std::string ed = wire("sk-ssh-ed25519@openssh.com") + ed_data.substr(4 + 11) + wire("ssh:");
  // The same with the 19 letters of "ecdsa-sha2-nistp256"; what remains is the curve name and the
  // point.
  const std::string ec = wire("sk-ecdsa-sha2-nistp256@openssh.com") + ec_data.substr(4 + 19) + wire("ssh:");
  for (const auto& [type, blob] : {std::pair{"sk-ssh-ed25519@openssh.com", ed},
                                   std::pair{"sk-ecdsa-sha2-nistp256@openssh.com", ec}}) {
    const auto line = fmt::format("{} {} yubikey", type, b64(blob));
    auto k = PublicKey::parse(line);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->algorithm, type);
    EXPECT_EQ(ssh_keys::fingerprint_of(blob), keygen_fingerprint(dir, line));
  }
}

TEST(SshKeyParseTest, ShortRsaModuliAreRefused) {
  kyv_test::TempDir dir;
  // 2040 bits is a near miss, one byte less than the smallest accepted modulus.
  for (int bits : {1024, 2040}) {
    const auto line = keygen(dir, "rsa", bits, "old");
    EXPECT_EQ(PublicKey::parse(line).error(), "RSA keys under 2048 bits are not accepted") << bits;
  }
  // A 1024-bit modulus behind an exponent padded to make the data long.
  const auto small = keygen(dir, "rsa", 1024, "x");
  const auto word = small.substr(small.find(' ') + 1, small.rfind(' ') - small.find(' ') - 1);
  const auto data = secret::base64_decode(word, false, true).value();
  // Steps over the length and letters of "ssh-rsa", which puts at on the exponent's length field
  // at offset 11.
  std::size_t at = 4 + 7;
  // Reads the low two of the four length bytes, enough for an exponent of a few bytes. The casts
  // keep a byte above 127 from turning negative.
  const auto elen = (static_cast<unsigned char>(data[at + 2]) << 8) | static_cast<unsigned char>(data[at + 3]);
  const auto e = data.substr(at + 4, elen);
  // The extra 4 drops the modulus's own length field, since wire(n) writes it again below.
  const auto n = data.substr(at + 4 + elen + 4);
  // Leading zeros add 200 bytes without changing the exponent's value, so the refusal has to come
  // from the size of the modulus and not from the length of the data.
  const auto padded = wire("ssh-rsa") + wire(std::string(200, '\0') + e) + wire(n);
  ASSERT_GT(padded.size(), 269u);
  EXPECT_EQ(PublicKey::parse("ssh-rsa " + b64(padded)).error(), "RSA keys under 2048 bits are not accepted");
}

TEST(SshKeyParseTest, RefusalsInOrder) {
  const std::string ed = "ssh-ed25519 " + b64(wire("ssh-ed25519") + wire(std::string(32, 'k')));
  const std::string all =
      "ssh-ed25519, ecdsa-sha2-nistp256, ecdsa-sha2-nistp384, ecdsa-sha2-nistp521, sk-ssh-ed25519@openssh.com, "
      "sk-ecdsa-sha2-nistp256@openssh.com, ssh-rsa";
  // Some rows break several rules at once, and the expected message then shows which check comes
  // first. Data that names ssh-rsa under an ssh-ed25519 label is reported as a disagreement,
  // although its key field is also too short. An unknown type is quoted up to 40 characters, so 50
  // letters come back as 40.
  const std::pair<std::string, std::string> cases[] = {
      {ed + "\n" + ed, "one key per line"},
      {ed + " a\rb", "one key per line"},
      {"   ", "empty key"},
      {"no-pty=1 " + ed, "authorized_keys options (command=, from=, ...) are not accepted; paste the key alone"},
      {"command=\"ls\" " + ed, "authorized_keys options (command=, from=, ...) are not accepted; paste the key alone"},
      {"ssh-dss AAAA", "unsupported key type \"ssh-dss\"; use one of " + all},
      {"SSH-ED25519 AAAA", "unsupported key type \"SSH-ED25519\"; use one of " + all},
      {std::string(50, 'x'), "unsupported key type " + kyv_core::text::quote(std::string(40, 'x')) + "; use one of " + all},
      {"ssh-ed25519", "the key's base64 part is missing"},
      {"ssh-ed25519 " + b64(wire("ssh-ed25519")).substr(0, 18), "the key's base64 part does not decode"},
      {"ssh-ed25519 !!!!", "the key's base64 part does not decode"},
      {"ssh-ed25519 " + b64("ab"), "the key's data is malformed"},
      {"ssh-ed25519 " + b64(wire("ssh-ed25519").substr(0, 8)), "the key's data is malformed"},
      {"ssh-ed25519 " + b64(wire("ssh-rsa") + wire("x")), "the key's type and its data disagree"},
      {"ssh-ed25519 " + b64(wire("ssh-ed25519") + std::string(16400, 'x')), "the key is implausibly large"},
      {"ssh-rsa " + b64(wire("ssh-rsa")), "the key's data is malformed"},
  };
  for (const auto& [line, error] : cases) {
    auto k = PublicKey::parse(line);
    ASSERT_FALSE(k) << line.substr(0, 60);
    EXPECT_EQ(k.error(), error) << line.substr(0, 60);
  }
  // Trailing blanks and a final line feed are trimmed first; runs of
  // spaces in the comment become one.
  auto k = PublicKey::parse(ed + "   my   laptop  key \n");
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->comment, "my laptop key");
  auto long_comment = PublicKey::parse(ed + " " + std::string(150, 'c'));
  // A comment that is too long is cut to 100 characters, not refused.
  EXPECT_EQ(long_comment->comment, std::string(100, 'c'));
}

struct SshKeysTest : test::StoreFixture {
  // The number padded to 32 digits fills the 32-byte key field, so different numbers give
  // different valid keys. The untidy comment lets the tests see it become the name.
  std::string key(int i) const {
    return "ssh-ed25519 " + b64(wire("ssh-ed25519") + wire(fmt::format("{:032}", i))) + "  work   laptop ";
  }
};

TEST_F(SshKeysTest, AddListTouchAndDelete) {
  auto a = make_user("a@example.com");
  auto b = make_user("b@example.com");
  auto k = store->add_ssh_key(a.id, key(1), std::nullopt);
  EXPECT_EQ(k.name, "work laptop");
  EXPECT_EQ(k.algorithm, "ssh-ed25519");
  // The stored key is the type and base64 without the comment.
  EXPECT_EQ(k.public_key, key(1).substr(0, key(1).find("  work")));
  EXPECT_TRUE(k.fingerprint.starts_with("SHA256:"));
  // Seven characters for "SHA256:" and 43 for a 32-byte digest in base64 without padding.
  EXPECT_EQ(k.fingerprint.size(), 7u + 43u);
  EXPECT_EQ(k.to_json().dump(),
            fmt::format(R"({{"id":{},"user_id":{},"name":"work laptop","algorithm":"ssh-ed25519","public_key":"{}","fingerprint":"{}","created_at":{},"last_used":null}})",
                        k.id, a.id, k.public_key, k.fingerprint, now()));
  EXPECT_EQ(auth_message_of([&] { store->add_ssh_key(a.id, key(1), std::string("again")); }),
            fmt::format("that key ({}) is already on this account", k.fingerprint));
  // Duplicates are refused per account, so another user may add the same key. An empty name stays
  // empty; the key's comment is used when no name is passed.
  EXPECT_EQ(store->add_ssh_key(b.id, key(1), std::string("")).name, "");
  EXPECT_EQ(auth_message_of([&] { store->add_ssh_key(a.id, "ssh-dss AAAA", std::nullopt); }).substr(0, 30),
            "unsupported key type \"ssh-dss\"");
  EXPECT_EQ(auth_message_of([&] { store->add_ssh_key(a.id, key(2), std::string("a\tb")); }),
            "name: at most 100 characters, no control characters");

  EXPECT_TRUE(store->has_ssh_key(a.id, k.fingerprint));
  EXPECT_FALSE(store->has_ssh_key(a.id, "SHA256:nope"));
  advance(5);
  store->touch_ssh_key(a.id, k.fingerprint);
  // Touching an unknown fingerprint is not an error and changes nothing here.
  store->touch_ssh_key(a.id, "SHA256:nope");
  EXPECT_EQ(store->list_ssh_keys(a.id).at(0).last_used, now());
  // Deleting needs the owner's id as well as the key's: b cannot remove a key that belongs to a.
  EXPECT_FALSE(store->delete_ssh_key(b.id, k.id));
  EXPECT_TRUE(store->delete_ssh_key(a.id, k.id));
  EXPECT_TRUE(store->list_ssh_keys(a.id).empty());
}

TEST_F(SshKeysTest, AnAccountHoldsFiftyKeys) {
  auto a = make_user("a@example.com");
  for (int i = 0; i < 50; ++i) store->add_ssh_key(a.id, key(i), std::nullopt);
  // Keys 0 to 49 fill the account. Number 50 is a new key, so the refusal comes from the limit and
  // not from the duplicate check.
  EXPECT_EQ(auth_message_of([&] { store->add_ssh_key(a.id, key(50), std::nullopt); }),
            "an account holds at most 50 SSH keys; remove one first");
  EXPECT_EQ(store->list_ssh_keys(a.id).size(), 50u);
}

}  // namespace
}  // namespace kyv_server::auth
