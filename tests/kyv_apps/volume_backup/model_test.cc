#include "kyv_apps/volume_backup/model.h"

#include <gtest/gtest.h>

#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"

namespace kyv_apps::volume_backup {
namespace {

using kyv_core::error::Error;
using model::VolumeSettings;
using names::Compression;

std::string read_error(const nlohmann::json& v) {
  try {
    (void)model::settings_from_value(v);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

std::string invalid_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(VolumeModel, SettingsReadAndWritten) {
  const auto empty = model::settings_from_value(nlohmann::json::object());
  EXPECT_EQ(empty, VolumeSettings{});
  EXPECT_FALSE(empty.scheduled());
  EXPECT_EQ(model::record_to_text(model::VolumeRecord{empty, 5, 1, 2}),
            "{\n  \"settings\": {\n    \"keep\": 7,\n    \"enabled\": true,\n    \"hook_required\": false\n  },\n"
            "  \"anchor\": 5,\n  \"created_at\": 1,\n  \"updated_at\": 2\n}");

  // An array reads by position, missing trailing values taking defaults.
  const auto by_pos = model::settings_from_value(nlohmann::json::parse(R"(["@daily", "+02:00", 3])"));
  EXPECT_EQ(by_pos.schedule, "@daily");
  EXPECT_EQ(by_pos.timezone, "+02:00");
  EXPECT_EQ(by_pos.keep, 3u);
  EXPECT_TRUE(by_pos.enabled);
  EXPECT_NE(read_error(nlohmann::json::parse(R"([null,null,7,true,null,null,false,1])")), "");

  // Null is absent.
  EXPECT_EQ(model::settings_from_value(nlohmann::json::parse(R"({"schedule": null})")), VolumeSettings{});

  const std::string unknown = read_error(nlohmann::json::parse(R"({"retain": 3})"));
  EXPECT_NE(unknown.find("retain"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("hook_required"), std::string::npos) << unknown;
  try {
    (void)model::record_from_text(R"({"settings": {"keep": 1, "keep": 2}, "anchor": 0, "created_at": 0,
                                      "updated_at": 0})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("duplicate field `keep`"), std::string::npos) << e.message();
  }
}

TEST(VolumeModel, VolumeJsonReads) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"settings": {}, "anchor": -3, "created_at": 1, "updated_at": 2})", nullptr},
      {R"({"settings": {}, "anchor": 0, "created_at": 1, "updated_at": 2, "extra": true})", nullptr},
      {R"({"settings": {}, "created_at": 1, "updated_at": 2})", "missing field `anchor`"},
      {R"({"settings": {"extra": 1}, "anchor": 0, "created_at": 1, "updated_at": 2})", "extra"},
      {R"({"settings": {}, "anchor": 0, "anchor": 1, "created_at": 1, "updated_at": 2})",
       "duplicate field `anchor`"},
  };
  for (const auto& c : cases) {
    const std::string got = invalid_of([&] { (void)model::record_from_text(c.text); });
    if (!c.error) {
      EXPECT_EQ(got, "") << c.text;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.text << ": " << got;
    }
  }
  const auto rec = model::record_from_text(R"({"settings": {"schedule": "@hourly"}, "anchor": -3,
                                               "created_at": 1, "updated_at": 2})");
  EXPECT_EQ(model::record_from_text(model::record_to_text(rec)), rec);
}

TEST(VolumeModel, Validation) {
  auto with = [](auto edit) {
    VolumeSettings s;
    edit(s);
    return invalid_of([&] { s.validate(); });
  };
  EXPECT_EQ(with([](VolumeSettings& s) { s.schedule = " "; s.timezone = "Europe/Paris"; }), "");
  EXPECT_NE(with([](VolumeSettings& s) { s.schedule = "@daily"; s.timezone = "Europe/Paris"; }), "");
  EXPECT_NE(with([](VolumeSettings& s) { s.schedule = "61 * * * *"; }), "");
  EXPECT_EQ(with([](VolumeSettings& s) { s.schedule = "0 3 * * *"; s.timezone = "+02:00"; }), "");
  EXPECT_EQ(with([](VolumeSettings& s) { s.keep = 0; }), "keep: 1 to 1000 snapshots");
  EXPECT_EQ(with([](VolumeSettings& s) { s.keep = 1001; }), "keep: 1 to 1000 snapshots");
  EXPECT_EQ(with([](VolumeSettings& s) { s.keep = 1; }), "");
  EXPECT_EQ(with([](VolumeSettings& s) { s.keep = 1000; }), "");
  EXPECT_EQ(with([](VolumeSettings& s) { s.missed_grace = "2x"; }),
            kyv_core::flex::parse_duration("2x").error());
  EXPECT_EQ(with([](VolumeSettings& s) { s.missed_grace = "40d"; }), "");

  struct Hook {
    std::optional<std::string> text;
    std::int64_t want_ms;  // -1: refused as out of bounds, -2: not a duration
  };
  const Hook hooks[] = {{std::nullopt, 300000}, {"3600s", 3600000}, {"1h", 3600000}, {"1.5s", 1500},
                        {"0s", -1},            {"61m", -1},        {"3600.5s", -1}, {"soon", -2}};
  for (const auto& h : hooks) {
    VolumeSettings s;
    s.hook_timeout = h.text;
    const std::string err = invalid_of([&] { (void)s.hook_time_limit(); });
    if (h.want_ms >= 0) {
      EXPECT_EQ(err, "") << h.text.value_or("-");
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s.hook_time_limit()).count(), h.want_ms);
    } else if (h.want_ms == -1) {
      EXPECT_EQ(err, "hook_timeout: more than 0s, at most 1h") << *h.text;
    } else {
      EXPECT_EQ(err, "hook_timeout: " + kyv_core::flex::parse_duration(*h.text).error());
    }
  }
}

TEST(VolumeModel, Names) {
  const std::string l128(128, 'a');
  for (std::string ok : {std::string("a"), std::string("A.b_c-1"), l128}) {
    EXPECT_EQ(invalid_of([&] { names::validate_volume_name(ok); }), "") << ok;
  }
  for (std::string bad : {std::string(""), std::string(".a"), std::string("-a"), l128 + "a", std::string("a/b")}) {
    EXPECT_NE(invalid_of([&] { names::validate_volume_name(bad); }), "") << bad;
  }
  EXPECT_EQ(invalid_of([] { names::validate_volume_name("a/b"); }),
            "volume \"a/b\": up to 128 characters of letters, digits, _, - and ., not starting with . or -");

  for (const char* ok : {"before-upgrade", "manual-x", "auto", "9lives"}) {
    EXPECT_EQ(invalid_of([&] { names::validate_snapshot_name(ok); }), "") << ok;
  }
  const std::string shape =
      ": up to 63 characters of letters, digits, _, - and ., starting with a letter or digit";
  struct Bad {
    std::string name;
    std::string error;
  };
  const Bad bad[] = {
      {"_x", "snapshot \"_x\"" + shape},
      {std::string(64, 'a'), "snapshot \"" + std::string(64, 'a') + "\"" + shape},
      {"auto-", "snapshot \"auto-\": auto-* and kyv-backup-* names are kyv's own"},
      {"auto-20250101T000000Z", "snapshot \"auto-20250101T000000Z\": auto-* and kyv-backup-* names are kyv's own"},
      {"kyv-backup-x", "snapshot \"kyv-backup-x\": auto-* and kyv-backup-* names are kyv's own"},
  };
  for (const auto& b : bad) EXPECT_EQ(invalid_of([&] { names::validate_snapshot_name(b.name); }), b.error);

  const auto s = model::staged("pgdata", "20250301T020000Z");
  EXPECT_EQ(s.volume, "pgdata-restore-20250301T020000Z");
  EXPECT_EQ(s.device, "kyv-restore-20250301T020000Z");
  EXPECT_EQ(s.path, "/restore/20250301T020000Z");
  EXPECT_EQ(names::export_volume("pgdata", "20250301T020000Z"), "pgdata-backup-20250301T020000Z");
}

TEST(VolumeModel, SnapshotPrune) {
  EXPECT_EQ(model::select_snapshot_prune({"auto-20250101T000000Z", "auto-20250103T000000Z", "auto-20250102T000000Z",
                                          "manual-20240101T000000Z", "auto-bad"},
                                         2),
            std::vector<std::string>{"auto-20250101T000000Z"});
  EXPECT_EQ(model::select_snapshot_prune({"auto-20250101T000000Z", "auto-20250103T000000Z"}, 2),
            std::vector<std::string>{});
  EXPECT_EQ(model::select_snapshot_prune({"auto-20250101T000000Z", "auto-20250103T000000Z", "auto-20250102T000000Z",
                                          "kyv-backup-20200101T000000Z"},
                                         1),
            (std::vector<std::string>{"auto-20250102T000000Z", "auto-20250101T000000Z"}));
}

TEST(VolumeModel, ObjectKeys) {
  const std::int64_t t = kyv_core::cron::days_from_civil(2025, 3, 1) * 86400 + 2 * 3600;
  const std::int64_t jan1 = kyv_core::cron::days_from_civil(2025, 1, 1) * 86400;
  EXPECT_EQ(names::volume_key("archive/org1/nightly/", "pgdata", t, Compression::Zstd),
            "archive/org1/nightly/pgdata-20250301T020000Z.volume.tar.zst");
  EXPECT_EQ(names::volume_key("p/", "db", t, Compression::None), "p/db-20250301T020000Z.volume.tar");

  using P = names::ParsedVolumeKey;
  struct Case {
    const char* prefix;
    const char* key;
    std::optional<P> want;
  };
  const Case cases[] = {
      {"p/", "p/db-20250101T000000Z.volume.tar", P{"db", jan1, Compression::None}},
      {"p/", "p/db-20250101T000000Z.volume.tar.gz", P{"db", jan1, Compression::Gzip}},
      {"p/", "p/db-20250101T000000Z.volume.tar.zst", P{"db", jan1, Compression::Zstd}},
      {"p/", "p/x.volume.tar-20250101T000000Z.volume.tar.zst", P{"x.volume.tar", jan1, Compression::Zstd}},
      {"p/", "p/x/db-20250101T000000Z.volume.tar", std::nullopt},
      {"p/", "p/db-20250101T000000Z.volume.tar.bz2", std::nullopt},
      {"p/", "p/-20250101T000000Z.volume.tar", std::nullopt},
      {"p/", "q/db-20250101T000000Z.volume.tar", std::nullopt},
      {"p/", "p/db_20250101T000000Z.volume.tar", std::nullopt},
      {"p/", "p/db-20251301T000000Z.volume.tar", std::nullopt},
      {"p/", "p/db-20250101T000000Z.postgres.gz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names::parse_volume_key(c.prefix, c.key), c.want) << c.key;

  std::vector<s3::Object> objects;
  for (const char* k : {"p/db-20250101T000000Z.volume.tar.zst", "p/db-20250103T000000Z.volume.tar.zst",
                        "p/db-20250102T000000Z.volume.tar", "p/notes.txt", "p/sub/db-20240101T000000Z.volume.tar"}) {
    objects.push_back(s3::Object{k, 1, ""});
  }
  EXPECT_EQ(model::select_volume_prune("p/", objects, 2),
            std::vector<std::string>{"p/db-20250101T000000Z.volume.tar.zst"});
}

}  // namespace
}  // namespace kyv_apps::volume_backup
