// kyv audit and kyv history as the real binary over an audit.db that the
// test fills through the log itself, as the daemon would.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv/commands_audit.h"
#include "kyv_server/audit.h"
#include "kyv_server/history.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
namespace ka = kyv_server::audit;
namespace kh = kyv_server::history;
using Json = nlohmann::json;
using kyv_test::KyvRun;
using kyv_test::TempDir;

// Each test has its own temporary directory. Rows are written in process through log(), then kyv()
// runs the binary on the same state directory, so the two meet only in audit.db. now_ sets the
// time of audit entries the test appends, but the binary measures ages from its own clock.
class AuditCmdTest : public ::testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }

  // A log whose clock reads `*now`.
  std::shared_ptr<ka::AuditLog> log() {
    // The clock captures the fixture and reads now_ on each call, so changing now_ moves the time
    // of a log that is already open. The log must not outlive the fixture.
    auto o = ka::AuditLog::Options::command_line();
    o.clock = [this] { return now_.load(); };
    return ka::AuditLog::open(state() / "audit.db", o);
  }
  void append(ka::AuditLog& l, std::optional<std::string> org, std::string action, std::string target = "",
              std::string outcome = "ok", std::optional<std::string> token = std::nullopt, Json details = Json::object()) {
    ka::NewEntry e;
    e.actor = ka::Actor::local(1000);
    e.actor.token_name = std::move(token);
    e.origin.surface = "cli";
    e.org = std::move(org);
    e.action = std::move(action);
    // An empty target leaves the field unset, which the table shows as a blank cell.
    if (!target.empty()) e.target = target;
    e.outcome = std::move(outcome);
    e.details = std::move(details);
    l.append(e);
  }
  void event(ka::AuditLog& l, std::int64_t time, std::string object, std::string message,
             std::optional<std::string> org = "acme", std::string source = "incus") {
    kh::NewRecord r;
    r.source = std::move(source);
    r.kind = "instance-started";
    r.objects = {object};
    r.org = std::move(org);
    r.object_type = "instance";
    r.object = object;
    r.message = std::move(message);
    // The time is given by the caller rather than read from now_, so history rows can be placed
    // freely around audit entries.
    r.time = time;
    l.history_append(r);
  }
  KyvRun kyv(const std::string& args) {
    // The variable is removed so that only --state-dir chooses the directory, and stdin is empty
    // so the command cannot wait for a terminal. A shell reads the line, which is why callers
    // quote globs and empty values in args.
    return kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", args + " --state-dir " + state().string() + " </dev/null");
  }
  // A final newline adds no empty element, so for table output the size is the number of rows plus
  // one for the header.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TempDir dir_;
  std::atomic<std::int64_t> now_{1'700'000'000'123};
};

TEST_F(AuditCmdTest, ListCellsAndFilters) {
  // No log has been opened yet, and listing must still succeed with the bare header.
  auto r = kyv("audit ls");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID  TIME  ORG  ACTOR  SURFACE  ACTION  TARGET  OUTCOME\n");
  {
    auto l = log();
    append(*l, std::nullopt, "auth.user_create", "1");
    append(*l, "acme", "deploy.up", "web", "ok", "ci");
    append(*l, "acme", "secret_set", "", "forbidden");
  }
  r = kyv("audit ls");
  EXPECT_EQ(r.out,
            "ID  TIME                  ORG   ACTOR                       SURFACE  ACTION            TARGET  OUTCOME\n"
            "3   2023-11-14 22:13:20Z  acme  local(uid 1000)             cli      secret_set                forbidden\n"
            "2   2023-11-14 22:13:20Z  acme  local(uid 1000) (token ci)  cli      deploy.up         web     ok\n"
            "1   2023-11-14 22:13:20Z  -     local(uid 1000)             cli      auth.user_create  1       ok\n");
  // Ids are expected newest first. A limit of 0 still gives one row, "error" matches the forbidden
  // row, an empty outcome filters nothing, and --platform wins over --org. Ages reaching past the
  // epoch or overflowing 64-bit milliseconds must act as the distant past: --since then keeps
  // every row and --until none.
  struct Case {
    std::string args;
    std::vector<int> ids;
  } cases[] = {
      {"-n 0", {3}},
      {"--outcome error", {3}},
      {"--outcome ''", {3, 2, 1}},
      {"--platform --org acme", {1}},
      {"--org acme --action 'deploy.*'", {2}},
      {"--action '[!d]*'", {3, 1}},
      {"--since 3650000d", {3, 2, 1}},
      {"--until 3650000d", {}},
      {"--since 9999999999999999999s", {3, 2, 1}},
      {"--since 18446744073709551615ms", {3, 2, 1}},
      {"--until 99999999999999d", {}},
  };
  for (const auto& c : cases) {
    r = kyv("audit ls --json " + c.args);
    // This must be an ASSERT, because parsing the output of a failed run as JSON would throw.
    ASSERT_EQ(r.status, 0) << c.args << r.err;
    std::vector<int> ids;
    for (const auto& e : Json::parse(r.out)) ids.push_back(e["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << c.args;
  }
  EXPECT_EQ(kyv("audit ls --since soon").status, 2);
}

TEST_F(AuditCmdTest, SinceAndUntilAreAgesFromNow) {
  now_ = ka::now_ms();
  auto l = log();
  // Entries are written 30, 12 and 0 hours old. --since 24h drops the first and --until 1h the
  // last, leaving only age.12h.
  for (int hours : {30, 12, 0}) {
    now_ = ka::now_ms() - static_cast<std::int64_t>(hours) * 3'600'000;
    append(*l, "acme", fmt::format("age.{}h", hours));
  }
  auto r = kyv("audit ls --json --since 24h --until 1h");
  auto j = Json::parse(r.out);
  ASSERT_EQ(j.size(), 1u) << r.out;
  EXPECT_EQ(j[0]["action"], "age.12h");
}

TEST_F(AuditCmdTest, LimitsAndExportPages) {
  {
    auto l = log();
    // The filtered export ends at exactly 1000 rows, the same number at which ls caps -n, while
    // the full one runs well past it.
    for (int i = 0; i < 2500; ++i) append(*l, "acme", i < 1000 ? "page.one" : "page.rest");
  }
  EXPECT_EQ(lines(kyv("audit ls -n 5000").out).size(), 1001u);
  EXPECT_EQ(lines(kyv("audit ls").out).size(), 51u);
  for (const auto& [filter, count] : {std::pair<std::string, std::size_t>{"--action page.one", 1000},
                                      {"", 2500}}) {
    auto r = kyv("audit export " + filter);
    ASSERT_EQ(r.status, 0) << r.err;
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), count) << filter;
    // Strictly rising ids show that no row repeats where one page meets the next; together with
    // the count above, none is lost either.
    std::int64_t last = 0;
    for (const auto& line : ls) {
      auto j = Json::parse(line);
      EXPECT_GT(j["id"].get<std::int64_t>(), last);
      last = j["id"].get<std::int64_t>();
    }
    // The raw text is compared because parsing into Json would lose the key order.
    EXPECT_EQ(ls[0].substr(0, 16), "{\"id\":1,\"time\":1");
  }
}

TEST_F(AuditCmdTest, VerifyIntactTamperedAndWhileAppending) {
  {
    auto l = log();
    for (int i = 0; i < 5; ++i) append(*l, "acme", "deploy.up", "web");
    event(*l, now_, "web-1", "started");
  }
  auto r = kyv("audit verify");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto j = Json::parse(r.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["audit"]["rows"], 5);
  EXPECT_EQ(j["history"]["rows"], 1);

  // Verifying while another process appends.
  {
    auto l = log();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; i < 2000 && !stop; ++i) append(*l, "acme", "busy.append");
    });
    // Only EXPECT is used here: a failing ASSERT would return while the writer is still joinable,
    // and destroying such a thread ends the whole program.
    for (int i = 0; i < 3; ++i) {
      r = kyv("audit verify");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    stop = true;
    writer.join();
  }

  auto db = (state() / "audit.db").string();
  // The trigger goes first, then row 3 gets a new target while its stored hash stays as it was, so
  // verify must name that row.
  auto t = kyv_test::run_command("sqlite3 " + db +
                                 " \"DROP TRIGGER audit_no_update; UPDATE audit SET target = 'evil' WHERE id = 3\"");
  ASSERT_EQ(t.status, 0) << t.out;
  r = kyv("audit verify");
  // A broken chain exits with 1 but still prints the full report, and the history result stays
  // independent of the audit one.
  EXPECT_EQ(r.status, 1);
  j = Json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["audit"]["broken"], Json::parse(R"([3, "the row's contents do not match its hash"])"));
  EXPECT_EQ(j["history"]["ok"], true);
}

TEST_F(AuditCmdTest, HistoryPagesTimelineAndExport) {
  {
    auto l = log();
    for (int i = 0; i < 1200; ++i) event(*l, now_ + i * 1000, "web-1", fmt::format("event {}", i));
    // These start 2,000 s after the base, later than the last web-1 event at 1,199 s, so they fill
    // the default newest 50.
    for (int i = 0; i < 60; ++i) event(*l, now_ + 2'000'000 + i, "db-1", "db event");
    // The entry lands 3.4 s before event 1199, which the timeline shows rounded as 3s and the JSON
    // keeps as 3.4.
    now_ = now_ + 1199 * 1000 - 3400;
    append(*l, "acme", "deploy.up", "web", "ok");
  }
  now_ = 1'700'000'000'123;
  // The default: 50 newest rows of every source.
  auto r = kyv("history");
  ASSERT_EQ(r.status, 0) << r.err;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 51u);
  EXPECT_NE(ls[1].find("db-1"), std::string::npos);
  EXPECT_EQ(lines(kyv("history -n 0").out).size(), 2u);
  EXPECT_EQ(lines(kyv("history -n 2000").out).size(), 1001u);

  // The timeline of one object, oldest first, across pages; --object ignored.
  r = kyv("history web-1 --object db-1");
  ls = lines(r.out);
  // All 1200 events plus the header, more than the 1000 rows a plain listing gives. The deploy
  // entry is no row of its own here but appears as the inferred note.
  ASSERT_EQ(ls.size(), 1201u) << r.err;
  EXPECT_EQ(ls[1].substr(0, 23), "2023-11-14 22:13:20.123");
  EXPECT_TRUE(ls[1].ends_with("event 0")) << ls[1];
  EXPECT_TRUE(ls[1200].ends_with("event 1199[inferred: deploy.up by local(uid 1000), logged 3s before]")) << ls[1200];
  auto j = Json::parse(kyv("history web-1 --json").out);
  ASSERT_EQ(j.size(), 1200u);
  EXPECT_EQ(j[1199]["inferred"]["seconds_before"], 3.4);

  // Sources with blanks around the names; export ignores -n and --json.
  EXPECT_EQ(kyv("history --source ' audit , incus ' --json -n 5").out, kyv("history --source audit,incus --json -n 5").out);
  EXPECT_EQ(Json::parse(kyv("history --source audit --json").out).size(), 1u);
  r = kyv("history --export -n 3 --json");
  ls = lines(r.out);
  // 1200 web-1 events, 60 db-1 events and one audit entry, with no header line.
  ASSERT_EQ(ls.size(), 1261u);
  EXPECT_EQ(Json::parse(ls[0])["message"], "event 0");
  EXPECT_TRUE(ls[0].starts_with("{\"source\":\"incus\",\"id\":1,\"time\":1700000000123,")) << ls[0];
}

TEST(HistoryCells, TimeAndMessage) {
  EXPECT_EQ(kyv::audit::fmt_time_ms(1'700'000'000'123), "2023-11-14 22:13:20.123");
  EXPECT_EQ(kyv::audit::fmt_time_ms(-5), "1970-01-01 00:00:00.995");
  kh::Item item;
  item.message = std::string(90, 'm');
  EXPECT_EQ(kyv::audit::history_message(item), std::string(90, 'm'));
  // Up to 90 characters pass unchanged; 91 become 89 plus the ellipsis, so the cell stays 90 wide.
  item.message = std::string(91, 'm');
  EXPECT_EQ(kyv::audit::history_message(item), std::string(89, 'm') + "…");
  item.message = "é" + std::string(89, 'm');  // 90 characters, 91 bytes
  EXPECT_EQ(kyv::audit::history_message(item), *item.message);
  item.message = std::nullopt;
  // An actor that is not a string prints as nothing, and a negative distance turns "before" into
  // "later", with 2.6 rounded to 3.
  item.inferred = Json{{"action", "deploy.up"}, {"actor", 7}, {"seconds_before", -2.6}};
  EXPECT_EQ(kyv::audit::history_message(item), "[inferred: deploy.up by , logged 3s later]");
  // A missing seconds_before counts as 0.
  item.inferred = Json{{"action", "a"}, {"actor", "b"}};
  EXPECT_EQ(kyv::audit::history_message(item), "[inferred: a by b, logged 0s before]");
}

TEST(AuditAges, Saturate) {
  using kyv_core::flex::Duration;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(kyv::audit::ms_ago(10'000, Duration{3, 500'000'000}), 6'500);
  EXPECT_EQ(kyv::audit::ms_ago(10'000, Duration{std::numeric_limits<std::uint64_t>::max(), 0}), kMin);
  // The seconds alone still fit, giving 9223372036854775000 ms; the extra 999 ms push the sum past
  // INT64_MAX, so the check must cover the fraction too.
  EXPECT_EQ(kyv::audit::ms_ago(-10, Duration{static_cast<std::uint64_t>(INT64_MAX / 1000), 999'999'999}), kMin);
}

}  // namespace

namespace {

// entry_line must match the dump of to_json byte for byte, so a field added to one has to be added
// to the other in the same place.
TEST(AuditExportLine, SameAsTheEntrysJson) {
  ka::Entry e;
  e.id = 42;
  e.time = -3;
  e.actor = "quote \" back \\ tab \t nl \n bell \x07 del \x7f é";
  e.actor_kind = "person";
  e.user_id = 7;
  e.user_email = "a@b.c";
  // The byte 0xff is not valid UTF-8. A default dump would throw on it, hence the replace handler
  // in the expected text.
  e.token_name = std::string("bad \xff utf-8");
  e.surface = "api";
  e.action = "deploy.up";
  e.details = Json{{"z", 1.5}, {"a", {{"n", nullptr}, {"s", "x\u0001y"}}}, {"b", Json::array({1, "2"})}};
  e.outcome = "ok";
  e.request_id = "";
  e.prev_hash = std::string(64, '0');
  e.hash = std::string(64, 'f');
  EXPECT_EQ(kyv::audit::entry_line(e),
            e.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  // A default entry covers the fields that were never set.
  ka::Entry blank;
  EXPECT_EQ(kyv::audit::entry_line(blank),
            blank.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace
