/*
 * Pins how a dump's object key is built, read back and picked for deletion, on plain strings with
 * no store behind them. The destination's prefix, the org and the schedule make the folder; the
 * app, a UTC stamp, the engine and the compression make the object name. Pruning leans on the
 * reading: an object whose key does not parse is neither counted nor deleted, so a parser that
 * accepts more also deletes more.
 */
#include "kyv_apps/backup/keys.h"

#include <gtest/gtest.h>

#include "kyv_core/cron.h"

namespace kyv_apps::backup::keys {
namespace {

// Spelled 20250304T050607Z in the keys below: whole days in seconds, plus 18367 seconds for
// 05:06:07.
const std::int64_t kStamp = kyv_core::cron::days_from_civil(2025, 3, 4) * 86400 + 5 * 3600 + 6 * 60 + 7;

TEST(BackupKeys, Prefixes) {
  // Outer slashes are dropped and the result ends in one slash, so a listing of nightly/ cannot
  // pick up a schedule called nightly2.
  for (const char* p : {"archive", "/archive/", "archive//", "//archive"}) {
    Destination d;
    d.prefix = p;
    EXPECT_EQ(backup_prefix(d, "acme", "nightly"), "archive/acme/nightly/") << p;
  }
  for (const char* p : {"", "/", "///"}) {
    Destination d;
    d.prefix = p;
    EXPECT_EQ(backup_prefix(d, "acme", "nightly"), "acme/nightly/") << p;
  }
  Destination d;
  EXPECT_EQ(backup_prefix(d, "default", "n"), "default/n/");
}

TEST(BackupKeys, ObjectKeysAndReadingThemBack) {
  EXPECT_EQ(object_key("archive/acme/nightly/", "shop", kStamp, Engine::Postgres, Compression::Gzip),
            "archive/acme/nightly/shop-20250304T050607Z.postgres.gz");
  EXPECT_EQ(object_key("p/", "shop", kStamp, Engine::Mongodb, Compression::None), "p/shop-20250304T050607Z.mongodb");
  EXPECT_EQ(object_key("p/", "shop", kStamp, Engine::Postgres, Compression::Zstd), "p/shop-20250304T050607Z.postgres.zst");

  struct Case {
    const char* prefix;
    const char* key;
    std::optional<ParsedKey> want;
  };
  // The prefix must match and leave no slash behind: under archive/acme/ the rest is
  // nightly/shop-..., which is refused. The dash and the stamp take the last 17 bytes of the stem,
  // so my-app keeps its own dash.
  const Case cases[] = {
      {"archive/acme/nightly/", "archive/acme/nightly/shop-20250304T050607Z.postgres.gz",
       ParsedKey{"shop", kStamp, Engine::Postgres, Compression::Gzip}},
      {"archive/acme/", "archive/acme/nightly/shop-20250304T050607Z.postgres.gz", std::nullopt},
      {"", "x-20250304T050607Z.postgres", ParsedKey{"x", kStamp, Engine::Postgres, Compression::None}},
      {"", "my-app-20250304T050607Z.redis.zst", ParsedKey{"my-app", kStamp, Engine::Redis, Compression::Zstd}},
      {"", "-20250304T050607Z.postgres", std::nullopt},          // a 17-byte stem
      {"", "shop-20251304T050607Z.postgres", std::nullopt},      // month 13
      {"", "shop_20250304T050607Z.postgres", std::nullopt},      // no "-" before the stamp
      {"", "shop-20250304T050607Z.volume.tar.gz", std::nullopt},
      {"", ".kyv-test-0a1b2c3d4e5f", std::nullopt},
      {"", "shop-20250304T050607Z.pg.gz", std::nullopt},
      {"", "shop-20250304T050607Z.POSTGRES.gz", std::nullopt},
      {"", "shop-20250304T050607Z.postgres.gz.gz", std::nullopt},
      {"", "shop-20250304T050607Z.postgres.tar.gz", std::nullopt},
      {"", "shop-20250304T050607Z", std::nullopt},
      {"", "shop-20250304t050607Z.postgres", std::nullopt},
      {"p/", "q/shop-20250304T050607Z.postgres", std::nullopt},
      {"", "sh\xff\n-20250304T050607Z.mysql", ParsedKey{"sh\xff\n", kStamp, Engine::Mysql, Compression::None}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key(c.prefix, c.key), c.want) << c.key;
}

TEST(BackupKeys, PruningKeepsTheNewest) {
  auto dump = [](int day, const char* name = "shop") {
    return s3::Object{fmt::format("p/{}-202503{:02}T000000Z.postgres.gz", name, day), 1, ""};
  };
  const std::vector<s3::Object> five = {dump(3), dump(1), dump(5), dump(2), dump(4)};
  // Days 5, 4 and 3 stay; the others come back newest first, whatever the order of the listing.
  EXPECT_EQ(select_prune("p/", five, 3), (std::vector<std::string>{dump(2).key, dump(1).key}));
  EXPECT_TRUE(select_prune("p/", five, 7).empty());
  // Equal stamps: the greater key is the newer.
  const std::vector<s3::Object> tie = {{"p/app-20250304T050607Z.postgres.gz", 1, ""},
                                       {"p/shop-20250304T050607Z.postgres.gz", 1, ""}};
  EXPECT_EQ(select_prune("p/", tie, 1), (std::vector<std::string>{"p/app-20250304T050607Z.postgres.gz"}));
  // What is not a dump of this prefix is never pruned, however many.
  std::vector<s3::Object> mixed = {dump(1)};
  // Days run from 1 to 28, real dates, so the dated keys are passed over for their form and not
  // their stamp.
  for (int i = 0; i < 50; ++i) {
    mixed.push_back({fmt::format("p/vol-202503{:02}T000000Z.volume.tar.gz", i % 28 + 1), 1, ""});
    mixed.push_back({fmt::format("p/.kyv-test-{:012}", i), 1, ""});
    mixed.push_back({fmt::format("p/deeper/shop-202503{:02}T000000Z.postgres", i % 28 + 1), 1, ""});
  }
  EXPECT_TRUE(select_prune("p/", mixed, 1).empty());
  // A keep of 0 gives up the last dump too; BackupSpec::validate is what refuses that number.
  EXPECT_EQ(select_prune("p/", mixed, 0), (std::vector<std::string>{dump(1).key}));
}

}  // namespace
}  // namespace kyv_apps::backup::keys
