/*
 * Checks the secret-handling primitives of the auth layer: how errors read and convert, the shape
 * and digest of generated tokens, the password length rule, Argon2id hashing, strict base64 and
 * two development switches. Expected values come from outside the code under test where possible:
 * token digests are recomputed with OpenSSL, and password hashes are compared with the output of
 * the argon2 command, which therefore has to be installed. Rejections surface in two ways, and
 * callers depend on the difference: shape checks, password verification and base64 decoding give a
 * false result, while policy, hashing parameters and the switches throw an AuthError. The tests
 * keep no state between them, so they can run in any order.
 */
#include "kyv_server/auth/secret.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "fixture.h"
#include "kyv_server/auth/error.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_server::auth {
namespace {

using secret::TokenKind;
using test::auth_error_of;
using test::auth_message_of;

TEST(AuthErrorTest, DisplaysAndConvertsIntoTheProgramError) {
  EXPECT_EQ(AuthError::invalid_token("reset link").message(), "reset link is invalid or has expired");
  EXPECT_EQ(AuthError::rate_limited(42).message(), "too many attempts; try again in 42s");
  EXPECT_EQ(AuthError::invalid_credentials().message(), "invalid email or password");
  EXPECT_EQ(AuthError::passkey_rejected("bad origin").message(), "passkey rejected: bad origin");
  EXPECT_EQ(AuthError::db(1, "disk I/O error").message(), "identity database: disk I/O error");
  // The debug form names the variant and its fields, quoting strings but not numbers, whereas
  // message() gives only the sentence meant for a reader.
  EXPECT_EQ(AuthError::refused("signup_closed", "no").debug(), "Refused { code: \"signup_closed\", message: \"no\" }");
  EXPECT_EQ(AuthError::rate_limited(3).debug(), "RateLimited { retry_after: 3 }");

  // not_found takes the name of a thing and appends " not found"; not_found_message takes a
  // finished sentence and leaves it alone. Conversion has to keep both texts intact while still
  // marking the result as not found.
  auto nf = into_error(AuthError::not_found("user 7"));
  EXPECT_TRUE(nf.is_not_found());
  EXPECT_EQ(nf.message(), "user 7 not found");
  // A sentence that says it already is not said twice, here or once converted.
  const std::string sentence = "tailnet tag:x is not a superadmin in kyv.db";
  EXPECT_EQ(AuthError::not_found_message(sentence).message(), sentence);
  auto whole = into_error(AuthError::not_found_message(sentence));
  EXPECT_TRUE(whole.is_not_found());
  EXPECT_EQ(whole.message(), sentence);
  const std::string text = "you cannot disable yourself or drop your own platform admin role; ask another platform admin";
  // Forbidden gains a "forbidden: " prefix on conversion, but invalid input and rate limits keep
  // their message unchanged.
  auto fb = into_error(AuthError::forbidden(text));
  EXPECT_EQ(fb.kind(), kyv_core::error::Kind::Forbidden);
  EXPECT_EQ(fb.code(), "forbidden");
  EXPECT_EQ(fb.message(), "forbidden: " + text);
  auto bad = into_error(AuthError::invalid("email: not an address"));
  EXPECT_EQ(bad.kind(), kyv_core::error::Kind::Invalid);
  EXPECT_EQ(bad.message(), "email: not an address");
  EXPECT_EQ(into_error(AuthError::rate_limited(5)).message(), "too many attempts; try again in 5s");

  // The second argument is an errno value; its system text is appended after the description of
  // the failed operation.
  auto io = AuthError::io("chmod /x/kyv.db", EACCES);
  EXPECT_EQ(io.kind(), AuthError::Kind::Internal);
  EXPECT_EQ(io.message(), "chmod /x/kyv.db: Permission denied");
}

// Each length is the prefix plus a body of 43 characters, which is what 32 bytes take in unpadded
// base64: "kyv_sess_" is 9 characters, so a session token has 9 + 43 = 52. Changing a prefix
// therefore changes the total as well.
TEST(TokenTest, EveryKindHasItsPrefixLengthAndAlphabet) {
  const struct {
    TokenKind kind;
    std::string prefix;
    std::size_t length;
  } cases[] = {
      {TokenKind::Session, "kyv_sess_", 52}, {TokenKind::ApiToken, "kyv_tok_", 51},
      {TokenKind::Superadmin, "kyv_sa_", 50}, {TokenKind::Workspace, "kyv_ws_", 50},
      {TokenKind::Invitation, "kyv_inv_", 51}, {TokenKind::Reset, "kyv_rst_", 51},
      {TokenKind::Setup, "kyv_setup_", 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto t = secret::new_token(c.kind);
    EXPECT_TRUE(t.text.starts_with(c.prefix));
    EXPECT_EQ(t.text.size(), c.length);
    EXPECT_EQ(t.text.substr(c.prefix.size()).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(secret::has_shape(c.kind, t.text));
    // The digest covers the whole text, prefix included. Hashing it here directly keeps hash_token
    // from being checked only against new_token.
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(t.text.data()), t.text.size(), d);
    EXPECT_EQ(secret::digest_view(t.digest), std::string_view(reinterpret_cast<const char*>(d), 32));
    EXPECT_EQ(t.digest, secret::hash_token(t.text));
    // One character more or less, or a body character outside the alphabet.
    EXPECT_FALSE(secret::has_shape(c.kind, t.text + "A"));
    EXPECT_FALSE(secret::has_shape(c.kind, t.text.substr(0, t.text.size() - 1)));
    // These belong to standard base64 but not to its URL-safe alphabet. Replacing the last
    // character keeps the length right, so only the alphabet check can reject the token.
    for (char bad : std::string("+/=")) {
      auto s = t.text;
      s.back() = bad;
      EXPECT_FALSE(secret::has_shape(c.kind, s));
    }
    // The prefix is matched with regard to case.
    auto upper = t.text;
    upper[0] = 'K';
    EXPECT_FALSE(secret::has_shape(c.kind, upper));
  }
  EXPECT_NE(secret::new_token(TokenKind::Session).text, secret::new_token(TokenKind::Session).text);
}

// The minimum is counted in characters and the maximum in bytes. Twelve euro signs pass at 36
// bytes, while four of them fail although they also fill 12 bytes. The ASCII rows sit on both
// sides of each limit: 11 and 12, then 1024 and 1025.
TEST(PasswordPolicyTest, CountsCharactersAndBytes) {
  const struct {
    std::string password;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(11, 'a'), "password too short: at least 12 characters"},
      {std::string(12, 'a'), ""},
      {[] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += "\xe2\x82\xac";  // twelve euro signs, 36 bytes
         return s;
       }(),
       ""},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "password too short: at least 12 characters"},
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "password too long: at most 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    if (c.error.empty()) {
      EXPECT_NO_THROW(secret::password_policy(c.password));
    } else {
      EXPECT_EQ(auth_message_of([&] { secret::password_policy(c.password); }), c.error);
    }
  }
}

// Sixteen bytes, which encode to 22 characters of unpadded base64 in the hash string. It is fixed
// so that two implementations can produce the same output.
constexpr std::string_view kSalt = "abcdefghijklmnop";

// Returns the encoded hash string the argon2 tool prints for a password. printf is used because a
// trailing newline from echo would be hashed as part of the password. The password is placed
// inside single quotes in a shell command, so it must not contain one itself.
std::string cli_hash(const std::string& password, const std::string& args) {
  auto r = kyv_test::run_command("printf '%s' '" + password + "' | argon2 " + std::string(kSalt) + " -id " + args +
                                 " -l 32 -e");
  EXPECT_EQ(r.status, 0) << r.out;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(PasswordHashTest, MatchesTheArgon2CommandLineExactly) {
  const std::string pw = "correct horse battery";
  const auto cli = cli_hash(pw, "-t 2 -k 19456 -p 1");
  // The parameters are memory in KiB, passes and lanes, in that order, matching -k, -t and -p
  // above.
  const auto ours = secret::hash_password_with_salt(pw, {19456, 2, 1}, kSalt);
  EXPECT_EQ(ours, cli);
  // The parts add up to 97: 30 characters for "$argon2id$v=19$m=19456,t=2,p=1", then 1 + 22 for
  // the salt and 1 + 43 for the 32-byte hash. Other parameters can change the length, since their
  // digits are part of the string.
  EXPECT_EQ(ours.size(), 97u);
  EXPECT_TRUE(secret::verify_password(pw, cli));
  EXPECT_FALSE(secret::verify_password(pw + "x", cli));
  // A random salt gives a string of the same form that verifies too.
  const auto fresh = secret::hash_password(pw, {19456, 2, 1});
  EXPECT_EQ(fresh.size(), 97u);
  EXPECT_TRUE(secret::verify_password(pw, fresh));
  EXPECT_NE(fresh, ours);
}

// verify_password gets no parameters, so it must read them from the stored string. That is what
// lets hashes made at one cost keep working after the cost for new ones changes.
TEST(PasswordHashTest, VerifiesHashesMadeWithOtherParameters) {
  const std::string pw = "another password here";
  const auto cli = cli_hash(pw, "-t 3 -k 65536 -p 4");
  EXPECT_TRUE(cli.starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
  EXPECT_TRUE(secret::verify_password(pw, cli));
  EXPECT_FALSE(secret::verify_password("another password hera", cli));
}

TEST(PasswordHashTest, RefusesMalformedAndOutsizedHashStrings) {
  const std::string pw = "a long enough password";
  const auto good = secret::hash_password_with_salt(pw, {64, 1, 1}, kSalt);
  // Fatal on purpose: if the unmodified string did not verify, every false result below would
  // prove nothing.
  ASSERT_TRUE(secret::verify_password(pw, good));
  // Splits the hash at each '$'. The string starts with one, so field 0 is empty and the rest are
  // 1 variant, 2 version, 3 parameters, 4 salt and 5 hash; join puts them back in the same form.
  const auto fields = [&] {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      auto at = good.find('$', start);
      f.push_back(good.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) return f;
      start = at + 1;
    }
  }();
  const auto join = [](std::vector<std::string> f) {
    std::string s;
    for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "$" : "") + f[i];
    return s;
  };
  auto with = [&](std::size_t i, std::string v) {
    auto f = fields;
    f[i] = std::move(v);
    return join(f);
  };
  // Changes a character near the front, since the last one of an unpadded salt or hash also
  // carries unused bits. The result still decodes, so the refusal comes from the comparison and
  // not from the base64 check.
  auto flip = [](std::string s) {
    s[3] = s[3] == 'A' ? 'B' : 'A';
    return s;
  };
  // Each row departs from the good string in one field. The numeric rows are chosen to hit one
  // limit: two lanes need at least 16 KiB, so m=8 fails; 4194305 KiB is 4 GiB plus 1 KiB; and
  // p=256 comes with m=4096, above the 2048 KiB those lanes need, leaving only the lane ceiling to
  // refuse it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"argon2i variant", with(1, "argon2i")},
      {"version 16", with(2, "v=16")},
      {"unknown key", with(3, "m=64,t=1,p=1,x=2")},
      {"key in capitals", with(3, "M=64,t=1,p=1")},
      {"negative number", with(3, "m=-64,t=1,p=1")},
      {"padded salt", with(4, fields[4] + "==")},
      {"padded hash", with(5, fields[5] + "=")},
      {"changed salt", with(4, flip(fields[4]))},
      {"changed hash", with(5, flip(fields[5]))},
      {"seventh field", good + "$extra"},
      {"short hash", with(5, secret::base64_encode(std::string(15, 'x'), false, false))},
      {"t missing counts as 0", with(3, "m=64,p=1")},
      {"m below 8 per lane", with(3, "m=8,t=1,p=2")},
      {"m over the ceiling", with(3, "m=4294967295,t=1,p=1")},
      {"m just over 4 GiB", with(3, "m=4194305,t=1,p=1")},
      {"t over the ceiling", with(3, "m=64,t=65,p=1")},
      {"p over the ceiling", with(3, "m=4096,t=1,p=256")},
      {"empty", ""},
  };
  // Over a ceiling nothing runs: a 4 TiB allocation would abort this
  // (sanitized) test rather than answer false.
  for (const auto& [what, stored] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(secret::verify_password(pw, stored));
  }
  // A key given twice keeps its last value.
  EXPECT_TRUE(secret::verify_password(pw, with(3, "m=999,m=64,t=1,p=1")));
}

// The first call asks for 4 KiB where one lane needs 8, the second for zero passes. The one-letter
// password in the second still yields the parameter error, so hash_password does not test the
// length rule ahead of its parameters.
TEST(PasswordHashTest, HashingRefusesBadParameters) {
  EXPECT_EQ(auth_error_of([] { secret::hash_password("x", {4, 1, 1}); }).kind(), AuthError::Kind::Internal);
  EXPECT_TRUE(auth_message_of([] { secret::hash_password("x", {64, 0, 1}); }).starts_with("argon2 parameters: "));
}

// The first flag selects the URL-safe alphabet and the second the padding, which is then either
// required or forbidden, not optional. "YWJ=" fails because J ends in bits 01, where the two bits
// left over after "ab" must be zero.
TEST(Base64Test, DecodingIsStrict) {
  EXPECT_EQ(secret::base64_encode("ab", false, true), "YWI=");
  EXPECT_EQ(secret::base64_decode("YWI=", false, true), "ab");
  EXPECT_EQ(secret::base64_decode("YWI", false, false), "ab");
  EXPECT_FALSE(secret::base64_decode("YWI", false, true));   // padding missing
  EXPECT_FALSE(secret::base64_decode("YWI=", false, false));  // padding present
  EXPECT_FALSE(secret::base64_decode("YWJ=", false, true));   // non-canonical trailing bits
  EXPECT_FALSE(secret::base64_decode("Y-I=", false, true));   // URL alphabet in standard
  EXPECT_EQ(secret::base64_decode("-_8", true, false), std::string("\xfb\xff"));
}

TEST(DevSwitchTest, WeakPasswordsIsRefusedInEveryBuild) {
  kyv_test::ScopedEnv env;
  env.unset("KYV_DEV_WEAK_PASSWORDS");
  EXPECT_FALSE(dev::weak_passwords());
  // Surrounding spaces and letter case are ignored when reading an off value.
  for (const char* off : {"", " OFF ", "0", "no", "False"}) {
    env.set("KYV_DEV_WEAK_PASSWORDS", off);
    EXPECT_FALSE(dev::weak_passwords()) << off;
  }
  // An on value throws instead of returning true, so a set switch cannot pass unnoticed.
  for (const char* on : {"1", "yes", "true"}) {
    env.set("KYV_DEV_WEAK_PASSWORDS", on);
    EXPECT_EQ(auth_message_of([] { dev::weak_passwords(); }),
              "KYV_DEV_WEAK_PASSWORDS works only in debug builds: unset it");
  }
}

// The value is passed in as an argument, so the environment needs no setup. A blank one counts as
// not set; an address throws.
TEST(DevSwitchTest, DevSuperadminIsRefusedInEveryBuild) {
  EXPECT_NO_THROW(dev::superadmin(std::nullopt));
  EXPECT_NO_THROW(dev::superadmin("  "));
  EXPECT_EQ(auth_message_of([] { dev::superadmin("me@example.com"); }),
            "KYV_DEV_SUPERADMIN works only in debug builds: unset it");
}

}  // namespace
}  // namespace kyv_server::auth
