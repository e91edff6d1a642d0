// The age file format: key texts, round trips, a file made by another
// implementation, and every kind of damage refused.
#include "kyv_core/secrets/age.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "kyv_core/text.h"
#include "support/paths.h"
#include "support/errors.h"

namespace kyv_core::secrets::age {
namespace {

using error::Error;
namespace fs = std::filesystem;

// A key pair and a file from the reference command line tool (age 1.1.1).
constexpr const char* kSecret = "AGE-SECRET-KEY-1GAYLWHDL36TVLG9X56SMP8U8YYWVGE025QFM5V3YQ3SGHA39F64QAK66DD";
constexpr const char* kPublic = "age146z56l0zjedxrflscq5e5vp2crqzdnwjxydqe0jut62dpmezpg8s92ds6e";
constexpr const char* kArmored = R"(-----BEGIN AGE ENCRYPTED FILE-----
YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBiejh6ZEg5OUR2NDVqckZI
NXMrbmxLQXVaOTNRbm9GUmpZbVZyZ3M0Q3lRCnNxWVVSMW9Yc0NyM1NTeUZlQW9F
THMwTkV6MW9KdkNjYkh2WXFtT2ZEejQKLS0tIDdMN3Y5cnRrc0lLazlHSU5ydHhu
Y3VTa2s2T3ZhRm4rWU9zOGRiZ3RFYU0KUI35HtaUnz5IHAAVRaGyu5hyxJYFQD4O
gdjVNsxuKYzLwwgDH6xnWOn3o6W9
-----END AGE ENCRYPTED FILE-----
)";
// The empty plaintext, binary, in base64.
constexpr const char* kEmptyB64 =
    "YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBwdkJrZG9heEpuc01kYThpQUhQbzYwQ0hQUUxlTndaVE9jZVI5cU15cUdzCk9KcnV5Vnh"
    "UaC9yb1RLN00zRVJMK09WT1B6dkhSQ1FUNWtEY0o4OXV0S1kKLS0tIGluOXdZcXJvUjZyWDVHSzN6bFNZS0ZnRUNKVlFTNjAvMTZYMGFmK0lqWH"
    "MK3muxKbLE8+BE/QTebIM1B4zCMSwqYDvnAm8xyuZNn1Y=";

using kyv_test::message_of;

// The identity parses into a form that writes back the very same text, and the recipient derived
// from it must match the public key the reference tool printed for that secret. A slip in the
// Bech32 coding or in the X25519 derivation would show here, before file decryption is involved.
TEST(AgeKeys, TextsOfTheReferenceToolAndRoundTrips) {
  Identity id = Identity::parse(kSecret);
  EXPECT_EQ(id.str(), kSecret);
  EXPECT_EQ(id.recipient().str(), kPublic);
  EXPECT_EQ(Recipient::parse(kPublic).str(), kPublic);
  EXPECT_EQ(Recipient::parse(text::to_lower_ascii(kPublic)), id.recipient());

  Identity fresh = Identity::generate();
  EXPECT_TRUE(fresh.str().starts_with("AGE-SECRET-KEY-1"));
  // An identity encodes 32 bytes with a fixed prefix and checksum, so each valid text has the same
  // length as the known one.
  EXPECT_EQ(fresh.str().size(), std::string(kSecret).size());
  EXPECT_EQ(Identity::parse(fresh.str()).recipient(), fresh.recipient());
  EXPECT_NE(Identity::generate().str(), fresh.str());
}

TEST(AgeKeys, MalformedTextsRefusedWithoutShowingKeys) {
  // Index 20 lies behind the 16 characters of "AGE-SECRET-KEY-1", so the prefix stays right. The
  // character there is W and becomes Q, which is also in the Bech32 alphabet, so only the checksum
  // can give the change away.
  std::string flipped = kSecret;
  flipped[20] = flipped[20] == 'Q' ? 'P' : 'Q';
  // Bech32 by itself allows text that is all lower case, but an identity is accepted in upper case
  // only.
  std::string lower_key = text::to_lower_ascii(kSecret);
  for (const std::string& bad : {flipped, std::string(kSecret).substr(0, 60), lower_key, std::string(kPublic),
                                 std::string(kSecret) + "Q", std::string("")}) {
    std::string m = message_of([&] { Identity::parse(bad); });
    // One fixed message serves all these inputs. It quotes nothing of the text, since a mistyped
    // secret is still nearly the whole secret and error messages end up in logs.
    EXPECT_EQ(m, "not an age identity (AGE-SECRET-KEY-1...)") << bad;
  }
  std::string mixed = kPublic;
  // Index 6 holds the letter z, which becomes Z. Bech32 forbids mixing cases within one text. A
  // digit at this index would pass through toupper unchanged and the case would test nothing.
  mixed[6] = static_cast<char>(std::toupper(mixed[6]));
  std::string bad_sum = kPublic;
  // The last six characters are the checksum. The final e becomes f, still a Bech32 character, so
  // the prefix, the data and the alphabet all stay valid.
  bad_sum.back() = bad_sum.back() == 'e' ? 'f' : 'e';
  for (const std::string& bad : {mixed, bad_sum, std::string(kSecret), std::string("age1"),
                                 std::string("ssh-ed25519 AAAA"), std::string(kPublic).substr(0, 40)}) {
    std::string m = message_of([&] { Recipient::parse(bad); });
    EXPECT_TRUE(m.starts_with("recipient")) << bad << ": " << m;
    // This matters for the case where a secret key is passed in place of a recipient: the message
    // may say what is wrong with the text but must not repeat the key.
    EXPECT_EQ(m.find(kSecret), std::string::npos);
  }

  // Comment lines and blank lines are skipped, in the layout that age-keygen writes.
  auto ids = parse_identities(fmt::format("# created: today\n\n# public key: {}\n{}\n", kPublic, kSecret));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].str(), kSecret);
  EXPECT_EQ(message_of([&] { parse_identities(fmt::format("# key\n{}\n", flipped)); }),
            "line 2: not an age identity (AGE-SECRET-KEY-1...)");
  // A text with only comments and blank lines is an error and not an empty list, so a caller
  // cannot go on without a key.
  EXPECT_EQ(message_of([] { parse_identities("# nothing\n\n"); }), "no age identity (AGE-SECRET-KEY-1...) in it");
}

TEST(AgeFiles, ReadsTheReferenceToolsFiles) {
  std::vector<Identity> ids{Identity::parse(kSecret)};
  // The same decrypt takes armored and binary input and finds out by itself which one it was
  // given.
  EXPECT_EQ(decrypt(kArmored, ids), "known answer\n");
  // This file is decoded to raw bytes first, so it takes the binary path. An empty plaintext still
  // carries one authenticated chunk, and it has to come back as an empty string and not as a
  // cut-short error.
  EXPECT_EQ(decrypt(rpc::b64_decode(kEmptyB64), ids), "");
  // Armor inside a document: indented block scalars come back with white
  // space around them and maybe CRLF line ends.
  std::string crlf;
  for (char c : std::string(kArmored)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(decrypt("\n  " + crlf + "\n\n", ids), "known answer\n");
  // A freshly generated identity cannot unwrap the stanza, so the message speaks of the identities
  // and not of damage to the file.
  EXPECT_EQ(message_of([] { decrypt(kArmored, {Identity::generate()}); }), "age: no identity here opens this file");
}

TEST(AgeFiles, RoundTripsAcrossChunkBoundaries) {
  Identity a = Identity::generate(), b = Identity::generate();
  const std::size_t chunk = 64 * 1024;
  // The sizes sit on both sides of the 65536-byte chunk limit: 65535 nearly fills one chunk, 65536
  // fills it exactly and 65537 spills one byte into a second. Exact multiples matter because the
  // last chunk is sealed with a final marker, and a full last chunk must not be followed by an
  // empty one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 3 * chunk + 7}) {
    std::string plain(size, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values, zero bytes and newlines among
    // them, before it repeats. Adding the size gives each length its own starting byte.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 131 + size) & 0xff);
    std::string file = encrypt(plain, {a.recipient(), b.recipient()});
    EXPECT_EQ(decrypt(file, {a}), plain) << size;
    // The first identity fits no stanza. Decryption has to go on to b and must not give up at the
    // first key that fails.
    EXPECT_EQ(decrypt(file, {Identity::generate(), b}), plain) << size;
    EXPECT_EQ(decrypt(armor(file), {b}), plain) << size;
    EXPECT_NE(encrypt(plain, {a.recipient()}), encrypt(plain, {a.recipient()}));  // fresh keys every time
  }
  EXPECT_EQ(message_of([] { encrypt("x", {}); }), "age encrypt: no recipients");
  const Recipient low_order(std::array<std::uint8_t, 32>{});
  // One unusable recipient refuses the whole call even though the first is good. Otherwise the
  // caller would get a file that somebody on the list cannot open.
  EXPECT_EQ(message_of([&] { encrypt("x", {a.recipient(), low_order}); }),
            fmt::format("recipient {}: not a usable X25519 key", brief(low_order.str())));
}

TEST(AgeFiles, DamageIsRefused) {
  Identity id = Identity::generate();
  // 70000 bytes make a full chunk of 65536 and a last one of 4464, so damage can be aimed at
  // either.
  const std::string plain(70000, 'v');  // two chunks
  const std::string file = encrypt(plain, {id.recipient()});
  // The search starts at the newline so that dashes elsewhere cannot match, and the added 1 steps
  // over it to the first dash. The payload begins right after the newline that ends this line.
  const std::size_t mac_line = file.find("\n--- ") + 1;
  const std::size_t payload = file.find('\n', mac_line) + 1;
  // Both helpers change a copy, so the cases do not affect one another.
  auto flip = [&](std::size_t at) {
    std::string f = file;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  // Another base64 digit, so the text stays base64.
  auto swap = [&](std::size_t at) {
    std::string f = file;
    f[at] = f[at] == 'A' ? 'B' : 'A';
    return f;
  };
  struct Case {
    std::string name;
    std::string file;
    std::string message;
  };
  const std::string bad_chunk0 = "age payload: chunk 0 does not authenticate (altered or cut short)";
  const std::string bad_chunk1 = "age payload: chunk 1 does not authenticate (altered or cut short)";
  // The offsets follow the layout of the file. The share begins 7 characters after the start of
  // "X25519 ", the MAC 4 after the start of its line, and the payload is a 16-byte nonce followed
  // by chunks that each end in a 16-byte tag. A damaged stanza reads as "no identity" because the
  // MAC key comes from the file key, which must be unwrapped first. A cut after the first chunk
  // leaves chunk 0 as the last one, but it was not sealed as last, so it fails.
  const std::vector<Case> cases = {
      {"version line", flip(3), "not an age v1 file"},
      {"stanza share", swap(file.find("X25519 ") + 9), "age: no identity here opens this file"},
      {"wrapped key", swap(file.find('\n', file.find("X25519")) + 2), "age: no identity here opens this file"},
      {"MAC", swap(mac_line + 6), "age header: MAC does not match (the header was altered)"},
      {"nonce", flip(payload + 3), bad_chunk0},
      {"first chunk", flip(payload + 16 + 100), bad_chunk0},
      {"last chunk", flip(file.size() - 1), bad_chunk1},
      {"cut inside the last chunk", file.substr(0, file.size() - 1), bad_chunk1},
      {"cut after the first chunk", file.substr(0, payload + 16 + 65536 + 16), bad_chunk0},
      {"cut inside the nonce", file.substr(0, payload + 10), "age payload: cut short"},
      {"cut before the payload", file.substr(0, payload), "age payload: cut short"},
      {"cut in the header", file.substr(0, mac_line + 2), "age header: cut short"},
      {"bytes appended", file + "x", bad_chunk1},
      {"MAC line not base64", file.substr(0, mac_line + 4) + "!" + file.substr(mac_line + 5),
       "age header: malformed MAC line"},
      {"not age at all", "hello\nworld\n", "not an age v1 file"},
      {"low-order share", file.substr(0, file.find("X25519 ") + 7) + std::string(43, 'A') +
                              file.substr(file.find('\n', file.find("X25519 "))),
       "age header: X25519 stanza with a low-order share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { decrypt(c.file, {id}); }), c.message) << c.name;
  }

  // A second spelling of the same stanza is refused: base64 bits beyond
  // the last byte must be zero.
  std::string loose = file;
  std::size_t share = loose.find("X25519 ") + 7;
  std::size_t share_end = loose.find('\n', share);
  char& last = loose[share_end - 1];
  // A share of 32 bytes takes 43 base64 digits, or 258 bits, so the last digit has two spare bits
  // that must be zero. The next digit sets one of them: E has the value 4, binary 000100, and
  // becomes F, 000101. A lenient decoder would read the same 32 bytes from both.
  last = static_cast<char>(last == 'A' ? 'B' : last + 1);
  const std::string m = message_of([&] { decrypt(loose, {id}); });
  EXPECT_EQ(m, "age header: malformed X25519 stanza");
}

TEST(AgeFiles, Armor) {
  std::string file = encrypt("armored", {Identity::generate().recipient()});
  std::string text = armor(file);
  EXPECT_TRUE(text.starts_with("-----BEGIN AGE ENCRYPTED FILE-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END AGE ENCRYPTED FILE-----\n"));
  EXPECT_TRUE(is_armored("  \n" + text));
  EXPECT_FALSE(is_armored(file));
  EXPECT_EQ(dearmor(text), file);
  // The body begins after the BEGIN line and still holds the END line, so each case below can
  // damage one thing and leave the rest of the frame whole.
  std::string body = text.substr(text.find('\n') + 1);
  const std::string begin = "-----BEGIN AGE ENCRYPTED FILE-----\n";
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no end", begin + body.substr(0, body.find("-----END"))},
      {"no begin", body},
      {"long line", begin + "QUFB" + body},
      {"short inner line", begin + "QUFB\n" + body},
      {"bad character", begin + "*" + body.substr(1)},
      {"padding inside", begin + body.substr(0, 10) + "=" + body.substr(11)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(message_of([&] { dearmor(c.text); }).starts_with("age armor: ")) << c.name;
  }
}

// Interoperability with Debian's age tool, when it is installed.
std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing output shows up as a
  // failed comparison.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AgeFiles, InteroperatesWithTheAgeTool) {
  if (std::system("command -v age >/dev/null 2>&1") != 0) GTEST_SKIP() << "no age program";
  kyv_test::TempDir tmp;
  Identity id = Identity::generate();
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // on disk before the tool reads it. A named stream would have to be closed first.
  std::ofstream(tmp.path() / "key.txt") << id.str() << "\n";
  const std::string plain = std::string(100000, 'z') + "end";
  std::ofstream(tmp.path() / "ours.age", std::ios::binary) << encrypt(plain, {id.recipient()});
  std::ofstream(tmp.path() / "ours.txt") << armor(encrypt("short", {id.recipient()}));
  std::ofstream(tmp.path() / "plain", std::ios::binary) << plain;
  auto run = [&](const std::string& line) {
    // The line runs inside the temporary directory, so the file names are relative. Each run
    // overwrites err, which therefore holds the messages of the latest one.
    int rc = std::system(fmt::format("cd {} && {} 2>err", tmp.path().string(), line).c_str());
    // A shell ended by a signal has no exit status. It counts as -1, which cannot be taken for
    // success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  ASSERT_EQ(run("age -d -i key.txt -o ours.out ours.age"), 0) << slurp(tmp.path() / "err");
  EXPECT_EQ(slurp(tmp.path() / "ours.out"), plain);
  ASSERT_EQ(run("age -d -i key.txt -o ours-armored.out ours.txt"), 0) << slurp(tmp.path() / "err");
  EXPECT_EQ(slurp(tmp.path() / "ours-armored.out"), "short");
  // Now the other direction: the tool encrypts to our recipient text, first binary and then
  // armored, and decrypt reads both.
  ASSERT_EQ(run(fmt::format("age -r {} -o theirs.age plain", id.recipient().str())), 0);
  EXPECT_EQ(decrypt(slurp(tmp.path() / "theirs.age"), {id}), plain);
  ASSERT_EQ(run(fmt::format("age -a -r {} -o theirs.txt plain", id.recipient().str())), 0);
  EXPECT_EQ(decrypt(slurp(tmp.path() / "theirs.txt"), {id}), plain);
}

}  // namespace
}  // namespace kyv_core::secrets::age
