/*
 * Checks passkey handling from the bytes upwards: CBOR decoding, the relying party derived from a
 * public URL, client data, authenticator data, COSE keys, and then whole registrations and
 * assertions. Most tests walk a table in which an empty error means success and other text must
 * match exactly, so messages are part of what is pinned down. A software Authenticator makes and
 * signs the responses for the full ceremonies; damaged inputs are built by hand or cut from good
 * ones. The last test runs vectors made by node and compares the verdict with a second verifier's.
 */
#include "kyv_server/auth/webauthn.h"

#include <limits>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authenticator.h"
#include "kyv_server/auth/cbor.h"

namespace kyv_server::auth {
namespace {

using test::Authenticator;
using test::KeyKind;
namespace cbw = test::cbw;

// Turns pairs of hex digits into bytes, so "1864" becomes 0x18 0x64. An odd last digit is dropped,
// and a pair that does not start with a hex digit makes std::stoi throw.
std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(CborTest, ItemsAndRefusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: decodes
  };
  // Counts are checked against the remaining bytes before items are read, since each item needs at
  // least one byte. "830102" announces 3 items with 2 bytes left; "a3010203" announces 3 pairs, so
  // 6 items, with 3 bytes left. "bb8000000000000000" announces 2^63 pairs, whose double wraps to 0
  // in 64 bits and would slip past a plain comparison. A missing one-byte argument is an
  // unexpected end, while a longer argument cut short is a length past the end.
  const std::vector<Case> cases = {
      {"unsigned 1-byte arg", hex("1864"), ""},
      {"negative", hex("3863"), ""},
      {"text", hex("6161"), ""},
      {"bytes", hex("4401020304"), ""},
      {"false true null undefined", hex("84f4f5f6f7"), ""},
      {"half float skipped", hex("f93c00"), ""},
      {"double float skipped", hex("fb3ff0000000000000"), ""},
      {"tag stands for its item", hex("c11a514b67b0"), ""},
      {"empty input", "", "CBOR: unexpected end of input"},
      {"missing 1-byte argument", hex("18"), "CBOR: unexpected end of input"},
      {"short 2-byte argument", hex("1901"), "CBOR: length runs past the end of input"},
      {"short float", hex("fa0000"), "CBOR: length runs past the end of input"},
      {"reserved info", hex("1c"), "CBOR: reserved additional info 28"},
      {"indefinite array", hex("9fff"), "CBOR: indefinite lengths are not supported"},
      {"indefinite bytes", hex("5f4101ff"), "CBOR: indefinite lengths are not supported"},
      {"break code", hex("ff"), "CBOR: unsupported simple value 31"},
      {"simple 16", hex("f0"), "CBOR: unsupported simple value 16"},
      {"simple one-byte", hex("f820"), "CBOR: unsupported simple value 24"},
      {"bytes past end", hex("4501"), "CBOR: length runs past the end of input"},
      {"huge byte length", hex("5bffffffffffffffff00"), "CBOR: length runs past the end of input"},
      {"text not UTF-8", hex("62c328"), "CBOR: text is not UTF-8"},
      {"overlong UTF-8", hex("62c0af"), "CBOR: text is not UTF-8"},
      {"array count past end", hex("9bffffffffffffffff"), "CBOR: item count runs past the end of input"},
      {"array of 3 with 2 bytes", hex("830102"), "CBOR: item count runs past the end of input"},
      {"map count doubles past end", hex("a3010203"), "CBOR: item count runs past the end of input"},
      {"map count whose double overflows", hex("bb8000000000000000"), "CBOR: item count runs past the end of input"},
      {"trailing bytes", hex("0102"), "1 trailing bytes after the CBOR item"},
  };
  for (const auto& c : cases) {
    auto r = cbor::decode_all(c.bytes);
    // Success is mapped to the empty string, so one comparison covers both outcomes and prints the
    // actual error when a row fails.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
}

TEST(CborTest, NestingBound) {
  // The values sit on both sides of the limit: 17 nested arrays decode and 18 do not.
  for (int levels : {16, 17, 18}) {
    // `levels` arrays, each holding the next; the innermost is empty.
    std::string bytes(static_cast<std::size_t>(levels - 1), '\x81');
    // 0x80 is an array of no items. It completes the nest, so the input is well formed at any
    // depth and only the depth can be the reason for a refusal.
    bytes += '\x80';
    auto r = cbor::decode_all(bytes);
    if (levels <= 17) {
      EXPECT_TRUE(r.has_value()) << levels << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << levels;
      EXPECT_EQ(r.error(), "CBOR: nested too deeply");
    }
  }
}

TEST(CborTest, ValuesAndIntegerKeys) {
  auto tagged = cbor::decode_all(hex("c11a514b67b0"));
  ASSERT_TRUE(tagged);
  // The tag 0xc1 leaves no trace in the result: the caller gets the integer inside it directly.
  // The argument 0x514b67b0 is 1363896240.
  ASSERT_NE(tagged->get<cbor::Unsigned>(), nullptr);
  EXPECT_EQ(tagged->get<cbor::Unsigned>()->v, 1363896240u);

  // {1: 2, -1: "a", 1: 9, "3": 4, 2^63: 5}: first match wins, text keys
  // and out-of-range keys never match an integer.
  auto m = cbor::decode_all(hex("a5" "0102" "206161" "0109" "613304" "1b800000000000000005"));
  ASSERT_TRUE(m) << m.error();
  ASSERT_NE(m->get_int(1), nullptr);
  // Key 1 occurs twice, with 2 and then 9. The lookup gives the earlier value.
  EXPECT_EQ(m->get_int(1)->as_int(), 2);
  ASSERT_NE(m->get_int(-1), nullptr);
  EXPECT_EQ(m->get_int(-1)->get<cbor::Text>()->v, "a");
  // The map has the text key "3", which must not be mistaken for the number.
  EXPECT_EQ(m->get_int(3), nullptr);
  // The key 2^63 does not fit a signed 64-bit integer. Converted carelessly it would wrap to the
  // smallest one, so asking for that value shows that no such match happens.
  EXPECT_EQ(m->get_int(std::numeric_limits<std::int64_t>::min()), nullptr);
  // A lookup on something that is not a map gives null, so callers need not check the type first.
  EXPECT_EQ(cbor::decode_all(hex("01"))->get_int(1), nullptr);
  // Decoding keeps the duplicate; it is the lookup that picks the first.
  EXPECT_EQ(m->get<cbor::Map>()->pairs.size(), 5u);
}

TEST(WebAuthnTest, RelyingPartyFromPublicUrl) {
  struct Case {
    const char* url;
    std::string id, origin, error;
  };
  // The id is the bare lower-case host, while the origin also has the scheme and any port that is
  // not the scheme's default. So 443 disappears for https and 80 for http, but 8443 stays in the
  // origin. Path, query, fragment and outer blanks are dropped. Plain http passes for localhost
  // only, and IP addresses are refused even with https.
  const std::vector<Case> cases = {
      {"https://Kyv.Example.COM:443/app?x#y", "kyv.example.com", "https://kyv.example.com", ""},
      {"  https://kyv.example.com:8443  ", "kyv.example.com", "https://kyv.example.com:8443", ""},
      {"HTTP://localhost:80/", "localhost", "http://localhost", ""},
      {"http://localhost:8080", "localhost", "http://localhost:8080", ""},
      {"http://kyv.example.com", "", "", "public URL \"http://kyv.example.com\": passkeys need https (or http://localhost)"},
      {"https://10.0.0.1", "", "", "public URL \"https://10.0.0.1\": passkeys need a domain name, not an IP address"},
      {"https://[::1]:443", "", "", "public URL \"https://[::1]:443\": passkeys need a domain name, not an IP address"},
      {"https://kyv.example.com:", "", "", "public URL \"https://kyv.example.com:\" has a bad port"},
      {"https://kyv.example.com:44a", "", "", "public URL \"https://kyv.example.com:44a\" has a bad port"},
      {"kyv.example.com", "", "", "public URL \"kyv.example.com\" has no scheme"},
      {"https:///path", "", "", "public URL \"https:///path\" has no usable host"},
      {"https://user@kyv.example.com", "", "", "public URL \"https://user@kyv.example.com\" has no usable host"},
      {"https://:443", "", "", "public URL \"https://:443\" has no usable host"},
  };
  for (const auto& c : cases) {
    auto rp = webauthn::RelyingParty::from_public_url(c.url);
    if (c.error.empty()) {
      // ASSERT leaves the test here, which keeps the lines below from reading a result that holds
      // an error.
      ASSERT_TRUE(rp) << c.url << ": " << rp.error();
      EXPECT_EQ(rp->id, c.id) << c.url;
      EXPECT_EQ(rp->origin, c.origin) << c.url;
      EXPECT_EQ(rp->name, "kyv");
    } else {
      ASSERT_FALSE(rp) << c.url;
      EXPECT_EQ(rp.error(), c.error) << c.url;
    }
  }
}

// Gives each ceremony test the same relying party and a challenge of 32 equal bytes, so expected
// messages can name kyv.example.com literally. The URL is known to parse, hence the unchecked
// dereference.
struct WebAuthnFixture : ::testing::Test {
  webauthn::RelyingParty rp = *webauthn::RelyingParty::from_public_url("https://kyv.example.com");
  std::string challenge = std::string(32, '\x07');
};

TEST_F(WebAuthnFixture, ClientDataChecks) {
  // 32 bytes encode to 43 characters without padding. The padded row adds the one "=" that makes
  // 44.
  const std::string ch = webauthn::b64(challenge);
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // The challenge is decoded before it is compared, so padding and outer blanks make no
  // difference, but the + and / of standard base64 do not decode. The origin is compared exactly,
  // including case. The fields may also come as an array in the order type, challenge, origin,
  // crossOrigin. A repeated field is refused even when both values agree.
  const std::vector<Case> cases = {
      {"plain", R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":"https://kyv.example.com"})", ""},
      {"crossOrigin null", R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":"https://kyv.example.com","crossOrigin":null})", ""},
      {"padded challenge", R"({"type":"webauthn.get","challenge":")" + ch + R"(=","origin":"https://kyv.example.com"})", ""},
      {"challenge with blanks", R"({"type":"webauthn.get","challenge":" )" + ch + R"( ","origin":"https://kyv.example.com"})", ""},
      {"array form", R"(["webauthn.get",")" + ch + R"(","https://kyv.example.com",false])", ""},
      {"cross origin", R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":"https://kyv.example.com","crossOrigin":true})",
       "cross-origin ceremonies are refused"},
      {"wrong type", R"({"type":"webauthn.create","challenge":")" + ch + R"(","origin":"https://kyv.example.com"})",
       "clientDataJSON type is \"webauthn.create\", wanted \"webauthn.get\""},
      {"origin case", R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":"https://KYV.example.com"})",
       "origin \"https://KYV.example.com\" is not \"https://kyv.example.com\""},
      {"other challenge", R"({"type":"webauthn.get","challenge":"AAAA","origin":"https://kyv.example.com"})",
       "the challenge does not match"},
      {"standard alphabet", R"({"type":"webauthn.get","challenge":"ab+/","origin":"https://kyv.example.com"})",
       "clientDataJSON challenge: not base64url"},
      {"missing origin", R"({"type":"webauthn.get","challenge":")" + ch + R"("})", "clientDataJSON: missing field `origin`"},
      {"duplicate type", R"({"type":"webauthn.get","type":"webauthn.get","challenge":")" + ch + R"(","origin":"x"})",
       "clientDataJSON: duplicate field `type`"},
      {"not an object", "42", "clientDataJSON: invalid type: integer `42`, expected struct ClientData"},
  };
  for (const auto& c : cases) {
    auto r = webauthn::check_client_data(rp, c.json, "webauthn.get", challenge);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
  // The first row passes on its own, so the extra character after the object must be what is
  // refused.
  auto trailing = webauthn::check_client_data(rp, cases[0].json + "x", "webauthn.get", challenge);
  EXPECT_FALSE(trailing);
  // Reads the challenge without being given an expected one or a relying party. When the field is
  // missing the result is empty.
  EXPECT_EQ(webauthn::client_challenge(cases[0].json), challenge);
  EXPECT_EQ(webauthn::client_challenge("{}"), std::nullopt);
}

TEST_F(WebAuthnFixture, AuthDataLengths) {
  const std::string cose = test::TestKey(KeyKind::Es256).cose();
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Without attested data the layout is a 32-byte hash of the rp id, one byte of flags and a
  // 4-byte counter: 37 bytes, the shortest input that parses.
  const std::string base = test::auth_data(rp.id, webauthn::kFlagUp, 1);
  std::string at = test::auth_data(rp.id, webauthn::kFlagUp | webauthn::kFlagAt, 1, "cred", cose);
  std::string long_id = test::auth_data(rp.id, webauthn::kFlagUp | webauthn::kFlagAt, 1, std::string(1024, 'x'), cose);
  // Bytes 37 to 52 hold the AAGUID and bytes 53 and 54 the length of the credential id. This keeps
  // the first 53 bytes and writes a length of 0. The explicit size 2 is needed because a C string
  // would end at the first zero byte.
  std::string zero_id = at.substr(0, 53) + std::string("\0\0", 2) + cose;
  // The cuts follow the layout. 54 bytes leave half of the length field; 57 leave two of the four
  // bytes of "cred". Taking 3 bytes off the end cuts into the last byte string of the key, so the
  // CBOR error comes through with a prefix.
  const std::vector<Case> cases = {
      {"37 bytes without AT", base, ""},
      {"36 bytes", base.substr(0, 36), "authenticator data is too short"},
      {"AT and 54 bytes", at.substr(0, 54), "attested credential data is truncated"},
      {"credential id of 0", zero_id, "credential id length 0 is out of range"},
      {"credential id of 1024", long_id, "credential id length 1024 is out of range"},
      {"credential id cut", at.substr(0, 57), "credential id is truncated"},
      {"key cut", at.substr(0, at.size() - 3), "credential public key: CBOR: length runs past the end of input"},
      {"extensions after the key", at + cbw::map({}), ""},
  };
  for (const auto& c : cases) {
    auto r = webauthn::AuthData::parse(c.bytes);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
  auto parsed = webauthn::AuthData::parse(at + cbw::map({}));
  ASSERT_TRUE(parsed);
  // The empty map after the key must not become part of it. The key's end is found by decoding one
  // CBOR item, because the layout stores no length for it.
  EXPECT_EQ(parsed->attested->public_key, cose);
  EXPECT_EQ(parsed->attested->credential_id, "cred");
  EXPECT_EQ(parsed->sign_count, 1u);
}

TEST_F(WebAuthnFixture, AuthDataCheck) {
  struct Case {
    const char* name;
    std::string rp_id;
    std::uint8_t flags;
    bool uv;
    std::string error;
  };
  // User presence is required in each case, whereas user verification counts only when the caller
  // asks for it: the flags of the second row and the last are the same, and only the uv argument
  // differs.
  const std::vector<Case> cases = {
      {"up and uv", rp.id, webauthn::kFlagUp | webauthn::kFlagUv, true, ""},
      {"up without uv, not required", rp.id, webauthn::kFlagUp, false, ""},
      {"other rp", "evil.example.com", webauthn::kFlagUp | webauthn::kFlagUv, true, "the credential is not for kyv.example.com"},
      {"no user present", rp.id, webauthn::kFlagUv, true, "the authenticator did not see a user present"},
      {"not verified", rp.id, webauthn::kFlagUp, true, "the authenticator did not verify the user"},
  };
  for (const auto& c : cases) {
    // parse accepts all of these rows, including the foreign rp id and the missing flags. Judging
    // them is left to check, so callers need both steps.
    auto ad = webauthn::AuthData::parse(test::auth_data(c.rp_id, c.flags, 0));
    ASSERT_TRUE(ad);
    auto r = ad->check(rp, c.uv);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
}

TEST(WebAuthnTest, CoseKeys) {
  using cbw::bytes;
  using cbw::integer;
  using cbw::map;
  const std::string x32(32, 'x');
  struct Case {
    const char* name;
    std::string cose;
    std::string error;
  };
  // Label 1 is the key type and 3 the algorithm. For ES256, -1 is the curve and -2 and -3 the
  // coordinates; for RSA, -1 is the modulus and -2 the exponent. Coordinates are filler, as the
  // table is about labels, curves and lengths. 256 bytes of 0xC1 have the top bit set and so make
  // exactly 2048 bits; 255 make 2040. An input that is no map reports a missing algorithm, because
  // looking up a label in it finds nothing.
  const std::vector<Case> cases = {
      {"es256", map({{integer(1), integer(2)}, {integer(3), integer(-7)}, {integer(-1), integer(1)},
                     {integer(-2), bytes(x32)}, {integer(-3), bytes(x32)}}), ""},
      {"es256 with unknown label", map({{integer(1), integer(2)}, {integer(3), integer(-7)}, {integer(-1), integer(1)},
                                        {integer(-2), bytes(x32)}, {integer(-3), bytes(x32)}, {integer(99), integer(0)}}), ""},
      {"es256 short x", map({{integer(1), integer(2)}, {integer(3), integer(-7)}, {integer(-1), integer(1)},
                             {integer(-2), bytes(std::string(31, 'x'))}, {integer(-3), bytes(x32)}}),
       "ES256 key has malformed coordinates"},
      {"es256 on P-384", map({{integer(1), integer(2)}, {integer(3), integer(-7)}, {integer(-1), integer(2)},
                              {integer(-2), bytes(x32)}, {integer(-3), bytes(x32)}}), "ES256 key is not on P-256"},
      {"ed25519", map({{integer(1), integer(1)}, {integer(3), integer(-8)}, {integer(-1), integer(6)}, {integer(-2), bytes(x32)}}), ""},
      {"ed448", map({{integer(1), integer(1)}, {integer(3), integer(-8)}, {integer(-1), integer(7)}, {integer(-2), bytes(x32)}}),
       "EdDSA key is not Ed25519"},
      {"ed25519 short", map({{integer(1), integer(1)}, {integer(3), integer(-8)}, {integer(-1), integer(6)}, {integer(-2), bytes("x")}}),
       "Ed25519 key is malformed"},
      {"rsa 2048", map({{integer(1), integer(3)}, {integer(3), integer(-257)}, {integer(-1), bytes(std::string(256, '\xC1'))},
                        {integer(-2), bytes(std::string("\x01\x00\x01", 3))}}), ""},
      {"rsa modulus of 255 bytes", map({{integer(1), integer(3)}, {integer(3), integer(-257)},
                                        {integer(-1), bytes(std::string(255, '\xC1'))}, {integer(-2), bytes(std::string("\x01\x00\x01", 3))}}),
       "RS256 key is malformed or shorter than 2048 bits"},
      {"rsa exponent of 5 bytes", map({{integer(1), integer(3)}, {integer(3), integer(-257)},
                                       {integer(-1), bytes(std::string(256, '\xC1'))}, {integer(-2), bytes(std::string("\x01\x00\x01\x00\x01", 5))}}),
       "RS256 key is malformed or shorter than 2048 bits"},
      {"no alg", map({{integer(1), integer(2)}}), "credential public key has no algorithm"},
      {"not a map", integer(3), "credential public key has no algorithm"},
      {"no kty", map({{integer(3), integer(-7)}}), "credential public key has no key type"},
      {"ps256", map({{integer(1), integer(3)}, {integer(3), integer(-37)}}),
       "unsupported credential key (alg -37, kty 3); kyv accepts ES256, EdDSA and RS256"},
      {"trailing byte", map({{integer(1), integer(1)}, {integer(3), integer(-8)}, {integer(-1), integer(6)}, {integer(-2), bytes(x32)}}) + std::string(1, '\0'),
       "credential public key: 1 trailing bytes after the CBOR item"},
  };
  for (const auto& c : cases) {
    auto k = webauthn::PublicKey::from_cose(c.cose);
    EXPECT_EQ(k ? "" : k.error(), c.error) << c.name;
  }
}

TEST_F(WebAuthnFixture, RegistrationOfEachKeyKind) {
  // The whole path runs once for each key type: make, verify_registration, then get and
  // verify_assertion with the key that registration returned, as a server would store it.
  for (KeyKind kind : {KeyKind::Es256, KeyKind::Ed25519, KeyKind::Rs256}) {
    Authenticator a(kind, rp.id, rp.origin);
    auto made = a.make(challenge);
    auto reg = webauthn::verify_registration(rp, challenge, made.client_data, made.attestation, true);
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_EQ(reg->credential_id, a.cred_id);
    EXPECT_EQ(reg->public_key, a.key.cose());
    // COSE numbers: -7 is ES256, -8 is EdDSA and -257 is RS256.
    EXPECT_EQ(reg->alg, kind == KeyKind::Es256 ? -7 : kind == KeyKind::Ed25519 ? -8 : -257);
    EXPECT_EQ(reg->aaguid, std::string(16, '\x01'));
    EXPECT_TRUE(reg->user_verified);

    auto as = a.get(challenge);
    auto count = webauthn::verify_assertion(rp, challenge, reg->public_key, 0, as.client_data, as.auth_data, as.signature, true);
    ASSERT_TRUE(count) << count.error();
    // The stored counter was 0 and the response carries 1. The return value is the new counter,
    // which the caller has to keep for the next sign-in.
    EXPECT_EQ(*count, 1u);
    // One bit changed in the signed data.
    std::string tampered = as.auth_data;
    // Byte 36 is the lowest byte of the counter, so the flip turns 1 into 17. That is still above
    // the stored 0, and the rp hash and flags are untouched, which leaves the signature as the
    // only check that can fail.
    tampered[36] ^= 0x10;
    auto bad = webauthn::verify_assertion(rp, challenge, reg->public_key, 0, as.client_data, tampered, as.signature, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "bad signature");
  }
}

TEST_F(WebAuthnFixture, RegistrationRefusals) {
  Authenticator a(KeyKind::Es256, rp.id, rp.origin);
  auto good = a.make(challenge);
  using cbw::bytes;
  using cbw::map;
  using cbw::text;
  // Valid authenticator data around the real key, reused so that a row has just one thing wrong
  // with it.
  const std::string ad = test::auth_data(rp.id, webauthn::kFlagUp | webauthn::kFlagUv | webauthn::kFlagAt, 0, "c", a.key.cose());
  struct Case {
    const char* name;
    std::string client_data;
    std::string attestation;
    std::string error;
  };
  // A format other than none is accepted here without its statement being judged. A fmt of the
  // wrong CBOR type is reported like a missing one. The unsupported key is well-formed CBOR, so
  // the authenticator data parses and the refusal comes from reading the key.
  const std::vector<Case> cases = {
      {"packed is accepted like none", good.client_data, test::attestation(ad, "packed"), ""},
      {"get ceremony", test::client_data("webauthn.get", challenge, rp.origin), good.attestation,
       "clientDataJSON type is \"webauthn.get\", wanted \"webauthn.create\""},
      {"not CBOR", good.client_data, "\xff", "attestation object: CBOR: unsupported simple value 31"},
      {"no fmt", good.client_data, map({{text("authData"), bytes(ad)}}), "attestation object has no fmt"},
      {"fmt not text", good.client_data, map({{text("fmt"), bytes("none")}, {text("authData"), bytes(ad)}}),
       "attestation object has no fmt"},
      {"no authData", good.client_data, map({{text("fmt"), text("none")}}), "attestation object has no authData"},
      {"no attested credential", good.client_data,
       test::attestation(test::auth_data(rp.id, webauthn::kFlagUp | webauthn::kFlagUv, 0)),
       "registration carries no attested credential"},
      {"wrong rp", good.client_data,
       test::attestation(test::auth_data("other.example", webauthn::kFlagUp | webauthn::kFlagUv | webauthn::kFlagAt, 0, "c", a.key.cose())),
       "the credential is not for kyv.example.com"},
      {"unsupported key", good.client_data,
       test::attestation(test::auth_data(rp.id, webauthn::kFlagUp | webauthn::kFlagUv | webauthn::kFlagAt, 0, "c",
                                         map({{cbw::integer(1), cbw::integer(3)}, {cbw::integer(3), cbw::integer(-37)}}))),
       "unsupported credential key (alg -37, kty 3); kyv accepts ES256, EdDSA and RS256"},
  };
  for (const auto& c : cases) {
    auto r = webauthn::verify_registration(rp, challenge, c.client_data, c.attestation, true);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
}

TEST_F(WebAuthnFixture, SignatureCounters) {
  struct Case {
    std::uint32_t stored, presented;
    bool ok;
  };
  // The counter must rise strictly, so 5 to 5 fails just like 5 to 0. The exception is 0 to 0,
  // which must pass because some authenticators keep no counter and send 0 each time.
  const std::vector<Case> cases = {{0, 0, true}, {5, 5, false}, {5, 0, false}, {5, 6, true}, {0, 1, true}};
  Authenticator a(KeyKind::Ed25519, rp.id, rp.origin);
  for (const auto& c : cases) {
    // For a presented value of 0 the unsigned subtraction wraps to 4294967295, and the step in get
    // brings the 32-bit counter back to 0.
    a.count = c.presented - 1;  // `get` counts up by one
    auto as = a.get(challenge);
    // The key comes straight from the authenticator, with no registration before it, so the
    // counter pair is all that changes from row to row.
    auto r = webauthn::verify_assertion(rp, challenge, a.key.cose(), c.stored, as.client_data, as.auth_data, as.signature, true);
    if (c.ok) {
      ASSERT_TRUE(r) << c.stored << "->" << c.presented << ": " << r.error();
      EXPECT_EQ(*r, c.presented);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("signature counter went from {} to {}: the authenticator may be cloned", c.stored, c.presented));
    }
  }
}

TEST(WebAuthnTest, RsaModulusBounds) {
  // A 2040-bit modulus is refused at verification even with 256 bytes
  // (a leading zero byte), as is anything over 8192 bits.
  test::TestKey k(KeyKind::Rs256, 2048);
  const std::string msg = "message";
  const std::string sig = k.sign(msg);
  // The 2048-bit key has to pass first; otherwise the refusal below could come from a broken
  // signing helper.
  EXPECT_TRUE(signature::rs256(k.rsa_n(), k.rsa_e(), msg, sig));
  test::TestKey small(KeyKind::Rs256, 2040);
  // 2040 bits are 255 bytes, and the zero in front makes 256. Counting bytes would let this
  // through, so the size must be taken from the value. The signature does belong to the small key,
  // which leaves its size as the reason for the refusal.
  EXPECT_FALSE(signature::rs256(std::string(1, '\0') + small.rsa_n(), small.rsa_e(), msg, small.sign(msg)));
}

TEST(WebAuthnTest, Base64url) {
  // AQID is complete without padding, so the two "=" are surplus. They are dropped along with the
  // blanks.
  EXPECT_EQ(webauthn::unb64(" AQID== ").value(), "\x01\x02\x03");
  EXPECT_FALSE(webauthn::unb64("ab+/"));
  // A single character holds 6 bits, too few for a byte.
  EXPECT_FALSE(webauthn::unb64("A"));
  // A is 0 and R is 17, giving the 12 bits 000000 010001. The first 8 make the byte 0x01 and the
  // last four, 0001, are left over. Only AQ, where they are zero, is accepted for that byte, so
  // each value has one spelling.
  EXPECT_FALSE(webauthn::unb64("AR"));  // unused bits set
  EXPECT_EQ(webauthn::unb64("AR").error(), "not base64url");
}

}  // namespace
}  // namespace kyv_server::auth

#include "node_peer.h"
#include "support/paths.h"

namespace kyv_server::auth {
namespace {

// Vectors made by node's crypto, each already judged by
// @simplewebauthn/server; both verifiers must agree, except where this
// one is stricter on purpose.
TEST(WebAuthnTest, AgreesWithASecondVerifierOnNodeMadeVectors) {
  // Without the npm packages the test is reported as skipped instead of failed.
  if (!test::signin_peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
  auto r = kyv_test::run_command("node " + (test::signin_peers_dir() / "broken_vectors.mjs").string());
  ASSERT_EQ(r.status, 0) << r.out;
  // The script's output is parsed whole, so it must print nothing but the JSON.
  const auto cases = nlohmann::json::parse(r.out);
  const auto rp = *webauthn::RelyingParty::from_public_url("https://kyv.example.com");
  // Must equal the challenge the vectors were made with, or every ceremony would fail on it before
  // reaching the fault under test.
  const std::string challenge(32, '\x07');
  // Maps the name of a vector to the error expected from this verifier; empty text means it is
  // accepted.
  const std::map<std::string, std::string> ours = {
      {"es256 registration", ""},
      {"rs256 registration", ""},
      {"wrong rpIdHash", "the credential is not for kyv.example.com"},
      // Stricter than the other verifier: 2048 bits at least.
      {"2040-bit modulus", "RS256 key is malformed or shorter than 2048 bits"},
      {"indefinite-length map", "attestation object: CBOR: indefinite lengths are not supported"},
      {"array count past the end", "attestation object: CBOR: item count runs past the end of input"},
      {"ed25519 assertion", ""},
      {"es256 assertion", ""},
      {"counter goes back", "signature counter went from 5 to 3: the authenticator may be cloned"},
      {"counter stays", "signature counter went from 5 to 5: the authenticator may be cloned"},
      {"wrong rpIdHash assertion", "the credential is not for kyv.example.com"},
  };
  // Together with the lookup by name in the loop, this makes a vector that is added, dropped or
  // renamed in the script fail here until the table is brought in line.
  ASSERT_EQ(cases.size(), ours.size());
  // Dereferences without a check, so it relies on the script writing valid base64url.
  auto dec = [](const nlohmann::json& v) { return *webauthn::unb64(v.get<std::string>()); };
  for (const auto& c : cases) {
    const std::string name = c["name"];
    std::string got;
    if (c["ceremony"] == "registration") {
      auto reg = webauthn::verify_registration(rp, challenge, dec(c["clientDataJSON"]), dec(c["attestationObject"]), true);
      got = reg ? "" : reg.error();
    } else {
      // Assertions bring their own COSE key and stored counter, so no registration has to come
      // before them.
      auto n = webauthn::verify_assertion(rp, challenge, dec(c["cose"]), c["stored"].get<std::uint32_t>(), dec(c["clientDataJSON"]),
                                          dec(c["authenticatorData"]), dec(c["signature"]), true);
      got = n ? "" : n.error();
    }
    // Has to come before at, which would throw for an unknown name instead of reporting it.
    ASSERT_TRUE(ours.contains(name)) << name;
    EXPECT_EQ(got, ours.at(name)) << name;
    if (name != "2040-bit modulus") {
      // Only the verdicts are compared, since the two verifiers word their errors differently. The
      // other verifier's full answer is printed when they disagree.
      EXPECT_EQ(c["other"]["verified"].get<bool>(), got.empty()) << name << ": " << c["other"].dump();
    }
  }
}

}  // namespace
}  // namespace kyv_server::auth
