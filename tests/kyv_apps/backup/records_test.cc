/*
 * Pins the JSON form of the backup records and the rules they are held to. Text goes through a
 * strict reader into a typed record, and validate() then judges the values, so a record can read
 * well and still be refused. The written form is compared byte for byte, which fixes the order of
 * the keys and which unset fields are left out. Refusals are compared by their message, caught by
 * one helper that the tables share.
 */
#include "kyv_apps/backup/records.h"

#include <gtest/gtest.h>

#include <string>

#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"

namespace kyv_apps::backup::records {
namespace {

namespace record = kyv_core::record;
using kyv_core::error::Error;

// Turns a refusal into text, and success into "(no error)", so that both outcomes fit one
// comparison. Only the project's Error is caught; another exception type escapes and fails the
// test.
std::string message_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Enough for a schedule that both reads and validates; the fields left out take their defaults.
const char* kMinimal = R"({"name": "nightly", "database": "shop", "destination": "s3", "schedule": "@daily"})";

TEST(BackupRecords, SpecDefaultsAndItsWrittenForm) {
  const auto s = record::from_json<BackupSpec>(kMinimal);
  EXPECT_EQ(s.keep, 7u);
  EXPECT_EQ(s.compression, Compression::Gzip);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.timezone, std::nullopt);
  EXPECT_EQ(s.missed_grace, std::nullopt);
  EXPECT_EQ(s.volume, std::nullopt);
  EXPECT_NO_THROW(s.validate());
  // Defaults are written out (keep, compression, enabled), while unset optional fields and the
  // empty volume are not. A stored schedule thus keeps its 7 even if the default changes later.
  EXPECT_EQ(record::to_json(s),
            R"({"name":"nightly","database":"shop","destination":"s3","schedule":"@daily","keep":7,)"
            R"("compression":"gzip","enabled":true})");
  // The same schedule turned to a volume: the emptied database disappears from the text instead of
  // being written as "".
  BackupSpec v = s;
  v.database.clear();
  v.volume = "data";
  v.timezone = "+02:00";
  v.compression = Compression::None;
  v.missed_grace = "10m";
  const std::string text = record::to_json(v);
  EXPECT_EQ(text,
            R"({"name":"nightly","volume":"data","destination":"s3","schedule":"@daily","timezone":"+02:00",)"
            R"("keep":7,"compression":"none","enabled":true,"missed_grace":"10m"})");
  EXPECT_EQ(record::from_json<BackupSpec>(text), v);
}

TEST(BackupRecords, SpecReaderRefusals) {
  struct Case {
    std::string json;
    std::string message;  // empty: reads
  };
  const std::string base = R"("name": "n", "destination": "d", "schedule": "@daily")";
  // A null is refused for a plain string but reads as unset for the optional volume. A keep of
  // 4294967296 is 2^32, one more than 32 bits hold, and is refused like -1 rather than wrapped.
  // The base already holds a name, so the row that adds another tests the duplicate check.
  const Case cases[] = {
      {"{" + base + R"(, "database": null})", "invalid type: null, expected a string"},
      {"{" + base + R"(, "volume": null})", ""},
      {"{" + base + R"(, "keep": -1})", "invalid value"},
      {"{" + base + R"(, "keep": 4294967296})", "invalid value"},
      {"{" + base + R"(, "compression": "xz"})", "unknown variant `xz`, expected"},
      {"{" + base + R"(, "compression": "none"})", ""},
      {"{" + base + R"(, "org": "x"})", "unknown field `org`, expected"},
      {"{" + base + R"(, "name": "m"})", "duplicate field `name`"},
      {R"({"name": "n", "schedule": "@daily"})", "missing field `destination`"},
  };
  for (const auto& c : cases) {
    const std::string m = message_of([&] { (void)record::from_json<BackupSpec>(c.json); });
    if (c.message.empty()) {
      EXPECT_EQ(m, "(no error)") << c.json;
    } else {
      // Only a part is compared, because the unknown field and variant messages go on to list what
      // was expected.
      EXPECT_NE(m.find(c.message), std::string::npos) << c.json << " -> " << m;
    }
  }
  // The table shows only that this text reads; here the value is seen to arrive.
  EXPECT_EQ(record::from_json<BackupSpec>("{" + base + R"(, "compression": "none"})").compression, Compression::None);
}

TEST(BackupRecords, SpecValidation) {
  struct Case {
    const char* patch;  // extra keys
    const char* message;
  };
  // Both ends of 1 to 1000 are allowed. With neither a database nor a volume the empty database
  // name is what gets refused, hence the message about app name "". The cron row asks for 30
  // February, a day that never comes, so it is refused although its fields are in range.
  const Case cases[] = {
      {R"("database": "shop")", ""},
      {R"("database": "shop", "keep": 1)", ""},
      {R"("database": "shop", "keep": 1000)", ""},
      {R"("database": "shop", "keep": 0)", "keep: 1 to 1000 backups"},
      {R"("database": "shop", "keep": 1001)", "keep: 1 to 1000 backups"},
      {R"("volume": "data")", ""},
      {R"("database": "shop", "volume": "data")", "back up a `database` or a `volume`, not both"},
      {R"("keep": 3)", "app name \"\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {R"("volume": ".hidden")",
       "volume \".hidden\": up to 128 characters of letters, digits, _, - and ., not starting with . or -"},
      // The timezone is read before the schedule it qualifies.
      {R"("database": "shop", "timezone": "Europe/Paris", "schedule": "not a schedule")",
       "timezone \"Europe/Paris\": UTC or a fixed offset such as +02:00 (named zones are not supported)"},
      {R"("database": "shop", "schedule": "0 0 30 2 *")", "cron \"0 0 30 2 *\": never fires"},
      {R"("database": "shop", "missed_grace": "soon")", "soon"},
      {R"("database": "shop", "destination": "Bad")",
       "destination name \"Bad\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {R"("database": "shop", "name": "-x")", "backup name \"-x\": up to 30 characters of [a-z0-9-], starting with a letter"},
  };
  for (const auto& c : cases) {
    const std::string json =
        std::string(R"({"name": "nightly", "destination": "s3", "schedule": "@daily", )") + c.patch + "}";
    // Later keys win in this table's patches: the reader refuses
    // duplicates, so build the object through nlohmann first.
    auto j = nlohmann::json::parse(json, nullptr, true, false);
    // Read outside message_of, so a refusal by the reader ends the test at once and the messages
    // compared below come from validate() alone.
    const auto spec = record::from_json_value<BackupSpec>(j);
    const std::string m = message_of([&] { spec.validate(); });
    if (*c.message == '\0') {
      EXPECT_EQ(m, "(no error)") << c.patch;
    } else {
      EXPECT_NE(m.find(c.message), std::string::npos) << c.patch << " -> " << m;
    }
  }
}

TEST(BackupRecords, StoredScheduleSkipsUnknownKeysOutsideItsSpec) {
  const std::string spec = R"({"name": "n", "database": "a", "destination": "d", "schedule": "@daily"})";
  // The outer record passes over a key it does not know, here "later", while the spec inside it
  // stays strict. The anchor may be negative.
  const auto b = record::from_json<Backup>(R"({"spec": )" + spec +
                                           R"(, "created_at": 1, "updated_at": 2, "anchor": -3, "later": true})");
  EXPECT_EQ(b.anchor, -3);
  EXPECT_EQ(b.spec.database, "a");
  EXPECT_NE(message_of([&] {
              (void)record::from_json<Backup>(
                  R"({"spec": {"name": "n", "destination": "d", "schedule": "@daily", "x": 1}, "created_at": 1, )"
                  R"("updated_at": 2, "anchor": 3})");
            }).find("unknown field `x`"),
            std::string::npos);
  // The anchor has no default: a stored schedule without one is refused, not started from zero.
  EXPECT_NE(message_of([&] { (void)record::from_json<Backup>(R"({"spec": )" + spec + R"(, "created_at": 1, "updated_at": 2})"); })
                .find("missing field `anchor`"),
            std::string::npos);
  // The unknown "later" was dropped on reading, so writing the record again loses it.
  EXPECT_EQ(record::to_json_pretty(b),
            "{\n  \"spec\": {\n    \"name\": \"n\",\n    \"database\": \"a\",\n    \"destination\": \"d\",\n"
            "    \"schedule\": \"@daily\",\n    \"keep\": 7,\n    \"compression\": \"gzip\",\n    \"enabled\": true\n"
            "  },\n  \"created_at\": 1,\n  \"updated_at\": 2,\n  \"anchor\": -3\n}");
}

TEST(BackupRecords, Destinations) {
  const auto d = record::from_json<Destination>(
      R"({"name": "s3", "endpoint": "https://s3.example.com", "bucket": "b", "access_key_secret": "ak", )"
      R"("secret_key_secret": "sk", "allow_local": true})");
  EXPECT_EQ(d.region, "us-east-1");
  EXPECT_EQ(d.prefix, "");
  EXPECT_FALSE(d.path_style);
  EXPECT_TRUE(d.allow_local);  // read from input; creation decides it
  Destination w = d;
  w.allow_local = false;
  // The empty prefix and the false allow_local are left out, but path_style and created_at are
  // written even when false or 0.
  EXPECT_EQ(record::to_json(w),
            R"({"name":"s3","endpoint":"https://s3.example.com","region":"us-east-1","bucket":"b",)"
            R"("path_style":false,"access_key_secret":"ak","secret_key_secret":"sk","created_at":0})");
  w.prefix = "archive";
  EXPECT_EQ(record::from_json<Destination>(record::to_json(w)), w);
  // The record holds the names of org secrets, not the keys themselves, and a key put in directly
  // under access_key is refused by the reader.
  EXPECT_NE(message_of([] {
              (void)record::from_json<Destination>(
                  R"({"name": "s3", "endpoint": "e", "bucket": "b", "access_key_secret": "a", "secret_key_secret": "s", )"
                  R"("access_key": "AKIA"})");
            }).find("unknown field `access_key`"),
            std::string::npos);
}

TEST(BackupRecords, BackupFilesAndVolumeNames) {
  // A listed file belongs to an engine or to a volume; the unset one is left out of the text,
  // which is how a reader tells the two kinds apart.
  BackupFile f{"acme/n/shop-20250304T050607Z.postgres.gz", 42, "2025-03-04T05:06:07Z", Engine::Postgres,
               std::nullopt, Compression::Gzip};
  EXPECT_EQ(record::to_json(f),
            R"({"key":"acme/n/shop-20250304T050607Z.postgres.gz","size":42,"taken_at":"2025-03-04T05:06:07Z",)"
            R"("engine":"postgres","compression":"gzip"})");
  f.engine.reset();
  f.volume = "data";
  f.compression = Compression::Zstd;
  EXPECT_EQ(record::to_json(f), R"({"key":"acme/n/shop-20250304T050607Z.postgres.gz","size":42,)"
                                R"("taken_at":"2025-03-04T05:06:07Z","volume":"data","compression":"zstd"})");

  const std::string longest(128, 'v');
  for (const std::string& good : {std::string("a"), std::string("Data_1.v-2"), longest}) {
    EXPECT_NO_THROW(volume_backup::names::validate_volume_name(good)) << good;
  }
  // The limit is 128, so 129 letters fail where 128 passed above. A slash or a leading dot is
  // refused as well, which rules out path steps such as "..".
  for (const std::string& bad : {std::string(""), std::string(".a"), std::string("-a"), std::string("a/b"),
                                std::string("a b"), std::string(129, 'v')}) {
    EXPECT_EQ(message_of([&] { volume_backup::names::validate_volume_name(bad); }),
              fmt::format("volume {}: up to 128 characters of letters, digits, _, - and ., not starting with . or -",
                          kyv_core::text::quote(bad)))
        << bad;
  }
}

}  // namespace
}  // namespace kyv_apps::backup::records
