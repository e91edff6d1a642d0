// The audit and history chains across versions: a log file written by an
// earlier kyv (tests/kyv_server/data/audit_written_before.sql, its dump)
// still verifies, and the same appends today store the same rows and hashes
// to the byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit_support.h"
#include "support/paths.h"

namespace {

using namespace kyv_audit_test;
using kyv_server::audit::Actor;
using nlohmann::json;

// Appends that reach every column and every clipping rule of both chains:
// optional members missing and present, text past its limit, control
// characters, text that is not UTF-8, nested details in any key order.
void write_sample(const std::filesystem::path& path) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(kNow);
  auto log = open_log(path, now);

  kyv_server::audit::NewEntry person = entry("app.deploy", "acme", "shop/web", {{"z", 1}, {"a", {{"b", {1, 2}}}}});
  person.actor = Actor::anonymous("Alice <alice@example.com>");
  person.actor.kind = kyv_server::audit::ActorKind::Person;
  person.actor.user_id = 7;
  person.actor.user_email = "alice@example.com";
  person.actor.token_id = 12;
  person.actor.token_name = "ci";
  person.origin.ip = "192.0.2.7";
  person.origin.user_agent = "curl/8.5";
  person.origin.request_id = "req-1";
  person.outcome = "ok";

  kyv_server::audit::NewEntry odd = entry(std::string(200, 'x'), std::nullopt, "", json::object());
  odd.actor = Actor::anonymous("bad\x01name\xff\xfe\xc2\x85" "end");
  odd.outcome = "denied";
  odd.details = {{"text", "tab\there \u00e9"}, {"n", -3.5}, {"list", json::array()}};

  kyv_server::audit::NewEntry plain = entry("user.login", "beta");
  plain.details = nullptr;
  plain.outcome = "ok";

  for (const auto& e : {person, odd, plain}) {
    log->append(e);
    now->fetch_add(1000);
  }

  auto full = record("instance-started", "acme", "db", 0, "controller");
  full.objects = {"web", "", "db", "web", std::string(300, 'o')};
  full.project = "shop";
  full.actor = "alice@example.com";
  full.level = "info";
  full.message = "started \x1b[31mred\x1b[0m";
  full.details = {{"b", true}, {"a", nullptr}};
  auto bare = record("image-created", std::nullopt, std::nullopt, kNow - 5000);
  bare.object_type.reset();
  for (const auto& r : {full, bare, kyv_server::history::marker("incus.gap", "gap", json{{"lost", 3}})}) {
    log->history_append(r);
    now->fetch_add(1000);
  }
}

std::string rows(const std::filesystem::path& db, const char* table) {
  return cli(db, fmt::format("SELECT * FROM {} ORDER BY id;", table)).out;
}

TEST(AuditChain, AFileWrittenEarlierVerifiesAndTodaysAppendsMatchItToTheByte) {
  kyv_test::TempDir dir;
  const auto before = dir.path() / "before.db";
  const auto dump = kyv_test::source_dir() / "tests/kyv_server/data/audit_written_before.sql";
  ASSERT_EQ(cli(before, ".read " + dump.string()).status, 0);

  const auto today = dir.path() / "today.db";
  write_sample(today);
  for (const char* table : {"audit", "history", "audit_meta"}) {
    const std::string stored = rows(before, table);
    EXPECT_FALSE(stored.empty()) << table;
    EXPECT_EQ(rows(today, table), stored) << table;
  }

  auto log = AuditLog::open(before, AuditLog::Options::command_line());
  for (int round = 0; round < 2; ++round) {
    const auto audit = log->verify();
    const auto history = log->history_verify();
    EXPECT_TRUE(audit.ok) << audit.to_json().dump();
    EXPECT_TRUE(history.ok) << history.to_json().dump();
    EXPECT_EQ(audit.rows, 3u + round);
    EXPECT_EQ(history.rows, 3u + round);
    // A row appended to the old file links onto its head.
    log->append(entry("after"));
    log->history_append(record("after"));
  }
}

}  // namespace
