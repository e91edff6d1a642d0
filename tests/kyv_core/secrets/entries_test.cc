// The store's entries with their descriptions, the writes through drivers,
// re-encryption against the real age tool, the daemon's open, and the
// 1Password driver against a fake `op`.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/local.h"
#include "kyv_core/secrets/onepassword.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::secrets {
namespace {

namespace fs = std::filesystem;
using error::Error;
using kyv_test::error_of;
using kyv_test::message_of;

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes as they are. A missing file reads as empty, so a test that must
  // tell the two apart asks fs::exists.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every stored blob, straight from the file.
std::vector<std::string> blobs(const fs::path& db_path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // Opened read-only, so looking at the store cannot change it. The checks are EXPECT because
  // ASSERT returns without a value and does not compile in a function that returns a vector.
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM secret_versions", -1, &q, nullptr), SQLITE_OK);
  while (sqlite3_step(q) == SQLITE_ROW) {
    // The pointer is valid only until the next step or finalize, so the bytes are copied here. The
    // length is passed along because a sealed value may contain zero bytes.
    out.emplace_back(static_cast<const char*>(sqlite3_column_blob(q, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
  }
  // The statement has to go first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

// Changes the database behind the store's back, so call it only while no Secrets object has the
// file open.
void exec_sql(const fs::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so its own free function releases it. A null pointer, as after
  // success, is fine.
  sqlite3_free(err);
  sqlite3_close(db);
}

// A driver in memory that takes writes, to show writes go to the holder.
class Writable : public Driver {
 public:
  std::string_view name() const override { return "mem"; }
  // An unknown entry throws not_found, as it does in version().
  std::string get(std::string_view org, std::string_view name) const override {
    auto it = values.find({std::string(org), std::string(name)});
    if (it == values.end()) throw Error::not_found("mem entry");
    return it->second.first;
  }
  std::uint64_t version(std::string_view org, std::string_view name) const override {
    auto it = values.find({std::string(org), std::string(name)});
    if (it == values.end()) throw Error::not_found("mem entry");
    return it->second.second;
  }
  std::vector<SecretMeta> list(std::string_view org) const override {
    std::vector<SecretMeta> out;
    for (const auto& [k, v] : values) {
      // This driver keeps neither times nor labels, so it reports zeros and an empty map. The
      // entries come out sorted by name because the map is ordered.
      if (k.first == org) out.push_back({k.second, k.first, "mem", v.second, 0, 0, {}});
    }
    return out;
  }
  bool read_only() const override { return false; }
  // The labels argument is left unnamed and dropped.
  SecretMeta set(std::string_view org, std::string_view name, std::string_view value,
                 const std::map<std::string, std::string>*) override {
    // Looking up a missing key creates it with version 0, so a first write ends at version 1. The
    // new pair is built before it is assigned, so the version read on the right is still the old
    // one.
    auto& e = values[{std::string(org), std::string(name)}];
    e = {std::string(value), e.second + 1};
    return {std::string(name), std::string(org), "mem", e.second, 0, 0, {}};
  }
  void remove(std::string_view org, std::string_view name) override {
    values.erase({std::string(org), std::string(name)});
  }
  // Maps (org, name) to (value, version). It is public so that a test can plant entries with
  // versions of its choosing and look at what a write left behind.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::uint64_t>> values;
};

// Each test gets its own directory with a fresh key already in place at state/age.txt. Tests about
// making a key delete that file first.
class EntriesTest : public ::testing::Test {
 protected:
  EntriesTest() {
    // A key set in the environment of the developer or the build machine could otherwise be picked
    // up in place of the one in the state directory.
    env_.unset("KYV_AGE_KEY").unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY");
    env_.set("KYV_SECRETS_CONFIG", (tmp_.path() / "secrets.toml").string());
    fs::create_directories(state());
    // The member key has its initializer below, and members are initialized before the constructor
    // body runs, so it is ready to use here.
    std::ofstream(state() / "age.txt") << key.str() << "\n";
  }
  fs::path state() const { return tmp_.path() / "state"; }
  // Every call opens the store anew with the current environment. The extra recipients are keys,
  // besides the store's own, that values are sealed to.
  Secrets open(std::vector<keys::Recipient> extra = {}) const {
    return Secrets::open_or_create(state(), keys::KeySources::from_env(), extra);
  }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  age::Identity key = age::Identity::generate();
};

TEST_F(EntriesTest, DescriptionsCreateSetDeleteAndList) {
  Secrets s = open();
  // With no driver named, the local one takes the entry.
  SecretMeta m = s.create("acme", "db", std::nullopt, "one", {{"team", "web"}});
  EXPECT_EQ(m.name, "db");
  EXPECT_EQ(m.org, "acme");
  EXPECT_EQ(m.driver, "local");
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_EQ(m.labels, (std::map<std::string, std::string>{{"team", "web"}}));
  // The description returned by create must equal the stored one field by field, so create may not
  // report anything that it did not write.
  EXPECT_EQ(s.inspect("acme", "db"), m);

  auto dup = error_of([&] { s.create("acme", "db", std::nullopt, "x", {}); });
  EXPECT_TRUE(dup.is_conflict() || dup.code() == "already_exists") << dup.code();
  EXPECT_EQ(dup.message(), "secret db already exists in org acme; use `kyv secret set` for a new value");

  // set always makes a version; put only for different bytes. Labels and
  // the creation time stay.
  EXPECT_EQ(s.set("acme", "db", "one").version, 2u);
  EXPECT_EQ(s.put("acme", "db", "one").version, 2u);
  Secret got = s.get("acme", "db");
  EXPECT_EQ(got.value, "one");
  EXPECT_EQ(got.meta.version, 2u);
  // Two later writes have happened by now, one of which made a version. The creation time must
  // still be that of the first.
  EXPECT_EQ(got.meta.created_at, m.created_at);
  EXPECT_EQ(got.meta.labels.at("team"), "web");
  EXPECT_EQ(s.version("acme", "db"), 2u);

  s.put("acme", "api", "k");
  s.put("beta", "other", "b");
  std::vector<std::string> names;
  for (const auto& e : s.list("acme")) names.push_back(e.name);
  // Sorted by name and not by creation, as db was made before api, and without the entry of the
  // other org.
  EXPECT_EQ(names, (std::vector<std::string>{"api", "db"}));

  // Each name gets its own result, in the order asked. A missing entry and an invalid name fill
  // their own slots with an error and do not fail the call for the good one.
  auto v = s.versions("acme", {"db", "gone", "bad name"});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].value(), 2u);
  EXPECT_TRUE(v[1].error().is_not_found());
  EXPECT_TRUE(v[2].error().message().starts_with("secret name "));

  s.remove("acme", "db");
  // A missing entry is an ordinary answer for find, which returns nullopt, but an error for remove
  // and holder.
  EXPECT_EQ(s.find("acme", "db"), std::nullopt);
  auto gone = error_of([&] { s.remove("acme", "db"); });
  EXPECT_TRUE(gone.is_not_found());
  EXPECT_EQ(gone.message(), "secret db in org acme not found");
  EXPECT_TRUE(error_of([&] { s.holder("acme", "db"); }).is_not_found());
  // Created again, it starts over.
  EXPECT_EQ(s.create("acme", "db", std::nullopt, "new", {}).version, 1u);
}

TEST_F(EntriesTest, Refusals) {
  Secrets s = open();
  // One byte over the limit, 1048577 in all. The message has to give both the actual size and the
  // limit.
  const std::string big(kMaxValueBytes + 1, 'x');
  const std::string over = fmt::format("secret value is {} bytes; the limit is 1048576", big.size());
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string message;
  };
  // The lambdas hold references to s and big and run only in the loop below, so both must outlive
  // this vector.
  const std::vector<Case> cases = {
      {"set too big", [&] { s.set("acme", "a", big); }, over},
      {"put too big", [&] { s.put("acme", "a", big); }, over},
      {"create too big", [&] { s.create("acme", "a", std::nullopt, big, {}); }, over},
      {"empty label key", [&] { s.create("acme", "a", std::nullopt, "v", {{"", "x"}}); }, "label key \"\": 1-128 characters"},
      {"long label key",
       [&] { s.create("acme", "a", std::nullopt, "v", {{std::string(129, 'k'), "x"}}); },
       fmt::format("label key \"{}\": 1-128 characters", std::string(129, 'k'))},
      {"unknown driver", [&] { s.create("acme", "a", "vault", "v", {}); }, "unknown secrets driver \"vault\" (have: local)"},
      {"bad name", [&] { s.create("acme", ".a", std::nullopt, "v", {}); },
       "secret name \".a\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.call), c.message) << c.what;
  // Exactly the limit is taken.
  EXPECT_EQ(s.put("acme", "a", std::string(kMaxValueBytes, 'y')).version, 1u);
}

TEST_F(EntriesTest, WritesGoToTheHolderAndReferencesSkipTheLocalDriver) {
  Secrets s = open();
  // The test keeps its own pointer to the driver so that it can look at the stored values without
  // going through the store.
  auto mem = std::make_shared<Writable>();
  // The planted versions 3 and 7 cannot be mistaken for those of a new local entry, which begins
  // at 1.
  mem->values[{"acme", "api"}] = {"old", 3};
  mem->values[{"acme", "vault/item/field"}] = {"ref", 7};
  s.with_driver(mem);
  EXPECT_EQ(s.holder("acme", "api").driver.get(), mem.get());
  EXPECT_EQ(s.put("acme", "api", "old").version, 3u);  // same bytes: nothing written
  // The driver counts on from its own 3, so a 4 proves that the write reached it and made no new
  // local entry.
  EXPECT_EQ(s.set("acme", "api", "new").version, 4u);
  EXPECT_EQ(mem->values.at({"acme", "api"}).first, "new");
  EXPECT_FALSE(s.find("acme", "api")->driver == "local");
  // A name with "/" is only an external reference.
  Secret r = s.get("acme", "vault/item/field");
  EXPECT_EQ(r.value, "ref");
  EXPECT_EQ(r.meta.driver, "mem");
  // Reading such a name works when a driver holds it, but a new entry cannot be made under one,
  // even with a writable driver attached.
  EXPECT_TRUE(message_of([&] { s.put("acme", "x/y", "v"); }).starts_with("secret name "));
  // The listing covers both drivers; the local one first for a shared name.
  s.put("acme", "db", "d");
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& e : s.list("acme")) listed.emplace_back(e.name, e.driver);
  // Entries of both drivers are merged into one order by name and not grouped by driver.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"api", "mem"}, {"db", "local"}, {"vault/item/field", "mem"}}));
  s.remove("acme", "api");
  EXPECT_FALSE(mem->values.count({"acme", "api"}));
  // An explicit driver name overrides the local default for a new entry.
  EXPECT_EQ(s.create("acme", "made", std::string("mem"), "v", {}).driver, "mem");
}

// A store written before entries had descriptions: opened, it is migrated
// in place, and every entry keeps its versions.
TEST_F(EntriesTest, AnOlderStoreIsMigrated) {
  {
    // The inner scope closes the store before its file is changed with plain SQL.
    Secrets s = open();
    s.put("acme", "db", "one");
    s.put("acme", "db", "two");
  }
  const fs::path db = Secrets::db_path(state());
  // Without the entries table and with user_version 0 the file looks like one from before the
  // descriptions. The times are set from the version numbers, 1001 for version 1 and 1002 for
  // version 2, so that the migrated values can be traced to their rows.
  exec_sql(db, "DROP TABLE secret_entries; PRAGMA user_version = 0; UPDATE secret_versions SET updated_at = 1000 + version;");
  Secrets s = Secrets::open_existing(state(), keys::KeySources::from_env(), {});
  SecretMeta m = s.inspect("acme", "db");
  EXPECT_EQ(m.version, 2u);
  // The creation time comes from the oldest version and the update time from the newest.
  EXPECT_EQ(m.created_at, 1001u);
  EXPECT_EQ(m.updated_at, 1002u);
  EXPECT_TRUE(m.labels.empty());
  EXPECT_EQ(s.get("acme", "db").value, "two");
  EXPECT_EQ(s.list("acme").at(0).created_at, 1001u);
}

// After a break-glass recipient is dropped and the values sealed anew, no
// stored blob opens with its key, old versions included; the versions stay.
TEST_F(EntriesTest, ReencryptionDropsARecipient) {
  const age::Identity glass = age::Identity::generate();
  const fs::path glass_key = tmp_.path() / "glass.txt";
  std::ofstream(glass_key) << glass.str() << "\n";
  {
    // Everything written in this scope is sealed to the store's key and to the glass key.
    Secrets s = open({glass.recipient()});
    s.put("acme", "db", "v1");
    s.put("acme", "db", "v2");
    s.put("beta", "api", "b1");
  }
  // Asks the real age program and not this library, so the answer does not depend on the code
  // under test. The blob goes to a file that each call overwrites.
  auto opens_with_glass = [&](const std::string& blob) {
    const fs::path f = tmp_.path() / "blob.age";
    std::ofstream(f, std::ios::binary) << blob;
    return kyv_test::run_command(fmt::format("age -d -i {} {} 2>/dev/null", glass_key.string(), f.string())).status == 0;
  };
  auto before = blobs(Secrets::db_path(state()));
  // One row for each version: two of db and one of api.
  ASSERT_EQ(before.size(), 3u);
  // This has to succeed before the later refusals mean anything. Were the age program missing,
  // every blob would seem not to open.
  EXPECT_TRUE(opens_with_glass(before[0]));

  // Opened without the extra recipient, so whatever is sealed from here on is for the store's own
  // key alone.
  Secrets s = open();
  // Counts secrets, not versions: db and api make 2. The old blob of db is gone afterwards, since
  // it would still open with the dropped key, while the current one keeps its number 2.
  EXPECT_EQ(s.reencrypt(), 2u);
  auto after = blobs(Secrets::db_path(state()));
  EXPECT_EQ(after.size(), 2u);
  for (const auto& b : after) EXPECT_FALSE(opens_with_glass(b));
  EXPECT_EQ(s.get("acme", "db").value, "v2");
  EXPECT_EQ(s.inspect("acme", "db").version, 2u);
  EXPECT_EQ(s.get("beta", "api").value, "b1");
}

TEST_F(EntriesTest, OpenFindsOrMakesTheKeyAndSaysWhere) {
  fs::remove(state() / "age.txt");
  const fs::path fresh = tmp_.path() / "fresh";
  auto opened = Secrets::open(fresh, keys::KeySources::from_env(), {});
  ASSERT_TRUE(opened.store);
  // The first note reports the new key, the second where the key in use came from.
  ASSERT_EQ(opened.notes.size(), 2u);
  EXPECT_TRUE(opened.notes[0].starts_with("generated a new secrets key at " + (fresh / "age.txt").string()))
      << opened.notes[0];
  // Read back from the file, so the public key in the note is checked against what is really on
  // disk.
  const auto made = age::parse_identities(slurp(fresh / "age.txt")).front();
  EXPECT_EQ(opened.notes[1],
            fmt::format("secrets key from {} (public key {})", (fresh / "age.txt").string(), made.recipient().str()));
  opened.store->put("acme", "db", "v");
  // Gives up the open store, so that the next open is a real second start.
  opened.store.reset();

  // The key gone while the store stays: no new key is made over it.
  const std::string before = slurp(Secrets::db_path(fresh));
  fs::remove(fresh / "age.txt");
  // A new key could not open the values already sealed, and writing one would hide the loss of the
  // old. The refusal leaves the place free for the true key to be put back.
  EXPECT_TRUE(message_of([&] { Secrets::open(fresh, keys::KeySources::from_env(), {}); }).starts_with("no secrets key"));
  EXPECT_FALSE(fs::exists(fresh / "age.txt"));

  // Opened with the key from the environment, the note says so.
  env_.set("KYV_AGE_KEY", made.str());
  auto again = Secrets::open(fresh, keys::KeySources::from_env(), {});
  EXPECT_EQ(again.notes.back(), fmt::format("secrets key from $KYV_AGE_KEY (public key {})", made.recipient().str()));
  EXPECT_EQ(again.store->get("acme", "db").value, "v");
  EXPECT_EQ(again.store->key_source(), "$KYV_AGE_KEY");
  EXPECT_EQ(again.store->recipient(), made.recipient());
}

// Two first starts at once: one key, one store, both usable.
TEST_F(EntriesTest, RacingFirstOpensMakeOneStore) {
  fs::remove(state() / "age.txt");
  for (int round = 0; round < 4; ++round) {
    // A new directory for each round, since only the very first open can race.
    const fs::path dir = tmp_.path() / fmt::format("first{}", round);
    std::vector<std::shared_ptr<Secrets>> stores(3);
    std::vector<std::string> failed(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      // The index is captured by value because the loop changes it while threads start. Each
      // thread writes only its own slot of the two vectors, so no lock is needed.
      threads.emplace_back([&, i] {
        try {
          stores[i] = Secrets::open(dir, keys::KeySources::from_env(), {}).store;
        } catch (const Error& e) {
          // An exception that leaves a thread ends the whole process, so the message is kept and
          // checked after the join.
          failed[i] = e.message();
        }
      });
    }
    for (auto& t : threads) t.join();
    // Stops here on a failure, as the pointers used below would be null.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(failed[i], "") << round;
    // Written through one store and read through another: this works only if both share the same
    // file and the same key.
    stores[0]->put("acme", "db", fmt::format("v{}", round));
    EXPECT_EQ(stores[2]->get("acme", "db").value, fmt::format("v{}", round));
    EXPECT_EQ(stores[1]->recipient(), stores[2]->recipient());
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "secrets")) ++files;
    // One file, counted while all three stores are still open: no second database and no temporary
    // from a thread that lost the race.
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(EntriesTest, KeyFilesAreMadeOnceAndNeverOverwritten) {
  fs::remove(state() / "age.txt");
  const auto sources = keys::KeySources::from_env();
  for (int round = 0; round < 5; ++round) {
    const fs::path dir = tmp_.path() / fmt::format("race{}", round);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The final argument lets the lookup make a key when there is none. All four threads may
      // try, and the losers must return the winner's key and not their own.
      threads.emplace_back([&, i] { got[i] = keys::lookup_identity(sources, dir, true).key.str(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]) << round;
    // The agreed key must also be the one on disk, or the next start would load a different one.
    EXPECT_EQ(age::parse_identities(slurp(dir / "age.txt")).front().str(), got[0]);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u);  // no temporary left behind
  }
  // A symbolic link or a bad file where the key belongs is kept as it is.
  const fs::path linked = tmp_.path() / "linked";
  fs::create_directories(linked);
  // The link points to a file that does not exist. A plain existence check follows links and would
  // call the place free, and a plain write would create the key at the far end.
  fs::create_symlink(tmp_.path() / "elsewhere", linked / "age.txt");
  EXPECT_THROW(keys::lookup_identity(sources, linked, true), Error);
  EXPECT_TRUE(fs::is_symlink(linked / "age.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
  const fs::path bad = tmp_.path() / "bad";
  fs::create_directories(bad);
  std::ofstream(bad / "age.txt") << "not a key\n";
  // Unreadable content is an error and no reason to make a new key, as the file may be a real key
  // that someone damaged and can still repair.
  EXPECT_THROW(keys::lookup_identity(sources, bad, true), Error);
  EXPECT_EQ(slurp(bad / "age.txt"), "not a key\n");
}

// ------------------------------------------------------------- 1Password

class OnePasswordTest : public ::testing::Test {
 protected:
  OnePasswordTest() {
    // The fake writes down what it was given and answers from files.
    script_ = tmp_.path() / "op";
    // Each run appends its arguments to argv, so the file is a history of calls, while env holds
    // only the latest run. The third argument of read is the reference, and the answer joins it
    // with the token, so a returned value shows which reference and which token reached the
    // program.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "d=" << tmp_.path().string() << "\n"
                           << "echo \"$@\" >> $d/argv\n"
                           << "env | sort > $d/env\n"
                           << "case \"$1\" in\n"
                           << "read) printf '%s' \"value-of:$3:$OP_SERVICE_ACCOUNT_TOKEN\" ;;\n"
                           << "item) cat $d/item.json ;;\n"
                           << "*) echo unknown >&2; exit 2 ;;\n"
                           << "esac\n";
    // The temporary stream is closed by now. A script still open for writing could fail to start
    // with "text file busy".
    fs::permissions(script_, fs::perms::owner_all);
    std::ofstream(tmp_.path() / "item.json") << R"({"id":"x","version":5})";
    // The first variable points the driver to the fake. The second is a marker that must not turn
    // up in the environment of the child.
    env_.set("KYV_OP_BIN", script_.string()).set("KYV_TEST_SECRET_MARKER", "leak");
  }
  std::string argv() const { return slurp(tmp_.path() / "argv"); }
  std::shared_ptr<OnePasswordDriver> driver() {
    // The callback holds a pointer to the fixture, so the driver must not outlive the test. An org
    // without a token gives nullopt.
    return std::make_shared<OnePasswordDriver>([this](std::string_view org) -> std::optional<std::string> {
      ++token_calls;
      if (org == "acme") return std::string("tok-acme");
      if (org == "beta") return std::string("tok-beta");
      return std::nullopt;
    });
  }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  fs::path script_;
  int token_calls = 0;
};

TEST_F(OnePasswordTest, ReadsWithTheOrgsTokenInACleanEnvironment) {
  auto op = driver();
  EXPECT_EQ(op->name(), "onepassword");
  EXPECT_TRUE(op->read_only());
  EXPECT_EQ(op->get("acme", "vault/item/password"), "value-of:op://vault/item/password:tok-acme");
  EXPECT_EQ(argv(), "read --no-newline op://vault/item/password\n");
  const std::string env = slurp(tmp_.path() / "env");
  EXPECT_NE(env.find("OP_SERVICE_ACCOUNT_TOKEN=tok-acme"), std::string::npos);
  EXPECT_EQ(env.find("KYV_TEST_SECRET_MARKER"), std::string::npos) << env;
  EXPECT_EQ(env.find("KYV_OP_BIN"), std::string::npos) << env;
  // The token travels in the environment only, because the arguments of a process can be seen by
  // other users in the process list.
  EXPECT_EQ(argv().find("tok-"), std::string::npos);

  // Cached per (org, reference): beta gets its own read with its own token.
  EXPECT_EQ(op->get("acme", "vault/item/password"), "value-of:op://vault/item/password:tok-acme");
  EXPECT_EQ(op->get("beta", "vault/item/password"), "value-of:op://vault/item/password:tok-beta");
  // Three reads but only two runs: the second one for acme came from the cache.
  EXPECT_EQ(argv(), "read --no-newline op://vault/item/password\nread --no-newline op://vault/item/password\n");

  EXPECT_EQ(op->version("acme", "vault/item/password"), 5u);
  EXPECT_EQ(op->version("acme", "vault/item/password"), 5u);  // cached
  // The version is already cached as 5, so only a call that passes by the cache can see the 6.
  std::ofstream(tmp_.path() / "item.json") << R"({"version":6})";
  EXPECT_EQ(op->refresh("acme", "vault/item/password"), 6u);
  // The version belongs to the item and not to a field, so vault/item/password is taken apart and
  // the field is left out of the call.
  EXPECT_NE(argv().find("item get item --vault vault --format json\n"), std::string::npos);
}

TEST_F(OnePasswordTest, RefusalsRunNothing) {
  auto op = driver();
  // The length is given for the text with the zero byte, because a string built from the bare
  // literal would stop at "a". A leading dash is refused as it could be read as an option.
  for (std::string ref : {std::string("-x"), std::string("--help"), std::string("a/b\nc"), std::string("a\0b", 3),
                          std::string("")}) {
    EXPECT_TRUE(message_of([&] { op->get("acme", ref); }).starts_with("1password reference ")) << ref;
  }
  EXPECT_EQ(message_of([&] { op->get("gamma", "v/i/f"); }),
            "org gamma has no 1Password token: store one as a local secret first");
  // The fake creates this file on its first run, so its absence proves that no refusal above got
  // as far as starting the program.
  EXPECT_FALSE(fs::exists(tmp_.path() / "argv"));
  EXPECT_EQ(message_of([&] { op->version("acme", "justone"); }),
            "1password reference \"justone\": expected vault/item/field");

  // Behind the store: read-only, and a failure of op passes through.
  Secrets s = [&] {
    kyv_test::ScopedEnv e;
    e.set("KYV_AGE_KEY", age::Identity::generate().str());
    return Secrets::open_or_create(tmp_.path() / "state", keys::KeySources::from_env(), {});
  }();
  s.with_driver(op);
  // A plain name is no reference: a new one goes to the store's own driver.
  EXPECT_EQ(s.set("acme", "plain", "v").driver, "local");
  EXPECT_EQ(s.get("acme", "plain").value, "v");
  // A plain name that nobody holds is simply not found; the attached driver does not turn it into
  // an error.
  EXPECT_FALSE(s.find("acme", "other"));
  EXPECT_EQ(s.get("acme", "v/i/f").value, "value-of:op://v/i/f:tok-acme");
  // The reference is held by the driver, so the write is refused there and does not make a local
  // entry that would hide the real value.
  EXPECT_EQ(message_of([&] { s.set("acme", "v/i/f", "x"); }),
            "secret v/i/f in org acme is held by onepassword, which is read-only");
  EXPECT_EQ(message_of([&] { s.remove("acme", "v/i/f"); }),
            "secret v/i/f in org acme is held by onepassword, which is read-only");
  // Writing over the file keeps its permissions, so it can still be run. From now on every call
  // fails with a message on stderr.
  std::ofstream(script_) << "#!/bin/sh\necho 'item not found' >&2\nexit 1\n";
  // The reference is one not read before, so no cached value can stand in for the failed call. The
  // message of op is passed on without its trailing newline.
  EXPECT_EQ(message_of([&] { s.refresh_in("onepassword", "acme", "v/x/f"); }),
            "1password: item v/x/f in org acme: item not found");
}

}  // namespace
}  // namespace kyv_core::secrets
