/*
 * Checks how lookup_identity chooses a secrets key from a KeySources, which notes it returns with
 * the key, and that the text of a key file parses back to the same key. The first test is one
 * sequence: an explicit key beats a key file, a malformed key is an error, and an empty KeySources
 * is first refused, then given a generated key, then finds that key again. Its steps share one
 * state directory, so their order matters.
 */
#include "kyv_core/secrets/keys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/paths.h"

namespace {

using namespace kyv_core::secrets;
namespace fs = std::filesystem;

TEST(LookupIdentity, SourcesInOrderAndWhatIsSaid) {
  kyv_test::TempDir dir;
  const fs::path state = dir.path() / "state";
  auto a = age::Identity::generate();
  auto b = age::Identity::generate();
  fs::create_directories(state);
  const fs::path file = dir.path() / "key.txt";
  std::ofstream(file) << keys::identity_file_text(b);
  ::chmod(file.c_str(), 0644);

  keys::KeySources s;
  s.key = a.str();
  s.key_file = file;
  EXPECT_EQ(keys::lookup_identity(s, state, false).key.recipient(), a.recipient());
  s.key.reset();
  // With key cleared, the lookup falls through to key_file, which was left set.
  auto got = keys::lookup_identity(s, state, false);
  EXPECT_EQ(got.key.recipient(), b.recipient());
  // Loose permissions do not stop the lookup: the key is returned, and the warning travels in
  // notes.
  EXPECT_EQ(got.notes, std::vector<std::string>{
                           fmt::format("WARNING: {} is readable by others (mode 644); chmod 600 it", file.string())});
  // key_file still names a usable key and creation is allowed, yet the malformed key is an error
  // and no later source is tried.
  s.key = "not a key";
  EXPECT_EQ(kyv_test::message_of([&] { keys::lookup_identity(s, state, true); }),
            "KYV_AGE_KEY: line 1: not an age identity (AGE-SECRET-KEY-1...)");

  keys::KeySources none;
  EXPECT_EQ(kyv_test::message_of([&] { keys::lookup_identity(none, state, false); }),
            fmt::format("no secrets key: not in $KYV_AGE_KEY, $KYV_AGE_KEY_FILE, $CREDENTIALS_DIRECTORY/kyv-age-key or "
                        "{}/age.txt",
                        state.string()));
  // The refused lookup must leave no file behind, or the next call would find a key instead of
  // generating one.
  EXPECT_FALSE(fs::exists(state / "age.txt"));
  auto made = keys::lookup_identity(none, state, true);
  ASSERT_EQ(made.notes.size(), 1u);
  EXPECT_TRUE(made.notes[0].starts_with(fmt::format("generated a new secrets key at {}/age.txt: ", state.string())));
  struct stat st{};
  ASSERT_EQ(::stat((state / "age.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Found again the next time, with nothing to say.
  auto again = keys::lookup_identity(none, state, true);
  EXPECT_EQ(again.key.recipient(), made.key.recipient());
  EXPECT_TRUE(again.notes.empty());
}

TEST(LookupIdentity, KeyFileText) {
  auto k = age::Identity::generate();
  EXPECT_EQ(keys::identity_file_text(k),
            fmt::format("# kyv serve's secrets key. Keep it out of unencrypted backups.\n# public key: {}\n{}\n",
                        k.recipient().str(), k.str()));
  EXPECT_EQ(age::parse_identities(keys::identity_file_text(k)).front().recipient(), k.recipient());
}

}  // namespace
