// The key sources, the recipients file and the encrypted store with its
// versions.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/inline_value.h"
#include "kyv_core/secrets/keys.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/errors.h"

namespace kyv_core::secrets {
namespace {

namespace fs = std::filesystem;
using error::Error;

using kyv_test::message_of;

// Uses lstat, so a link is reported as itself and not as the file it points to. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads in binary mode into a string, so database bytes, including zeros, can be searched and
// compared exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each possible key source its own identity, so the recipient that comes back tells which
// source was used.
class KeySourcesTest : public ::testing::Test {
 protected:
  KeySourcesTest() {
    // Clears the variables first, so that a key set on the machine running the tests cannot win
    // over those the tests write. The members are built before this body runs, so tmp_ and env_
    // are ready here.
    env_.unset("KYV_AGE_KEY").unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY");
    fs::create_directories(state());
    fs::create_directories(creds());
  }
  fs::path state() const { return tmp_.path() / "state"; }
  fs::path creds() const { return tmp_.path() / "creds"; }
  void write(const fs::path& p, const age::Identity& id) const { std::ofstream(p) << "# key\n" << id.str() << "\n"; }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  age::Identity a = age::Identity::generate(), b = age::Identity::generate(), c = age::Identity::generate(),
                d = age::Identity::generate();
};

// Starts with all four sources filled and takes away the winner at each step: a from the variable,
// b from the named file, c from the credentials directory, d from the state directory.
TEST_F(KeySourcesTest, FirstSourceThereWins) {
  write(tmp_.path() / "file.txt", b);
  write(creds() / "kyv-age-key", c);
  write(state() / "age.txt", d);
  env_.set("KYV_AGE_KEY", a.str())
      .set("KYV_AGE_KEY_FILE", (tmp_.path() / "file.txt").string())
      .set("CREDENTIALS_DIRECTORY", creds().string());
  // Reads the environment anew on each call, so it sees the changes made between the checks.
  auto first = [&] { return keys::KeySources::from_env().load(state()).front().recipient(); };
  EXPECT_EQ(first(), a.recipient());
  // The key came as text in a variable, so there is no key file to name.
  EXPECT_EQ(keys::KeySources::from_env().key_file_in(state()), std::nullopt);
  env_.set("KYV_AGE_KEY", "");  // empty counts as unset
  EXPECT_EQ(first(), b.recipient());
  EXPECT_EQ(keys::KeySources::from_env().key_file_in(state()), tmp_.path() / "file.txt");
  env_.unset("KYV_AGE_KEY_FILE");
  EXPECT_EQ(first(), c.recipient());
  // A key from the credentials directory gives no path either, although it is read from a file
  // there.
  EXPECT_EQ(keys::KeySources::from_env().key_file_in(state()), std::nullopt);
  env_.unset("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(first(), d.recipient());
  EXPECT_EQ(keys::KeySources::from_env().key_file_in(state()), state() / "age.txt");
  fs::remove(state() / "age.txt");
  // The default path is returned only while the file exists.
  EXPECT_EQ(keys::KeySources::from_env().key_file_in(state()), std::nullopt);
  EXPECT_EQ(message_of([&] { first(); }),
            fmt::format("no secrets key: none in KYV_AGE_KEY, KYV_AGE_KEY_FILE or {}", (state() / "age.txt").string()));
  // The directory does not exist, which is not an error in itself: the search goes on to the state
  // directory, and the final message lists both paths tried.
  env_.set("CREDENTIALS_DIRECTORY", (tmp_.path() / "elsewhere").string());
  EXPECT_EQ(message_of([&] { first(); }),
            fmt::format("no secrets key: none in KYV_AGE_KEY, KYV_AGE_KEY_FILE, {} or {}",
                        (tmp_.path() / "elsewhere/kyv-age-key").string(), (state() / "age.txt").string()));
}

// A source that is set but unusable must raise an error naming that source, and the message must
// not reveal the key text.
TEST_F(KeySourcesTest, BadKeysNameTheirSourceOnly) {
  std::string typo = a.str();
  // Changes one character after the 16-character "AGE-SECRET-KEY-1" prefix, which breaks the
  // bech32 checksum. The choice between P and Q makes sure that the character really changes.
  typo[30] = typo[30] == 'Q' ? 'P' : 'Q';
  std::ofstream(state() / "age.txt") << typo << "\n";
  const fs::path missing = tmp_.path() / "missing.txt";
  // An empty key or key_file means that the variable is unset for that case. With both empty, the
  // damaged age.txt in the state directory is reached.
  struct Case {
    std::string key;
    std::string key_file;
    std::string message;
  };
  // The missing file and the directory are reported under their own paths. Had they been skipped,
  // the message would have named age.txt instead.
  const std::vector<Case> cases = {
      {typo, "", "KYV_AGE_KEY: line 1: not an age identity (AGE-SECRET-KEY-1...)"},
      {"", missing.string(), missing.string() + ": No such file or directory"},
      {"", state().string(), state().string() + ": Is a directory"},
      {"", (state() / "age.txt").string(),
       (state() / "age.txt").string() + ": line 1: not an age identity (AGE-SECRET-KEY-1...)"},
      {"", "", (state() / "age.txt").string() + ": line 1: not an age identity (AGE-SECRET-KEY-1...)"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in every round, since the previous case's values would
    // otherwise remain.
    if (c.key.empty()) env_.unset("KYV_AGE_KEY"); else env_.set("KYV_AGE_KEY", c.key);
    if (c.key_file.empty()) env_.unset("KYV_AGE_KEY_FILE"); else env_.set("KYV_AGE_KEY_FILE", c.key_file);
    std::string m = message_of([&] { keys::KeySources::from_env().load(state()); });
    // Only the start is compared, which leaves the tail of system errors open.
    EXPECT_TRUE(m.starts_with(c.message)) << m;
    EXPECT_EQ(m.find(typo), std::string::npos);
    // Characters 16 to 35 include the changed one at 30. Looking for this slice also catches a
    // message that quotes only part of the key.
    EXPECT_EQ(m.find(typo.substr(16, 20)), std::string::npos);
  }
}

TEST(SecretsConfig, PathAndRecipients) {
  kyv_test::TempDir tmp;
  kyv_test::ScopedEnv env;
  // Walks through the places for the config path: XDG_CONFIG_HOME, then .config under HOME, then
  // KYV_SECRETS_CONFIG. The last is taken as the whole path with nothing appended, and it wins
  // while HOME is still set.
  env.unset("KYV_SECRETS_CONFIG").set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  EXPECT_EQ(keys::SecretsConfig::default_path(), tmp.path() / "cfg/kyv/secrets.toml");
  env.unset("XDG_CONFIG_HOME").set("HOME", (tmp.path() / "home").string());
  EXPECT_EQ(keys::SecretsConfig::default_path(), tmp.path() / "home/.config/kyv/secrets.toml");
  env.set("KYV_SECRETS_CONFIG", (tmp.path() / "s.toml").string());
  EXPECT_EQ(keys::SecretsConfig::default_path(), tmp.path() / "s.toml");

  const fs::path p = tmp.path() / "s.toml";
  EXPECT_TRUE(keys::SecretsConfig::load(p).recipients.empty());  // missing
  auto r1 = age::Identity::generate().recipient(), r2 = age::Identity::generate().recipient();
  std::ofstream(p) << fmt::format("# backup keys\nrecipients = [\"{}\", \"{}\"]\n", r1.str(), r2.str());
  EXPECT_EQ(keys::SecretsConfig::load(p).recipients, (std::vector<age::Recipient>{r1, r2}));
  // Opening the stream truncates the file. An empty file counts like a missing one: no extra
  // recipients and no error.
  std::ofstream(p) << "";
  EXPECT_TRUE(keys::SecretsConfig::load(p).recipients.empty());

  // Messages start with the file's path and, for a bad entry, its index from 0, so the second
  // entry is recipients[1]. The misspelt "recipient" is refused because ignoring it would leave
  // the list empty, and values would be sealed without the backup keys.
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"recipients = [", p.string() + ": line 1"},
      {"recipients = \"age1x\"", p.string() + ": recipients: expected a list of age recipients"},
      {"recipients = [1]", p.string() + ": recipients[0]: expected a text"},
      {fmt::format("recipients = [\"{}\", \"age1nope\"]", r1.str()),
       p.string() + ": recipients[1]: recipient \"age1nope\": not a valid bech32 age key (checksum, characters or length)"},
      {"recipient = []", p.string() + ": unknown key \"recipient\""},
  };
  for (const auto& c : cases) {
    std::ofstream(p) << c.text;
    std::string m = message_of([&] { keys::SecretsConfig::load(p); });
    EXPECT_TRUE(m.starts_with(c.message)) << c.text << ": " << m;
  }
  // The file has to go before a directory can take its name. The directory then opens the way to a
  // read error, which must not pass for a missing config.
  fs::remove(p);
  fs::create_directories(p);
  EXPECT_EQ(message_of([&] { keys::SecretsConfig::load(p); }), p.string() + ": Is a directory (os error 21)");
}

// Puts the store's key in age.txt in the state directory, the last source searched, and clears the
// variables that would come before it. Tests can then switch to another key by setting
// KYV_AGE_KEY.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    env_.unset("KYV_AGE_KEY").unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY");
    fs::create_directories(state());
    // key is declared last but, like the other members, is built before this body runs.
    std::ofstream(state() / "age.txt") << key.str() << "\n";
  }
  fs::path state() const { return tmp_.path() / "state"; }
  // Each call opens the same directory again, so a test can hold several stores on one database.
  // extra holds recipients beyond the store's own key.
  Secrets open(std::vector<age::Recipient> extra = {}) const {
    return Secrets::open_or_create(state(), keys::KeySources::from_env(), extra);
  }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  age::Identity key = age::Identity::generate();
};

TEST_F(StoreTest, VersionsGrowOnlyWithChangedBytes) {
  Secrets s = open();
  EXPECT_EQ(mode_of(state() / "secrets"), 0700u);
  EXPECT_EQ(mode_of(Secrets::db_path(state())), 0600u);
  EXPECT_EQ(s.find("acme", "db"), std::nullopt);
  EXPECT_EQ(message_of([&] { s.get("acme", "db"); }), "secret db in org acme not found");
  // Checked by hand because the kind of the error matters here, not its text.
  try {
    s.describe("acme", "db");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_not_found());
  }

  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "p". The last byte is not valid UTF-8, so values must be handled as bytes.
  const std::string binary("p\0ss\xff", 5);
  Description v1 = s.put("acme", "db", binary);
  EXPECT_EQ(v1.driver, "local");
  EXPECT_EQ(v1.version, 1u);
  EXPECT_GT(v1.updated_at, 1700000000u);
  // Putting the same bytes returns the existing description and adds no version. Age seals equal
  // bytes differently each time, so the sealed forms could not show that they are equal.
  EXPECT_EQ(s.put("acme", "db", binary), v1);
  EXPECT_EQ(s.get("acme", "db").value, binary);
  Description v2 = s.put("acme", "db", "other");
  EXPECT_EQ(v2.version, 2u);
  EXPECT_EQ(s.describe("acme", "db"), v2);
  // An empty value is a value like any other: it gets version 3 and does not delete the secret.
  EXPECT_EQ(s.put("acme", "db", "").version, 3u);
  EXPECT_EQ(s.get("acme", "db").value, "");
  // Orgs are apart.
  EXPECT_EQ(s.find("beta", "db"), std::nullopt);
  s.put("beta", "db", "b");
  EXPECT_EQ(s.get("acme", "db").value, "");

  // Nothing in the database is plain text.
  s.put("acme", "marker", "PLAINTEXT-MARKER-123");
  EXPECT_EQ(slurp(Secrets::db_path(state())).find("PLAINTEXT-MARKER-123"), std::string::npos);

  // Reopened, the values and versions are still there, and a directory
  // opened up meanwhile is made private again.
  fs::permissions(state() / "secrets", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  // The first store is still open at this point, so two handles share the database.
  Secrets again = Secrets::open_existing(state(), keys::KeySources::from_env(), {});
  EXPECT_EQ(mode_of(state() / "secrets"), 0700u);
  EXPECT_EQ(again.get("acme", "marker").value, "PLAINTEXT-MARKER-123");
  EXPECT_EQ(again.describe("acme", "db").version, 3u);
  // A driver answers with the bare version and value, where the store wraps them in descriptions.
  EXPECT_EQ(again.driver("local").version("acme", "db"), 3u);
  EXPECT_EQ(again.driver("local").get("beta", "db"), "b");
}

TEST_F(StoreTest, NamesOrgsAndDrivers) {
  Secrets s = open();
  for (std::string name : {"", ".hidden", "../up", "a/b"}) {
    EXPECT_TRUE(message_of([&] { s.put("acme", name, "x"); }).starts_with("secret name ")) << name;
    // All four names are refused by put, but get applies the rule only to names without "/". So
    // the inner check runs for the empty name and ".hidden", and is skipped for "../up" and "a/b".
    if (name.find('/') == std::string::npos) {
      EXPECT_TRUE(message_of([&] { s.get("acme", name); }).starts_with("secret name ")) << name;
    }
  }
  // A name with "/" is a reference into an external driver: no rule, and
  // with none registered, nobody holds it.
  EXPECT_EQ(message_of([&] { s.get("acme", "a/b"); }), "secret a/b in org acme not found");
  // "system" is lower-case like acme and beta and is still refused, so the org rule is about more
  // than the characters used.
  for (std::string org : {"", "Acme", "system", "../x"}) {
    EXPECT_TRUE(message_of([&] { s.put(org, "db", "x"); }).starts_with("org name ")) << org;
  }
  EXPECT_EQ(message_of([&] { s.driver("1password"); }), "unknown secrets driver \"1password\" (have: local)");
  EXPECT_EQ(s.driver("local").name(), "local");
}

TEST_F(StoreTest, OpeningRefusals) {
  // Taken while no variable is set, so it holds no key of its own and later opens through it read
  // age.txt at that moment.
  const auto sources = keys::KeySources::from_env();
  EXPECT_EQ(message_of([&] { Secrets::open_existing(state(), sources, {}); }),
            fmt::format("no secret store in {} (no {})", state().string(), Secrets::db_path(state()).string()));
  // open_existing must not create anything, not even the directory, when there is no store.
  EXPECT_FALSE(fs::exists(state() / "secrets"));
  open().put("acme", "db", "v");

  // Another key: refused at once, without touching the store.
  env_.set("KYV_AGE_KEY", age::Identity::generate().str());
  EXPECT_EQ(message_of([&] { Secrets::open_existing(state(), keys::KeySources::from_env(), {}); }),
            Secrets::db_path(state()).string() + ": the secrets key does not open this store");
  env_.unset("KYV_AGE_KEY");
  fs::remove(state() / "age.txt");
  EXPECT_TRUE(message_of([&] { Secrets::open_existing(state(), keys::KeySources::from_env(), {}); })
                  .starts_with("no secrets key: none in KYV_AGE_KEY, KYV_AGE_KEY_FILE or "));
  // Puts the right key back, so the refusals below come from the database file and not from a
  // missing key.
  std::ofstream(state() / "age.txt") << key.str() << "\n";

  // Not a database, or a link in its place.
  fs::rename(Secrets::db_path(state()), state() / "kept.db");
  std::ofstream(Secrets::db_path(state())) << "this is not a database, just text long enough to be read as one....";
  EXPECT_TRUE(message_of([&] { Secrets::open_existing(state(), sources, {}); }).find("not a database") !=
              std::string::npos);
  fs::remove(Secrets::db_path(state()));
  // The link leads to the real store, which this key would open. The refusal is therefore due to
  // the link alone.
  fs::create_symlink(state() / "kept.db", Secrets::db_path(state()));
  EXPECT_EQ(message_of([&] { Secrets::open_existing(state(), sources, {}); }),
            Secrets::db_path(state()).string() + ": not a regular file");
}

// A store whose file is there but was never sealed (empty, or without its
// check row) is not a reader's to seal: every open refuses it and leaves
// the bytes as they were, so the right key still opens it once restored.
TEST_F(StoreTest, AnEmptyOrUnsealedStoreIsRefusedAndLeftAsItWas) {
  const fs::path db = Secrets::db_path(state());
  fs::create_directories(db.parent_path());
  fs::permissions(db.parent_path(), fs::perms::owner_all);
  const std::string expected = fmt::format("the secret store {} is empty or damaged", db.string());
  // Makes a valid SQLite file with an empty meta table, so it fails for want of the check row and
  // not for being unreadable.
  auto unsealed = [&] {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  };
  // The first round uses a file of zero bytes, the second a real database without its check row.
  // Both must give the same message.
  for (bool empty : {true, false}) {
    fs::remove(db);
    if (empty) {
      std::ofstream(db).flush();
    } else {
      unsealed();
    }
    // Mode 0640 differs from the 0600 that a new store gets, so the check at the end of the round
    // would notice if a refused open had tightened it.
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::string before = slurp(db);
    EXPECT_EQ(message_of([&] { Secrets::open_existing(state(), keys::KeySources::from_env(), {}); }), expected);
    // open() goes through open_or_create, which must not take the existing file as a chance to set
    // up a new store with whatever key is at hand.
    EXPECT_EQ(message_of([&] { open(); }), expected);
    EXPECT_EQ(slurp(db), before) << "empty=" << empty;
    EXPECT_EQ(mode_of(db), 0640u);
  }
}

TEST_F(StoreTest, ExtraRecipientsCanReadEveryValue) {
  age::Identity backup = age::Identity::generate();
  // The same recipient is given twice on purpose: a duplicate must not stop the store from opening
  // or sealing.
  Secrets s = open({backup.recipient(), backup.recipient()});
  s.put("acme", "db", "for both");
  EXPECT_EQ(s.recipient(), key.recipient());
  // What lands in the database opens with the backup key alone.
  sqlite3* db = nullptr;
  // Reads the row through SQLite directly, past the store, to get the sealed bytes as they lie on
  // disk.
  ASSERT_EQ(sqlite3_open_v2(Secrets::db_path(state()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM secret_versions", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  // Copies the blob with its byte count, since it may contain zeros and SQLite's pointer is no
  // longer valid once the statement is finalized.
  std::string sealed(static_cast<const char*>(sqlite3_column_blob(q, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  // Each identity is tried alone, which shows that either one is enough.
  EXPECT_EQ(age::decrypt(sealed, {backup}), "for both");
  EXPECT_EQ(age::decrypt(sealed, {key}), "for both");
}

TEST_F(StoreTest, InlineValuesOpenOnlyInTheirOrg) {
  Secrets s = open();
  const auto acme = s.secret_recipients("acme");
  ASSERT_FALSE(acme.empty());
  // The org's own recipient comes first in the list. It differs from org to org and from the
  // store's key, which is what keeps an inline value inside its org.
  EXPECT_EQ(acme.front(), s.org_identity("acme").recipient());
  EXPECT_NE(acme.front(), s.secret_recipients("beta").front());
  EXPECT_NE(acme.front(), s.recipient());
  // The same key derives the same org identity on every open.
  EXPECT_EQ(open().org_identity("acme").recipient(), acme.front());

  const std::string binary = age::encrypt("inline!", acme);
  const std::string armored = age::armor(binary);
  // Rebuilds the armored text with CRLF line ends, as it may look after passing through a Windows
  // editor.
  std::string crlf;
  for (char c : armored) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Three spellings of one ciphertext must open alike: armor with LF, armor with CRLF, and plain
  // base64 of the binary form.
  for (const auto& text : {armored, crlf, kyv_core::rpc::b64_encode(binary)}) {
    EXPECT_EQ(inline_value::decrypt_inline(s, "acme", text), "inline!");
  }
  // The message names the org, so a value pasted into the wrong org can be told from a damaged
  // one.
  EXPECT_EQ(message_of([&] { inline_value::decrypt_inline(s, "beta", armored); }),
            "inline secret of org beta: age: no identity here opens this file");
  // Sealed to the store's own key, a value opens in no org.
  EXPECT_NE(message_of([&] { inline_value::decrypt_inline(s, "acme", age::armor(age::encrypt("x", {key.recipient()}))); })
                .find("no identity here opens"),
            std::string::npos);
  EXPECT_EQ(message_of([&] { inline_value::decrypt_inline(s, "acme", "not age"); }),
            "age: expected ASCII-armored ciphertext (age -a) or base64 of age's binary format");
  // The org name is checked before an identity is derived, so a bad name gets no key.
  EXPECT_NE(message_of([&] { s.org_identity("Bad"); }).find("org name"), std::string::npos);
}

// The real age tool both ways: what it seals to acme's recipient opens in
// acme, and a break-glass key opens what the store seals for an org.
TEST_F(StoreTest, InlineValuesWithTheAgeTool) {
  const age::Identity glass = age::Identity::generate();
  Secrets s = open({glass.recipient()});
  const auto recipients = s.secret_recipients("acme");
  // The org's recipient is at index 0 and the break-glass key at index 1; the rest of the test
  // relies on that order.
  ASSERT_EQ(recipients.size(), 2u);
  EXPECT_EQ(recipients[1], glass.recipient());
  const fs::path plain = tmp_.path() / "plain", sealed = tmp_.path() / "sealed.age";
  std::ofstream(plain) << "from age";
  // Seals to the org's recipient alone, so opening the result cannot be owed to the break-glass
  // key.
  auto r = kyv_test::run_command(fmt::format("age -a -r {} -o {} {}", recipients[0].str(), sealed.string(),
                                             plain.string()));
  ASSERT_EQ(r.status, 0) << r.out;
  std::stringstream text;
  text << std::ifstream(sealed).rdbuf();
  EXPECT_EQ(inline_value::decrypt_inline(s, "acme", text.str()), "from age");
  EXPECT_THROW(inline_value::decrypt_inline(s, "beta", text.str()), error::Error);

  const fs::path glass_key = tmp_.path() / "glass.txt", ours = tmp_.path() / "ours.age";
  std::ofstream(glass_key) << glass.str() << "\n";
  // Written in binary form without armor; the tool accepts both.
  std::ofstream(ours, std::ios::binary) << age::encrypt("for the glass", recipients);
  r = kyv_test::run_command(fmt::format("age -d -i {} {}", glass_key.string(), ours.string()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "for the glass");
}

TEST_F(StoreTest, DeleteOrgTakesOnlyThatOrgsSecrets) {
  Secrets s = open();
  s.put("acme", "db", "one");
  s.put("acme", "db", "two");
  s.put("acme", "api", "key");
  s.put("beta", "db", "other");
  // The count is of versions, not names: two of db and one of api make 3.
  EXPECT_EQ(s.delete_org("acme"), 3u);
  EXPECT_TRUE(kyv_test::error_of([&] { s.get("acme", "db"); }).is_not_found());
  EXPECT_FALSE(s.find("acme", "api"));
  EXPECT_EQ(s.get("beta", "db").value, "other");
  // Deleting an org that has no secrets is not an error and reports 0.
  EXPECT_EQ(s.delete_org("acme"), 0u);
  // A new secret of that name starts again at version 1.
  EXPECT_EQ(s.put("acme", "db", "again").version, 1u);
}

// Four threads make ten puts each on one secret. The texts run from "0-0" to "3-9" and are all
// different, so no put can be dropped as unchanged.
TEST_F(StoreTest, ConcurrentPutsKeepEveryVersion) {
  Secrets s = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) s.put("acme", "n", fmt::format("{}-{}", t, i));
    });
  }
  // Joining first makes sure that every put has finished before the version is read.
  for (auto& th : threads) th.join();
  // 4 times 10 puts give version 40. Two writers taking the same number, or one overwriting the
  // other, would end lower.
  EXPECT_EQ(s.describe("acme", "n").version, 40u);
}

}  // namespace
}  // namespace kyv_core::secrets
