// Recipients as texts (age and SSH keys), and break-glass SSH keys made by
// ssh-keygen opening with the age tool what the store seals.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/inline_value.h"
#include "kyv_core/secrets/keys.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::secrets {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the real ssh-keygen and age programs in one temporary directory. A key pair is known by its
// file name there, so the name given to keygen is the one to pass to age_open.
class RecipientsTest : public ::testing::Test {
 protected:
  // A key pair from ssh-keygen; the public key line.
  std::string keygen(const std::string& name, const std::string& args) {
    const fs::path key = tmp_.path() / name;
    // The empty passphrase lets age read the private key later without a prompt.
    auto r = kyv_test::run_command(fmt::format("ssh-keygen -q -N '' {} -C 'glass@host' -f {}", args, key.string()));
    EXPECT_EQ(r.status, 0) << r.out;
    return slurp(key.string() + ".pub");
  }
  // The file opened by the age tool with that private key.
  kyv_test::CommandResult age_open(const std::string& key_name, const std::string& file) {
    // Each call overwrites the same file, so only the latest sealed text is kept.
    const fs::path f = tmp_.path() / "sealed.age";
    std::ofstream(f, std::ios::binary) << file;
    return kyv_test::run_command(fmt::format("age -d -i {} {}", (tmp_.path() / key_name).string(), f.string()));
  }
  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
};

TEST_F(RecipientsTest, TheTextForms) {
  const std::string ed = keygen("ed", "-t ed25519");
  const std::string rsa = keygen("rsa", "-t rsa -b 2048");
  const std::string small = keygen("small", "-t rsa -b 1024");
  const auto age_key = age::Identity::generate().recipient();

  // Surrounding blanks and the newline are trimmed before parsing, so a line read from a file can
  // be passed as it is.
  EXPECT_EQ(keys::Recipient::parse("  " + age_key.str() + "\n"), age_key);
  auto e = keys::Recipient::parse(ed);
  EXPECT_EQ(e.kind(), age::Recipient::Kind::SshEd25519);
  // The comment is dropped; the key line is what stays.
  EXPECT_EQ(e.str() + " glass@host\n", ed);
  // The stored form parses back to an equal recipient, so dropping the comment loses nothing that
  // equality looks at.
  EXPECT_EQ(keys::Recipient::parse(e.str()), e);
  EXPECT_EQ(keys::Recipient::parse(rsa).kind(), age::Recipient::Kind::SshRsa);

  EXPECT_EQ(keys::brief("short"), "\"short\"");
  // The text has 36 characters and is cut after 24, with the dots outside the quotes. The ssh-dss
  // text in the cases below has exactly 24 and is shown whole.
  EXPECT_EQ(keys::brief("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA"), "\"ssh-ed25519 AAAAC3NzaC1l\"...");
  // The bad keys are built from the real RSA line, whose base64 starts at index 8, after "ssh-rsa
  // ". Thirty characters of it are not a multiple of four, so decoding fails. The whole blob
  // decodes, but it carries its own type name, which is not ssh-ed25519. For the 1024-bit key the
  // first 40 characters are enough for brief, which cuts earlier.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"age1qqqq", "recipient \"age1qqqq\": not a valid bech32 age key (checksum, characters or length)"},
      {"ssh-dss AAAAB3NzaC1kc3M=", "recipient \"ssh-dss AAAAB3NzaC1kc3M=\": \"unsupported SSH key type ssh-dss\""},
      {"ssh-ed25519 !!!", "recipient \"ssh-ed25519 !!!\": \"the key is not base64\""},
      {"ssh-ed25519 " + rsa.substr(8, 30), fmt::format("recipient {}: \"the key is not base64\"",
                                                      keys::brief("ssh-ed25519 " + rsa.substr(8, 30)))},
      {"ssh-ed25519 " + rsa.substr(8, rsa.find(' ', 8) - 8),
       fmt::format("recipient {}: \"the key's type does not match its line\"",
                   keys::brief("ssh-ed25519 " + rsa.substr(8, rsa.find(' ', 8) - 8)))},
      {small, fmt::format("recipient {}: \"an RSA key needs at least 2048 bits\"", keys::brief(small.substr(0, 40)))},
      {"ecdsa-sha2-nistp256 AAAA",
       "recipient \"ecdsa-sha2-nistp256 AAAA\": expected an age key (age1...) or an ssh-ed25519/ssh-rsa public key"},
      {"", "recipient \"\": expected an age key (age1...) or an ssh-ed25519/ssh-rsa public key"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { keys::Recipient::parse(c.text); }), c.message) << c.text;

  // The recipients file takes both kinds.
  const fs::path toml = tmp_.path() / "secrets.toml";
  // Uses e.str() rather than the ssh-keygen line, whose trailing newline would break the quoted
  // TOML string.
  std::ofstream(toml) << fmt::format("recipients = [\"{}\", \"{}\"]\n", age_key.str(), e.str());
  EXPECT_EQ(keys::SecretsConfig::load(toml).recipients, (std::vector<keys::Recipient>{age_key, e}));
}

// What the store seals for an org opens with each break-glass SSH key in
// the age tool, and only with those keys.
TEST_F(RecipientsTest, BreakGlassSshKeysOpenWithTheAgeTool) {
  const auto ed = keys::Recipient::parse(keygen("ed", "-t ed25519"));
  const auto rsa = keys::Recipient::parse(keygen("rsa", "-t rsa -b 3072"));
  keygen("other", "-t ed25519");
  // Leaves KYV_AGE_KEY as the one key source in the environment, so the store's key is unrelated
  // to the SSH keys.
  env_.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", age::Identity::generate().str());
  Secrets s = Secrets::open_or_create(tmp_.path() / "state", keys::KeySources::from_env(), {ed, rsa});
  const auto recipients = s.secret_recipients("acme");
  // The org's own recipient plus the two break-glass keys.
  ASSERT_EQ(recipients.size(), 3u);
  const std::string armored = inline_value::encrypt_inline("break glass", recipients);
  EXPECT_TRUE(armored.ends_with("-----END AGE ENCRYPTED FILE-----\n"));
  for (const char* key : {"ed", "rsa"}) {
    auto r = age_open(key, armored);
    EXPECT_EQ(r.status, 0) << key << ": " << r.out;
    EXPECT_EQ(r.out, "break glass") << key;
  }
  // The third key pair was never a recipient, so age must fail on the same text.
  EXPECT_NE(age_open("other", armored).status, 0);
  // The org itself still opens the value, so the extra recipients come on top of its own.
  EXPECT_EQ(inline_value::decrypt_inline(s, "acme", armored), "break glass");
  // An empty recipient list is refused rather than giving a file that nobody can open.
  EXPECT_EQ(message_of([] { inline_value::encrypt_inline("x", {}); }), "age encrypt: no recipients");

  // Stored values are sealed to them too.
  s.put("acme", "db", "stored");
  // writefile copies the raw blob to disk, since printing binary data through the shell could
  // damage it. One put was made, so the query has one row and the file is written once.
  auto r = kyv_test::run_command(fmt::format("sqlite3 {} \"SELECT writefile('{}', value) FROM secret_versions\"",
                                             Secrets::db_path(tmp_.path() / "state").string(),
                                             (tmp_.path() / "blob.age").string()));
  ASSERT_EQ(r.status, 0) << r.out;
  auto opened = kyv_test::run_command(
      fmt::format("age -d -i {} {}", (tmp_.path() / "ed").string(), (tmp_.path() / "blob.age").string()));
  EXPECT_EQ(opened.out, "stored");
}

}  // namespace
}  // namespace kyv_core::secrets
